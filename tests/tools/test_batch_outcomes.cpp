// How each run of a batch ended, where a person looks: the summary's
// outcome name and reason, --status --outcomes, the batch report's filter,
// the trend's marker for a run that gave no result, and the failed run's
// own page, written by the job and linked. One batch holds a run of every
// outcome the suite can make, a program's run, and folders as older batches
// left them.
#include "BatchReport.h"
#include "SignalSeries.h"
#include "Trend.h"
#include "support/Browser.h"
#include "support/TestSupport.h"
#include "tools/ReportTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace testing_support;
using report_testing::Png;
using report_testing::readPng;

namespace {

const char kJobEnv[] = "MOTION_BATCH_JOB=" MOTION_BATCH_JOB_PATH;

struct BatchRun {
  std::string folder;
  std::function<void(const std::string&)> make;  // none: the video is missing
  bool byProgram;                                // MOTION_ANALYZER's program, not the library
  std::function<void(const std::string&)> age;   // the folder made as an older batch left it
  std::string closingLine, outcome, reason;
};

const char kReadError[] = "Error during reading frame";
const char kMoov[] = "moov atom not found";

const std::vector<BatchRun>& runs() {
  static const std::vector<BatchRun> table = {
      {"rising.avi", [](const std::string& p) { writeRisingVideo(p); }, false, nullptr, "END",
       "completed", ""},
      {"missing.avi", nullptr, false, nullptr, "Error file not found", "video-not-found", ""},
      {"cut.mp4", writeTruncatedMp4, false, nullptr, kReadError, "open-failed", kMoov},
      {"short.avi", flatVideoWriter(279), false, nullptr, kReadError, "lead-in-failed", ""},
      {"cutshort.avi", flatVideoWriter(400), false, nullptr, kReadError, "frame-empty", ""},
      // A program's run: its outcome from its closing line and run log, no reason.
      {"program.avi", flatVideoWriter(279), true, nullptr, kReadError, "lead-in-failed", ""},
      // An older batch's folder, without outcome.json: read as a program's.
      {"older.avi", flatVideoWriter(279), false,
       [](const std::string& f) { std::filesystem::remove(f + "/outcome.json"); }, kReadError,
       "lead-in-failed", ""},
      // A record of an older job, without a reason.
      {"noreason.mp4", writeTruncatedMp4, false,
       [](const std::string& f) { writeFile(f + "/outcome.json", R"({"Outcome":"open-failed"})"); },
       kReadError, "open-failed", ""},
  };
  return table;
}

class BatchOutcomes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    for (const BatchRun& r : runs()) {
      const std::string video = dir_->file(r.folder), folder = root() + "/" + r.folder;
      if (r.make) r.make(video);
      std::vector<std::string> args = {"run"};
      if (r.byProgram) args.insert(args.end(), {"--analyzer", MOTION_ANALYZER_PATH});
      args.insert(args.end(), {"--", folder, video, knownCamera(), "2.0"});
      runProgram(MOTION_BATCH_JOB_PATH, args);
      if (r.age) r.age(folder);
    }
    runProgram(MOTION_BATCH_JOB_PATH, {"summary", root()});
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string root() { return dir_->file("root"); }

  static std::map<std::string, std::map<std::string, std::string>> summary() {
    const auto rows = parseCsv(readFile(root() + "/summary.csv"));
    std::map<std::string, std::map<std::string, std::string>> byFolder;
    for (size_t r = 1; r < rows.size(); ++r) {
      for (size_t k = 0; k < rows[r].size() && k < rows[0].size(); ++k) {
        byFolder[rows[r][0]][rows[0][k]] = rows[r][k];
      }
    }
    return byFolder;
  }
  static TempDir* dir_;
};

TempDir* BatchOutcomes::dir_ = nullptr;

// Pixels of the colour, anti-aliased towards the white page (each channel
// within the tolerance of the colour's blend with white), left of and right
// of a share of the width.
constexpr double kBlendTolerance = 12;
bool blendOf(const unsigned char* p, report::Rgb c) {
  // The share of white that brings the red channel to the pixel's.
  const double white = c.r == 255 ? 0 : (p[0] - c.r) / (255.0 - c.r);
  if (white < 0 || white > 0.6) return false;
  const auto near = [&](int channel, int value) {
    return std::abs(channel - (value + white * (255 - value))) <= kBlendTolerance;
  };
  return near(p[1], c.g) && near(p[2], c.b);
}

struct Split {
  size_t left = 0, right = 0;
};
Split pixelsOf(const Png& png, report::Rgb colour, double leftOf, double rightOf) {
  Split split;
  for (int y = 0; y < png.height; ++y) {
    for (int x = 0; x < png.width; ++x) {
      const unsigned char* p = &png.rgb[(static_cast<size_t>(y) * png.width + x) * 3];
      if (!blendOf(p, colour)) continue;
      split.left += x < leftOf * png.width;
      split.right += x > rightOf * png.width;
    }
  }
  return split;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(BatchOutcomes, TheSummaryCarriesEachRunsOutcomeByNameAndItsReason) {
  const auto rows = summary();
  ASSERT_EQ(rows.size(), runs().size());
  for (const BatchRun& r : runs()) {
    SCOPED_TRACE(r.folder);
    const auto& row = rows.at(r.folder);
    EXPECT_EQ(row.at("Outcome"), r.closingLine) << "the closing line stays for the host's readers";
    EXPECT_EQ(row.at("Outcome name"), r.outcome);
    EXPECT_EQ(row.at("Reason"), r.reason);
  }
}

// The tally's line as before; with --outcomes a line more, the outcomes by
// the library's names in its order.
TEST_F(BatchOutcomes, StatusTellsTheOutcomesOnlyWhenAsked) {
  const std::string tally = root() + ": 0 pending, 0 running, 8 finished, 0 failed\n";
  const ProcessResult plain = runProgram(MOTION_BATCH_PATH, {"--status", root()}, "", {kJobEnv});
  EXPECT_EQ(plain.exitStatus, 0) << plain.err;
  EXPECT_EQ(plain.out, tally);
  const ProcessResult told =
      runProgram(MOTION_BATCH_PATH, {"--status", root(), "--outcomes"}, "", {kJobEnv});
  EXPECT_EQ(told.exitStatus, 0) << told.err;
  EXPECT_EQ(told.out, tally +
                          "outcomes: 1 completed, 1 video-not-found, 2 open-failed, "
                          "3 lead-in-failed, 1 frame-empty\n");
  const ProcessResult alone = runProgram(MOTION_BATCH_PATH, {"--outcomes", root()}, "", {kJobEnv});
  EXPECT_EQ(alone.exitStatus, 2);
}

// The page renders, with a filter of each outcome name once and the reason
// in the table.
TEST_F(BatchOutcomes, TheBatchReportFiltersByOutcomeName) {
  if (browserPath().empty()) GTEST_SKIP() << "chromium is not installed";
  const BrowserRun page = dumpDom(fileUrl(root() + "/report.html"));
  EXPECT_TRUE(page.exited) << page.log;
  EXPECT_EQ(page.console, std::vector<std::string>{});
  const size_t select = page.dom.find("id=\"ended\"");
  ASSERT_NE(select, std::string::npos);
  const std::string options = page.dom.substr(select, page.dom.find("</select>", select) - select);
  for (const char* name :
       {"completed", "video-not-found", "open-failed", "lead-in-failed", "frame-empty"}) {
    EXPECT_EQ(count(options, std::string("<option value=\"") + name + "\">"), 1u) << name;
  }
  EXPECT_EQ(count(page.dom, std::string("<td>") + kMoov + "</td>"), 1u);
}

// Failed runs are open squares of their own colour in their lane beside the
// plots and in the legend; a trend without one has that colour nowhere.
TEST_F(BatchOutcomes, TheTrendMarksFailedRunsApart) {
  TempDir out;
  const ProcessResult r =
      runProgram(MOTION_REPORT_PATH, {"--trend", root() + "/summary.csv", out.file("all.png")});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const std::string csv = readFile(root() + "/summary.csv");
  // The header and the completed run's row alone.
  std::string completed = csv.substr(0, csv.find('\n') + 1);
  for (const std::string& line : splitLines(csv)) {
    if (line.rfind("\"rising.avi\"", 0) == 0) completed += line + "\n";
  }
  writeFile(out.file("completed.csv"), completed);
  ASSERT_EQ(
      runProgram(MOTION_REPORT_PATH, {"--trend", out.file("completed.csv"), out.file("ok.png")})
          .exitStatus,
      0);
  // The plots end at 72% of the width, the legend's panel starts at 79%.
  const Split all = pixelsOf(readPng(out.file("all.png")), report::kFailedRunColour, 0.72, 0.79);
  EXPECT_GT(all.left, 0u) << "markers in the plots";
  EXPECT_GT(all.right, 0u) << "the legend's entry";
  const Split none = pixelsOf(readPng(out.file("ok.png")), report::kFailedRunColour, 0.72, 0.79);
  EXPECT_EQ(none.left + none.right, 0u);
}

// motion-report --html writes a failed run's page: outcome, reason, run log
// and record, no chart; a run that completed and lost its dump is still
// refused, as is a folder that tells of no run.
TEST_F(BatchOutcomes, AFailedRunGetsAPageWithoutAChart) {
  struct Case {
    std::string folder;
    int status;
    std::vector<std::string> has;
  };
  const std::vector<Case> cases = {
      {"cut.mp4",
       0,
       {"<td class=\"fail\">open-failed</td>", kMoov, "<h2>Run log</h2>",
        "Error could not open video path for reading using capture object",
        "<h2>What the record holds</h2>"}},
      {"short.avi", 0, {"lead-in-failed", "none given", "Fail while skipping 300 frames."}},
      {"older.avi", 0, {std::string("<td>") + kReadError + "</td>", "not known"}},
      {"rising.avi", 1, {"cannot read the signal dump"}},
  };
  std::filesystem::remove(root() + "/rising.avi/rising.avi.html");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string folder = root() + "/" + c.folder;
    if (c.status != 0) {
      std::filesystem::remove(folder + "/" + report::dumpFileName(c.folder));
    }
    const ProcessResult r = runProgram(MOTION_REPORT_PATH, {"--html", "-o", "-", folder});
    EXPECT_EQ(r.exitStatus, c.status) << r.err;
    const std::string& text = c.status == 0 ? r.out : r.err;
    for (const std::string& has : c.has) EXPECT_NE(text.find(has), std::string::npos) << has;
    if (c.status == 0) {
      EXPECT_EQ(r.out.find("<img"), std::string::npos) << "no chart";
    }
  }
  if (browserPath().empty()) return;
  const std::string page = root() + "/cut.mp4/cut.mp4.html";
  ASSERT_EQ(runProgram(MOTION_REPORT_PATH, {"--html", root() + "/cut.mp4"}).exitStatus, 0);
  const BrowserRun shown = dumpDom(fileUrl(page));
  EXPECT_TRUE(shown.exited) << shown.log;
  EXPECT_EQ(shown.console, std::vector<std::string>{});
  EXPECT_NE(shown.dom.find(kMoov), std::string::npos);
}

// The job writes every run's page, a failed run's as motion-report --html
// does (one that saved no record named by its provenance), and the batch
// report links each; the missing video's page renders with its outcome.
TEST_F(BatchOutcomes, EveryRunsPageIsWrittenAndLinked) {
  const std::string html = readFile(root() + "/report.html");
  for (const BatchRun& r : runs()) {
    SCOPED_TRACE(r.folder);
    const std::string page = r.folder + ".html";
    EXPECT_TRUE(fileExists(root() + "/" + r.folder + "/" + page));
    EXPECT_EQ(count(html, "<a href=\"" + report::linkTo(r.folder, page) + "\">"), 1u);
  }
  if (browserPath().empty()) return;
  const BrowserRun shown = dumpDom(fileUrl(root() + "/missing.avi/missing.avi.html"));
  EXPECT_TRUE(shown.exited) << shown.log;
  EXPECT_EQ(shown.console, std::vector<std::string>{});
  EXPECT_NE(shown.dom.find("<td class=\"fail\">video-not-found</td>"), std::string::npos);
  EXPECT_NE(shown.dom.find("Error file not found"), std::string::npos);
}
