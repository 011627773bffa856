// motion-report's chart: reading the dump back, refitting it, the text beside
// the chart, and the PNG drawn for a run on a generated video; the inputs it
// refuses and the charts it cannot write; the trend chart of many runs.
#include "BatchReport.h"
#include "Bounds.h"
#include "Chart.h"
#include "Html.h"
#include "Levmarq.h"
#include "Refit.h"
#include "RunReport.h"
#include "RunSummary.h"
#include "SignalSeries.h"
#include "Trend.h"
#include "support/Child.h"
#include "support/ResultFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <sstream>

using namespace testing_support;

namespace {

// Writes one value per line, each followed by a comma and a newline, the form the dump reader
// accepts. Joining calls puts an odd line at a known place: dumpOf(2) + "abc,\n" + dumpOf(77) has
// 80 lines with the bad one third.
std::string dumpOf(int count, const std::string& value = "1523.250000") {
  std::string text;
  for (int i = 0; i < count; ++i) text += value + ",\n";
  return text;
}

// No deadline is passed here. A test whose input could block the program belongs with
// runReportWithDeadline instead, or it could hold up the whole test run.
ProcessResult runReport(const std::vector<std::string>& args) {
  return runProgram(MOTION_REPORT_PATH, args);
}

// A decoded picture: rgb holds three bytes per pixel, row after row from the top, without padding.
// Pixel (x, y) therefore starts at 3 * (y * width + x), the index the scans below use.
struct Png {
  bool ok = false;
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

Png readPng(const std::string& path) {
  Png png;
  png_image image{};
  // libpng's simplified reader checks this version field, so it has to be set before the first
  // call on the image.
  image.version = PNG_IMAGE_VERSION;
  // A file that is absent or is no PNG gives the default Png: ok false, no size, no pixels. That
  // lets tests use readPng(path).ok as the question whether a chart was drawn at all.
  if (!png_image_begin_read_from_file(&image, path.c_str())) return png;
  // The format has to be chosen between the two reading calls, because PNG_IMAGE_SIZE computes the
  // buffer from it. Asking for RGB makes libpng convert whatever the file stores to three bytes
  // per pixel.
  image.format = PNG_FORMAT_RGB;
  png.rgb.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows with the top row first, which the pixel arithmetic
  // in this file relies on.
  png.ok = png_image_finish_read(&image, nullptr, png.rgb.data(), 0, nullptr) != 0;
  png.width = static_cast<int>(image.width);
  png.height = static_cast<int>(image.height);
  return png;
}

// Guards a child that could wait on a FIFO or on standard input for ever.
constexpr double kDeadlineSeconds = 30;

// Callers look at hung before the exit status, so a child still waiting when the deadline passes
// is reported as hung and not as one with a wrong status.
Outcome runReportWithDeadline(const std::vector<std::string>& args) {
  Child child(MOTION_REPORT_PATH, args);
  return child.wait(kDeadlineSeconds);
}

// A results.json of a completed run of the named video.
std::string resultsOf(const std::string& video, const std::string& camera = "312") {
  // The camera and the video name are pasted into the JSON without escaping, so neither may hold a
  // quote, a backslash or a control character. The other fields are fixed: a passing run with
  // score 0.
  return R"({"App_Version":"1","Alg_Version":"169.0.0.7","Camera_ID":")" + camera +
         R"(","FileName":")" + video +
         R"(","FSCR":1.0,"FVelocity":0.1,"FVSCR":0.1,"MSC":1.0,"SCORE":0,"QC":true,)"
         R"("RSQR":0.9,"SLOPE":0.0,"WhiteFull":0.0,"BlackFull":0.0,"IsUnableToTest":false})";
}

// Every file under the folder with its bytes, to see what a run touched.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  // Keyed by path with the content as value, so comparing two snapshots shows an added, removed or
  // altered file alike. Folders and special files are not recorded.
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) files[e.path().string()] = readFile(e.path().string());
  }
  return files;
}

// Pixels of exactly this colour: the centres of a series' dots.
size_t pixelsOf(const Png& png, report::Rgb colour) {
  size_t count = 0;
  // The bound is written as i + 2 < size because size() is unsigned: size() - 2 would wrap round
  // on an empty picture. As it stands, an empty picture counts zero pixels.
  for (size_t i = 0; i + 2 < png.rgb.size(); i += 3) {
    count += png.rgb[i] == colour.r && png.rgb[i + 1] == colour.g && png.rgb[i + 2] == colour.b;
  }
  return count;
}

// Counts a pixel as soon as one channel differs from white, so the pale edges of anti-aliased
// lines are included, unlike in pixelsOf, which wants the exact colour.
size_t inkedPixels(const Png& png) {
  size_t inked = 0;
  for (size_t i = 0; i + 2 < png.rgb.size(); i += 3) {
    inked += png.rgb[i] != 0xFF || png.rgb[i + 1] != 0xFF || png.rgb[i + 2] != 0xFF;
  }
  return inked;
}

// A full-sized chart far from blank, showing both cameras' series.
void expectTrendPicture(const std::string& path) {
  // An ASSERT in a helper leaves the helper only. The calling test goes on after a picture that
  // cannot be read, but the checks below are skipped.
  const Png png = readPng(path);
  ASSERT_TRUE(png.ok) << path;
  EXPECT_EQ(png.width, report::kChartWidth);
  EXPECT_EQ(png.height, report::kChartHeight);
  // rgb.size() / 3 is the number of pixels, so more than a tenth of the picture must be inked.
  EXPECT_GT(inkedPixels(png), png.rgb.size() / 3 / 10);
  EXPECT_GT(pixelsOf(png, report::seriesColour(0)), 0u) << "first camera's series";
  EXPECT_GT(pixelsOf(png, report::seriesColour(1)), 0u) << "second camera's series";
}

// One completed run on a generated video, shared by the end-to-end tests.
class ReportOfRun : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the suite, so the analysis is paid for
  // once. The folder then holds results.json and the dump run.avitxt. The tests share it and one
  // of them adds run.avipng, so none may count on finding only the analyzer's files there.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    writeRisingVideo(dir_->file("run.avi"));
    runAnalyzer({dir_->file("run.avi"), "312", "1.0", dir_->path()});
  }
  static void TearDownTestSuite() { delete dir_; }
  static TempDir* dir_;
};

TempDir* ReportOfRun::dir_ = nullptr;

}  // namespace

// The expected names fit one rule: drop the directory, drop each lower-case "mp4", then append
// "txt" or "png". So "mp4_run.mp4" becomes "_run." and then "_run.txt", while "clip.MP4" and
// "run.avi" lose nothing and end in "MP4txt" and "avitxt".
TEST(ReportNames, DumpAndChartFollowTheAnalyzersRule) {
  const struct {
    const char* video;
    const char* dump;
    const char* chart;
  } cases[] = {
      {"test.mp4", "test.txt", "test.png"},           {"mp4_run.mp4", "_run.txt", "_run.png"},
      {"clip.MP4", "clip.MP4txt", "clip.MP4png"},     {"run.avi", "run.avitxt", "run.avipng"},
      {"/videos/a/test.mp4", "test.txt", "test.png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report::dumpFileName(c.video), c.dump) << c.video;
    EXPECT_EQ(report::chartFileName(c.video), c.chart) << c.video;
  }
}

// A video whose name is not UTF-8: results.json names it with U+FFFD in
// place of each invalid byte, the run names the dump by the bytes on disk.
// The chart and the page find that dump, named by the record's name or
// (given on the command line) by the video's own bytes; names that read
// alike are refused rather than guessed between.
TEST(ReportNames, AVideoNameThatIsNotUtf8FindsItsDumpByTheBytesOnDisk) {
  // 0xFF cannot occur in UTF-8, and EF BF BD is U+FFFD encoded, so recorded is what raw looks like
  // once its bad byte is replaced. The "(" also ends the hex escape; a letter from a to f there
  // would be read as part of it.
  const std::string raw = "\xFF( bad.avi", recorded = "\xEF\xBF\xBD( bad.avi";
  const std::string twin = "\xFE( bad.avi";  // another name that reads alike
  const char kMeasures[] = "<h2>Measures</h2>";
  const struct {
    const char* what;
    std::vector<std::string> dumpsOf;  // videos whose dumps the folder holds
    std::vector<std::string> args;     // after the folder
    int status;
    std::string errHas;
  } cases[] = {
      {"the dump named by the raw bytes", {raw}, {}, 0, ""},
      {"the raw bytes given on the command line", {raw}, {raw}, 0, ""},
      {"a name that holds U+FFFD itself", {recorded}, {}, 0, ""},
      {"two names that read alike", {raw, twin}, {}, 1, "more than one file in"},
      {"one of them the record's own name", {raw, recorded}, {}, 1, "more than one file in"},
      {"no dump", {}, {}, 1, "cannot read the signal dump"},
  };
  // Each row is tried as a chart and as a page, since both have to locate the same dump and refuse
  // the same ambiguities.
  for (const auto& c : cases) {
    for (const bool html : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (html ? ", --html" : ", chart"));
      // A new folder for each turn, because a dump left by an earlier row would change which names
      // match.
      TempDir dir;
      writeFile(dir.file("results.json"), resultsOf(recorded));
      for (const std::string& video : c.dumpsOf) {
        writeFile(dir.file(report::dumpFileName(video)), dumpOf(80));
      }
      std::vector<std::string> args = {dir.path()};
      // With "-o -" the page goes to standard output, so it can be searched in r.out without
      // knowing its file name.
      if (html) args = {"--html", "-o", "-", dir.path()};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const ProcessResult r = runReport(args);
      EXPECT_EQ(r.exitStatus, c.status) << r.err;
      // An empty errHas is found at position 0 and passes here whatever was printed. The rows that
      // succeed get the strict check for an empty error text below.
      EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
      if (c.status != 0) continue;
      EXPECT_EQ(r.err, "") << "the record is this video's";
      if (html) {
        EXPECT_NE(r.out.find(kMeasures), std::string::npos);
        continue;
      }
      // Named after the video as the command names it.
      const std::string chart = dir.file(report::chartFileName(c.args.empty() ? recorded : raw));
      EXPECT_EQ(r.out, chart + "\n");
      EXPECT_TRUE(readPng(chart).ok);
    }
  }
}

TEST(ReportDump, AnythingButEightyValuesIsRefused) {
  // A value line is one finite number with nothing before it and exactly one comma after it. Rows
  // such as dumpOf(79) + "1.0\n" have the right count of 80 lines, so only the check of each line
  // can refuse them, and the message gives the line counted from 1.
  const struct {
    std::string content;
    const char* error;  // empty: accepted
  } cases[] = {
      {dumpOf(80), ""},
      {dumpOf(79), "holds 79 values; the signal dump of a completed run holds 80"},
      {dumpOf(81), "holds 81 values"},
      {"", "holds 0 values"},
      {dumpOf(2) + "abc,\n" + dumpOf(77), "line 3 is not a value"},
      {dumpOf(79) + "1.0\n", "line 80 is not a value"},
      {dumpOf(79) + "nan,\n", "line 80 is not a value"},
      {dumpOf(79) + "1.0,,\n", "line 80 is not a value"},
      {dumpOf(79) + " 1.0,\n", "line 80 is not a value"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    writeFile(dir.file("d.txt"), c.content);
    const report::SeriesRead read = report::readSignalDump(dir.file("d.txt"));
    // ok and the error text have to agree: the row with an empty expected error is the only one
    // that may be read.
    EXPECT_EQ(read.ok, std::string(c.error).empty()) << c.error;
    EXPECT_NE(read.error.find(c.error), std::string::npos) << read.error;
  }
  EXPECT_NE(report::readSignalDump(dir.file("none.txt")).error.find("cannot read"),
            std::string::npos);
}

TEST(ReportDump, ValuesReadBackInOrder) {
  TempDir dir;
  std::string text;
  // The values run from -10 to 187.5 in steps of 2.5. Multiples of a half are exact both in binary
  // and in the six decimals of std::to_string, which is why the comparison below may demand
  // equality instead of a tolerance.
  for (int i = 0; i < 80; ++i) text += std::to_string(i * 2.5 - 10.0) + ",\n";
  writeFile(dir.file("d.txt"), text);
  const report::SeriesRead read = report::readSignalDump(dir.file("d.txt"));
  ASSERT_TRUE(read.ok) << read.error;
  for (int i = 0; i < 80; ++i) EXPECT_EQ(read.values[i], i * 2.5 - 10.0) << i;
}

TEST(ReportText, VerdictFollowsTheFlags) {
  // Being unable to test outranks the QC flag: with both set the verdict is still a failure. The
  // four rows cover the whole combination of the two flags.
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
    // The verdict has to be the last of the measure lines; back() would pick up another measure if
    // one were added after it.
    EXPECT_EQ(report::measureLines(&s, report::Refit{}).back(), std::string("QC: ") + c.verdict);
  }
}

TEST(ReportText, MeasuresOfTheRunAndTheRefit) {
  // qc and unableToTest are left at their defaults, and the expected last line "QC: pass" depends
  // on these defaults reading as a pass.
  report::RunSummary s;
  s.fscr = 1410033.625;
  s.fvscr = 0.617331;
  s.msc = 23.900488;
  s.score = 30;
  s.rsqr = 0.994977;
  report::Refit fit;
  fit.rsqr = 0.5;
  // The number formats differ by measure: MSC is cut to two decimals (23.900488 becomes 23.90),
  // the FSCR keeps three, and the ratios keep six. The refitted R-squared stands next to the run's
  // own lines, before the verdict.
  EXPECT_EQ(report::measureLines(&s, fit),
            (std::vector<std::string>{"FSCR: 1410033.625", "FVSCR: 0.617331", "MSC: 23.90",
                                      "Score: 30", "R-squared: 0.994977",
                                      "R-squared refitted: 0.500000", "QC: pass"}));
  // Without the run's results only the refit can be told.
  EXPECT_EQ(report::measureLines(nullptr, fit),
            (std::vector<std::string>{"R-squared refitted: 0.500000"}));
}

TEST(ReportRefit, CurveFollowsTheSamplesAtTheirFrames) {
  // A clean rise sampled every fifth frame: the refitted curve, drawn at
  // every frame, must meet each sample at its own frame.
  const double plateau = 30000.0;
  std::vector<double> y;
  // Sample i belongs to frame 5 * i, hence the factor 5 in the exponent. The series climbs from
  // 100 at frame 0 to about 30058 at frame 395, so a curve drawn against the sample number instead
  // of the frame would miss it widely.
  for (int i = 0; i < 80; ++i) y.push_back(plateau * (1.0 - std::exp(-i * 5 / 60.0)) + 100.0);
  const report::Refit fit = report::refitSeries(y);
  ASSERT_TRUE(fit.usable);
  EXPECT_GE(fit.rsqr, 0.99);
  // 395 is the last frame, 79 * 5, and both ends are included, which gives the 396 points expected
  // below.
  const std::vector<double> curve = report::fittedCurve(fit, 395);
  ASSERT_EQ(curve.size(), 396u);
  // The tolerance is one hundredth of the plateau, 300 units, at each of the 80 sampled frames.
  for (int i = 0; i < 80; ++i) EXPECT_NEAR(curve[i * 5], y[i], plateau * 0.01) << i;
}

TEST_F(ReportOfRun, RefitOfTheDumpGivesTheRunsRsquared) {
  // The video is run.avi, so by the naming rule its dump is run.avitxt and not run.txt.
  const report::SeriesRead read = report::readSignalDump(dir_->file("run.avitxt"));
  ASSERT_TRUE(read.ok) << read.error;
  report::RunSummary run;
  std::string error;
  ASSERT_TRUE(report::readRunSummary(dir_->file("results.json"), run, error)) << error;
  // A fit that failed on both sides could give the same R-squared and pass for agreement; a
  // positive value shows that the run had a curve to compare with.
  ASSERT_GT(run.rsqr, 0.0) << "fixture: a run with a fit";
  // The dump keeps six decimals of each value, and results.json six of R-squared.
  EXPECT_NEAR(report::refitSeries(read.values).rsqr, run.rsqr, 2e-6);
}

TEST_F(ReportOfRun, ChartIsAFullSizedPictureWithContent) {
  const ProcessResult r = runReport({dir_->path()});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // The program prints the path of the chart it wrote and nothing else, so a script can take the
  // output as a file name.
  EXPECT_EQ(r.out, dir_->file("run.avipng") + "\n");
  const Png png = readPng(dir_->file("run.avipng"));
  ASSERT_TRUE(png.ok);
  EXPECT_EQ(png.width, report::kChartWidth);
  EXPECT_EQ(png.height, report::kChartHeight);
  std::set<unsigned> colours;
  size_t inked = 0;
  for (size_t i = 0; i + 2 < png.rgb.size(); i += 3) {
    // Packs the three channels into one number so that a set can count distinct colours; white
    // becomes 0xFFFFFF.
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
  // The second folder holds a usable dump under the name old.txt, but its results.json still names
  // run.avi. Drawing goes by the video given on the command line, and the foreign record leads to
  // a note on standard error with exit status 0, not to a refusal.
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

// results.json is complete and names t.mp4, so the refusals come from the dump alone. In the last
// row t.txt is a good dump, but the command asks for u.mp4, whose dump u.txt does not exist; the
// program must not fall back to the other one.
TEST(ReportRefusals, ClearMessageAndNoChart) {
  TempDir dir;
  writeFile(dir.file("results.json"),
            R"({"App_Version":"1","Alg_Version":"169.0.0.7",)"
            R"("Camera_ID":"312","FileName":"t.mp4","FSCR":1.0,"FVelocity":0.1,"FVSCR":0.1,)"
            R"("MSC":1.0,"SCORE":0,"QC":true,"RSQR":0.9,"SLOPE":0.0,"WhiteFull":0.0,)"
            R"("BlackFull":0.0,"IsUnableToTest":false})");
  const struct {
    std::vector<std::string> args;
    std::string dump;
    std::string message;
  } cases[] = {
      {{dir.path()},
       dumpOf(79),
       "t.txt holds 79 values; the signal dump of a completed run holds 80"},
      {{dir.path()}, "", "t.txt holds 0 values"},
      {{dir.path(), "u.mp4"}, dumpOf(80), "cannot read the signal dump " + dir.file("u.txt")},
  };
  for (const auto& c : cases) {
    // Written afresh for each row over the last row's dump. Since each row is refused, a chart
    // found in the shared folder at any turn is a failure.
    writeFile(dir.file("t.txt"), c.dump);
    const ProcessResult r = runReport(c.args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Standard output carries the path of a finished chart, so a refused run has to leave it
    // empty.
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fileExists(dir.file("t.png")));
    EXPECT_FALSE(fileExists(dir.file("u.png")));
  }
}

// Without a video name on the command line the record is the only source of it. First the record
// is absent, then it is valid JSON that names a video but lacks the other fields; a FileName alone
// does not make it a result file.
TEST(ReportRefusals, MissingOrBrokenResultsWithoutAVideoName) {
  TempDir dir;
  ProcessResult r = runReport({dir.path()});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("cannot read " + dir.file("results.json")), std::string::npos) << r.err;
  writeFile(dir.file("results.json"), R"({"FileName":"t.mp4"})");
  r = runReport({dir.path()});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("is not a result file"), std::string::npos) << r.err;
}

// The command line, GNU style: each row is run in a folder holding a copy
// of the run ("run") and one named like an option ("-x"); "@" stands for that
// folder in arguments and expected texts.
TEST_F(ReportOfRun, CommandLineOptions) {
  TempDir cwd;
  // Without the recursive option, std::filesystem::copy takes only the files directly in the
  // folder.
  std::filesystem::copy(dir_->path(), cwd.file("run"));
  std::filesystem::copy(dir_->path(), cwd.file("-x"));
  // The PNG text is the first four bytes of a PNG file's signature. Only the start of the output
  // is compared, so the binary data after it does not matter.
  const char kPng[] = "\x89PNG", kHtml[] = "<!DOCTYPE html>";
  const char kUsage[] = "Usage: motion-report [-o OUT.png] OUTPUT_FOLDER";
  // Exit status 2 stands for a wrong command line, 1 for input that cannot be used and 0 for
  // success. The rows also hold that options may follow the folder, as in "run --html -o -", that
  // "--" makes "-x" a folder, and that "-" as the output means standard output.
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
      {{"--version"}, 0, "motion-report 169.0.0.7\n", "", nullptr},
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
    // The command line as typed, to tell in a failure message which row it was.
    for (const std::string& a : c.args) shown += " " + a;
    // The program starts inside the temporary folder, so the rows can use relative paths, and the
    // paths printed come back relative in the same way.
    const ProcessResult r = runProgram(MOTION_REPORT_PATH, c.args, cwd.path());
    EXPECT_EQ(r.exitStatus, c.status) << shown << "\n" << r.err;
    // A prefix comparison: an empty outStart matches any output, and output shorter than the
    // expected start fails. The message shows at most 80 bytes, since the output may be a whole
    // picture or page.
    EXPECT_EQ(r.out.compare(0, c.outStart.size(), c.outStart), 0) << shown << "\n" << r.out.substr(0, 80);
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << shown << "\n" << r.err;
    // Each command line error prints the usage as well, including the rows whose errHas names a
    // more specific message.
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
    // If "%n" were dropped from "pc%n/t.png" the path would become pc/t.png. With the sibling
    // folder present that would overwrite another run's chart; without it the file could not be
    // opened, which is the case that used to end in a prompt.
    TempDir root;
    const std::string folder = root.file("pc%n");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    if (siblingExists) {
      ASSERT_EQ(mkdir(root.file("pc").c_str(), 0755), 0);
      writeFile(root.file("pc/t.png"), "the chart of another run");
    }
    writeFile(folder + "/results.json", resultsOf("t.mp4"));
    writeFile(folder + "/t.txt", dumpOf(80));
    // Taken after the fixture is complete and before the program runs, so the difference from the
    // second snapshot is the work of the program alone.
    const auto before = snapshot(root.path());
    const Outcome r = runReportWithDeadline({folder});
    ASSERT_FALSE(r.hung) << "waited on standard input";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, folder + "/t.png\n");
    auto after = snapshot(root.path());
    EXPECT_TRUE(readPng(folder + "/t.png").ok);
    // The new chart is the one permitted change. Once it is taken out, the two snapshots must be
    // equal, which covers the sibling's chart and any temporary file left behind.
    after.erase(folder + "/t.png");
    EXPECT_EQ(after, before) << "a file outside the chart was touched";
  }
}

TEST(ReportRefusals, InputsThatAreNotSmallRegularFiles) {
  // Opening a FIFO that has no writer blocks, and /dev/zero has no end, so these inputs must be
  // refused by their kind before they are read. The oversized dump has 6000 lines of 13 bytes,
  // 78000 bytes against the limit of 65536.
  const struct {
    const char* what;
    std::vector<std::string> args;  // after the folder's path is put first
    // Puts the unusual file in the folder. An ASSERT in one of these lambdas leaves the lambda
    // only, so the loop still runs the program afterwards.
    std::function<void(const TempDir&)> make;
    std::string message;
  } cases[] = {
      {"a FIFO as the dump",
       {"f.mp4"},
       [](const TempDir& d) { ASSERT_EQ(mkfifo(d.file("f.txt").c_str(), 0644), 0); },
       "the signal dump DIR/f.txt is not a regular file"},
      {"a link to an endless device as the dump",
       {"z.mp4"},
       [](const TempDir& d) { ASSERT_EQ(symlink("/dev/zero", d.file("z.txt").c_str()), 0); },
       "the signal dump DIR/z.txt is a symbolic link"},
      {"a dump over 64 KiB",
       {"big.mp4"},
       [](const TempDir& d) { writeFile(d.file("big.txt"), dumpOf(6000)); },
       "the signal dump DIR/big.txt holds more than 65536 bytes"},
      {"a FIFO as results.json",
       {},
       [](const TempDir& d) { ASSERT_EQ(mkfifo(d.file("results.json").c_str(), 0644), 0); },
       "DIR/results.json is not a regular file"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.make(dir);
    std::vector<std::string> args = {dir.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = runReportWithDeadline(args);
    ASSERT_FALSE(r.hung) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    std::string message = c.message;
    // The temporary folder's path is not known when the table is written, so the expected texts
    // carry DIR in its place. Each message holds it once, and only that first occurrence is
    // replaced.
    message.replace(message.find("DIR"), 3, dir.path());
    EXPECT_NE(r.err.find(message), std::string::npos) << c.what << ": " << r.err;
  }
}

TEST(ReportRefusals, FifoAsTheHistory) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("Tests.xml").c_str(), 0644), 0);
  // Both commands read the run history of a folder from Tests.xml, so both must refuse it, each
  // within the deadline.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--history", dir.path()}, {"--trend", dir.path(), dir.file("trend.png")}}) {
    const Outcome r = runReportWithDeadline(args);
    ASSERT_FALSE(r.hung) << args[0];
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find(dir.file("Tests.xml") + " is not a regular file"), std::string::npos)
        << r.err;
  }
}

TEST(ReportRefusals, ChartThatCannotBeWritten) {
  TempDir dir;
  writeFile(dir.file("results.json"), resultsOf("t.mp4"));
  writeFile(dir.file("t.txt"), dumpOf(80));
  // A folder that already has the chart's name stands in the way of the file. The dump and the
  // record are good, so writing is the only step that can fail.
  ASSERT_EQ(mkdir(dir.file("t.png").c_str(), 0755), 0);
  const Outcome r = runReportWithDeadline({dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("cannot write the chart " + dir.file("t.png")), std::string::npos) << r.err;
  // A full disk: no room for the picture. Nothing half written is left.
  ASSERT_EQ(rmdir(dir.file("t.png").c_str()), 0);
  // 1024 bytes are far too few for a full-sized chart, so writing breaks off part way. The program
  // is started inside the callback so that it runs while the limit is in force.
  const int status = withFileSizeLimit(
      1024, [&] { return runProgram(MOTION_REPORT_PATH, {dir.path()}).exitStatus; });
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(fileExists(dir.file("t.png")));
  // Removing the file under the final name is not enough: a partly written temporary file must not
  // stay in the folder either.
  EXPECT_EQ(temporaryFiles(dir.path()), std::vector<std::string>{});
}

TEST(ScoreBands, EdgesAreWhereTheScaleSteps) {
  const std::vector<ScoreBand> bands = ScoreBands();
  ASSERT_EQ(bands.size(), 9u);
  double previous = 0;
  for (size_t i = 0; i < bands.size(); ++i) {
    const ScoreBand& b = bands[i];
    // The bands run from score 10 at index 0 to score 90 at index 8. Score 0 has no band of its
    // own: it is what lies below the first edge.
    EXPECT_EQ(b.score, static_cast<int>(i + 1) * 10);
    EXPECT_GT(b.lowestMsc, previous);
    // An edge belongs to the band above it: the MSC exactly at lowestMsc already earns that band's
    // score.
    EXPECT_EQ(CalcTalvoScore(b.lowestMsc), b.score) << b.lowestMsc;
    // nextafter towards zero gives the largest double below the edge, which must still score one
    // step less. Together with the check before it this pins the edge to a single double, so bands
    // drawn on the chart cannot drift from the scoring function.
    EXPECT_EQ(CalcTalvoScore(std::nextafter(b.lowestMsc, 0.0)), b.score - 10) << b.lowestMsc;
    previous = b.lowestMsc;
  }
}

TEST(TrendRead, ScoresAsTheResultFilesWriteThem) {
  // The top score may be written as ">90" or as "90", and both read as 90. A number off the
  // ten-point scale, such as 95, or one with a fraction or a sign is refused. Since 0 is a real
  // score, the table marks refusal with -1.
  const struct {
    const char* text;
    int score;  // -1: refused
  } cases[] = {{"0", 0}, {"30", 30}, {"80", 80},  {">90", 90}, {"90", 90},
               {"", -1}, {"x", -1},  {"3.5", -1}, {"-10", -1}, {"95", -1}};
  for (const auto& c : cases) {
    // Reset on each turn, so a value parsed for an earlier row cannot satisfy the check for this
    // one.
    int score = -1;
    EXPECT_EQ(report::parseScore(c.text, score), c.score >= 0) << c.text;
    if (c.score >= 0) {
      EXPECT_EQ(score, c.score) << c.text;
    }
  }
}

namespace {

// The order of these 17 columns is the order in which summaryRow writes its fields. A column added
// or moved here needs the same change there, or the rows would put values under the wrong
// headings.
const char kSummaryHeader[] =
    "Folder,Outcome,App_Version,Alg_Version,Camera_ID,FileName,FSCR,FVelocity,FVSCR,MSC,SCORE,"
    "QC,RSQR,SLOPE,WhiteFull,BlackFull,IsUnableToTest";
// The columns another helper appends; the reader must not care.
const char kLaterColumns[] = ",VideoPath,VideoBytes,VideoSHA256,StartedAt,FinishedAt,Host";

// The measures are taken as text so that a test can write "nan" or "1e308" into a row. The folder
// and the camera are put between quotes without doubling quotes inside them, so they must not
// contain any.
std::string summaryRow(const std::string& folder, const std::string& camera, const std::string& msc,
                       const std::string& score, const std::string& qc, const std::string& unable) {
  return "\"" + folder + "\",\"END\",\"1\",\"169.0.0.7\",\"" + camera + "\",\"" + folder +
         "\",1.0,0.1,0.1," + msc + "," + score + "," + qc + ",0.9,0.0,0.0,0.0," + unable;
}

}  // namespace

TEST(TrendRead, SummaryColumnsAreFoundByName) {
  TempDir dir;
  // Six fields for the six later columns, chosen to upset a simple splitter: a comma inside
  // quotes, a doubled quote and a line break inside a quoted field. The rows also end partly in
  // CRLF and partly in LF.
  const std::string extra = ",\"/v/a,b.mp4\",12,\"ab\"\"c\",\"t0\",\"t1\",\"two\nlines\"";
  writeFile(dir.file("summary.csv"),
            std::string(kSummaryHeader) + kLaterColumns + "\r\n" +
                summaryRow("a.mp4", "312", "23.900488", "30", "true", "false") + extra + "\r\n" +
                "\"b.mp4\",\"not started\",,,,,,,,,,,,,,,\n" +
                summaryRow("c.mp4", "119", "95.5", "90", "false", "true") + extra + "\n");
  report::TrendData data;
  std::ostringstream notes;
  std::string error;
  ASSERT_TRUE(report::readTrendSource(dir.file("summary.csv"), data, notes, error)) << error;
  // Three rows give two points, because the run that was not started has no measures to draw.
  ASSERT_EQ(data.points.size(), 2u);
  const report::TrendPoint& a = data.points[0];
  const report::TrendPoint& c = data.points[1];
  EXPECT_EQ(a.position, 1);
  EXPECT_EQ(a.camera, "312");
  EXPECT_EQ(a.msc, 23.900488);
  EXPECT_EQ(a.score, 30);
  EXPECT_FALSE(a.qcFailed || a.unableToTest);
  // The skipped row keeps its number: c.mp4 is the third row and stays at position 3, so a point
  // on the chart can be found again in the file. The header is not counted, nor is the line break
  // inside a quoted field.
  EXPECT_EQ(c.position, 3);
  EXPECT_EQ(c.camera, "119");
  EXPECT_EQ(c.score, 90);
  EXPECT_TRUE(c.qcFailed && c.unableToTest);
  // The whole text is compared, so the two good rows must cause no note of their own.
  EXPECT_EQ(notes.str(), "motion-report: summary.csv row 2 skipped: the run saved no results\n");
}

// The x axis is time when every row drawn has its run's start, the row
// number otherwise (a history stores no times at all).
TEST(TrendRead, StartTimesOfASummaryBecomeTheAxis) {
  const std::string header = std::string(kSummaryHeader) + ",StartedAt";
  const std::string a = summaryRow("a.mp4", "312", "1.0", "0", "true", "false");
  const std::string b = summaryRow("b.mp4", "312", "2.0", "0", "true", "false");
  // The first table has a start for both rows. In the others one row lacks it, the text is no
  // time, or the column is absent altogether, and a single such row is enough to turn the whole
  // axis back to row numbers.
  const struct {
    std::string text;
    bool timeAxis;
    const char* label;
  } cases[] = {
      {header + "\n" + a + ",\"2026-01-02T03:04:05Z\"\n" + b + ",\"2026-01-02T03:05:05Z\"\n", true,
       "Start of the run (UTC)"},
      {header + "\n" + a + ",\"2026-01-02T03:04:05Z\"\n" + b + ",\n", false, "Row number in summary.csv"},
      {header + "\n" + a + ",\"yesterday\"\n", false, "Row number in summary.csv"},
      {std::string(kSummaryHeader) + "\n" + a + "\n", false, "Row number in summary.csv"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    writeFile(dir.file("summary.csv"), c.text);
    report::TrendData data;
    std::ostringstream notes;
    std::string error;
    ASSERT_TRUE(report::readTrendSource(dir.file("summary.csv"), data, notes, error)) << error;
    EXPECT_EQ(data.timeAxis, c.timeAxis) << c.text;
    EXPECT_EQ(data.positionLabel, c.label) << c.text;
    if (c.timeAxis) {
      // Seconds since the Unix epoch, with the Z in the text read as UTC whatever the local time
      // zone. The second run starts one minute later, so its value is larger by 60.
      EXPECT_EQ(data.points[0].time, 1767323045.0);
      EXPECT_EQ(data.points[1].time, 1767323105.0);
    }
    // Reading is not enough, the points must also be drawable. Two of the tables have a single
    // row, so all their points share one position and the x range has no width of its own.
    ASSERT_TRUE(report::drawTrendChart(dir.file("t.png"), data, error)) << error;
    const Png png = readPng(dir.file("t.png"));
    EXPECT_EQ(png.width, report::kChartWidth) << c.text;
  }
  report::TrendData history;
  std::ostringstream notes;
  std::string error;
  TempDir folder;
  writeRisingVideo(folder.file("v.avi"));
  // A real run's folder as the source, whose history has no start times, so the axis must be the
  // numbered one.
  runAnalyzer({folder.file("v.avi"), "312", "1.0", folder.path()});
  ASSERT_TRUE(report::readTrendSource(folder.path(), history, notes, error)) << error;
  EXPECT_FALSE(history.timeAxis);
}

// The score bands' labels stand right of the MSC plot: nothing drawn
// across the page (a grid line or a band, a long run of one colour other
// than the background's) may cross the strip they are written in, while
// the labels themselves put ink there.
TEST(TrendChart, BandLabelsStandWhereNoGridLineRuns) {
  constexpr int kLongRun = 20;
  // The strip between the plot's right edge (0.72) and the legend (0.79),
  // over the MSC panel (0.50 to 0.90 of the height, from the bottom).
  const int left = static_cast<int>(0.725 * report::kChartWidth);
  const int right = static_cast<int>(0.785 * report::kChartWidth);
  // Picture rows count from the top while the plot's coordinates count from the bottom, so the
  // panel from 0.50 to 0.90 lies at rows 0.10 to 0.50 of the height. A margin of 0.01 at each end
  // keeps its frame out of the strip.
  const int top = static_cast<int>(0.11 * report::kChartHeight);
  const int bottom = static_cast<int>(0.49 * report::kChartHeight);
  report::TrendData data;
  data.source = "bands";
  data.positionLabel = "Record";
  // Ten points with MSC from 4 to 40, enough of a range for several score bands and their labels
  // to appear.
  for (int i = 1; i <= 10; ++i) data.points.push_back({i, 0, false, "312", 4.0 * i, 10, false, false});
  TempDir dir;
  std::string error;
  ASSERT_TRUE(report::drawTrendChart(dir.file("t.png"), data, error)) << error;
  const Png png = readPng(dir.file("t.png"));
  ASSERT_TRUE(png.ok);
  int longestRun = 0, ink = 0;
  for (int y = top; y < bottom; ++y) {
    // Starts again on each row, so only horizontal stretches are measured; the upright stroke of a
    // letter does not add up to a long run.
    int run = 0;
    const unsigned char* last = nullptr;
    for (int x = left; x < right; ++x) {
      const unsigned char* p = &png.rgb[3 * (static_cast<size_t>(y) * png.width + x)];
      const bool background = p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF;
      const bool same = last != nullptr && std::equal(p, p + 3, last);
      // Background sets the run to 0 and a change of colour starts it at 1. White, red, red, blue
      // gives 0, 1, 2, 1. A grid line or band crossing the strip would hold one colour over its
      // whole width and pass the limit.
      run = background ? 0 : (same ? run + 1 : 1);
      last = p;
      longestRun = std::max(longestRun, run);
      // Only dark pixels count as label ink, so a pale band colour leaking into the strip cannot
      // be taken for text.
      ink += p[0] < 128 && p[1] < 128 && p[2] < 128;
    }
  }
  EXPECT_LT(longestRun, kLongRun);
  EXPECT_GT(ink, 0) << "no band label in the strip";
}

TEST(TrendChart, TimeTicksAreRoundStepsAtMostEightToTheAxis) {
  // The label format follows the step: seconds are shown while the step is below a minute, hours
  // and minutes from there, the date is added at three hours, and the date stands alone at a week.
  // Spans of 8, 7200 and 86400 seconds give exactly eight steps, the most allowed.
  const struct {
    double span, step;
    const char* format;
  } cases[] = {{8, 1, "%H:%M:%S"},         {30, 5, "%H:%M:%S"},          {200, 30, "%H:%M:%S"},        {400, 60, "%H:%M"},
               {7200, 900, "%H:%M"},       {86400, 3 * 3600.0, "%m-%d %H:%M"},
               {30 * 86400.0, 7 * 86400.0, "%Y-%m-%d"}};
  for (const auto& c : cases) {
    const report::TimeTicks t = report::timeTicks(c.span);
    EXPECT_EQ(t.step, c.step) << c.span;
    EXPECT_STREQ(t.format, c.format) << c.span;
    // At 200 seconds the step of 30 gives 6.7 intervals. A finer step would crowd the labels into
    // each other.
    EXPECT_LE(c.span / t.step, 8) << c.span;
  }
}

// The value axis carries its scale and unit in its own label.
TEST(ReportChartText, ValueAxisNamesItsUnitAndScale) {
  // The exponent is a multiple of three taken from the end of larger magnitude, so the range from
  // -2e4 to 0 is scaled by its low end and gets 3. Up to 999 there is no factor and the label
  // leaves it out. In PLplot texts #u and #d move up and down, which raises the exponent.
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

TEST(ReportHtml, TextsAreEscapedAndLinksEncoded) {
  // Bytes that are not UTF-8 and control characters, the line feed among them, turn into U+FFFD,
  // while valid accented letters stay as they are. One expected text is split before "feed"
  // because the f would otherwise be read as part of the hex escape.
  const struct {
    const char* text;
    const char* html;
  } cases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a&b \"c\" 'd'", "a&amp;b &quot;c&quot; &#39;d&#39;"},
      {"bad\xff byte", "bad\xEF\xBF\xBD byte"},
      {"line\nfeed\x01", "line\xEF\xBF\xBD" "feed\xEF\xBF\xBD"},
      {"\xC3\xA9t\xC3\xA9.mp4", "\xC3\xA9t\xC3\xA9.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(report::escapeHtml(c.text), c.html) << c.text;
  // The folder and the file are encoded one by one and then joined, so the slash between them
  // remains a separator while "#", "?" and "%" in a name cannot start a fragment, a query or an
  // escape.
  EXPECT_EQ(report::linkTo("a b#?%\"<.mp4", "a b.html"), "a%20b%23%3F%25%22%3C.mp4/a%20b.html");
  // Pages keep the whole video name and append ".html", unlike dumps and charts, which lose their
  // "mp4".
  EXPECT_EQ(report::reportFileName("/v/test.mp4"), "test.mp4.html");
  EXPECT_EQ(report::reportFileName("mp4_run.mp4"), "mp4_run.mp4.html");
  EXPECT_EQ(report::reportFileName("clip.avi"), "clip.avi.html");
}

// Every run is in the page; past the first page the rows start hidden, and
// every text is escaped.
TEST(ReportHtml, BatchPageHoldsEveryRunAndShowsTheFirstPage) {
  report::BatchTable table;
  table.columns = {"Folder", "Outcome", "MSC"};
  // Seven rows more than one page holds, so exactly seven have to start hidden.
  const int runs = report::kPageRows + 7;
  for (int i = 0; i < runs; ++i) {
    table.rows.push_back({"v<" + std::to_string(i) + ">.mp4", "END", "1.0"});
    // links runs parallel to rows, one entry for each run; an empty entry stands for a run without
    // a page to link to. Here only the first run gets a link.
    table.links.push_back(i == 0 ? report::linkTo("v<0>.mp4", "v<0>.html") : "");
  }
  const std::string html = report::batchReportHtml("/r<oot>", table, "");
  size_t shown = 0, hidden = 0;
  // "<tr>" does not match "<tr hidden>", so the two counts do not overlap. The shown rows are
  // compared with "at least", which leaves room for heading rows that use the same tag.
  for (size_t at = html.find("<tr>"); at != std::string::npos; at = html.find("<tr>", at + 1)) ++shown;
  for (size_t at = html.find("<tr hidden>"); at != std::string::npos; at = html.find("<tr hidden>", at + 1)) ++hidden;
  EXPECT_EQ(hidden, 7u);
  EXPECT_GE(shown, static_cast<size_t>(report::kPageRows));
  EXPECT_NE(html.find("<a href=\"v%3C0%3E.mp4/v%3C0%3E.html\">v&lt;0&gt;.mp4</a>"), std::string::npos);
  // The root folder's name contains a tag-like part, and so does each run's. Finding either of
  // them raw would mean that a text reached the page unescaped.
  EXPECT_EQ(html.find("<oot>"), std::string::npos);
  EXPECT_EQ(html.find("v<1>"), std::string::npos);
  EXPECT_NE(html.find("No run saved measures"), std::string::npos);
}

TEST(ReportHtml, BatchTotalsCountOutcomesAndVerdicts) {
  report::BatchTable table;
  table.columns = {"Folder", "Outcome", "QC", "IsUnableToTest"};
  // Only a run with the outcome END counts as completed, and the verdicts are counted from there:
  // a and b give two completed runs, one of them failed and unable to test. Row c says QC true but
  // ended in an error. Row e is shorter than the header, and its absent cells must read as empty.
  table.rows = {{"a", "END", "true", "false"},
                {"b", "END", "false", "true"},
                {"c", "Error could not open video path", "true", "false"},
                {"d", "not started", "", ""},
                {"e", "not started"}};
  const report::BatchTotals t = report::batchTotals(table);
  EXPECT_EQ(t.runs, 5);
  EXPECT_EQ(t.completed, 2);
  EXPECT_EQ(t.qcFailed, 1);
  EXPECT_EQ(t.unableToTest, 1);
  // The failures are grouped by their outcome text. One error and two runs not started make three,
  // which with the two completed runs accounts for all five.
  const std::map<std::string, int> failed = {{"Error could not open video path", 1}, {"not started", 2}};
  EXPECT_EQ(t.failedByOutcome, failed);
}

TEST(TrendRead, SourceThatIsNeitherIsRefused) {
  TempDir dir;
  writeFile(dir.file("notes.txt"), "just some text\n");
  writeFile(dir.file("empty.csv"), "");
  std::string header = kSummaryHeader;
  // Replacing ",MSC," with a single comma removes the column and leaves its neighbours properly
  // separated, so the header is good but for that one name.
  header.replace(header.find(",MSC,"), 5, ",");
  writeFile(dir.file("no-msc.csv"), header + "\n");
  ASSERT_EQ(mkfifo(dir.file("fifo.csv").c_str(), 0644), 0);
  // An empty folder is accepted as a folder, and the refusal comes only when its history cannot be
  // read. That is why its message differs from the others in the table.
  ASSERT_EQ(mkdir(dir.file("empty-folder").c_str(), 0755), 0);
  const struct {
    const char* source;
    const char* message;
  } cases[] = {
      {"notes.txt", "is neither an output folder nor a summary.csv: it has no column Camera_ID"},
      {"empty.csv", "is neither an output folder nor a summary.csv: it is empty"},
      {"no-msc.csv", "is neither an output folder nor a summary.csv: it has no column MSC"},
      {"fifo.csv", "is neither an output folder nor a summary.csv: "},
      {"missing", "is neither an output folder nor a summary.csv: cannot read"},
      {"empty-folder", "cannot read "},
  };
  for (const auto& c : cases) {
    const Outcome r = runReportWithDeadline({"--trend", dir.file(c.source), dir.file("t.png")});
    ASSERT_FALSE(r.hung) << c.source;
    EXPECT_EQ(r.status, 1) << c.source;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.source << ": " << r.err;
    EXPECT_FALSE(fileExists(dir.file("t.png"))) << c.source;
  }
}

TEST(TrendChart, FromAFolderAndFromASummary) {
  TempDir dir;
  writeRisingVideo(dir.file("rise.avi"));
  // Four runs into the same folder add up to a history with two runs for each camera, taken in
  // turn. Both series are needed, since the picture check looks for the colours of two cameras.
  for (const char* camera : {"312", "119", "312", "119"}) {
    runAnalyzer({dir.file("rise.avi"), camera, "1.0", dir.path()});
  }
  Outcome r = runReportWithDeadline({"--trend", dir.path(), dir.file("folder.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, dir.file("folder.png") + "\n");
  expectTrendPicture(dir.file("folder.png"));

  // The summary lies in the folder that was just used as a source. Passing the path of the file
  // must read the file, with points that include a failed QC and a run unable to test.
  writeFile(dir.file("summary.csv"),
            std::string(kSummaryHeader) + "\n" +
                summaryRow("a", "312", "23.9", "30", "true", "false") + "\n" +
                summaryRow("b", "119", "8.5", "10", "false", "false") + "\n" +
                summaryRow("c", "119", "70.0", "70", "true", "true") + "\n");
  r = runReportWithDeadline({"--trend", dir.file("summary.csv"), dir.file("summary.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  expectTrendPicture(dir.file("summary.png"));
}

TEST(ReportBounds, ValuesNoRunWritesEndInTheDocumentedWay) {
  // A dump holding the value is refused with the message; a summary row
  // holding it as MSC is skipped with the note and the others still drawn.
  const struct {
    const char* value;
    const char* refusal;  // empty: drawn
    const char* note;
  } cases[] = {
      {"1e308", "line 1 holds 1e+308, beyond the largest magnitude a run writes (3.40282e+38)",
       "its MSC is 1e+308, beyond the largest magnitude a run writes (3.40282e+38)"},
      {"-1e308", "line 1 holds -1e+308, beyond", "its MSC is -1e+308, beyond"},
      {"-1.6e308", "line 1 holds -1.6e+308, beyond", "its MSC is -1.6e+308, beyond"},
      {"1e300", "line 1 holds 1e+300, beyond", "its MSC is 1e+300, beyond"},
      {"inf", "line 1 is not a value", "its MSC is not a number"},
      {"nan", "line 1 is not a value", "its MSC is not a number"},
      {"3.4e38", "", ""},
      {"-3.4e38", "", ""},
      // Finite numbers below a double's normal range: a subnormal, and one
      // that rounds to zero.
      {"4.9e-324", "", ""},
      {"-4.9e-324", "", ""},
      {"1e-400", "", ""},
  };
  for (const auto& c : cases) {
    // An empty refusal marks a value that must be drawn, and it decides the expectations for both
    // the chart and the trend below.
    const bool drawn = std::string(c.refusal).empty();
    TempDir dir;
    writeFile(dir.file("t.txt"), dumpOf(40, c.value) + dumpOf(40));
    const Outcome chart = runReportWithDeadline({dir.path(), "t.mp4"});
    ASSERT_FALSE(chart.hung) << c.value;
    EXPECT_EQ(chart.status, drawn ? 0 : 1) << c.value << ": " << chart.err;
    EXPECT_EQ(readPng(dir.file("t.png")).ok, drawn) << c.value;
    if (drawn) {
      EXPECT_EQ(chart.err, "") << c.value;
    } else {
      // rfind with position 0 can match only at the very start, so this checks that the error
      // begins with the program's name, the dump and the reason.
      EXPECT_EQ(chart.err.rfind("motion-report: " + dir.file("t.txt") + " " + c.refusal, 0), 0u)
          << c.value << ": " << chart.err;
      // One line in all: the refusal must not be followed by complaints from the plotting library
      // about the same value.
      EXPECT_EQ(splitLines(chart.err).size(), 1u) << chart.err;
    }

    // The second row is an ordinary one for another camera. It keeps the trend drawable when the
    // first is skipped, which is why the trend succeeds for each value while the chart is refused
    // for some.
    writeFile(dir.file("summary.csv"),
              std::string(kSummaryHeader) + "\n" +
                  summaryRow("a", "312", c.value, "30", "true", "false") + "\n" +
                  summaryRow("b", "119", "8.5", "10", "true", "false") + "\n");
    const Outcome trend =
        runReportWithDeadline({"--trend", dir.file("summary.csv"), dir.file("s.png")});
    ASSERT_FALSE(trend.hung) << c.value;
    EXPECT_EQ(trend.status, 0) << c.value << ": " << trend.err;
    EXPECT_TRUE(readPng(dir.file("s.png")).ok) << c.value;
    if (drawn) {
      EXPECT_EQ(trend.err, "") << c.value;
    } else {
      EXPECT_EQ(
          trend.err.rfind(std::string("motion-report: summary.csv row 1 skipped: ") + c.note, 0),
          0u)
          << c.value << ": " << trend.err;
      EXPECT_EQ(splitLines(trend.err).size(), 1u) << trend.err;
    }
  }
}

TEST(ReportBounds, AxisRangesPLplotCanDraw) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A range comes back unchanged only if its ends are finite, in order, apart and not too large.
  // Equal ends (5, 5), reversed ends (2, 1), ends near a double's limit, infinities and NaN all
  // have to be turned into something that can be drawn.
  const struct {
    double low, high;
    bool kept;  // the range comes back as it was
  } cases[] = {
      {0, 1, true},      {-5, 80, true},      {-3.4e38, 3.7e38, true}, {5, 5, false},
      {0, 0, false},     {1e15, 1e15, false}, {2, 1, false},           {-1.6e308, 1, false},
      {1, 1e308, false}, {-inf, 1, false},    {0, inf, false},         {nan, 1, false},
  };
  for (const auto& c : cases) {
    const report::AxisRange r = report::drawableRange(c.low, c.high);
    const std::string what = std::to_string(c.low) + " " + std::to_string(c.high);
    ASSERT_TRUE(std::isfinite(r.low) && std::isfinite(r.high)) << what;
    EXPECT_LE(std::max(std::fabs(r.low), std::fabs(r.high)), report::kLargestAxisEnd) << what;
    // The least width grows with the larger end and is based on 1 for small ranges. Around 1e15 a
    // fixed tiny width would vanish in a double's rounding and leave the two ends equal.
    const double magnitude = std::max({1.0, std::fabs(r.low), std::fabs(r.high)});
    EXPECT_GE(r.high - r.low, report::kNarrowestAxisShare * magnitude) << what;
    if (c.kept) {
      EXPECT_EQ(r.low, c.low) << what;
      EXPECT_EQ(r.high, c.high) << what;
    }
    // A finite range is widened or held in, never moved off its values.
    if (std::isfinite(c.low) && std::isfinite(c.high) && std::fabs(c.low) < 1e300 &&
        std::fabs(c.high) < 1e300) {
      // min and max are used because a range may arrive reversed: for (2, 1) the result has to
      // cover everything from 1 to 2.
      EXPECT_LE(r.low, std::min(c.low, c.high)) << what;
      EXPECT_GE(r.high, std::max(c.low, c.high)) << what;
    }
  }
}

TEST(ReportBounds, CurveIsCutWhereItLeavesTheWindow) {
  using Points = std::vector<std::pair<double, double>>;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // x is the index of the sample, and the cut is found by linear interpolation. From -1 to 3 the
  // line meets 0 after a quarter of the step and 1 after a half. From 3 at x = 1 to -1 at x = 2 it
  // crosses at 1.5 and 1.75, which makes a piece although neither end is inside. The sample alone
  // before a NaN makes no piece.
  const struct {
    const char* what;
    // In the row with huge ends the step from 1e308 to -1e308 is larger than a double can hold, so
    // a plain subtraction of the ends would overflow to infinity. The crossing still has to come
    // out at 1.5.
    std::vector<double> y;
    std::vector<Points> pieces;  // in the band 0 .. 1
  } cases[] = {
      {"inside", {0.2, 0.4, 0.6}, {{{0, 0.2}, {1, 0.4}, {2, 0.6}}}},
      {"leaves at the top", {0.5, 1.5}, {{{0, 0.5}, {0.5, 1}}}},
      {"enters from below", {-1, 0.5, 0.75}, {{{2.0 / 3, 0}, {1, 0.5}, {2, 0.75}}}},
      {"passes through", {-1, 3}, {{{0.25, 0}, {0.5, 1}}}},
      {"leaves and comes back",
       {0.5, 2, 0.5},
       {{{0, 0.5}, {1.0 / 3, 1}}, {{5.0 / 3, 1}, {2, 0.5}}}},
      {"stays out but crosses once", {2, 3, -1, -2}, {{{1.5, 1}, {1.75, 0}}}},
      {"broken where not finite", {0.5, nan, 0.5, 0.25}, {{{2, 0.5}, {3, 0.25}}}},
      {"huge ends",
       {0.5, 1e308, -1e308, 0.5},
       {{{0, 0.5}, {0, 1}}, {{1.5, 1}, {1.5, 0}}, {{3, 0}, {3, 0.5}}}},
  };
  for (const auto& c : cases) {
    const std::vector<report::CurvePiece> pieces = report::curveInBand(c.y, 0, 1);
    // The counts are asserted before indexing, since a different number of pieces or points would
    // make the loops read past the expected lists.
    ASSERT_EQ(pieces.size(), c.pieces.size()) << c.what;
    for (size_t p = 0; p < pieces.size(); ++p) {
      ASSERT_EQ(pieces[p].x.size(), c.pieces[p].size()) << c.what << " piece " << p;
      for (size_t i = 0; i < pieces[p].x.size(); ++i) {
        EXPECT_NEAR(pieces[p].x[i], c.pieces[p][i].first, 1e-12) << c.what << " " << p << " " << i;
        EXPECT_NEAR(pieces[p].y[i], c.pieces[p][i].second, 1e-12) << c.what << " " << p << " " << i;
      }
    }
  }
}

TEST(ReportText, NotesAreWrappedAtSpacesAndInsideLongWords) {
  // Runs of white space become one space, and a text that fills the width exactly stays on one
  // line. A word longer than the width starts on a line of its own instead of filling up the one
  // before, so "is of" stands alone before "abcdefgh". An empty text gives no lines at all.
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

TEST(ReportChartText, TitlesGiveWayInTheMiddleToFitTheirLines) {
  const char* const kEllipsis = "\u2026";
  // A title that fits is only wrapped. Otherwise the middle is dropped and the end gets the larger
  // share: in the last row six characters meet two lines of two, so three are kept beside the
  // ellipsis, one before it and two after.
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
      {"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", 2, 2,
       {std::string("\xC3\xBC") + kEllipsis, "\xE2\x82\xAC\xF0\x9F\x98\x80"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report::titleLines(c.title, c.columns, c.maxLines), c.lines) << c.title;
  }
}

TEST(ReportChartText, ALongVideoNameKeepsBothEndsOfTheTitle) {
  // The start says what the chart shows and the end names the file type and camera, so the cut has
  // to fall within the stem between them.
  const std::string prefix = "Motion series of ", suffix = ".mp4, camera 312";
  std::string dashes;
  // 68 em dashes are as many characters as the other stems but three times the bytes, so counting
  // bytes would cut this title far too early.
  for (int i = 0; i < 68; ++i) dashes += "\xE2\x80\x94";
  for (const std::string& stem : {std::string(68, 'a'), std::string(68, 'W'), dashes}) {
    SCOPED_TRACE(stem);
    const std::string title = prefix + stem + suffix;
    const std::vector<std::string> lines =
        report::titleLines(title, report::kTitleColumns, report::kTitleLines);
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), report::kTitleLines);
    for (const std::string& line : lines) {
      // Measures the line with wrapText because it counts characters; line.size() would give bytes
      // and reject the line of dashes.
      EXPECT_LE(report::wrapText(line, report::kTitleColumns).size(), 1u) << line;
    }
    const std::string joined = lines.front() + " " + lines.back();
    // Three bytes of the stem are three letters or one whole em dash, so the slice does not split
    // a character in any of the three stems. The same holds for the end of the stem below.
    EXPECT_EQ(joined.rfind(prefix + stem.substr(0, 3), 0), 0u) << joined;
    EXPECT_EQ(joined.substr(joined.size() - suffix.size() - 3),
              stem.substr(stem.size() - 3) + suffix);
    EXPECT_NE(joined.find("\u2026"), std::string::npos) << joined;
  }
}

namespace {

// The rightmost column holding anything but background, or -1. Beside the
// chart only the panel's text and its legend reach that far.
int rightmostInk(const Png& png) {
  int rightmost = -1;
  for (int y = 0; y < png.height; ++y) {
    // Starts to the right of the best column so far, because only a farther one can change the
    // result. Each row therefore looks at fewer pixels as the ink found moves outwards.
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
  // Looks at single bytes instead of pixels: one channel off white is already ink, and the
  // position does not matter here.
  for (size_t i = 0; i < static_cast<size_t>(titleRows) * png.width * 3; ++i) {
    if (png.rgb[i] != 0xFF) return true;
  }
  return false;
}

}  // namespace

TEST(ReportChartText, NotesEndInsideThePanel) {
  // Blank columns kept before the panel's edge, where PLplot clips text, so
  // no glyph is cut there.
  constexpr int kEdgeMargin = 4;
  std::string dashes;  // em dashes, as wide as a character gets
  for (int i = 0; i < 40; ++i) dashes += "\xE2\x80\x94";
  // Apart from the first row, results.json names a video other than t.mp4. The names are long in
  // different ways: one unbroken word of wide letters, several words, and characters of three
  // bytes each.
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
    // kPanelRight is a fraction of the picture's width and is turned into a column here. Ink in
    // the last columns before it would mean that a line ran on to the edge and may have been
    // clipped.
    EXPECT_LT(rightmostInk(png), static_cast<int>(report::kPanelRight * png.width) - kEdgeMargin)
        << c.what;
  }
}

// The leftmost and rightmost columns with ink in the top tenth, where only
// the title is; {width, -1} when there is none.
std::pair<int, int> titleInkColumns(const Png& png) {
  // The starting values lie outside the picture on opposite sides, so the first inked pixel
  // replaces both.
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
  // 72 characters, the same as 68 letters with ".mp4". They take 216 bytes, so the dump's name
  // with "txt" appended comes to 219, still within the 255 bytes common file systems allow.
  for (int i = 0; i < 72; ++i) dashes += "\xE2\x80\x94";
  for (const std::string& video : {std::string(68, 'W') + ".mp4", dashes}) {
    TempDir dir;
    writeFile(dir.file(report::dumpFileName(video)), dumpOf(80));
    writeFile(dir.file("results.json"), resultsOf(video));
    const Outcome r = runReportWithDeadline({dir.path(), video});
    ASSERT_EQ(r.status, 0) << r.err;
    const Png png = readPng(dir.file(report::chartFileName(video)));
    ASSERT_TRUE(png.ok);
    // The two columns are checked on their own, since a centred title that is too wide runs off
    // the page on both sides.
    const auto [left, right] = titleInkColumns(png);
    EXPECT_GE(left, kEdgeMargin) << video;
    EXPECT_LT(right, png.width - kEdgeMargin) << video;
  }
}

TEST(ReportChartText, InvalidUtf8InTheVideoNameStillGivesATitle) {
  TempDir dir;
  // Neither byte can occur in UTF-8. There is no results.json, so the title has to be made from
  // the raw name given on the command line.
  const std::string video = "run\xFF\xFE.mp4";
  writeFile(dir.file(report::dumpFileName(video)), dumpOf(80));
  const Outcome r = runReportWithDeadline({dir.path(), video});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "PLplot refused a text";
  const Png png = readPng(dir.file(report::chartFileName(video)));
  ASSERT_TRUE(png.ok);
  // An exit status of 0 and a readable picture would also come from a chart whose title was
  // dropped, so the ink at the top is checked as well.
  EXPECT_TRUE(titleDrawn(png));
}
