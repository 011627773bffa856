// The final measures from a series and a baseline alone, no video: each
// row's measures are those the run gives for that series, compared as the
// record holds them (single precision), bit for bit.
#include "FinalMeasures.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr int kSamples = run::kSeriesCapacity;
// A sample well inside the series, where smoothing has changed the value.
constexpr int kInnerSample = 40;
constexpr int kHalfRiseSample = 8;
constexpr std::uint32_t kHashMultiplier = 2654435761u;
constexpr int kHashShift = 13;
constexpr std::uint32_t kNoiseSteps = 1000;

// A saturating rise to level, half way there at kHalfRiseSample.
double rise(int i, double level) { return level * i / (i + kHalfRiseSample); }

// A decay from level, half way down at kHalfRiseSample.
double decay(int i, double level) { return level * kHalfRiseSample / (i + kHalfRiseSample); }

// Deterministic noise in [0, spread).
double noise(int i, double spread) {
  std::uint32_t x = kHashMultiplier * static_cast<std::uint32_t>(i + 1);
  x ^= x >> kHashShift;
  return static_cast<double>(x % kNoiseSteps) / kNoiseSteps * spread;
}

struct Expected {
  double innerSmoothed;  // the smoothed series at kInnerSample
  float slope, tailMean, rsqr, fscr, fvelocity, fvscr;
  LMstop stop;
};

struct Case {
  const char* what;
  double (*value)(int sample);
  double baseline;
  Expected expected;
};

constexpr LMstop kConverged = LMstop::SmallErrorDecrease;

const Case kCases[] = {
    {"a rise to a high tail",
     [](int i) { return rise(i, 2.7e6); },
     1000,
     {2249299.5133986101, 728.417664f, 2419576.5f, 0.998564363f, 2417745.0f, 0.000413986563f,
      0.00100091391f, kConverged}},
    {"a low tail fitted well keeps its FVSCR",
     [](int i) { return rise(i, 15000); },
     100,
     {12496.108407770056, 4.04676485f, 13442.0908f, 0.998564363f, 13431.916f, 0.00747307343f,
      0.000100377692f, kConverged}},
    {"a decay has a falling tail",
     [](int i) { return decay(i, 2e6); },
     1000,
     {333852.21229732572, -539.568604f, 207721.203f, 0.999477506f, 209077.859f, 0.00479396572f,
      0.00100231206f, kConverged}},
    {"a low tail fitted just above the limit keeps its FVSCR",
     [](int i) { return rise(i, 15000) + noise(i, 9000); },
     100,
     {16744.20188670569, 16.3463478f, 18619.1934f, 0.866626024f, 18726.3105f, 0.00535422564f,
      0.000100264893f, kConverged}},
    {"a low tail fitted just below the limit loses its FVSCR",
     [](int i) { return rise(i, 15000) + noise(i, 10000); },
     100,
     {17216.212273254096, 17.7129688f, 19194.4258f, 0.841103077f, 19314.5762f, 0.00519070495f, 0.0f,
      kConverged}},
    {"a high tail fitted poorly keeps its FVSCR",
     [](int i) { return rise(i, 1.5e6) + noise(i, 1.2e6); },
     1000,
     {1816023.3046350903, 2044.62097f, 2034489.38f, 0.78754276f, 2049111.0f, 0.000488559832f,
      0.00100111333f, kConverged}},
    {"noise that no start fits loses its FVSCR",
     [](int i) { return 10000 + noise(i, 5000); },
     100,
     {12360.051932742019, 6.83310223f, 12876.168f, 0.0f, 12941.3311f, 0.00775737362f, 0.0f,
      LMstop::IterationLimit}},
    {"a baseline above FSCR gives no velocity",
     [](int i) { return rise(i, 2.7e6); },
     3e6,
     {2249299.5133986101, 728.417664f, 2419576.5f, 0.998564363f, 2417745.0f, 0.0f, 0.0f,
      kConverged}},
    {"a baseline equal to FSCR gives no velocity",
     [](int) { return 20000.0; },
     20000,
     {20000.0, 0.0f, 20000.0f, 0.0f, 20000.0f, 0.0f, 0.0f, kConverged}},
    // Constant: no fit, and the velocity is what the two precisions of the
    // logarithm leave. At the gate's level the FVSCR stays, below it goes.
    {"a constant tail at the gate keeps its FVSCR",
     [](int) { return 20000.0; },
     0,
     {20000.0, 0.0f, 20000.0f, 0.0f, 20000.0f, -3.47030749e-07f, -6.94061475e-09f, kConverged}},
    {"a constant tail below the gate loses its FVSCR",
     [](int) { return 19999.0; },
     0,
     {19999.0, 0.0f, 19999.0f, 0.0f, 19999.0f, 6.31548289e-08f, 0.0f, kConverged}},
    {"no motion at all is no fit",
     [](int) { return 0.0; },
     0,
     {0.0, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, LMstop::ZeroStart}},
};

TEST(FinalMeasures, OfEachSeriesAsTheRunGaveThem) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    double series[kSamples];
    for (int i = 0; i < kSamples; ++i) series[i] = c.value(i);
    const FinalMeasures m = finalMeasuresOf(series, c.baseline);
    const Expected& e = c.expected;
    EXPECT_EQ(m.smoothed[kInnerSample], e.innerSmoothed);
    EXPECT_EQ(static_cast<float>(m.slope), e.slope);
    EXPECT_EQ(static_cast<float>(m.tailMean), e.tailMean);
    EXPECT_EQ(static_cast<float>(m.fit.rsqr), e.rsqr);
    EXPECT_EQ(m.fscr, e.fscr);
    EXPECT_EQ(m.fvelocity, e.fvelocity);
    EXPECT_EQ(m.fvscr, e.fvscr);
    EXPECT_EQ(m.fit.stop, e.stop);
  }
}

}  // namespace
