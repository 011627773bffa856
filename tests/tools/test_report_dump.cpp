// motion-report's inputs: the signal dump found by the video's name (its
// bytes on disk when they are not UTF-8) and read back, and the dumps,
// results and histories it refuses with the reason and no chart.
#include "SignalSeries.h"
#include "support/TestSupport.h"
#include "tools/ReportTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

using namespace testing_support;
using namespace report_testing;

// The expected names fit one rule: the folder is cut off, lower-case "mp4" is dropped wherever it
// stands, and the new extension is appended to what is left. So "mp4_run.mp4" leaves "_run." and
// gives "_run.txt", while "clip.MP4" and "run.avi" lose nothing and get "txt" straight after their
// own extension.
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
  // 0xFF can't occur in UTF-8, so the record holds EF BF BD, the encoding of U+FFFD, in its place.
  // The "(" after the escape also ends it: a hex digit there would be read as part of the escape.
  const std::string raw = "\xFF( bad.avi", recorded = "\xEF\xBF\xBD( bad.avi";
  // 0xFE is invalid in UTF-8 too, so this name also turns into the recorded one, and the record
  // alone can't tell the two dumps apart.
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
  for (const auto& c : cases) {
    for (const bool html : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (html ? ", --html" : ", chart"));
      // A fresh folder for each pass, since a dump left by an earlier one would make a name
      // ambiguous or let the "no dump" case succeed.
      TempDir dir;
      writeFile(dir.file("results.json"), resultsOf(recorded));
      for (const std::string& video : c.dumpsOf) {
        writeFile(dir.file(report::dumpFileName(video)), dumpOf(80));
      }
      std::vector<std::string> args = {dir.path()};
      // The options replace the list so that they stand before the folder; a video from the case
      // is still appended after it. With "-o -" the page comes on standard output, where the
      // heading is looked for below.
      if (html) args = {"--html", "-o", "-", dir.path()};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const ProcessResult r = runReport(args);
      EXPECT_EQ(r.exitStatus, c.status) << r.err;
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

// A dump is one value to a line, each closed by a single comma. The malformed cases still add up
// to 80 lines (2 + 1 + 77, or 79 + 1), so the count can't be what refuses them, and the error must
// give the line, counted from 1.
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
    EXPECT_NE(read.error.find(c.error), std::string::npos) << read.error;
  }
  EXPECT_NE(report::readSignalDump(dir.file("none.txt")).error.find("cannot read"),
            std::string::npos);
}

TEST(ReportDump, ValuesReadBackInOrder) {
  TempDir dir;
  std::string text;
  // Each value is a multiple of 0.5, from -10 to 187.5, so the six decimals of std::to_string lose
  // nothing and the values can be compared exactly below.
  for (int i = 0; i < 80; ++i) text += std::to_string(i * 2.5 - 10.0) + ",\n";
  writeFile(dir.file("d.txt"), text);
  const report::SeriesRead read = report::readSignalDump(dir.file("d.txt"));
  // Must stop the test on failure, because the loop below indexes 80 values.
  ASSERT_TRUE(read.ok) << read.error;
  for (int i = 0; i < 80; ++i) EXPECT_EQ(read.values[i], i * 2.5 - 10.0) << i;
}

TEST(ReportRefusals, ClearMessageAndNoChart) {
  TempDir dir;
  // A full record, so that the refusals below come from the dump and not from the results file.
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
  // In the last case t.txt is a good dump of the recorded video, yet the run must fail on u.txt:
  // the video given on the command line decides which dump is read.
  for (const auto& c : cases) {
    writeFile(dir.file("t.txt"), c.dump);
    const ProcessResult r = runReport(c.args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A successful run prints the chart's path here, so a refused one must print nothing.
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
  // Readable JSON that names its video is still not enough: the other fields of a result are
  // missing.
  writeFile(dir.file("results.json"), R"({"FileName":"t.mp4"})");
  r = runReport({dir.path()});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("is not a result file"), std::string::npos) << r.err;
}

// Opening a FIFO that has no writer blocks, and /dev/zero never ends, so a reader that doesn't
// check the file's kind first would hang. That is why these runs have a deadline.
TEST(ReportRefusals, InputsThatAreNotSmallRegularFiles) {
  const struct {
    const char* what;
    // The dump cases name the video because their folder has no results.json to take it from; the
    // last case names none, so the results file has to be read.
    std::vector<std::string> args;  // after the folder's path is put first
    // Returns void because ASSERT_EQ needs it; a failed assertion leaves just the lambda, and the
    // test goes on to run the program.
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
    // The folder is made anew for each case, so its path is put in here. Every message must
    // contain "DIR": without it find gives npos and replace throws.
    message.replace(message.find("DIR"), 3, dir.path());
    EXPECT_NE(r.err.find(message), std::string::npos) << c.what << ": " << r.err;
  }
}

TEST(ReportRefusals, FifoAsTheHistory) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("Tests.xml").c_str(), 0644), 0);
  // Both modes read the folder's Tests.xml, and each must refuse the FIFO by name instead of
  // waiting for a writer.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--history", dir.path()}, {"--trend", dir.path(), dir.file("trend.png")}}) {
    const Outcome r = runReportWithDeadline(args);
    ASSERT_FALSE(r.hung) << args[0];
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find(dir.file("Tests.xml") + " is not a regular file"), std::string::npos)
        << r.err;
  }
}
