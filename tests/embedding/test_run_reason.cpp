// Why a run failed, as ma_run_reason gives it: the first diagnostic line the
// library marks as a cause, never a trace line, and nothing for a run that
// gave its result or failed without such a line.
#include "motion_analyzer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

const char* const kCamera = ma_camera_at(0);
// A frame limit that the test videos' frames (20 x 10) are over.
constexpr long long kTinyFrameLimit = 100;

void keepLine(const char* line, void* user) {
  static_cast<std::vector<std::string>*>(user)->push_back(line);
}

struct Ran {
  int outcome = -1;
  std::string reason;
  std::vector<std::string> diagnostics;
};

Ran execute(ma_run* run) {
  Ran ran;
  ma_result result;
  ran.outcome = ma_run_execute(run, nullptr, &ran.diagnostics, &result);
  ran.reason = ma_run_reason(run);
  return ran;
}

Ran analyse(const std::string& video, const std::string& folder, long long maxPixels = 0) {
  const ma_request request{video.c_str(), kCamera, "2.0", folder.c_str(), keepLine};
  ma_run* run = ma_run_new(&request);
  if (run == nullptr) return {};
  ma_run_set_max_frame_pixels(run, maxPixels);
  const Ran ran = execute(run);
  ma_run_free(run);
  return ran;
}

}  // namespace

// Outcome by outcome, with the log routed as the program routes it: the
// reason is one of the run's own diagnostic lines (or, for a demuxer's
// line, that line without FFmpeg's prefix), never the trace of the open.
TEST(RunReason, EachFailedOutcomeGivesItsFirstCause) {
  ma_route_ffmpeg_log();
  TempDir dir;
  struct Case {
    const char* video;
    std::function<void(const std::string&)> make;  // none: the video is missing
    long long maxPixels;
    std::function<void(const std::string&)> prepare;  // of the output folder
    int outcome;
    std::string reasonHas;  // empty: no reason
  };
  const auto historyIsAFolder = [](const std::string& folder) {
    std::filesystem::create_directories(folder + "/Tests.xml");
  };
  const std::vector<Case> cases = {
      {"rising.avi", [](const std::string& p) { writeRisingVideo(p); }, 0, nullptr, MA_COMPLETED,
       ""},
      {"missing.avi", nullptr, 0, nullptr, MA_VIDEO_NOT_FOUND, ""},
      {"cut.mp4", writeTruncatedMp4, 0, nullptr, MA_OPEN_FAILED, "moov atom not found"},
      {"large.avi", flatVideoWriter(400), kTinyFrameLimit, nullptr, MA_OPEN_FAILED, "100"},
      {"short.avi", flatVideoWriter(279), 0, nullptr, MA_LEAD_IN_FAILED, ""},
      {"cutshort.avi", flatVideoWriter(400), 0, nullptr, MA_FRAME_EMPTY, ""},
      {"nosave.avi", [](const std::string& p) { writeRisingVideo(p); }, 0, historyIsAFolder,
       MA_SAVE_FAILED, "Tests.xml could not be written: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.video);
    const std::string video = dir.file(c.video), folder = dir.file(std::string(c.video) + ".out");
    std::filesystem::create_directories(folder);
    if (c.make) c.make(video);
    if (c.prepare) c.prepare(folder);
    const Ran ran = analyse(video, folder, c.maxPixels);
    EXPECT_EQ(ran.outcome, c.outcome) << ma_outcome_name(ran.outcome);
    if (c.reasonHas.empty()) {
      EXPECT_EQ(ran.reason, "");
      continue;
    }
    EXPECT_NE(ran.reason.find(c.reasonHas), std::string::npos) << ran.reason;
    const bool ownLine = std::find(ran.diagnostics.begin(), ran.diagnostics.end(), ran.reason) !=
                         ran.diagnostics.end();
    // The demuxer's line goes to standard error, not to the run's callback.
    if (c.outcome != MA_OPEN_FAILED || c.maxPixels != 0) {
      EXPECT_TRUE(ownLine) << ran.reason;
    }
    EXPECT_EQ(ran.reason.find("Before capture new path"), std::string::npos);
  }
  ma_unroute_ffmpeg_log();
}

// The reason is the last execution's: a handle run again after the cause
// went away gives none; no handle and no run give "".
TEST(RunReason, BelongsToTheHandlesLastExecution) {
  EXPECT_STREQ(ma_run_reason(nullptr), "");
  TempDir dir;
  const std::string video = dir.file("rising.avi"), folder = dir.file("out");
  writeRisingVideo(video);
  std::filesystem::create_directories(folder + "/Tests.xml");
  const ma_request request{video.c_str(), kCamera, "2.0", folder.c_str(), nullptr};
  ma_run* run = ma_run_new(&request);
  ASSERT_NE(run, nullptr);
  EXPECT_STREQ(ma_run_reason(run), "");
  const Ran failed = execute(run);
  EXPECT_EQ(failed.outcome, MA_SAVE_FAILED);
  EXPECT_NE(failed.reason, "");
  std::filesystem::remove(folder + "/Tests.xml");
  const Ran saved = execute(run);
  EXPECT_EQ(saved.outcome, MA_COMPLETED);
  EXPECT_EQ(saved.reason, "");
  ma_run_free(run);
}
