// A small bounded pipeline for the measures of sampled frames: the caller
// keeps decoding while a worker thread measures the frames it has handed
// over. Results come back in the order the frames went in, and only the
// caller sees them, so everything the run prints or records stays on the
// calling thread. At most kSlots frames are in flight; their buffers are
// made for the first frames and reused.
#pragma once

#include "VideoInput.h"

#include <array>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

// What the run needs to know about one frame it used: the reference frame
// or a sampled loop frame.
struct SampleMeasures {
  int index = 0;       // loop index of the frame, or kReferenceIndex
  int framesRead = 0;  // frames decoded up to and with this one
  bool empty = false;  // the frame gave no image
  bool matchesReference = false;
  float white = 0.0f, black = 0.0f;
  double motion = 0.0;
  // The grey image measured, kept only for a run whose frames are watched:
  // the worker reuses its own image for the next frame.
  cv::Mat grey;
};

class SamplePipeline {
 public:
  static constexpr int kSlots = 2;
  static constexpr int kReferenceIndex = -1;
  // Fills in every field but index and framesRead from a decoded frame.
  using Measure = std::function<void(SampleFrame& frame, SampleMeasures& measures)>;

  // Without a worker, each frame is measured on the caller's thread as it is
  // handed over.
  SamplePipeline(Measure measure, bool threaded);
  // Waits until every frame in flight is measured; their results are dropped.
  ~SamplePipeline();
  SamplePipeline(const SamplePipeline&) = delete;
  SamplePipeline& operator=(const SamplePipeline&) = delete;

  bool full() const { return inFlight_ == kSlots; }
  bool empty() const { return inFlight_ == 0; }
  // The frame to decode the next used frame into; only while not full.
  SampleFrame& nextFrame();
  // Hands the frame in nextFrame() over for measuring, with the count of
  // frames decoded up to it.
  void submit(int index, int framesRead);
  // Whether the oldest frame in flight has its result.
  bool ready();
  // The oldest frame's result, waiting for it; frees its slot. Only while not
  // empty. What the measure threw, on either thread, is thrown here.
  SampleMeasures take();

 private:
  struct Slot {
    SampleFrame frame;
    SampleMeasures measures;
    std::exception_ptr error;
    bool done = false;
  };

  void measure(Slot& s);
  void work();
  Slot& slot(int offset) { return slots_[(head_ + offset) % kSlots]; }

  Measure measure_;
  bool threaded_;
  std::array<Slot, kSlots> slots_;
  // The caller's side: the oldest slot in flight and how many are.
  int head_ = 0, inFlight_ = 0;
  // Shared with the worker, under mutex_.
  int queued_ = 0, workerNext_ = 0;
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable queuedChanged_, doneChanged_;
  std::thread worker_;
};
