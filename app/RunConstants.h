// The fixed shape of an analysis run, shared by the program and by the tools
// that redo part of it (the report, the benchmark's floor, the fuzz targets).
#pragma once

namespace run {

constexpr int kLeadInFrames = 300;
constexpr int kLoopFrames = 400;
// Every fifth loop frame is sampled; the fit's time axis and the tail slope
// use the same step, in frames.
constexpr int kSampleStep = 5;
constexpr int kSeriesCapacity = kLoopFrames / kSampleStep;
// The last values of the series: tail mean, slope and FSCR.
constexpr int kTailLength = 20;
constexpr int kFitParameters = 4;
// R-squared limit of the record and threshold of the fit, in single
// precision as the record holds it.
constexpr float kRsqrLimit = 0.85f;

}  // namespace run
