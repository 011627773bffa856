// The frame receiver of a run handle: the frames the run measures, in order,
// in the shape it measures them, and a result the receiver cannot change.
#include "motion_analyzer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

// Not square, so that width and height cannot be swapped unseen.
constexpr int kWidth = 24, kHeight = 16, kFrames = 701;
constexpr int kReferenceFrame = 300, kSampleStep = 5;
constexpr unsigned char kBackground = 100, kNearWhite = 250;

// Each loop frame's grey level counts the samples before it, so a frame's
// level names the sample it is: the reference and sample 0 are at the
// background, sample k (loop frame 5k) is k levels above it.
void writeCountingVideo(const std::string& path) {
  writeLosslessVideo(path, kFrames, [](int f) {
    const int loop = f - kReferenceFrame;
    const int level = loop <= 0 ? 0 : loop / kSampleStep;
    return greyFrame(kWidth, kHeight, static_cast<unsigned char>(kBackground + level));
  });
}

void writeSaturatedVideo(const std::string& path) {
  writeLosslessVideo(path, kFrames, [](int f) {
    return greyFrame(kWidth, kHeight, f <= kReferenceFrame ? kBackground : kNearWhite);
  });
}

struct Seen {
  int role, index, width, height;
  size_t step;
  unsigned char first, last;  // the first and last pixel's grey
};

struct Watch {
  std::vector<Seen> frames;
};

void onFrame(const ma_frame* f, void* user) {
  Watch& watch = *static_cast<Watch*>(user);
  const unsigned char* lastRow = f->pixels + f->step * static_cast<size_t>(f->height - 1);
  watch.frames.push_back(
      {f->role, f->index, f->width, f->height, f->step, f->pixels[0], lastRow[f->width - 1]});
}

struct Ran {
  int outcome;
  ma_result result;
  std::vector<Seen> frames;
};

Ran runOn(const std::string& video, int threads, bool watched) {
  const ma_request request{video.c_str(), "312", "2.0", nullptr, nullptr};
  ma_run* run = ma_run_new(&request);
  Watch watch;
  ma_run_set_threads(run, threads);
  if (watched) ma_run_set_frame_fn(run, onFrame, &watch);
  Ran ran{};
  ran.outcome = ma_run_execute(run, nullptr, nullptr, &ran.result);
  ma_run_free(run);
  ran.frames = watch.frames;
  return ran;
}

struct Case {
  const char* name;
  void (*write)(const std::string&);
  int threads;
  int outcome;
  int samples;  // frames of the series given after the reference
};

const Case kCases[] = {
    {"whole run, one thread", writeCountingVideo, 1, MA_COMPLETED, MA_SERIES_CAPACITY},
    {"whole run, a worker beside the decoder", writeCountingVideo, 4, MA_COMPLETED,
     MA_SERIES_CAPACITY},
    {"saturation stop at loop frame 1", writeSaturatedVideo, 4, MA_SATURATED, 1},
};

TEST(FrameFn, GivesTheReferenceThenEachSampleInOrderInTheRunsShape) {
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string video = dir.file(std::string(c.name).substr(0, 5) + ".avi");
    c.write(video);
    const Ran ran = runOn(video, c.threads, true);
    EXPECT_EQ(ran.outcome, c.outcome);
    ASSERT_EQ(ran.frames.size(), static_cast<size_t>(c.samples) + 1);
    for (size_t i = 0; i < ran.frames.size(); ++i) {
      const Seen& s = ran.frames[i];
      const bool reference = i == 0;
      EXPECT_EQ(s.role, reference ? MA_FRAME_REFERENCE : MA_FRAME_SAMPLE) << i;
      EXPECT_EQ(s.index, reference ? 0 : static_cast<int>(i) - 1) << i;
      EXPECT_EQ(s.width, kWidth);
      EXPECT_EQ(s.height, kHeight);
      EXPECT_GE(s.step, static_cast<size_t>(kWidth));
      EXPECT_EQ(s.first, s.last) << i;
    }
    if (c.write == writeCountingVideo) {
      for (size_t i = 0; i < ran.frames.size(); ++i) {
        const int sample = i == 0 ? 0 : static_cast<int>(i) - 1;
        EXPECT_EQ(ran.frames[i].first, kBackground + sample) << i;
      }
    }
  }
}

TEST(FrameFn, TheResultIsTheSameWithOrWithoutAReceiver) {
  TempDir dir;
  const std::string video = dir.file("rise.avi");
  writeRisingVideo(video);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const Ran plain = runOn(video, threads, false), watched = runOn(video, threads, true);
    ASSERT_EQ(plain.outcome, MA_COMPLETED);
    EXPECT_EQ(watched.outcome, plain.outcome);
    EXPECT_TRUE(plain.frames.empty());
    EXPECT_EQ(watched.frames.size(), static_cast<size_t>(MA_SERIES_CAPACITY) + 1);
    const ma_request request{video.c_str(), "312", "2.0", nullptr, nullptr};
    std::string a(ma_result_json(&request, &plain.result, nullptr, 0), '\0');
    std::string b(ma_result_json(&request, &watched.result, nullptr, 0), '\0');
    ma_result_json(&request, &plain.result, &a[0], a.size() + 1);
    ma_result_json(&request, &watched.result, &b[0], b.size() + 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(watched.result.frames_read, plain.result.frames_read);
    EXPECT_EQ(watched.result.baseline, plain.result.baseline);
    EXPECT_TRUE(std::equal(plain.result.series, plain.result.series + MA_SERIES_CAPACITY,
                           watched.result.series));
  }
}

}  // namespace
