// The run through each reader and each way of measuring, in-process: the
// reader and the straightforward measuring are two options of one run, so
// every pairing of them gives the same report on the same video; and a
// back end written only against the reader interface, serving the frames
// from memory, gives the report the file gives.
#include "AnalyzeImage.h"
#include "CaptureReader.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include <cstring>
#include <vector>

using namespace testing_support;

namespace {

// Not a multiple of the 64-byte blocks the fast sum compares at once.
constexpr int kWidth = 100, kHeight = 70;
constexpr int kFrames = 701;
constexpr int kSquare = 12;
constexpr unsigned char kSquareLevel = 250;

// A textured background with noise under the noise floor and a bright
// square drifting over it: terms of every kind, a complete run.
cv::Mat driftingFrame(int f) {
  cv::Mat m(kHeight, kWidth, CV_8UC3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const int noise = (x * 7 + y * 13 + f * 31) % 5;
      m.at<cv::Vec3b>(y, x) = cv::Vec3b::all(static_cast<unsigned char>(60 + (x + y) % 90 + noise));
    }
  }
  const int x = (f / 3) % (kWidth - kSquare), y = (f / 5) % (kHeight - kSquare);
  m(cv::Rect(x, y, kSquare, kSquare)).setTo(cv::Scalar::all(kSquareLevel));
  return m;
}

// The frames the memory reader serves: the file's, as VideoCapture reads
// them; and how many it served, to show the run read through it.
std::vector<cv::Mat> memoryFrames;
int framesServed = 0;

// A back end in the way docs/HACKING.md describes: every frame converted
// as it comes, one way of decoding, no damage to tell.
struct MemoryReader final : VideoReader {
  size_t position = 0;
  bool open(const std::string&) override { return true; }
  double frameCount() const override { return static_cast<double>(memoryFrames.size()); }
  void seek(int64_t frame) override { position = static_cast<size_t>(frame); }
  bool next(SampleFrame* used) override {
    if (position >= memoryFrames.size()) return false;
    const cv::Mat& frame = memoryFrames[position++];
    ++framesServed;
    if (used != nullptr) {
      frame.copyTo(used->image);
      used->converted = true;
    }
    return true;
  }
  void checkDecoding() override {}
  bool convert(SampleFrame&) override { return false; }
  int damagedPackets() const override { return 0; }
};

std::unique_ptr<VideoReader> makeMemoryReader(Decoding, long long, int) {
  return std::make_unique<MemoryReader>();
}

std::vector<cv::Mat> framesOf(const std::string& video) {
  std::vector<cv::Mat> frames;
  cv::VideoCapture capture(video, cv::CAP_FFMPEG);
  for (cv::Mat frame; capture.read(frame);) frames.push_back(frame.clone());
  return frames;
}

struct Report {
  ma_outcome outcome;
  RunFindings run;
};

Report analyze(const std::string& video, const RunMethod& method) {
  RunRequest request;
  request.videoPath = video;
  request.cameraId = knownCamera();
  request.method = method;
  Report r{};
  r.outcome = AnalyzeImage(request, RunHooks{}, r.run);
  return r;
}

void expectSameReport(const Report& got, const Report& expected) {
  EXPECT_EQ(got.outcome, expected.outcome);
  EXPECT_EQ(got.run.record.createJsonString(), expected.run.record.createJsonString());
  ASSERT_EQ(got.run.count, expected.run.count);
  EXPECT_EQ(std::memcmp(got.run.series, expected.run.series, sizeof got.run.series), 0);
  EXPECT_EQ(std::memcmp(&got.run.baseline, &expected.run.baseline, sizeof got.run.baseline), 0);
  EXPECT_EQ(std::memcmp(&got.run.tailMean, &expected.run.tailMean, sizeof got.run.tailMean), 0);
  EXPECT_EQ(got.run.framesRead, expected.run.framesRead);
  EXPECT_EQ(got.run.damagedPackets, expected.run.damagedPackets);
}

}  // namespace

TEST(VideoReaders, EveryReaderAndWayOfMeasuringGivesTheSameReport) {
  TempDir dir;
  const std::string video = dir.file("drifting.avi");
  writeLosslessVideo(video, kFrames, driftingFrame);
  memoryFrames = framesOf(video);
  ASSERT_EQ(memoryFrames.size(), static_cast<size_t>(kFrames)) << "fixture: every frame read";

  const Report expected = analyze(video, RunMethod{});
  ASSERT_EQ(expected.outcome, MA_COMPLETED) << "fixture: a complete run";
  ASSERT_EQ(expected.run.count, run::kSeriesCapacity);
  ASSERT_GT(expected.run.series[run::kSeriesCapacity - 1], 0.0) << "fixture: motion measured";

  const struct {
    const char* name;
    RunMethod method;
    int framesServed;  // by the memory reader
  } cases[] = {
      {"frame source, straightforward", {makeFrameSourceReader, true}, 0},
      {"VideoCapture, on the worker", {makeCaptureReader, false}, 0},
      {"VideoCapture, straightforward", {makeCaptureReader, true}, 0},
      {"frames from memory, on the worker", {makeMemoryReader, false}, kFrames},
      {"frames from memory, straightforward", {makeMemoryReader, true}, kFrames},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    framesServed = 0;
    expectSameReport(analyze(video, c.method), expected);
    EXPECT_EQ(framesServed, c.framesServed);
  }
  memoryFrames.clear();
}

// The reader a request starts with is the program's; a program that sets
// none runs the fast path.
TEST(VideoReaders, RequestsStartWithTheProgramsMethod) {
  const RunRequest plain;
  EXPECT_EQ(plain.method.reader, &makeFrameSourceReader);
  EXPECT_FALSE(plain.method.straightforward);
  const RunMethod fast = programRunMethod();
  setProgramRunMethod({makeCaptureReader, true});
  const RunRequest reference;
  EXPECT_EQ(reference.method.reader, &makeCaptureReader);
  EXPECT_TRUE(reference.method.straightforward);
  setProgramRunMethod(fast);
}
