// The run's fit redone from the signal dump by the run's own fit (its solver,
// strategy and arguments), so the chart shows the curve behind the run's
// R-squared.
#pragma once

#include <vector>

namespace report {

// As in the run: four model parameters, a sample every fifth loop frame
// (Refit.cpp holds them to the run's own).
constexpr int kFitParameters = 4;
constexpr int kSampleStep = 5;

struct Refit {
  double rsqr = 0;
  double p[kFitParameters] = {};
  bool usable = false;  // parameters finite, so the curve can be drawn
};

// values: the series of the dump (kSeriesLength values).
Refit refitSeries(const std::vector<double>& values);

// The fitted model at every loop frame 0 .. lastFrame.
std::vector<double> fittedCurve(const Refit& fit, int lastFrame);

}  // namespace report
