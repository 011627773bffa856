#include "FinalMeasures.h"

#include <algorithm>
#include <cmath>

namespace {

using run::kFitParameters;
using run::kRsqrLimit;
using run::kSampleStep;
using run::kSeriesCapacity;
using run::kTailLength;

constexpr int kSmoothStart = 0, kSmoothHalfWidth = 2;
constexpr int kFscrStride = 2;
constexpr float kFscrDivisor = 10.0f;
constexpr float kFvscrDivisor = 1000000.0f;
constexpr double kTailMeanGate = 20000.0;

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

}  // namespace

SeriesFit fitSeries(const double* values, int count) {
  SeriesFit fit;
  LMstat stat;
  levmarq_init(&stat);
  fit.rsqr = StartFitting(kFitParameters, fit.parameters, count, values, nullptr, kSampleStep,
                          &stat, static_cast<double>(kRsqrLimit));
  fit.stop = stat.stats.stop;
  return fit;
}

FinalMeasures finalMeasuresOf(const double* series, double baseline) {
  FinalMeasures m;
  const int n = kSeriesCapacity;
  std::copy(series, series + n, m.smoothed);
  RunningAvgB(m.smoothed, kSmoothStart, kSmoothHalfWidth, n);
  m.slope = LinearFit(m.smoothed, n - kTailLength, kSampleStep, n);
  m.tailMean = calculateAverage(m.smoothed, n - kTailLength, n);
  m.fit = fitSeries(m.smoothed, n);
  m.fscr = tailFscr(m.smoothed, n);
  m.fvelocity = velocity(m.fscr, baseline);
  m.fvscr = (m.fscr * m.fvelocity) / kFvscrDivisor;
  if (m.tailMean < kTailMeanGate && m.fit.rsqr < static_cast<double>(kRsqrLimit)) m.fvscr = 0.0f;
  return m;
}
