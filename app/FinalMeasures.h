// The final measures of a run from its motion series: the series smoothed,
// the tail's slope and mean, the two-exponential fit, FSCR, FVelocity and
// FVSCR with its gate. Pure functions: no file, no log. The run, the report's
// refit and the curve-fitting fuzzer all go through them.
#pragma once

#include "Levmarq.h"
#include "RunConstants.h"

// The run's fit of the model to count samples a sampling step apart, tried
// from each start strategy until one reaches the R-squared limit.
struct SeriesFit {
  double rsqr = 0;
  double parameters[run::kFitParameters] = {};
  LMstop stop = LMstop::NotRun;  // of the last solver attempt
};

SeriesFit fitSeries(const double* values, int count);

struct FinalMeasures {
  double smoothed[run::kSeriesCapacity] = {};
  double slope = 0;     // of the smoothed tail
  double tailMean = 0;  // of the smoothed tail
  float fscr = 0;
  float fvelocity = 0;
  // Zero for a low tail with a poor fit.
  float fvscr = 0;
  SeriesFit fit;  // of the smoothed series
};

// series: the run's kSeriesCapacity motion values; baseline: the motion of
// the frame after the reference.
FinalMeasures finalMeasuresOf(const double* series, double baseline);
