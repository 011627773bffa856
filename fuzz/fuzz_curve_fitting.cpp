// Random and adversarial 80-value motion series through the final measures'
// numeric steps: smoothing, tail slope and mean, and the fit. StartFitting
// must always return a finite R-squared and leave the stop reason of a solver
// call that ran (0.0 after an all-zero start), and no step may trip a
// sanitizer.
#include "Levmarq.h"
#include "app/RunConstants.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kValues = run::kSeriesCapacity;
constexpr int kTail = run::kTailLength;
constexpr int kStep = run::kSampleStep;
constexpr int kParameters = run::kFitParameters;
constexpr double kRsqrLimit = static_cast<double>(run::kRsqrLimit);
// A motion value is a single-precision sum of at most 255 per pixel: an 8K
// frame stays below this.
constexpr float kLargestMotion = 255.0f * 7680.0f * 4320.0f;

enum class Shape { Motion, AnyFinite, Constant, Step, kMaxValue = Step };

double drawValue(FuzzedDataProvider& data, Shape shape) {
  switch (shape) {
    case Shape::Motion:
      return data.ConsumeFloatingPointInRange<float>(0.0f, kLargestMotion);
    case Shape::AnyFinite:
      return data.ConsumeFloatingPoint<double>();
    default:
      return data.ConsumeFloatingPointInRange<float>(0.0f, kLargestMotion);
  }
}

void fillSeries(FuzzedDataProvider& data, double* series) {
  const Shape shape = data.ConsumeEnum<Shape>();
  const double level = drawValue(data, Shape::Motion);
  const int stepAt = data.ConsumeIntegralInRange<int>(0, kValues - 1);
  for (int i = 0; i < kValues; ++i) {
    if (shape == Shape::Constant)
      series[i] = level;
    else if (shape == Shape::Step)
      series[i] = i < stepAt ? 0.0 : level;
    else
      series[i] = drawValue(data, shape);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  double series[kValues];
  fillSeries(data, series);
  RunningAvgB(series, 0, 2, kValues);
  volatile double slope = LinearFit(series, kValues - kTail, kStep, kValues);
  volatile double mean = calculateAverage(series, kValues - kTail, kValues);
  (void)slope;
  (void)mean;
  LMstat stat;
  levmarq_init(&stat);
  double p[kParameters];
  const double rsqr =
      StartFitting(kParameters, p, kValues, series, nullptr, kStep, &stat, kRsqrLimit);
  if (!std::isfinite(rsqr)) {
    std::fprintf(stderr, "StartFitting returned %f\n", rsqr);
    std::abort();
  }
  const LMstop stop = stat.stats.stop;
  if (stop == LMstop::NotRun || (stop == LMstop::ZeroStart && rsqr != 0.0)) {
    std::fprintf(stderr, "StartFitting returned %f with stop reason %d\n", rsqr,
                 static_cast<int>(stop));
    std::abort();
  }
  CalcTalvoScore(rsqr);
  return 0;
}
