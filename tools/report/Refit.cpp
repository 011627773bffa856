#include "Refit.h"

#include "FinalMeasures.h"
#include "Levmarq.h"
#include "RunConstants.h"

#include <algorithm>
#include <cmath>

static_assert(report::kFitParameters == run::kFitParameters &&
                  report::kSampleStep == run::kSampleStep,
              "the refit's shape is the run's");

namespace report {

Refit refitSeries(const std::vector<double>& values) {
  const SeriesFit runFit = fitSeries(values.data(), static_cast<int>(values.size()));
  Refit fit;
  fit.rsqr = runFit.rsqr;
  std::copy(std::begin(runFit.parameters), std::end(runFit.parameters), fit.p);
  fit.usable = true;
  for (double p : fit.p) fit.usable = fit.usable && std::isfinite(p);
  return fit;
}

std::vector<double> fittedCurve(const Refit& fit, int lastFrame) {
  // The model's time is sample index times step; a step of one frame
  // evaluates the same curve at every loop frame.
  const int everyFrame = 1;
  std::vector<double> curve;
  for (int frame = 0; frame <= lastFrame; ++frame) curve.push_back(func(fit.p, frame, &everyFrame));
  return curve;
}

}  // namespace report
