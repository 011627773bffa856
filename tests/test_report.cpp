// motion-report's chart: reading the dump back, refitting it, the text beside
// the chart, and the PNG drawn for a run on a generated video.
#include "Chart.h"
#include "Refit.h"
#include "RunSummary.h"
#include "SignalSeries.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <cmath>
#include <set>

using namespace testing_support;

namespace {

// Builds a well-formed dump in which each value, the last included, is followed by a comma and a
// newline. Tests append one bad line to dumpOf(79), so that line is number 80 and the count alone
// cannot explain the refusal.
std::string dumpOf(int count, const std::string& value = "1523.250000") {
  std::string text;
  for (int i = 0; i < count; ++i) text += value + ",\n";
  return text;
}

ProcessResult runReport(const std::vector<std::string>& args) {
  return runProgram(MOTION_REPORT_PATH, args);
}

struct Png {
  bool ok = false;
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

// Decodes with libpng's simplified API. A file whose header cannot be read gives the default Png,
// with ok false and no pixels. A file whose header reads but whose pixel data does not still gets
// its width and height, so callers must test ok first.
Png readPng(const std::string& path) {
  Png png;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return png;
  // The format has to be set before PNG_IMAGE_SIZE, which computes the buffer size from it. RGB
  // gives three bytes per pixel, and the row stride of 0 passed below means rows without padding,
  // so rgb can be walked in plain steps of three.
  image.format = PNG_FORMAT_RGB;
  png.rgb.resize(PNG_IMAGE_SIZE(image));
  png.ok = png_image_finish_read(&image, nullptr, png.rgb.data(), 0, nullptr) != 0;
  png.width = static_cast<int>(image.width);
  png.height = static_cast<int>(image.height);
  return png;
}

// One completed run on a generated video, shared by the end-to-end tests.
class ReportOfRun : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite, so the video is analysed a
  // single time. The tests read run.avitxt and results.json from this folder, and one also draws
  // run.avipng into it.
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

TEST(ReportNames, DumpAndChartFollowTheAnalyzersRule) {
  // The rows show the rule: the folder is dropped, each lower-case "mp4" is removed, and the new
  // extension is appended without a dot. "test.mp4" becomes "test." and then "test.txt",
  // "mp4_run.mp4" loses both occurrences, while "clip.MP4" and "run.avi" lose nothing and just
  // grow longer.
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

TEST(ReportDump, AnythingButEightyValuesIsRefused) {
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
    EXPECT_EQ(read.ok, std::string(c.error).empty()) << c.error;
    // Searching for an empty string finds it at position 0, so this check holds for the accepted
    // row whatever the error text is. The check on read.ok above is the one that counts there.
    EXPECT_NE(read.error.find(c.error), std::string::npos) << read.error;
  }
  EXPECT_NE(report::readSignalDump(dir.file("none.txt")).error.find("cannot read"),
            std::string::npos);
}

TEST(ReportDump, ValuesReadBackInOrder) {
  TempDir dir;
  std::string text;
  // The values run from -10.0 to 187.5 in steps of 2.5. They are multiples of one half, which both
  // a double and six decimals hold exactly, so the exact comparison below needs no tolerance.
  for (int i = 0; i < 80; ++i) text += std::to_string(i * 2.5 - 10.0) + ",\n";
  writeFile(dir.file("d.txt"), text);
  const report::SeriesRead read = report::readSignalDump(dir.file("d.txt"));
  ASSERT_TRUE(read.ok) << read.error;
  for (int i = 0; i < 80; ++i) EXPECT_EQ(read.values[i], i * 2.5 - 10.0) << i;
}

TEST(ReportText, VerdictFollowsTheFlags) {
  const struct {
    bool qc, unable;
    const char* verdict;
  } cases[] = {{true, false, "pass"},
               {false, true, "fail, unable to test"},
               {true, true, "fail, unable to test"},
               {false, false, "fail"}};
  // The unable flag outranks qc: with both set the verdict is still the failing one. The verdict
  // must also be the last of the measure lines, which is why only back() is compared.
  for (const auto& c : cases) {
    report::RunSummary s;
    s.qc = c.qc;
    s.unableToTest = c.unable;
    EXPECT_EQ(report::qcVerdict(s), c.verdict);
    EXPECT_EQ(report::measureLines(&s, report::Refit{}).back(), std::string("QC: ") + c.verdict);
  }
}

TEST(ReportText, MeasuresOfTheRunAndTheRefit) {
  // The qc and unableToTest flags are left at their defaults, so the expected "QC: pass" depends
  // on those defaults. The values also pin the precision: MSC 23.900488 is shown as 23.90, FSCR
  // keeps three decimals and the R-squared lines six.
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

TEST(ReportRefit, CurveFollowsTheSamplesAtTheirFrames) {
  // A clean rise sampled every fifth frame: the refitted curve, drawn at
  // every frame, must meet each sample at its own frame.
  const double plateau = 30000.0;
  std::vector<double> y;
  // Sample i stands for frame i * 5, so the last one, i = 79, is at frame 395, where the rise has
  // reached about 30058 including the offset of 100.
  for (int i = 0; i < 80; ++i) y.push_back(plateau * (1.0 - std::exp(-i * 5 / 60.0)) + 100.0);
  const report::Refit fit = report::refitSeries(y);
  ASSERT_TRUE(fit.usable);
  EXPECT_GE(fit.rsqr, 0.99);
  // The second argument is the last frame, inclusive: frames 0 to 395 make 396 points. Index i * 5
  // is therefore the frame of sample i, and each must agree within 300, one percent of the
  // plateau.
  const std::vector<double> curve = report::fittedCurve(fit, 395);
  ASSERT_EQ(curve.size(), 396u);
  for (int i = 0; i < 80; ++i) EXPECT_NEAR(curve[i * 5], y[i], plateau * 0.01) << i;
}

TEST_F(ReportOfRun, RefitOfTheDumpGivesTheRunsRsquared) {
  const report::SeriesRead read = report::readSignalDump(dir_->file("run.avitxt"));
  ASSERT_TRUE(read.ok) << read.error;
  report::RunSummary run;
  std::string error;
  ASSERT_TRUE(report::readRunSummary(dir_->file("results.json"), run, error)) << error;
  // Without this guard, a run that had no fit could agree with the refit merely because both
  // report zero.
  ASSERT_GT(run.rsqr, 0.0) << "fixture: a run with a fit";
  // The dump keeps six decimals of each value, and results.json six of R-squared.
  EXPECT_NEAR(report::refitSeries(read.values).rsqr, run.rsqr, 2e-6);
}

TEST_F(ReportOfRun, ChartIsAFullSizedPictureWithContent) {
  const ProcessResult r = runReport({dir_->path()});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // Standard output must be exactly the chart's path and a newline, so a script can use it
  // directly.
  EXPECT_EQ(r.out, dir_->file("run.avipng") + "\n");
  const Png png = readPng(dir_->file("run.avipng"));
  ASSERT_TRUE(png.ok);
  EXPECT_EQ(png.width, report::kChartWidth);
  EXPECT_EQ(png.height, report::kChartHeight);
  std::set<unsigned> colours;
  size_t inked = 0;
  for (size_t i = 0; i + 2 < png.rgb.size(); i += 3) {
    // Packs the three bytes into one number so that a set can count distinct colours; white
    // becomes 0xFFFFFF, and the line after next counts every other colour as ink.
    const unsigned c = png.rgb[i] << 16 | png.rgb[i + 1] << 8 | png.rgb[i + 2];
    colours.insert(c);
    inked += c != 0xFFFFFF;
  }
  const size_t pixels = png.rgb.size() / 3;
  // Axes, text, points, curve and the shaded tail: far from blank, far from
  // filled.
  EXPECT_GT(inked, pixels / 20);
  // The two bounds put the inked share between 5 and 50 percent, which leaves room for layout
  // changes but catches an empty canvas or a flooded one.
  EXPECT_LT(inked, pixels / 2);
  EXPECT_GT(colours.size(), 50u) << "anti-aliased lines and text in several colours";
}

TEST_F(ReportOfRun, NamedVideoWithoutItsResultsDrawsNoMeasures) {
  TempDir other;
  // The video is an empty file, so the chart must come from the dump alone. The copied
  // results.json still names run.avi, and that mismatch has to be reported on standard error
  // without failing the command.
  writeFile(other.file("old.mp4"), "");
  writeFile(other.file("old.txt"), readFile(dir_->file("run.avitxt")));
  writeFile(other.file("results.json"), readFile(dir_->file("results.json")));
  const ProcessResult r = runReport({other.path(), "old.mp4"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, other.file("old.png") + "\n");
  EXPECT_NE(r.err.find("results.json belongs to run.avi"), std::string::npos) << r.err;
  EXPECT_TRUE(readPng(other.file("old.png")).ok);
}

TEST(ReportRefusals, ClearMessageAndNoChart) {
  TempDir dir;
  // This record is complete and names t.mp4, so a call with the folder alone looks for t.txt, and
  // the refusals below stem from the dump and not from the results.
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
    // The third case also writes a valid t.txt but asks for u.mp4, which shows that the program
    // does not fall back to another video's dump.
    writeFile(dir.file("t.txt"), c.dump);
    const ProcessResult r = runReport(c.args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fileExists(dir.file("t.png")));
    EXPECT_FALSE(fileExists(dir.file("u.png")));
  }
}

TEST(ReportRefusals, MissingOrBrokenResultsWithoutAVideoName) {
  TempDir dir;
  ProcessResult r = runReport({dir.path()});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("cannot read " + dir.file("results.json")), std::string::npos) << r.err;
  // This is valid JSON that even names a video, but the other result members are absent, so it
  // must be refused as a whole instead of being used for its name.
  writeFile(dir.file("results.json"), R"({"FileName":"t.mp4"})");
  r = runReport({dir.path()});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("is not a result file"), std::string::npos) << r.err;
}

TEST(ReportUsage, WrongArgumentCountsShowUsage) {
  // No argument is too few and three are too many. A lone "--history" has an acceptable count but
  // must not be taken for a folder name. Usage errors exit with 2, unlike the 1 of a chart that
  // could not be made.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"a", "b", "c"}, {"--history"}}) {
    const ProcessResult r = runReport(args);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_NE(r.err.find("Usage: motion-report OUTPUT_FOLDER"), std::string::npos);
  }
  const ProcessResult help = runReport({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  // rfind with position 0 can match only at the start, so this asserts that the help text, on
  // standard output, begins with the usage line.
  EXPECT_EQ(help.out.rfind("Usage: motion-report", 0), 0u);
}
