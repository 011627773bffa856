// motion-report's chart of a run: the PNG drawn for a run on a generated
// video, the text beside it (measures, verdict, notes, title, axis label),
// its command line, and the charts it cannot write.
#include "Chart.h"
#include "motion_analyzer.h"
#include "SignalSeries.h"
#include "support/ResultFiles.h"
#include "support/TestSupport.h"
#include "tools/ReportTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace testing_support;
using namespace report_testing;

namespace {

// Every file under the folder with its bytes, to see what a run touched.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) files[e.path().string()] = readFile(e.path().string());
  }
  return files;
}

// The rightmost column holding anything but background, or -1. Beside the
// chart only the panel's text and its legend reach that far.
int rightmostInk(const Png& png) {
  int rightmost = -1;
  for (int y = 0; y < png.height; ++y) {
    for (int x = rightmost + 1; x < png.width; ++x) {
      const size_t i = (static_cast<size_t>(y) * png.width + x) * 3;
      if (png.rgb[i] != 0xFF || png.rgb[i + 1] != 0xFF || png.rgb[i + 2] != 0xFF) rightmost = x;
    }
  }
  return rightmost;
}

// Whether anything is drawn in the top tenth of the picture: above the
// plot's frame, where only the title is (with no axis scale factor).
bool titleDrawn(const Png& png) {
  const int titleRows = png.height / 10;
  for (size_t i = 0; i < static_cast<size_t>(titleRows) * png.width * 3; ++i) {
    if (png.rgb[i] != 0xFF) return true;
  }
  return false;
}

}  // namespace

TEST_F(ReportOfRun, ChartIsAFullSizedPictureWithContent) {
  const ProcessResult r = runReport({dir_->path()});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, dir_->file("run.avipng") + "\n");
  const Png png = readPng(dir_->file("run.avipng"));
  ASSERT_TRUE(png.ok);
  EXPECT_EQ(png.width, report::kChartWidth);
  EXPECT_EQ(png.height, report::kChartHeight);
  std::set<unsigned> colours;
  size_t inked = 0;
  for (size_t i = 0; i + 2 < png.rgb.size(); i += 3) {
    const unsigned c = png.rgb[i] << 16 | png.rgb[i + 1] << 8 | png.rgb[i + 2];
    colours.insert(c);
    inked += c != 0xFFFFFF;
  }
  const size_t pixels = png.rgb.size() / 3;
  // Axes, text, points, curve and the shaded tail: far from blank, far from
  // filled.
  EXPECT_GT(inked, pixels / 20);
  EXPECT_LT(inked, pixels / 2);
  EXPECT_GT(colours.size(), 50u) << "anti-aliased lines and text in several colours";
}

TEST_F(ReportOfRun, NamedVideoWithoutItsResultsDrawsNoMeasures) {
  TempDir other;
  writeFile(other.file("old.mp4"), "");
  writeFile(other.file("old.txt"), readFile(dir_->file("run.avitxt")));
  writeFile(other.file("results.json"), readFile(dir_->file("results.json")));
  const ProcessResult r = runReport({other.path(), "old.mp4"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, other.file("old.png") + "\n");
  EXPECT_NE(r.err.find("results.json belongs to run.avi"), std::string::npos) << r.err;
  EXPECT_TRUE(readPng(other.file("old.png")).ok);
}

// The command line, GNU style: each row is run in a folder holding a copy
// of the run ("run") and one named like an option ("-x"); "@" stands for that
// folder in arguments and expected texts.
TEST_F(ReportOfRun, CommandLineOptions) {
  TempDir cwd;
  std::filesystem::copy(dir_->path(), cwd.file("run"));
  std::filesystem::copy(dir_->path(), cwd.file("-x"));
  const char kPng[] = "\x89PNG", kHtml[] = "<!DOCTYPE html>";
  const char kUsage[] = "Usage: motion-report [-o OUT.png] OUTPUT_FOLDER";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string outStart, errHas;
    const char* file;  // a file the command must have written, or null
  } cases[] = {
      {{}, 2, "", kUsage, nullptr},
      {{"a", "b", "c"}, 2, "", kUsage, nullptr},
      {{"--history"}, 2, "", kUsage, nullptr},
      {{"--trend", "a"}, 2, "", kUsage, nullptr},
      {{"--json", "run"}, 2, "", "unrecognized option '--json'", nullptr},
      {{"-q", "run"}, 2, "", "invalid option -- 'q'", nullptr},
      {{"run", "-o"}, 2, "", "option requires an argument -- 'o'", nullptr},
      {{"--html", "--trend", "run", "t.png"}, 2, "", "exclude one another", nullptr},
      {{"--history", "-o", "h.csv", "run"}, 2, "", kUsage, nullptr},
      {{"--version"}, 0, "motion-report " + std::string(ma_version()) + "\n", "", nullptr},
      {{"--help"}, 0, "Usage: motion-report", "", nullptr},
      {{"-h"}, 0, "Usage: motion-report", "", nullptr},
      {{"run"}, 0, "run/run.avipng\n", "", "run/run.avipng"},
      {{"--", "-x"}, 0, "-x/run.avipng\n", "", "-x/run.avipng"},
      {{"-o", "c.png", "run"}, 0, "c.png\n", "", "c.png"},
      {{"--output=-", "run"}, 0, kPng, "", nullptr},
      {{"--html", "run"}, 0, "run/run.avi.html\n", "", "run/run.avi.html"},
      {{"run", "--html", "-o", "-"}, 0, kHtml, "", nullptr},
      {{"--trend", "run", "-"}, 0, kPng, "", nullptr},
      {{"--trend", "-o", "t.png", "run"}, 0, "t.png\n", "", "t.png"},
      {{"--history", "run"}, 0, "App-Version,", "", nullptr},
      {{"nowhere"}, 1, "", "cannot read nowhere/results.json: No such file or directory", nullptr},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    const ProcessResult r = runProgram(MOTION_REPORT_PATH, c.args, cwd.path());
    EXPECT_EQ(r.exitStatus, c.status) << shown << "\n" << r.err;
    EXPECT_EQ(r.out.compare(0, c.outStart.size(), c.outStart), 0) << shown << "\n"
                                                                  << r.out.substr(0, 80);
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << shown << "\n" << r.err;
    if (c.status == 2) {
      EXPECT_NE(r.err.find(kUsage), std::string::npos) << shown;
    }
    if (c.file != nullptr) {
      EXPECT_TRUE(fileExists(cwd.file(c.file))) << shown;
    }
  }
  // Standard output is never a file named "-".
  EXPECT_FALSE(fileExists(cwd.file("-")));
}

TEST(ReportNames, PercentInAFolderNameIsJustACharacter) {
  // PLplot read "%n" in a file name as a family-member number, and asked on
  // standard input for a name when it could not open the one it made.
  for (const bool siblingExists : {true, false}) {
    TempDir root;
    const std::string folder = root.file("pc%n");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    if (siblingExists) {
      ASSERT_EQ(mkdir(root.file("pc").c_str(), 0755), 0);
      writeFile(root.file("pc/t.png"), "the chart of another run");
    }
    writeFile(folder + "/results.json", resultsOf("t.mp4"));
    writeFile(folder + "/t.txt", dumpOf(80));
    const auto before = snapshot(root.path());
    const Outcome r = runReportWithDeadline({folder});
    ASSERT_FALSE(r.hung) << "waited on standard input";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, folder + "/t.png\n");
    auto after = snapshot(root.path());
    EXPECT_TRUE(readPng(folder + "/t.png").ok);
    after.erase(folder + "/t.png");
    EXPECT_EQ(after, before) << "a file outside the chart was touched";
  }
}

TEST(ReportRefusals, ChartThatCannotBeWritten) {
  TempDir dir;
  writeFile(dir.file("results.json"), resultsOf("t.mp4"));
  writeFile(dir.file("t.txt"), dumpOf(80));
  ASSERT_EQ(mkdir(dir.file("t.png").c_str(), 0755), 0);
  const Outcome r = runReportWithDeadline({dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("cannot write the chart " + dir.file("t.png")), std::string::npos) << r.err;
  // A full disk: no room for the picture. Nothing half written is left.
  ASSERT_EQ(rmdir(dir.file("t.png").c_str()), 0);
  const int status = withFileSizeLimit(
      1024, [&] { return runProgram(MOTION_REPORT_PATH, {dir.path()}).exitStatus; });
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(fileExists(dir.file("t.png")));
  EXPECT_EQ(temporaryFiles(dir.path()), std::vector<std::string>{});
}

TEST(ReportText, VerdictFollowsTheFlags) {
  const struct {
    bool qc, unable;
    const char* verdict;
  } cases[] = {{true, false, "pass"},
               {false, true, "fail, unable to test"},
               {true, true, "fail, unable to test"},
               {false, false, "fail"}};
  for (const auto& c : cases) {
    report::RunSummary s;
    s.qc = c.qc;
    s.unableToTest = c.unable;
    EXPECT_EQ(report::qcVerdict(s), c.verdict);
    EXPECT_EQ(report::measureLines(&s, report::Refit{}).back(), std::string("QC: ") + c.verdict);
  }
}

TEST(ReportText, MeasuresOfTheRunAndTheRefit) {
  report::RunSummary s;
  s.fscr = 1410033.625;
  s.fvscr = 0.617331;
  s.msc = 23.900488;
  s.score = 30;
  s.rsqr = 0.994977;
  report::Refit fit;
  fit.rsqr = 0.5;
  EXPECT_EQ(report::measureLines(&s, fit),
            (std::vector<std::string>{"FSCR: 1410033.625", "FVSCR: 0.617331", "MSC: 23.90",
                                      "Score: 30", "R-squared: 0.994977",
                                      "R-squared refitted: 0.500000", "QC: pass"}));
  // Without the run's results only the refit can be told.
  EXPECT_EQ(report::measureLines(nullptr, fit),
            (std::vector<std::string>{"R-squared refitted: 0.500000"}));
}

TEST(ReportText, NotesAreWrappedAtSpacesAndInsideLongWords) {
  const struct {
    std::string text;
    size_t columns;
    std::vector<std::string> lines;
  } cases[] = {
      {"No results.json: measures not shown", 20, {"No results.json:", "measures not shown"}},
      {"measures not shown", 18, {"measures not shown"}},
      {"", 20, {}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"is of abcdefghij", 8, {"is of", "abcdefgh", "ij"}},
      {"a  b\tc", 20, {"a b c"}},
      // Characters, not bytes: two, three and four bytes each.
      {"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80x", 3, {"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(report::wrapText(c.text, c.columns), c.lines) << c.text;
}

// The value axis carries its scale and unit in its own label.
TEST(ReportChartText, ValueAxisNamesItsUnitAndScale) {
  const struct {
    double low, high;
    int exponent;
    const char* label;
  } cases[] = {
      {0, 1.5e6, 6, "Smoothed motion value (\u00D710#u6#d motion units)"},
      {0, 999, 0, "Smoothed motion value (motion units)"},
      {-2e4, 0, 3, "Smoothed motion value (\u00D710#u3#d motion units)"},
      {0, 3.4e38, 36, "Smoothed motion value (\u00D710#u36#d motion units)"},
  };
  for (const auto& c : cases) {
    const report::ValueAxis axis = report::valueAxis({c.low, c.high});
    EXPECT_EQ(axis.exponent, c.exponent) << c.high;
    EXPECT_EQ(axis.label, c.label) << c.high;
  }
}

TEST(ReportChartText, TitlesGiveWayInTheMiddleToFitTheirLines) {
  const char* const kEllipsis = "\u2026";
  const struct {
    std::string title;
    size_t columns, maxLines;
    std::vector<std::string> lines;
  } cases[] = {
      {"Motion series of clip.mp4", 30, 2, {"Motion series of clip.mp4"}},
      {"abc defgh ijk", 9, 2, {"abc defgh", "ijk"}},
      // Four lines' worth: nine characters kept, the ellipsis the tenth.
      {"abcdefghijklmnop", 5, 2, {std::string("abcd") + kEllipsis, "lmnop"}},
      // Characters, not bytes, are kept and counted.
      {"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80",
       2,
       2,
       {std::string("\xC3\xBC") + kEllipsis, "\xE2\x82\xAC\xF0\x9F\x98\x80"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report::titleLines(c.title, c.columns, c.maxLines), c.lines) << c.title;
  }
}

TEST(ReportChartText, ALongVideoNameKeepsBothEndsOfTheTitle) {
  const std::string prefix = "Motion series of ", suffix = ".mp4, camera 312";
  std::string dashes;
  for (int i = 0; i < 68; ++i) dashes += "\xE2\x80\x94";
  for (const std::string& stem : {std::string(68, 'a'), std::string(68, 'W'), dashes}) {
    SCOPED_TRACE(stem);
    const std::string title = prefix + stem + suffix;
    const std::vector<std::string> lines =
        report::titleLines(title, report::kTitleColumns, report::kTitleLines);
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), report::kTitleLines);
    for (const std::string& line : lines) {
      EXPECT_LE(report::wrapText(line, report::kTitleColumns).size(), 1u) << line;
    }
    const std::string joined = lines.front() + " " + lines.back();
    EXPECT_EQ(joined.rfind(prefix + stem.substr(0, 3), 0), 0u) << joined;
    EXPECT_EQ(joined.substr(joined.size() - suffix.size() - 3),
              stem.substr(stem.size() - 3) + suffix);
    EXPECT_NE(joined.find("\u2026"), std::string::npos) << joined;
  }
}

TEST(ReportChartText, NotesEndInsideThePanel) {
  // Blank columns kept before the panel's edge, where PLplot clips text, so
  // no glyph is cut there.
  constexpr int kEdgeMargin = 4;
  std::string dashes;  // em dashes, as wide as a character gets
  for (int i = 0; i < 40; ++i) dashes += "\xE2\x80\x94";
  const struct {
    const char* what;
    std::string resultsOf;  // the video results.json belongs to; empty: none
  } cases[] = {
      {"no results.json", ""},
      {"results.json of a long name of wide letters", std::string(44, 'W') + ".mp4"},
      {"results.json of a name of spaced words", "MMMMMMMM MMMMMMMMMMMMMMMMMM mmmmmm"},
      {"results.json of a name of dashes", dashes},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeFile(dir.file("t.txt"), dumpOf(80));
    if (!c.resultsOf.empty()) writeFile(dir.file("results.json"), resultsOf(c.resultsOf));
    const Outcome r = runReportWithDeadline({dir.path(), "t.mp4"});
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    const Png png = readPng(dir.file("t.png"));
    ASSERT_TRUE(png.ok) << c.what;
    EXPECT_LT(rightmostInk(png), static_cast<int>(report::kPanelRight * png.width) - kEdgeMargin)
        << c.what;
  }
}

// The leftmost and rightmost columns with ink in the top tenth, where only
// the title is; {width, -1} when there is none.
std::pair<int, int> titleInkColumns(const Png& png) {
  std::pair<int, int> columns{png.width, -1};
  for (int y = 0; y < png.height / 10; ++y) {
    for (int x = 0; x < png.width; ++x) {
      const size_t i = (static_cast<size_t>(y) * png.width + x) * 3;
      if (png.rgb[i] == 0xFF && png.rgb[i + 1] == 0xFF && png.rgb[i + 2] == 0xFF) continue;
      columns.first = std::min(columns.first, x);
      columns.second = std::max(columns.second, x);
    }
  }
  return columns;
}

TEST(ReportChartText, ATitleOfTheWidestCharactersStaysOnThePage) {
  constexpr int kEdgeMargin = 4;
  std::string dashes;
  for (int i = 0; i < 72; ++i) dashes += "\xE2\x80\x94";
  for (const std::string& video : {std::string(68, 'W') + ".mp4", dashes}) {
    TempDir dir;
    writeFile(dir.file(report::dumpFileName(video)), dumpOf(80));
    writeFile(dir.file("results.json"), resultsOf(video));
    const Outcome r = runReportWithDeadline({dir.path(), video});
    ASSERT_EQ(r.status, 0) << r.err;
    const Png png = readPng(dir.file(report::chartFileName(video)));
    ASSERT_TRUE(png.ok);
    const auto [left, right] = titleInkColumns(png);
    EXPECT_GE(left, kEdgeMargin) << video;
    EXPECT_LT(right, png.width - kEdgeMargin) << video;
  }
}

TEST(ReportChartText, InvalidUtf8InTheVideoNameStillGivesATitle) {
  TempDir dir;
  const std::string video = "run\xFF\xFE.mp4";
  writeFile(dir.file(report::dumpFileName(video)), dumpOf(80));
  const Outcome r = runReportWithDeadline({dir.path(), video});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "PLplot refused a text";
  const Png png = readPng(dir.file(report::chartFileName(video)));
  ASSERT_TRUE(png.ok);
  EXPECT_TRUE(titleDrawn(png));
}
