#include "AnalyzeImage.h"

#include "AlgFunctions.h"
#include "Levmarq.h"
#include "Progress.h"
#include "Results.h"
#include "RunLog.h"
#include "SignalDump.h"
#include "host/Console.h"
#include "host/Format.h"
#include "host/Paths.h"
#include "host/Text.h"

#include <opencv2/videoio.hpp>

#include <cmath>

const char kAlgorithmVersion[] = "169.0.0.7";

namespace {

constexpr int kLeadInFrames = 300;
constexpr int kLeadInFailuresTolerated = 10;
constexpr int kLoopFrames = 400;
// Every fifth loop frame is sampled; the fit's time axis and the tail slope
// use the same step, in frames.
constexpr int kSampleStep = 5;
constexpr int kSeriesCapacity = kLoopFrames / kSampleStep;
constexpr int kSaturationFrame = 1;
constexpr int kWhiteUpper = 245, kWhiteLower = 0;
constexpr int kBlackUpper = 255, kBlackLower = 50;
constexpr double kWhiteLimit = 0.15, kBlackLimit = 0.1;
constexpr int kFilterOn = 1;
constexpr int kProgressAfterLeadIn = 10;
constexpr int kProgressAfterFinalMeasures = 10;
constexpr float kRsqrLimit = 0.85f;

constexpr int kSmoothStart = 0, kSmoothHalfWidth = 2;
constexpr int kTailLength = 20;
constexpr int kFscrStride = 2;
constexpr float kFscrDivisor = 10.0f;
constexpr float kFvscrDivisor = 1000000.0f;
constexpr double kTailMeanGate = 20000.0;
constexpr int kFitParameters = 4;

enum RunResult { kFailed = 0, kDone = 1 };

struct Run {
  std::string videoPath;
  std::string outputFolder;
  Results record;
  cv::VideoCapture capture;
  cv::Mat colour, grey, reference;
  double series[kSeriesCapacity];
  int count = 0;
  double baseline = 0;

  void releaseVideo() {
    capture.release();
    colour.release();
    grey.release();
    reference.release();
  }
};

// Every stop ends the same way: its run log entry, the record saved as it is.
int stopRun(Run& run, const std::string& logEntry, int result) {
  run.releaseVideo();
  handlefile(logEntry, run.outputFolder);
  saveResTofiles(run.record);
  return result;
}

bool openVideo(Run& run) {
  const std::string cleaned = host::removeAll(run.videoPath, '"');
  host::diagLog(host::format("Before capture new path %s", cleaned.c_str()));
  run.capture.open(host::absolutePath(cleaned), cv::CAP_ANY);
  if (!run.capture.isOpened()) return false;
  host::diagLog("File Read OK");
  host::diagLog(host::format("Number of frame in video: %f",
                             run.capture.get(cv::CAP_PROP_FRAME_COUNT)));
  run.capture.set(cv::CAP_PROP_POS_FRAMES, 0);
  return true;
}

// A failed read repositions the capture and uses up two of the steps.
bool skipLeadIn(Run& run) {
  int failures = 0;
  for (int step = 0; step < kLeadInFrames; ++step) {
    if (run.capture.read(run.colour)) continue;
    ++failures;
    run.capture.set(cv::CAP_PROP_POS_FRAMES, step);
    ++step;
    if (failures > kLeadInFailuresTolerated) return false;
  }
  return true;
}

bool isEmpty(const cv::Mat& frame) { return frame.rows == 0 || frame.cols == 0; }

bool matchesReference(const Run& run) {
  return run.grey.size() == run.reference.size() && run.grey.type() == run.reference.type();
}

float fractionOutside(const cv::Mat& grey, int upper, int lower) {
  return static_cast<float>(CountOutOfThreshold(grey, upper, lower)) /
         (static_cast<float>(grey.cols) * static_cast<float>(grey.rows));
}

// Loop frame 1: stores both saturation fractions and tells whether either
// passes its limit.
bool saturated(Run& run) {
  const float white = fractionOutside(run.grey, kWhiteUpper, kWhiteLower);
  run.record.setWhiteFull(white);
  const float black = fractionOutside(run.grey, kBlackUpper, kBlackLower);
  run.record.setBlackFull(black);
  return static_cast<double>(white) > kWhiteLimit || static_cast<double>(black) > kBlackLimit;
}

double motionValue(const Run& run) {
  return CalcSumDiffWithFilter(run.reference, run.grey, kFilterOn);
}

enum class LoopEnd { Complete, Stopped, Saturated };

LoopEnd sampleFrame(Run& run, int index) {
  ConvertToGray(run.colour, run.grey);
  if (!matchesReference(run)) {
    stopRun(run,
            host::format("Frame size differs from reference frame after %d frames read \n",
                         index + kLeadInFrames),
            kFailed);
    return LoopEnd::Stopped;
  }
  if (index == kSaturationFrame) {
    if (saturated(run)) {
      run.record.setIsUnableToTest(true);
      stopRun(run, "Exceed full white or black threshold.\n", kDone);
      return LoopEnd::Saturated;
    }
    run.baseline = motionValue(run);
    return LoopEnd::Complete;
  }
  run.series[run.count++] = motionValue(run);
  advanceProgress(1);
  return LoopEnd::Complete;
}

LoopEnd samplingLoop(Run& run) {
  for (int index = 0; index < kLoopFrames; ++index) {
    run.capture.read(run.colour);
    if (isEmpty(run.colour)) {
      stopRun(run, host::format("Frame is empty after %d frames read \n", index + kLeadInFrames),
              kFailed);
      return LoopEnd::Stopped;
    }
    if (index != kSaturationFrame && index % kSampleStep != 0) continue;
    const LoopEnd end = sampleFrame(run, index);
    if (end != LoopEnd::Complete) return end;
  }
  return LoopEnd::Complete;
}

// Mean of every second value of the tail, summed in double and rounded back
// to single precision after each addition.
float tailFscr(const double* series, int n) {
  float sum = 0.0f;
  for (int i = n - kTailLength; i < n; i += kFscrStride) {
    sum = static_cast<float>(static_cast<double>(sum) + series[i]);
  }
  return sum / kFscrDivisor;
}

float velocity(float fscr, double baseline) {
  if (baseline >= static_cast<double>(fscr)) return 0.0f;
  // The first logarithm is the single-precision one, the second double: the
  // mixture is part of the result.
  const double first = static_cast<double>(logf(fscr));
  const double second = std::log(static_cast<double>(fscr) - baseline);
  return static_cast<float>(first - second);
}

double fitRsqr(const Run& run, float threshold) {
  LMstat stat;
  levmarq_init(&stat);
  double parameters[kFitParameters];
  return StartFitting(kFitParameters, parameters, run.count, run.series, nullptr, kSampleStep,
                      &stat, static_cast<double>(threshold));
}

int finalMeasures(Run& run) {
  run.releaseVideo();
  const int n = kSeriesCapacity;
  RunningAvgB(run.series, kSmoothStart, kSmoothHalfWidth, n);
  const double slope = LinearFit(run.series, n - kTailLength, kSampleStep, n);
  const double tailMean = calculateAverage(run.series, n - kTailLength, n);
  run.record.set20Kaverage(static_cast<float>(tailMean));
  saveAsFileAction(run.series, run.count, host::lastPathComponent(run.videoPath),
                   run.outputFolder);

  const float threshold = kRsqrLimit;
  const double rsqr = fitRsqr(run, threshold);
  const float fscr = tailFscr(run.series, n);
  const float fvelocity = velocity(fscr, run.baseline);
  float fvscr = (fscr * fvelocity) / kFvscrDivisor;
  if (tailMean < kTailMeanGate && rsqr < static_cast<double>(threshold)) fvscr = 0.0f;

  run.record.GetFinalRes(fscr, fvelocity, fvscr, static_cast<float>(slope),
                         static_cast<float>(rsqr));
  advanceProgress(kProgressAfterFinalMeasures);
  const Results& r = run.record;
  host::diagLog(host::format("Final Results FVSCR: %f MSC: %f Rsqr: %f\n", r.FVSCR(), r.MSC(),
                             r.RSQR()));
  handlefile(host::format("Final Results FVSCR: %f MSC: %f Score: %d Rsqr: %f\n", r.FVSCR(),
                          r.MSC(), r.Score(), r.RSQR()),
             run.outputFolder);
  saveResTofiles(run.record);
  host::printOut("1.0\n");
  return kDone;
}

}  // namespace

int AnalyzeImage(const std::string& videoPath, const std::string& hostVersion,
                 const std::string& outputFolder, const std::string& cameraId) {
  Run run;
  run.videoPath = videoPath;
  run.outputFolder = outputFolder;
  run.record.init(videoPath, hostVersion, kAlgorithmVersion, outputFolder, cameraId);
  run.record.setRsqrLimit(kRsqrLimit);

  if (!openVideo(run)) {
    host::printOut("Error could not open video path\n");
    return stopRun(run, "Error could not open video path for reading using capture object\n",
                   kFailed);
  }
  if (!skipLeadIn(run)) {
    run.record.setIsUnableToTest(true);
    return stopRun(run, "Fail while skipping 300 frames.\n", kFailed);
  }
  advanceProgress(kProgressAfterLeadIn);
  handlefile("Skiped first 300 frames\n", run.outputFolder);

  run.capture.read(run.colour);
  if (isEmpty(run.colour)) {
    return stopRun(run, "Reference frame is empty after 300 frames read \n", kFailed);
  }
  ConvertToGray(run.colour, run.reference);

  switch (samplingLoop(run)) {
    case LoopEnd::Stopped: return kFailed;
    case LoopEnd::Saturated: return kDone;
    case LoopEnd::Complete: break;
  }
  return finalMeasures(run);
}
