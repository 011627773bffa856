#include "AnalyzeImage.h"

#include "Version.h"

#include "AlgFunctions.h"
#include "Cameras.h"
#include "FinalMeasures.h"
#include "Progress.h"
#include "Results.h"
#include "RunConstants.h"
#include "RunLog.h"
#include "SamplePipeline.h"
#include "SignalDump.h"
#include "VideoInput.h"
#include "host/Console.h"
#include "host/Cpus.h"
#include "host/Format.h"
#include "host/Paths.h"
#include "host/Text.h"

#include <algorithm>
#include <exception>
#include <optional>

const char kAlgorithmVersion[] = MA_ALGORITHM_VERSION;

namespace {

using run::kLeadInFrames;
using run::kLoopFrames;
using run::kRsqrLimit;
using run::kSampleStep;

constexpr int kLeadInFailuresTolerated = 10;
constexpr int kSaturationFrame = 1;
constexpr int kWhiteUpper = 245, kWhiteLower = 0;
constexpr int kBlackUpper = 255, kBlackLower = 50;
constexpr double kWhiteLimit = 0.15, kBlackLimit = 0.1;
constexpr int kFilterOn = 1;
constexpr int kProgressAfterLeadIn = 10;
constexpr int kProgressAfterFinalMeasures = 10;

constexpr int kReferenceIndex = SamplePipeline::kReferenceIndex;
const char* const kReferenceEmptyEntry = stopEntry(MA_REFERENCE_EMPTY);

// Set, if at all, before the program's first run.
RunMethod programMethod;

struct Run : RunFindings {
  Run(const RunRequest& r, const RunHooks& h)
      : request(r),
        hooks(h),
        progress(h.progress),
        cpus(r.threads > 0 ? r.threads : host::usableCpus()) {}

  const RunRequest& request;
  const RunHooks& hooks;
  Progress progress;
  // Taken once, so that every pass of the run decodes alike.
  const int cpus;
  bool stopAsked = false;  // by the progress report
  Decoding decoding = Decoding::Threaded;
  bool firstPass = true;
  bool leadInLogged = false;
  std::optional<VideoInput> video;
  cv::Mat grey, reference;
  // Last, so that it stops before the frames it measures go away.
  std::optional<SamplePipeline> pipeline;

  const std::string& videoPath() const { return request.videoPath; }
  bool writesFiles() const { return request.outputFolder.has_value(); }
  bool straightforward() const { return request.method.straightforward; }
  void log(const std::string& entry) const {
    if (writesFiles()) handlefile(entry, *request.outputFolder);
  }
  bool save() const { return !writesFiles() || saveResTofiles(record); }
  void advance(int delta) { stopAsked = progress.advance(delta) || stopAsked; }
  bool cancelled() const { return stopAsked || (hooks.cancel != nullptr && hooks.cancel->load()); }

  // The damage count outlives the video: the host is told it after the run.
  void releaseVideo() {
    pipeline.reset();
    if (video) damagedPackets = video->damagedPackets();
    video.reset();
    grey.release();
    reference.release();
  }

  // A pass decoded again starts from a clean slate; what the host and the
  // run log were told already is not told again.
  void startPass() {
    releaseVideo();
    record.setWhiteFull(0);
    record.setBlackFull(0);
    count = 0;
    baseline = 0;
    framesRead = 0;
    progress.restart();
  }
};

// A test result whose record was not saved is reported as such; a stop
// that is no test result keeps its own report.
ma_outcome saved(ma_outcome outcome, bool recordSaved) {
  return isTestResult(outcome) && !recordSaved ? MA_SAVE_FAILED : outcome;
}

// Every stop ends the same way: its run log entry, the record saved as it
// is. A cancelled run is no test result: it only says where it stopped.
ma_outcome stopRun(Run& run, const std::string& logEntry, ma_outcome outcome) {
  run.releaseVideo();
  run.log(logEntry);
  return outcome == MA_CANCELLED ? outcome : saved(outcome, run.save());
}

ma_outcome cancelRun(Run& run) {
  return stopRun(run, host::format(stopEntry(MA_CANCELLED), run.framesRead), MA_CANCELLED);
}

// Quotes are removed for hosts that pass a quoted path, but only when the
// path as given names no file: a name with a quote in it is that file.
std::string pathToOpen(const std::string& videoPath) {
  if (host::isRegularFile(videoPath)) return videoPath;
  return host::removeAll(videoPath, '"');
}

bool openVideo(Run& run) {
  const std::string path = pathToOpen(run.videoPath());
  if (run.firstPass) {
    host::diagLog(host::format("Before capture new path %s", host::escapeControl(path).c_str()));
  }
  // Only a regular file goes to the decoder: opening a named pipe or a
  // device can block for ever, and a folder fails to open anyway.
  if (!host::isRegularFile(path)) return false;
  run.video.emplace(run.request.method.reader, run.decoding, run.request.maxFramePixels, run.cpus);
  if (!run.video->open(host::absolutePath(path))) return false;
  if (run.firstPass) {
    host::diagLog("File Read OK");
    host::diagLog(host::format("Number of frame in video: %f", run.video->frameCount()));
  }
  run.video->seek(0);
  return true;
}

// Decodes the next frame, into the frame given when the run uses it. A
// frame is missing when it cannot be decoded or, converted here, is empty.
bool nextFrame(Run& run, SampleFrame* used) {
  if (!run.video->next(used)) return false;
  ++run.framesRead;
  return true;
}

enum class LeadIn { Done, Failed, Cancelled };

// A failed read repositions the capture and uses up two of the steps.
LeadIn skipLeadIn(Run& run) {
  int failures = 0;
  for (int step = 0; step < kLeadInFrames; ++step) {
    if (run.cancelled()) return LeadIn::Cancelled;
    if (nextFrame(run, nullptr)) continue;
    ++failures;
    run.video->seek(step);
    ++step;
    if (failures > kLeadInFailuresTolerated) return LeadIn::Failed;
  }
  return LeadIn::Done;
}

bool isSampled(int index) { return index == kSaturationFrame || index % kSampleStep == 0; }

float fractionOutside(const cv::Mat& grey, int upper, int lower) {
  return static_cast<float>(CountOutOfThreshold(grey, upper, lower)) /
         (static_cast<float>(grey.cols) * static_cast<float>(grey.rows));
}

bool saturated(float white, float black) {
  return static_cast<double>(white) > kWhiteLimit || static_cast<double>(black) > kBlackLimit;
}

// The worker's part: everything computed from a used frame's pixels, its
// conversion included; the reference frame's grey image is kept.
void measureSample(Run& run, SampleFrame& frame, SampleMeasures& m) {
  frame.toGrey = &ConvertToGray;
  m.empty = !run.video->convert(frame);
  if (m.empty) return;
  if (m.index == kReferenceIndex) {
    if (frame.grey.empty()) {
      ConvertToGray(frame.image, run.reference);
    } else {
      frame.grey.copyTo(run.reference);
    }
    return;
  }
  const cv::Mat& reference = run.reference;
  if (frame.grey.empty()) ConvertToGray(frame.image, run.grey);
  const cv::Mat& grey = frame.grey.empty() ? run.grey : frame.grey;
  m.matchesReference = grey.size() == reference.size() && grey.type() == reference.type();
  if (!m.matchesReference) return;
  if (m.index == kSaturationFrame) {
    m.white = fractionOutside(grey, kWhiteUpper, kWhiteLower);
    m.black = fractionOutside(grey, kBlackUpper, kBlackLower);
  }
  m.motion = run.straightforward() ? CalcSumDiffLiteral(reference, grey, kFilterOn)
                                   : CalcSumDiffWithFilter(reference, grey, kFilterOn);
  if (run.hooks.frame) grey.copyTo(m.grey);
}

// The host sees a frame on the run's thread, in frame order, once its
// measures stand; a run nobody watches copies nothing.
void showFrame(const Run& run, const cv::Mat& grey, int sample) {
  if (run.hooks.frame) run.hooks.frame(grey, sample);
}

void startPipeline(Run& run) {
  const auto measure = [&run](SampleFrame& frame, SampleMeasures& m) {
    measureSample(run, frame, m);
  };
  // On one CPU a worker would only take turns with the decoding thread.
  run.pipeline.emplace(measure, !run.straightforward() && run.cpus > 1);
}

// How the sampling loop ended; a stop carries the run's outcome.
struct LoopEnd {
  bool complete = true;
  ma_outcome outcome = MA_COMPLETED;
};
const LoopEnd kContinue{};
LoopEnd stopped(ma_outcome outcome) { return {false, outcome}; }

// A used frame that gave no image: the reference frame or a loop frame.
LoopEnd stopOnMissingFrame(Run& run, int index) {
  if (index == kReferenceIndex) {
    return stopped(stopRun(run, kReferenceEmptyEntry, MA_REFERENCE_EMPTY));
  }
  return stopped(
      stopRun(run, host::format(stopEntry(MA_FRAME_EMPTY), index + kLeadInFrames), MA_FRAME_EMPTY));
}

// The decoding thread's part, in frame order: the record, the series and the
// progress line. Loop frame 1 gives the saturation check and the baseline.
LoopEnd applyMeasures(Run& run, const SampleMeasures& m) {
  if (m.empty) return stopOnMissingFrame(run, m.index);
  if (m.index == kReferenceIndex) {
    showFrame(run, run.reference, kFrameReference);
    return kContinue;
  }
  if (!m.matchesReference) {
    return stopped(stopRun(run,
                           host::format(stopEntry(MA_FRAME_SIZE_DIFFERS), m.index + kLeadInFrames),
                           MA_FRAME_SIZE_DIFFERS));
  }
  if (m.index == kSaturationFrame) {
    run.record.setWhiteFull(m.white);
    run.record.setBlackFull(m.black);
    if (saturated(m.white, m.black)) {
      run.record.setIsUnableToTest(true);
      return stopped(stopRun(run, stopEntry(MA_SATURATED), MA_SATURATED));
    }
    run.baseline = m.motion;
    return kContinue;
  }
  showFrame(run, m.grey, run.count);
  run.series[run.count++] = m.motion;
  run.advance(1);
  return kContinue;
}

// A stop on a used frame counts the frames decoded up to it, not those the
// decoding thread had read ahead while the frame was measured: the same
// count on every run, as measuring each frame as it is read gives.
LoopEnd applySample(Run& run, const SampleMeasures& m) {
  const LoopEnd end = applyMeasures(run, m);
  if (!end.complete) run.framesRead = m.framesRead;
  return end;
}

// Applies the results of frames in flight, oldest first: every one when
// waiting, else those already measured. A stop ends it at once.
LoopEnd applyMeasured(Run& run, bool wait) {
  SamplePipeline& pipeline = *run.pipeline;
  while (wait ? !pipeline.empty() : pipeline.ready()) {
    const LoopEnd end = applySample(run, pipeline.take());
    if (!end.complete) return end;
  }
  return kContinue;
}

// A full pipeline first gives up its oldest result.
LoopEnd makeRoom(Run& run) {
  if (!run.pipeline->full()) return kContinue;
  return applySample(run, run.pipeline->take());
}

// The frames before the empty one still count and may stop the run first.
LoopEnd stopOnEmptyFrame(Run& run, int index) {
  const LoopEnd end = applyMeasured(run, true);
  if (!end.complete) return end;
  return stopOnMissingFrame(run, index);
}

// One frame: the reference (kReferenceIndex) or a loop frame; a missing
// one stops the run once the frames before it are applied.
LoopEnd decodeFrame(Run& run, int index, bool used) {
  LoopEnd end = used ? makeRoom(run) : kContinue;
  if (!end.complete) return end;
  if (run.cancelled()) return stopped(cancelRun(run));
  SampleFrame* frame = used ? &run.pipeline->nextFrame() : nullptr;
  if (!nextFrame(run, frame)) return stopOnEmptyFrame(run, index);
  if (used) run.pipeline->submit(index, run.framesRead);
  return applyMeasured(run, false);
}

LoopEnd samplingLoop(Run& run) {
  startPipeline(run);
  LoopEnd end = decodeFrame(run, kReferenceIndex, true);
  for (int index = 0; end.complete && index < kLoopFrames; ++index) {
    end = decodeFrame(run, index, isSampled(index));
  }
  if (!end.complete) return end;
  end = applyMeasured(run, true);
  // The frames used may still be found damaged by decoder threads.
  if (end.complete) run.video->checkDecoding();
  return end;
}

// The measures are computed whole, then written: the dump of the smoothed
// series, the record, the progress step and the log lines.
ma_outcome finalMeasures(Run& run) {
  run.releaseVideo();
  const FinalMeasures m = finalMeasuresOf(run.series, run.baseline);
  std::copy(std::begin(m.smoothed), std::end(m.smoothed), run.series);
  run.tailMean = static_cast<float>(m.tailMean);
  run.record.set20Kaverage(run.tailMean);
  if (run.writesFiles()) {
    saveAsFileAction(run.series, run.count, host::lastPathComponent(run.videoPath()),
                     *run.request.outputFolder);
  }
  run.record.GetFinalRes(m.fscr, m.fvelocity, m.fvscr, static_cast<float>(m.slope),
                         static_cast<float>(m.fit.rsqr));
  run.advance(kProgressAfterFinalMeasures);
  // The last step may still cancel: the dump stays, the record is not saved.
  if (run.cancelled()) return cancelRun(run);
  const Results& r = run.record;
  host::diagLog(
      host::format("Final Results FVSCR: %f MSC: %f Rsqr: %f\n", r.FVSCR(), r.MSC(), r.RSQR()));
  run.log(host::format("Final Results FVSCR: %f MSC: %f Score: %d Rsqr: %f\n", r.FVSCR(), r.MSC(),
                       r.Score(), r.RSQR()));
  return saved(MA_COMPLETED, run.save());
}

ma_outcome analyzePass(Run& run) {
  if (!openVideo(run)) return stopRun(run, stopEntry(MA_OPEN_FAILED), MA_OPEN_FAILED);
  switch (skipLeadIn(run)) {
    case LeadIn::Cancelled:
      return cancelRun(run);
    case LeadIn::Failed:
      run.record.setIsUnableToTest(true);
      return stopRun(run, stopEntry(MA_LEAD_IN_FAILED), MA_LEAD_IN_FAILED);
    case LeadIn::Done:
      break;
  }
  run.advance(kProgressAfterLeadIn);
  if (!run.leadInLogged) run.log("Skiped first 300 frames\n");
  run.leadInLogged = true;

  const LoopEnd end = samplingLoop(run);
  if (!end.complete) return end.outcome;
  // The last sample may be reported after the last frame was decoded.
  if (run.cancelled()) return cancelRun(run);
  return finalMeasures(run);
}

// A pass whose frames cannot stand (damage a multi-threaded decoder may
// conceal differently, a changing frame size) is decoded again, from the
// start, in the way it asks for.
ma_outcome decodingPasses(Run& run) {
  for (;;) {
    try {
      return analyzePass(run);
    } catch (const DecodeAgain& again) {
      host::diagLog(again.reason);
      run.decoding = again.next;
      run.firstPass = false;
      run.startPass();
    }
  }
}

// A stream over the frame size limit is a video that does not open,
// whether its parameters said so at the open or a later frame grew past it:
// its record is saved as for any such video, and the diagnostic log says why.
ma_outcome sizedPasses(Run& run) {
  try {
    return decodingPasses(run);
  } catch (const video::FrameTooLarge& tooLarge) {
    host::diagCause(tooLarge.what());
    run.startPass();
    return stopRun(run, stopEntry(MA_OPEN_FAILED), MA_OPEN_FAILED);
  }
}

// A run that cannot go on (no thread, no memory, an internal error) has no
// result to save; its run log says where it stopped, the diagnostic log why.
ma_outcome guardedPass(Run& run) {
  try {
    return sizedPasses(run);
  } catch (const std::exception& error) {
    host::diagCause(error.what());
    run.releaseVideo();
    run.log(host::format(stopEntry(MA_FAILED), run.framesRead));
    return MA_FAILED;
  }
}

}  // namespace

void setProgramRunMethod(const RunMethod& method) { programMethod = method; }
const RunMethod& programRunMethod() { return programMethod; }

ma_outcome AnalyzeImage(const RunRequest& request, const RunHooks& hooks, RunFindings& report) {
  Run run(request, hooks);
  run.record.init(request.videoPath, request.hostVersion, kAlgorithmVersion,
                  request.outputFolder.value_or(""), request.cameraId);
  run.record.setRsqrLimit(kRsqrLimit);
  const ma_outcome outcome = guardedPass(run);
  if (run.damagedPackets > 0) {
    host::diagLog(host::format("Damaged packets in the video: %d", run.damagedPackets));
  }
  report = run;
  return outcome;
}

namespace {

// Entries of the run log that are also lines of the host protocol.
const char* const kWrongCameraEntry = stopEntry(MA_WRONG_CAMERA);
const char* const kNotFoundEntry = stopEntry(MA_VIDEO_NOT_FOUND);
const char kStartEntry[] = "START\n";
// Lines of the host protocol alone.
const char kFilePathLine[] = "File Path %s";
const char kOpenFailedLine[] = "Error could not open video path";
const char kMeasuredLine[] = "1.0";

void say(const RunHooks& hooks, const std::string& text) {
  if (!hooks.line) return;
  hooks.line(protocolLine(text));
}

// Each progress step is a protocol line too, said before the host hears of it.
RunHooks withProgressLines(const RunHooks& hooks) {
  RunHooks inner = hooks;
  inner.progress = [&hooks](int counter, float fraction) {
    say(hooks, host::format("%f", static_cast<double>(fraction)));
    return hooks.progress && hooks.progress(counter, fraction);
  };
  return inner;
}

// The lines after the run's own progress lines: "1.0" once the final
// measures are taken, whether or not the record could be saved (a
// saturation stop comes before any sample is stored), then the closing line.
void sayEnd(const RunHooks& hooks, ma_outcome outcome, const RunFindings& report) {
  if (outcome == MA_OPEN_FAILED) say(hooks, kOpenFailedLine);
  const bool measured = outcome == MA_COMPLETED ||
                        (outcome == MA_SAVE_FAILED && report.count == run::kSeriesCapacity);
  if (measured) say(hooks, kMeasuredLine);
  say(hooks, closingEntry(outcome));
}

}  // namespace

ma_outcome analyzeVideo(const RunRequest& request, const RunHooks& hooks, RunFindings& report) {
  const auto log = [&request](const std::string& entry) {
    if (request.outputFolder) handlefile(entry, *request.outputFolder);
  };
  if (cameras::find(request.cameraId) == nullptr) {
    log(kWrongCameraEntry);
    say(hooks, kWrongCameraEntry);
    return MA_WRONG_CAMERA;
  }
  // A line feed in a name must not forge protocol lines or log entries.
  const std::string shownPath = host::escapeControl(request.videoPath);
  say(hooks, host::format(kFilePathLine, shownPath.c_str()));
  log(host::format("Video file path %s\n", shownPath.c_str()));
  if (!host::exists(request.videoPath)) {
    log(kNotFoundEntry);
    say(hooks, kNotFoundEntry);
    return MA_VIDEO_NOT_FOUND;
  }
  say(hooks, "");
  say(hooks, kStartEntry);
  log(kStartEntry);
  const ma_outcome outcome = AnalyzeImage(request, withProgressLines(hooks), report);
  if (outcome != MA_CANCELLED) log(closingEntry(outcome));
  sayEnd(hooks, outcome, report);
  return outcome;
}
