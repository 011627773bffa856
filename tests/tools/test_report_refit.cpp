// motion-report's refit of the signal dump: the curve through the samples
// at their frames, and the run's own R-squared found again from its dump.
#include "Refit.h"
#include "RunSummary.h"
#include "SignalSeries.h"
#include "tools/ReportTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace testing_support;
using namespace report_testing;

TEST(ReportRefit, CurveFollowsTheSamplesAtTheirFrames) {
  // A clean rise sampled every fifth frame: the refitted curve, drawn at
  // every frame, must meet each sample at its own frame.
  const double plateau = 30000.0;
  std::vector<double> y;
  for (int i = 0; i < 80; ++i) y.push_back(plateau * (1.0 - std::exp(-i * 5 / 60.0)) + 100.0);
  const report::Refit fit = report::refitSeries(y);
  ASSERT_TRUE(fit.usable);
  EXPECT_GE(fit.rsqr, 0.99);
  const std::vector<double> curve = report::fittedCurve(fit, 395);
  ASSERT_EQ(curve.size(), 396u);
  for (int i = 0; i < 80; ++i) EXPECT_NEAR(curve[i * 5], y[i], plateau * 0.01) << i;
}

TEST_F(ReportOfRun, RefitOfTheDumpGivesTheRunsRsquared) {
  const report::SeriesRead read = report::readSignalDump(dir_->file("run.avitxt"));
  ASSERT_TRUE(read.ok) << read.error;
  report::RunSummary run;
  std::string error;
  ASSERT_TRUE(report::readRunSummary(dir_->file("results.json"), run, error)) << error;
  ASSERT_GT(run.rsqr, 0.0) << "fixture: a run with a fit";
  // The dump keeps six decimals of each value, and results.json six of R-squared.
  EXPECT_NEAR(report::refitSeries(read.values).rsqr, run.rsqr, 2e-6);
}
