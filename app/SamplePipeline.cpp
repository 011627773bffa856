#include "SamplePipeline.h"

#include <utility>

SamplePipeline::SamplePipeline(Measure measure, bool threaded)
    : measure_(std::move(measure)), threaded_(threaded) {}

SamplePipeline::~SamplePipeline() {
  if (!worker_.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  queuedChanged_.notify_one();
  worker_.join();
}

SampleFrame& SamplePipeline::nextFrame() { return slot(inFlight_).frame; }

void SamplePipeline::submit(int index, int framesRead) {
  // The worker starts with the first frame it is given.
  if (threaded_ && !worker_.joinable()) worker_ = std::thread(&SamplePipeline::work, this);
  Slot& s = slot(inFlight_);
  ++inFlight_;
  s.measures.index = index;
  s.measures.framesRead = framesRead;
  if (!worker_.joinable()) {
    measure(s);
    s.done = true;
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    s.done = false;
    ++queued_;
  }
  queuedChanged_.notify_one();
}

bool SamplePipeline::ready() {
  if (empty()) return false;
  const std::lock_guard<std::mutex> lock(mutex_);
  return slot(0).done;
}

SampleMeasures SamplePipeline::take() {
  Slot& s = slot(0);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    doneChanged_.wait(lock, [&] { return s.done; });
  }
  head_ = (head_ + 1) % kSlots;
  --inFlight_;
  if (s.error) std::rethrow_exception(std::exchange(s.error, nullptr));
  return s.measures;
}

// An exception must not leave the worker (that ends the process): it goes
// to the caller with the slot, and the run fails there.
void SamplePipeline::measure(Slot& s) {
  try {
    measure_(s.frame, s.measures);
  } catch (...) {
    s.error = std::current_exception();
  }
}

// Measures queued frames in order; leaves only when asked to and nothing is
// queued, so no frame is left half measured.
void SamplePipeline::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queuedChanged_.wait(lock, [&] { return stopping_ || queued_ > 0; });
    if (queued_ == 0) return;
    Slot& s = slots_[workerNext_];
    lock.unlock();
    measure(s);
    lock.lock();
    s.done = true;
    --queued_;
    workerNext_ = (workerNext_ + 1) % kSlots;
    doneChanged_.notify_one();
  }
}
