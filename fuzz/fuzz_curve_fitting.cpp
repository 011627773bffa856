// Random and adversarial 80-value motion series, and a baseline, through the
// final measures: smoothing, tail slope and mean, the fit, FSCR, FVelocity
// and FVSCR. The fit must always give a finite R-squared and leave the stop
// reason of a solver call that ran (0.0 after an all-zero start), and no step
// may trip a sanitizer.
#include "FinalMeasures.h"
#include "app/RunConstants.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kValues = run::kSeriesCapacity;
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
  // Drawn after the series, so that earlier inputs keep their series.
  const double baseline = drawValue(data, Shape::Motion);
  const FinalMeasures measures = finalMeasuresOf(series, baseline);
  const double rsqr = measures.fit.rsqr;
  if (!std::isfinite(rsqr)) {
    std::fprintf(stderr, "StartFitting returned %f\n", rsqr);
    std::abort();
  }
  const LMstop stop = measures.fit.stop;
  if (stop == LMstop::NotRun || (stop == LMstop::ZeroStart && rsqr != 0.0)) {
    std::fprintf(stderr, "StartFitting returned %f with stop reason %d\n", rsqr,
                 static_cast<int>(stop));
    std::abort();
  }
  CalcTalvoScore(rsqr);
  return 0;
}
