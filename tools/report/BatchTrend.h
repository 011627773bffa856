// The batch report's trend once the runs are too many to draw one by one:
// per time bin the median MSC with its 10th-90th percentile band and the
// failed runs counted, and a histogram of MSC beside the score bands. Drawn
// as inline SVG, so the page stays self-contained and its parts can be read
// back from the DOM.
#pragma once

#include "BatchReport.h"

#include <string>
#include <vector>

namespace report {

// Above this many runs the trend aggregates; at or below it the chart
// draws every run.
inline constexpr int kAggregateRuns = 500;

// The band's quantiles.
inline constexpr double kLowQuantile = 0.10, kMedianQuantile = 0.5, kHighQuantile = 0.90;

// Bins are an hour wide while the runs span at most this, a day wide above.
inline constexpr double kSecondsPerHour = 3600, kSecondsPerDay = 86400;
inline constexpr double kHourBinsUpToSeconds = 7 * kSecondsPerDay;
// Without a start time on every run, bins hold this many runs in row order.
inline constexpr int kRunsPerPositionBin = 100;
inline constexpr int kHistogramBins = 40;

struct TrendBin {
  double from = 0;  // start time (seconds since 1970 UTC) or first row
  int runs = 0, failures = 0;
  std::vector<double> msc;  // sorted
};

struct TrendAggregate {
  bool timeAxis = false;
  double binWidth = 0;  // seconds, or rows without a time axis
  std::vector<TrendBin> bins;
  double mscLow = 0, mscHigh = 0;  // the histogram's range
  std::vector<int> histogram;      // kHistogramBins counts, empty without MSC
};

// The q-quantile of sorted values, linearly interpolated between ranks;
// values must not be empty.
double quantile(const std::vector<double>& sorted, double q);

// A failure is a run whose outcome is not END; a run's MSC counts when its
// cell holds a finite number.
TrendAggregate aggregateTrend(const BatchTable& table);

// The two SVG figures, ids "trend-aggregate" and "msc-histogram".
std::string aggregateTrendSvg(const TrendAggregate& aggregate);
// Their style sheet, for the page's head.
const char* aggregateTrendStyle();

}  // namespace report
