// The batch report's aggregated trend: quantiles between ranks, the bin
// width chosen by the span, bins by row without start times, failures
// counted, and the histogram's range.
#include "BatchReport.h"
#include "BatchTrend.h"
#include "host/Clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr double kStart = 1714521600;  // 2024-05-01T00:00:00Z

report::BatchTable tableOf(const std::vector<std::vector<std::string>>& rows) {
  report::BatchTable table;
  table.columns = {report::kFolderColumn, report::kOutcomeColumn, "MSC", "StartedAt"};
  table.rows = rows;
  return table;
}

std::string at(double seconds) { return host::utcTimestamp(static_cast<std::time_t>(seconds)); }

}  // namespace

TEST(BatchTrend, QuantilesInterpolateBetweenRanks) {
  const struct {
    std::vector<double> sorted;
    double q, value;
  } cases[] = {
      {{5}, 0.5, 5},          {{5}, 0.9, 5},         {{1, 2, 3, 4}, 0.5, 2.5}, {{0, 10}, 0.1, 1},
      {{0, 10, 20}, 0.9, 18}, {{-3, 1, 7}, 0.0, -3}, {{-3, 1, 7}, 1.0, 7},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(report::quantile(c.sorted, c.q), c.value) << c.q;
}

// Hour bins up to a week's span, day bins beyond; the bins run from the
// first run's hour or day to the last one's.
TEST(BatchTrend, BinWidthFollowsTheSpan) {
  const struct {
    double span, width;
    size_t bins;
  } cases[] = {
      {0, report::kSecondsPerHour, 1},
      {report::kHourBinsUpToSeconds, report::kSecondsPerHour, 7 * 24 + 1},
      {report::kHourBinsUpToSeconds + 1, report::kSecondsPerDay, 8},
      {30 * report::kSecondsPerDay + 5, report::kSecondsPerDay, 31},
  };
  for (const auto& c : cases) {
    const report::TrendAggregate a = report::aggregateTrend(
        tableOf({{"a", "END", "1.5", at(kStart)}, {"b", "END", "2.5", at(kStart + c.span)}}));
    EXPECT_TRUE(a.timeAxis) << c.span;
    EXPECT_EQ(a.binWidth, c.width) << c.span;
    ASSERT_EQ(a.bins.size(), c.bins) << c.span;
    EXPECT_EQ(a.bins.front().from, kStart) << c.span;
    int counted = 0;
    for (const report::TrendBin& b : a.bins) counted += b.runs;
    EXPECT_EQ(counted, 2) << c.span;
    EXPECT_GE(a.bins.back().runs, 1) << c.span;
  }
}

// A run without a start time puts every bin in row order, so many rows a
// bin; failures count in their bin, and a run without MSC is no value.
TEST(BatchTrend, WithoutStartTimesBinsGoByRowAndCountFailures) {
  std::vector<std::vector<std::string>> rows;
  const int runs = 2 * report::kRunsPerPositionBin + report::kRunsPerPositionBin / 2;
  for (int i = 0; i < runs; ++i) {
    const bool failed = i % 10 == 0;
    rows.push_back({"r" + std::to_string(i), failed ? "Error x" : "END", failed ? "" : "0.25",
                    i == 7 ? "" : at(kStart + i)});
  }
  const report::TrendAggregate a = report::aggregateTrend(tableOf(rows));
  EXPECT_FALSE(a.timeAxis);
  ASSERT_EQ(a.bins.size(), 3u);
  const int perBin = report::kRunsPerPositionBin;
  const int expectedRuns[] = {perBin, perBin, perBin / 2};
  for (size_t b = 0; b < a.bins.size(); ++b) {
    EXPECT_EQ(a.bins[b].runs, expectedRuns[b]) << b;
    EXPECT_EQ(a.bins[b].failures, expectedRuns[b] / 10) << b;
    EXPECT_EQ(a.bins[b].msc.size(), static_cast<size_t>(expectedRuns[b] - expectedRuns[b] / 10))
        << b;
  }
  // Every MSC equal: the histogram's range still has a width, and one bar holds them all.
  ASSERT_EQ(a.histogram.size(), static_cast<size_t>(report::kHistogramBins));
  EXPECT_LT(a.mscLow, 0.25);
  EXPECT_GT(a.mscHigh, 0.25);
  int most = 0, total = 0;
  for (int n : a.histogram) {
    most = std::max(most, n);
    total += n;
  }
  EXPECT_EQ(most, total);
  EXPECT_EQ(total, runs - runs / 10);
}

// No run with an MSC: bins of failures and no histogram; no run: nothing.
TEST(BatchTrend, FailuresAloneDrawNoHistogram) {
  const report::TrendAggregate failures = report::aggregateTrend(
      tableOf({{"a", "not started", "", at(kStart)}, {"b", "Error y", "nan", at(kStart + 10)}}));
  ASSERT_EQ(failures.bins.size(), 1u);
  EXPECT_EQ(failures.bins[0].failures, 2);
  EXPECT_TRUE(failures.bins[0].msc.empty());
  EXPECT_TRUE(failures.histogram.empty());
  const std::string svg = report::aggregateTrendSvg(failures);
  EXPECT_NE(svg.find("id=\"trend-aggregate\""), std::string::npos);
  EXPECT_EQ(svg.find("id=\"msc-histogram\""), std::string::npos);
  EXPECT_EQ(svg.find("class=\"band\""), std::string::npos);
  EXPECT_EQ(report::aggregateTrendSvg(report::aggregateTrend(tableOf({}))), "");
}

// A failed run's record holds the defaults it was left with (an MSC of 0):
// it counts as a failure and in no band, median or histogram bar.
TEST(BatchTrend, FailedRunsDefaultsStayOutOfTheBands) {
  const std::vector<std::vector<std::string>> rows = {
      {"a", "END", "30.5", at(kStart)},
      {"b", "Error during reading frame", "0.000000", at(kStart + 10)},
      {"c", "END", "40.5", at(kStart + 20)},
      {"d", "Error file not found", "0.000000", at(kStart + 30)},
      {"e", "END", "35.5", at(kStart + 40)}};
  const report::TrendAggregate a = report::aggregateTrend(tableOf(rows));
  ASSERT_EQ(a.bins.size(), 1u);
  const report::TrendBin& bin = a.bins[0];
  EXPECT_EQ(bin.runs, 5);
  EXPECT_EQ(bin.failures, 2);
  EXPECT_EQ(bin.msc, (std::vector<double>{30.5, 35.5, 40.5}));
  EXPECT_GT(a.mscLow, 29.5) << "the histogram reaches down to a failed run's 0";
  int bars = 0;
  for (int n : a.histogram) bars += n;
  EXPECT_EQ(bars, 3);
  const std::string svg = report::aggregateTrendSvg(a);
  EXPECT_NE(svg.find("data-p10=\"31.5\""), std::string::npos) << svg;
  EXPECT_NE(svg.find("data-median=\"35.5\""), std::string::npos);
}
