// The bounded pipeline of sampled frames: results in submission order, never
// more than its slots in flight, a caller that waits for a result still being
// measured, nothing left running when it goes away, and a measure that
// throws. The worker is held at a gate the test opens, so no case depends on
// timing.
#include "SamplePipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Lets the worker measure a given number of frames, then holds it.
class Gate {
 public:
  void allow(int frames) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      allowed_ += frames;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return allowed_ > 0; });
    --allowed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int allowed_ = 0;
};

// The frame's single pixel becomes its motion value; measured frames are counted.
struct Probe {
  Gate gate;
  std::atomic<int> measured{0};
  SamplePipeline::Measure measure() {
    return [this](SampleFrame& frame, SampleMeasures& m) {
      gate.pass();
      m.motion = frame.image.at<unsigned char>(0, 0);
      m.matchesReference = true;
      ++measured;
    };
  }
};

// Each frame's count of frames read, as the run hands it over with the frame.
constexpr int kFramesReadPerIndex = 5;

void submitFrame(SamplePipeline& pipeline, int index, unsigned char value) {
  pipeline.nextFrame().image.create(1, 1, CV_8UC1);
  pipeline.nextFrame().image.setTo(value);
  pipeline.submit(index, kFramesReadPerIndex * index);
}

}  // namespace

TEST(SamplePipeline, ResultsComeBackInSubmissionOrder) {
  for (const bool threaded : {false, true}) {
    Probe probe;
    probe.gate.allow(1000);
    SamplePipeline pipeline(probe.measure(), threaded);
    std::vector<int> indices;
    for (int i = 0; i < 20; ++i) {
      if (pipeline.full()) indices.push_back(pipeline.take().index);
      submitFrame(pipeline, i, static_cast<unsigned char>(i * 3));
    }
    while (!pipeline.empty()) {
      const SampleMeasures m = pipeline.take();
      EXPECT_EQ(m.motion, m.index * 3) << "each result belongs to its own frame";
      EXPECT_EQ(m.framesRead, m.index * kFramesReadPerIndex) << "and keeps its own count";
      indices.push_back(m.index);
    }
    ASSERT_EQ(indices.size(), 20u) << threaded;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(indices[i], i) << threaded;
  }
}

TEST(SamplePipeline, WithoutWorkerEachFrameIsMeasuredOnSubmission) {
  Probe probe;
  probe.gate.allow(1);
  SamplePipeline pipeline(probe.measure(), false);
  submitFrame(pipeline, 5, 9);
  EXPECT_EQ(probe.measured, 1);
  EXPECT_TRUE(pipeline.ready());
}

TEST(SamplePipeline, HoldsAtMostItsSlotsAndWaitsForTheOldest) {
  Probe probe;
  SamplePipeline pipeline(probe.measure(), true);
  for (int i = 0; i < SamplePipeline::kSlots; ++i) {
    EXPECT_FALSE(pipeline.full());
    submitFrame(pipeline, i, static_cast<unsigned char>(10 + i));
  }
  EXPECT_TRUE(pipeline.full());
  EXPECT_FALSE(pipeline.ready()) << "the worker is held at the gate";

  std::atomic<bool> taken{false};
  SampleMeasures oldest;
  std::thread caller([&] {
    oldest = pipeline.take();
    taken = true;
  });
  EXPECT_FALSE(taken);
  probe.gate.allow(1);
  caller.join();
  EXPECT_EQ(oldest.index, 0);
  EXPECT_EQ(oldest.motion, 10);
  EXPECT_FALSE(pipeline.full());
  probe.gate.allow(SamplePipeline::kSlots);
}

TEST(SamplePipeline, GoingAwayFinishesTheFramesInFlight) {
  Probe probe;
  auto pipeline = std::make_unique<SamplePipeline>(probe.measure(), true);
  for (int i = 0; i < SamplePipeline::kSlots; ++i) submitFrame(*pipeline, i, 1);
  std::thread opener([&] { probe.gate.allow(SamplePipeline::kSlots); });
  pipeline.reset();
  opener.join();
  EXPECT_EQ(probe.measured, SamplePipeline::kSlots);
}

// Frames go through the same few slots, whose images keep their buffers.
TEST(SamplePipeline, SlotsAndTheirImagesAreReused) {
  Probe probe;
  probe.gate.allow(1000);
  SamplePipeline pipeline(probe.measure(), true);
  std::vector<const SampleFrame*> slots;
  std::vector<const unsigned char*> buffers;
  for (int i = 0; i < 3 * SamplePipeline::kSlots; ++i) {
    if (pipeline.full()) pipeline.take();
    SampleFrame& frame = pipeline.nextFrame();
    frame.image.create(4, 8, CV_8UC3);
    if (i < SamplePipeline::kSlots) {
      slots.push_back(&frame);
      buffers.push_back(frame.image.data);
    }
    EXPECT_EQ(&frame, slots[i % SamplePipeline::kSlots]);
    EXPECT_EQ(frame.image.data, buffers[i % SamplePipeline::kSlots]) << "no new image per frame";
    frame.image.setTo(cv::Scalar(1, 2, 3));
    pipeline.submit(i, i);
  }
}

// A measure that throws (no memory for an image) must not end the process
// from the worker: take() throws it on the caller's thread, in frame order,
// and the slot is clean for the next frame.
TEST(SamplePipeline, WhatTheMeasureThrowsComesBackFromTake) {
  constexpr unsigned char kFailing = 7;
  const auto measure = [](SampleFrame& frame, SampleMeasures& m) {
    const unsigned char value = frame.image.at<unsigned char>(0, 0);
    if (value == kFailing) throw std::runtime_error("no memory");
    m.motion = value;
  };
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "worker" : "no worker");
    SamplePipeline pipeline(measure, threaded);
    submitFrame(pipeline, 0, 1);
    submitFrame(pipeline, 1, kFailing);
    EXPECT_EQ(pipeline.take().motion, 1);
    EXPECT_THROW(pipeline.take(), std::runtime_error);
    EXPECT_TRUE(pipeline.empty());
    submitFrame(pipeline, 2, 3);
    EXPECT_EQ(pipeline.take().motion, 3);
  }
}
