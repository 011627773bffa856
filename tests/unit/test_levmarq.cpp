/*
 * Checks a damped least-squares fit of a two-exponential curve, its series helpers, its
 * start-parameter strategies and the step that turns an MSC into a score. Synthetic series from
 * the builders at the top go through the solver, and the results are compared with hand-worked
 * numbers, with separately computed reference values or with a second run of the same code. Solver
 * tests follow one order: pick start parameters, fill an LMstat with defaults, adjust its
 * settings, then call levmarq, which updates the parameters in place and reports through the
 * LMstat. Many comparisons are exact on purpose, because summation order and the choice of attempt
 * show up only in the last bits.
 */
#include "Levmarq.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTwo53 = 9007199254740992.0;  // 2^53: adding 1 to it is lost
// Passed by address to func, grad and error_func, which compute t = x * step, but by value to
// levmarq and the start strategies. With 80 samples t runs from 0 to 395.
constexpr int kStep = 5;                       // frames between samples
constexpr int kSamples = 80;

// Element i is scale * i, so for whole-number scales the values are exact and the slopes and means
// expected from them can be compared with EXPECT_EQ.
std::vector<double> indexRamp(int n, double scale) {
  std::vector<double> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = scale * i;
  return v;
}

// 5000 e^(0.0005 t) - 3000 e^(-0.02 t) at t = 5x, x = 0..79.
std::vector<double> twoExpSeries() {
  std::vector<double> y(kSamples);
  for (int x = 0; x < kSamples; ++x) {
    const double t = kStep * x;
    y[static_cast<size_t>(x)] = 5000.0 * std::exp(0.0005 * t) - 3000.0 * std::exp(-0.02 * t);
  }
  return y;
}

// A decaying curve with deterministic noise; no start strategy fits it to 0.85.
std::vector<double> noisySeries() {
  std::vector<double> y(kSamples);
  // A fixed seed and unsigned arithmetic, which wraps by definition, give the same series on each
  // run. The tests compare separate fits of this series bit for bit, so it must not vary between
  // calls.
  unsigned state = 12345u;
  for (int x = 0; x < kSamples; ++x) {
    state = state * 1103515245u + 12345u;
    // Takes the upper bits of the state and maps them to -0.5 up to 0.499. Scaled by 10 below, the
    // noise spans about -5 to 5 against a decay of only 20, which is what keeps the fit poor.
    const double noise = static_cast<double>((state >> 16) % 1000u) / 1000.0 - 0.5;
    y[static_cast<size_t>(x)] = 100.0 + 20.0 * std::exp(-0.02 * kStep * x) + 10.0 * noise;
  }
  return y;
}

// Parameter order used throughout: amplitude and rate of the first exponential, then amplitude and
// rate of the second.
constexpr double kExact[4] = {5000.0, 0.0005, -3000.0, -0.02};

// The model at kExact, so that kExact is already the least-squares fit.
std::vector<double> fittedSeries() {
  std::vector<double> y(kSamples);
  // Uses func itself rather than the formula in twoExpSeries, since the two could round
  // differently in the last bit and leave a small residual at kExact.
  for (int x = 0; x < kSamples; ++x) y[static_cast<size_t>(x)] = func(kExact, x, &kStep);
  return y;
}

// Keeps the default settings but fills the statistics with values that levmarq_init does not
// write. A test can then tell a field the solver left alone (still 42, 3.5 or -1.25) from one it
// set to zero.
LMstat sentinelStat() {
  LMstat st;
  levmarq_init(&st);
  st.stats = {42, 3.5, -1.25, LMstop::NotRun};
  return st;
}

// Row-pointer view over a row-major n x n array.
struct Rows {
  // Stores pointers into m, so m must outlive the view and must not be resized while it is in use.
  // For n = 3 the rows begin at elements 0, 3 and 6.
  explicit Rows(std::vector<double>& m, int n) {
    for (int i = 0; i < n; ++i) ptr.push_back(&m[static_cast<size_t>(i * n)]);
  }
  std::vector<double*> ptr;
};

}  // namespace

// ---- Series statistics --------------------------------------------------

TEST(SeriesStatistics, RunningAvgBFeedsSmoothedValuesForward) {
  struct Case {
    std::string name;
    std::vector<double> input;
    int s, h, e;
    std::vector<double> expected;
  };
  // Each smoothed value is written back before the next window is read. In "spike h2" index 2
  // becomes 6/5 = 1.2, index 3 becomes (1.2 + 6)/5 = 1.44 and index 4 becomes (1.2 + 1.44 + 6)/5 =
  // 1.728. Writing stops before e - h, so with e = 9 and h = 2 the last index changed is 6.
  const std::vector<Case> cases = {
      // A plain centred average would give 1.2 at all five positions.
      {"spike h2",
       {0, 0, 0, 0, 6, 0, 0, 0, 0},
       0,
       2,
       9,
       {0, 0, 1.2, 1.44, 1.728, 0.6336, 0.47232, 0, 0}},
      {"spike h1", {0, 0, 3, 0, 0}, 0, 1, 5, {0, 1, 4.0 / 3.0, 4.0 / 9.0, 0}},
      // Starts at s = 5, reads from 3; the 100s below are never read.
      {"start 5",
       {100, 100, 100, 5, 0, 10, 0, 0, 0, 0},
       5,
       2,
       10,
       {100, 100, 100, 5, 0, 3, 0.6, 0.72, 0, 0}},
      {"e - h not above start", {1, 2, 3, 4}, 0, 2, 4, {1, 2, 3, 4}},
      // Ascending double sum: 2^53 + 1 rounds back to 2^53, so the 1 is lost.
      {"ascending order", {kTwo53, 1, -kTwo53}, 0, 1, 3, {kTwo53, 0, -kTwo53}},
  };
  for (const Case& c : cases) {
    std::vector<double> v = c.input;
    RunningAvgB(v.data(), c.s, c.h, c.e);
    for (size_t i = 0; i < v.size(); ++i) {
      EXPECT_NEAR(v[i], c.expected[i], 1e-12) << c.name << " at " << i;
    }
  }
}

TEST(SeriesStatistics, RunningAvgBKeepsEndsOfFullSeries) {
  std::vector<double> v = indexRamp(kSamples, 1.0);
  for (double& x : v) x = x * x;  // curved, so smoothing moves every inner value
  const std::vector<double> before = v;
  RunningAvgB(v.data(), 0, 2, kSamples);
  for (int i = 0; i < kSamples; ++i) {
    // The comparison works both ways: it fails if one of the two values at either end changes, and
    // also if an inner value stays put. Index 2, for example, goes from 4 to (0 + 1 + 4 + 9 +
    // 16)/5 = 6.
    const bool kept = i < 2 || i >= kSamples - 2;
    EXPECT_EQ(v[static_cast<size_t>(i)] == before[static_cast<size_t>(i)], kept) << i;
  }
}

TEST(SeriesStatistics, LinearFitAndAverage) {
  const std::vector<double> tail3i = indexRamp(kSamples, 3.0);
  const std::vector<double> constant(kSamples, 7.25);
  const std::vector<double> ramp = indexRamp(kSamples, 1.0);
  const std::vector<double> lossy = {kTwo53, 1, -kTwo53};
  const std::vector<double> four = {1, 11, 21, 31};
  struct Case {
    std::string name;
    double actual;
    double expected;  // NaN: expect NaN
  };
  // The range is half open, from start up to but not including end, and the slope is per frame,
  // not per sample. The series 1, 11, 21, 31 rises 10 per sample, and 10 / 5 = 2. The mean over
  // 60..79 is (60 + 79)/2 = 69.5. For the lossy series an exact mean would be 1/3, but adding in
  // ascending order loses the 1 and gives 0.
  const std::vector<Case> cases = {
      {"slope of 1,11,21,31 at spacing 5", LinearFit(four.data(), 0, 5, 4), 2.0},
      {"slope of 3i over the tail", LinearFit(tail3i.data(), 60, 5, 80), 0.6},
      {"slope of constant tail", LinearFit(constant.data(), 60, 5, 80), 0.0},
      {"slope of empty range", LinearFit(ramp.data(), 10, 5, 10), kNaN},
      {"slope with spacing 0", LinearFit(ramp.data(), 60, 0, 80), kNaN},
      {"mean of i over the tail", calculateAverage(ramp.data(), 60, 80), 69.5},
      {"mean of empty range", calculateAverage(ramp.data(), 3, 3), kNaN},
      {"mean in ascending order", calculateAverage(lossy.data(), 0, 3), 0.0},
  };
  for (const Case& c : cases) {
    // NaN compares unequal to itself, so an expected NaN needs its own branch; EXPECT_EQ would
    // fail even on the right answer.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(c.actual)) << c.name;
    } else {
      EXPECT_EQ(c.actual, c.expected) << c.name;
    }
  }
}

// ---- Two-exponential model ----------------------------------------------

TEST(Model, ValueAndGradientAgainstLongDouble) {
  struct Case {
    int x, k;
  };
  const double p[4] = {2.0, 0.001, -3.0, -0.01};
  // The case with spacing 3 fails if the model uses a fixed spacing instead of the one it is
  // handed: t must be 79 * 3 = 237, not 395.
  for (const Case c : {Case{0, kStep}, Case{79, kStep}, Case{79, 3}}) {
    const long double t = static_cast<long double>(c.x) * c.k;
    const long double e1 = std::exp(static_cast<long double>(p[1]) * t);
    const long double e3 = std::exp(static_cast<long double>(p[3]) * t);
    // Partial derivatives in parameter order. The two rate entries carry the factors t and
    // amplitude, so a zero amplitude makes the matching rate gradient vanish at every sample. The
    // degenerate solver cases further down depend on that.
    const long double expected[4] = {e1, p[0] * t * e1, e3, p[2] * t * e3};
    double g[4];
    grad(g, p, c.x, &c.k);
    const double f = func(p, c.x, &c.k);
    EXPECT_NEAR(f, static_cast<double>(p[0] * e1 + p[2] * e3), 1e-14)
        << "x " << c.x << " k " << c.k;
    for (int i = 0; i < 4; ++i) {
      // The largest entry is 2 * 395 * e^0.395, about 1173, where neighbouring doubles lie about
      // 2.3e-13 apart. The tolerance therefore allows only a few rounding steps there.
      EXPECT_NEAR(g[i], static_cast<double>(expected[i]), 1e-12) << "g" << i << " x " << c.x;
    }
  }
  // At the first sample every exponential is exactly 1.
  double g[4];
  grad(g, p, 0, &kStep);
  // Exact comparison is possible because t = 0 makes both exponents zero. The value is 2 - 3 = -1,
  // and the rate derivatives vanish through their factor t.
  EXPECT_EQ(func(p, 0, &kStep), p[0] + p[2]);
  EXPECT_EQ(g[0], 1.0);
  EXPECT_EQ(g[1], 0.0);
  EXPECT_EQ(g[2], 1.0);
  EXPECT_EQ(g[3], 0.0);
}

// ---- Solver building blocks ---------------------------------------------

TEST(Solver, CholeskyFactorisation) {
  struct Case {
    std::string name;
    int n;
    std::vector<double> lowerA;  // row-major, upper triangle ignored
    int result;
    std::vector<double> expectedL;  // row-major lower triangle; 99 = unwritten
  };
  // For the 3x3 case the factor comes out row by row: 4 gives 2, then 2/2 = 1 and sqrt(10 - 1) =
  // 3, then -2/2 = -1, (2 + 1)/3 = 1 and sqrt(6 - 1 - 1) = 2. In the indefinite case the second
  // radicand is 1 - 4 = -3, so the function returns 1 and leaves that diagonal entry and the whole
  // next row unwritten. A NaN radicand is not caught and returns 0, which matters to levmarq once
  // its damping overflows.
  const std::vector<Case> cases = {
      {"spd 3x3", 3, {4, 0, 0, 2, 10, 0, -2, 2, 6}, 0, {2, 0, 0, 1, 3, 0, -1, 1, 2}},
      {"indefinite row 1", 3, {1, 0, 0, 2, 1, 0, 0, 0, 1}, 1, {1, 0, 0, 2, 99, 0, 99, 99, 99}},
      {"radicand 1e-30 passes", 1, {1e-30}, 0, {1e-15}},
      {"radicand below 1e-30", 1, {9e-31}, 1, {99}},
      {"zero radicand", 1, {0}, 1, {99}},
      {"NaN radicand passes", 1, {kNaN}, 0, {kNaN}},
  };
  for (const Case& c : cases) {
    std::vector<double> a = c.lowerA;
    std::vector<double> l(a.size(), 99.0);
    for (int i = 0; i < c.n; ++i) {
      // Putting NaN in the upper triangle turns a stray read into a visible failure, since NaN
      // would spread into the factor.
      for (int j = i + 1; j < c.n; ++j) a[static_cast<size_t>(i * c.n + j)] = kNaN;  // never read
    }
    Rows A(a, c.n), L(l, c.n);
    EXPECT_EQ(ll_cholesky(c.n, L.ptr.data(), A.ptr.data()), c.result) << c.name;
    for (int i = 0; i < c.n; ++i) {
      for (int j = 0; j < c.n; ++j) {
        // The upper triangle of L must still hold 99 afterwards, because the function may write
        // only on and below the diagonal.
        const double want = j > i ? 99.0 : c.expectedL[static_cast<size_t>(i * c.n + j)];
        const double got = l[static_cast<size_t>(i * c.n + j)];
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(got)) << c.name << " L" << i << j;
        } else {
          // The tolerance has to be far below 1e-15, the smallest expected entry, or a result of 0
          // would pass for it. For entries such as 2 or 3 it amounts to exact equality.
          EXPECT_NEAR(got, want, 1e-27) << c.name << " L" << i << j;
        }
      }
    }
  }
}

TEST(Solver, CholeskySolveRecoversKnownSolution) {
  // L of A = {{4,2,-2},{2,10,2},{-2,2,6}}; A * {1,-2,3} = {-6,-12,12}.
  std::vector<double> l = {2, kNaN, kNaN, 1, 3, kNaN, -1, 1, 2};
  // The entries above the diagonal are NaN, so the back substitution has to take its transposed
  // factor from the lower triangle; a read above the diagonal would spoil x.
  Rows L(l, 3);
  const double b[3] = {-6, -12, 12};
  double x[3];
  // Forward substitution gives -6/2 = -3, (-12 + 3)/3 = -3 and (12 - 3 + 3)/2 = 6. Back
  // substitution then gives 6/2 = 3, (-3 - 3)/3 = -2 and (-3 + 2 + 3)/2 = 1. Every intermediate is
  // a whole number, so the results can be compared exactly.
  solve_axb_cholesky(3, L.ptr.data(), x, b);
  EXPECT_EQ(x[0], 1.0);
  EXPECT_EQ(x[1], -2.0);
  EXPECT_EQ(x[2], 3.0);
}

TEST(Solver, ErrorAndTotalSumsOfSquares) {
  // With both rates 0 the exponentials are 1 at any t, so the model is just p[0] + p[2]. The
  // residuals against y can then be read off as 1, -2 and 0.
  const double flatOne[4] = {1, 0, 0, 0};   // model value 1 everywhere
  const double flatZero[4] = {0, 0, 0, 0};  // model value 0 everywhere
  const std::vector<double> y = {0, 3, 1};
  const std::vector<double> var = {2, 4, 0.5};
  // 2^27 squared is 2^54, where each following +1 is lost in ascending order.
  const std::vector<double> big = {134217728.0, 1, 1, 1, 1};
  const std::vector<double> quarter = {1, 2, 3, 4};
  struct Case {
    std::string name;
    double actual, expected;
  };
  // The variances divide the squared residuals: 1/2 + 4/4 + 0/0.5 = 1.5. CalcSST takes the mean as
  // an argument and does not compute it. In the order cases doubles near 2^54 lie 4 apart, so each
  // single 1 is lost, while summing the four ones first would add 4 and give a different result.
  const std::vector<Case> cases = {
      {"unweighted", error_func(flatOne, 3, y.data(), nullptr, &kStep), 1.0 + 4.0 + 0.0},
      {"divided by variances", error_func(flatOne, 3, y.data(), var.data(), &kStep),
       0.5 + 1.0 + 0.0},
      {"error in ascending order", error_func(flatZero, 5, big.data(), nullptr, &kStep),
       18014398509481984.0},
      {"sst about the mean", CalcSST(quarter.data(), 4, 2.5), 5.0},
      {"sst in ascending order", CalcSST(big.data(), 5, 0.0), 18014398509481984.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.actual, c.expected) << c.name;
  }
}

TEST(Solver, InitWritesAllDefaults) {
  // Every field starts at a value other than its default, so a field that levmarq_init fails to
  // assign shows up.
  LMstat st = {{7, 7, 7, 7, 7, 7}, {7, 7, 7, LMstop::IterationLimit}};
  levmarq_init(&st);
  EXPECT_EQ(st.settings.reserved, 0);
  EXPECT_EQ(st.settings.max_iterations, 10000);
  EXPECT_EQ(st.settings.initial_damping, 0.0001);
  EXPECT_EQ(st.settings.damping_up_factor, 10.0);
  EXPECT_EQ(st.settings.damping_down_factor, 10.0);
  EXPECT_EQ(st.settings.min_error_decrease, 1e-12);
  EXPECT_EQ(st.stats.iterations, 0);
  EXPECT_EQ(st.stats.final_error, 0.0);
  EXPECT_EQ(st.stats.final_error_change, 0.0);
  EXPECT_EQ(st.stats.stop, LMstop::NotRun);
}

// ---- levmarq ------------------------------------------------------------

TEST(Levmarq, AllZeroStartLeavesParametersAndCountsAlone) {
  const std::vector<double> y = twoExpSeries();
  // The early return depends on the two amplitudes alone. The rates are nonzero here and -0.0
  // counts as zero.
  double p[4] = {0.0, 0.5, -0.0, 0.7};
  LMstat st = sentinelStat();
  EXPECT_EQ(levmarq(4, p, kSamples, y.data(), nullptr, kStep, &st), 0.0);
  EXPECT_EQ(p[0], 0.0);
  EXPECT_EQ(p[1], 0.5);
  // EXPECT_EQ treats -0.0 and 0.0 as equal, so only the sign bit shows that the value was not
  // rewritten.
  EXPECT_TRUE(std::signbit(p[2]));
  EXPECT_EQ(p[3], 0.7);
  EXPECT_EQ(st.stats.iterations, 42);
  EXPECT_EQ(st.stats.final_error, 3.5);
  EXPECT_EQ(st.stats.final_error_change, -1.25);
  EXPECT_EQ(st.stats.stop, LMstop::ZeroStart);
}

TEST(Levmarq, StopReasons) {
  using Start = std::array<double, 4>;
  const std::vector<double> curve = twoExpSeries();
  const std::vector<double> fitted = fittedSeries();
  Start simple;
  SimpleStartParameters(simple.data(), curve.data(), kSamples);
  const Start exact = {kExact[0], kExact[1], kExact[2], kExact[3]};
  const Start zero = {0.0, 0.5, -0.0, 0.7};
  constexpr int kDefaultLimit = 10000;
  constexpr int kSentinelIterations = 42;  // sentinelStat's, left alone
  struct Case {
    std::string name;
    Start start;
    const std::vector<double>* y;
    int maxIterations;
    LMstop stop;
    int iterations;
  };
  const std::vector<Case> cases = {
      {"all-zero start", zero, &curve, kDefaultLimit, LMstop::ZeroStart, kSentinelIterations},
      {"fitted start", exact, &fitted, kDefaultLimit, LMstop::SmallErrorDecrease, 0},
      // The stop test ends the last allowed iteration before the counter does.
      {"fitted start, limit 1", exact, &fitted, 1, LMstop::SmallErrorDecrease, 0},
      // The same count as the fitted start: only the reason tells them apart.
      {"limit 0", simple, &curve, 0, LMstop::IterationLimit, 0},
  };
  for (const Case& c : cases) {
    // levmarq overwrites the parameters, so each case works on its own copy of the start.
    Start p = c.start;
    LMstat st = sentinelStat();
    st.settings.max_iterations = c.maxIterations;
    levmarq(4, p.data(), kSamples, c.y->data(), nullptr, kStep, &st);
    EXPECT_EQ(st.stats.stop, c.stop) << c.name;
    EXPECT_EQ(st.stats.iterations, c.iterations) << c.name;
    if (c.stop == LMstop::SmallErrorDecrease) {
      // The change is new error minus old error, negative when the fit improves. Negating it gives
      // the decrease that the solver compares with min_error_decrease.
      EXPECT_LT(-st.stats.final_error_change, st.settings.min_error_decrease) << c.name;
    }
  }
}

TEST(Levmarq, StopsAtOnceWhenStartIsAlreadyFitted) {
  const double* exact = kExact;
  const std::vector<double> y = fittedSeries();
  std::vector<double> nudged = y;
  nudged[40] += 1e-7;  // error about 1e-14: any decrease is below 1e-12
  struct Case {
    std::string name;
    const std::vector<double>* y;
  };
  for (const Case& c : {Case{"exact, change 0", &y}, Case{"nudged, tiny change", &nudged}}) {
    double p[4] = {exact[0], exact[1], exact[2], exact[3]};
    LMstat st = sentinelStat();
    const double r = levmarq(4, p, kSamples, c.y->data(), nullptr, kStep, &st);
    EXPECT_EQ(st.stats.stop, LMstop::SmallErrorDecrease) << c.name;
    EXPECT_EQ(st.stats.iterations, 0) << c.name;
    EXPECT_LE(st.stats.final_error_change, 0.0) << c.name;
    // Together with the line above, this confines the change to (-1e-12, 0]: the last step did not
    // make the fit worse and gained less than the stop limit.
    EXPECT_GT(st.stats.final_error_change, -1e-12) << c.name;
    // The reported error has to belong to the returned parameters. Recomputing it with the same
    // function must give the identical double, which would fail if the solver reported the error
    // of some other trial.
    EXPECT_EQ(st.stats.final_error, error_func(p, kSamples, c.y->data(), nullptr, &kStep))
        << c.name;
    EXPECT_GT(r, 1.0 - 1e-15) << c.name;
  }
}

TEST(Levmarq, RecoversTwoExponentialSeries) {
  const std::vector<double> y = twoExpSeries();
  double p[4];
  // The start depends only on the mean of the series, so the solver has to find the second
  // amplitude and both rates from a rough guess.
  SimpleStartParameters(p, y.data(), kSamples);
  LMstat st;
  levmarq_init(&st);
  const double r = levmarq(4, p, kSamples, y.data(), nullptr, kStep, &st);
  EXPECT_GT(r, 0.999);
  EXPECT_EQ(st.stats.stop, LMstop::SmallErrorDecrease);  // converged, not cut off
  EXPECT_EQ(st.stats.final_error, error_func(p, kSamples, y.data(), nullptr, &kStep));
  for (int x = 0; x < kSamples; x += 7) {
    EXPECT_NEAR(func(p, x, &kStep), y[static_cast<size_t>(x)], 1e-6) << x;
  }
}

TEST(Levmarq, IterationCounterLimit) {
  const std::vector<double> y = twoExpSeries();
  double simple[4];
  SimpleStartParameters(simple, y.data(), kSamples);
  struct Case {
    std::string name;
    double start[4];
    int maxIterations;
    int expectedIterations;
  };
  // In the second case the zero gradient of p[1] leaves a zero on the diagonal of H, which no
  // multiplicative damping can lift, so each factorisation fails. Failed trials count as
  // iterations, and a run that ends among them reports one more than the limit, here 6 for a limit
  // of 5. Five increases by a factor of 10 are far too few to overflow the damping, so the start
  // parameters and their error come back unchanged.
  const std::vector<Case> cases = {
      {"limit 0", {simple[0], simple[1], simple[2], simple[3]}, 0, 0},
      // p[0] = 0 makes the model independent of p[1]: every factorisation
      // fails, so the counter runs out before any trial is solved.
      {"no trial solved", {0.0, 0.01, 3.0, -0.02}, 5, 6},
  };
  for (const Case& c : cases) {
    double p[4] = {c.start[0], c.start[1], c.start[2], c.start[3]};
    const double startError = error_func(p, kSamples, y.data(), nullptr, &kStep);
    LMstat st;
    levmarq_init(&st);
    st.settings.max_iterations = c.maxIterations;
    levmarq(4, p, kSamples, y.data(), nullptr, kStep, &st);
    EXPECT_EQ(st.stats.stop, LMstop::IterationLimit) << c.name;
    EXPECT_EQ(st.stats.iterations, c.expectedIterations) << c.name;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p[i], c.start[i]) << c.name << " p" << i;
    EXPECT_EQ(st.stats.final_error, startError) << c.name;
    EXPECT_EQ(st.stats.final_error_change, 0.0) << c.name;
  }
}

TEST(Levmarq, DampingSchedule) {
  const std::vector<double> y = twoExpSeries();
  double simple[4];
  SimpleStartParameters(simple, y.data(), kSamples);
  // Each case's expected parameters and error are those of the damped
  // Gauss-Newton steps (H + lambda * diag H) delta = d with the dampings
  // named, solved apart in long double by Gaussian elimination.
  struct Case {
    std::string name;
    double start[4];
    double initialDamping, downFactor;
    int maxIterations;
    double expected[4];
    double expectedError;
    bool lastRejected;  // the counter ran out on a worse trial, which is taken anyway
    int expectedIterations;
  };
  // In the rejected cases the limit fixes how many trials are made: limits 1, 2 and 3 end on the
  // trials with damping 1e-4, 1e-3 and 1e-2, and the counter finishes one above the limit. In the
  // accepted case the down factor of 4 takes the damping from 0.5 to 0.125, and the counter
  // finishes on the limit itself.
  const std::vector<Case> cases = {
      // From the simple start the Gauss-Newton step overshoots; rejected
      // trials accumulate the damping to 1 + lambda * 10^j in total.
      {"one rejected trial (damping 1e-4)",
       {simple[0], simple[1], simple[2], simple[3]},
       1e-4,
       10.0,
       1,
       {4394.19723812143704889, 0.000931072489061182335464, -2110.66759878173503795,
        0.661950661829245685941},
       5.75201544222979926231e+233,
       true,
       2},
      {"two rejected trials (damping 1e-3)",
       {simple[0], simple[1], simple[2], simple[3]},
       1e-4,
       10.0,
       2,
       {4397.88610968704201598, 0.000928595085291997097985, -2112.5777059301521994,
        0.663598677377937415866},
       2.11845023005097854196e+234,
       true,
       3},
      {"three rejected trials (damping 1e-2)",
       {simple[0], simple[1], simple[2], simple[3]},
       1e-4,
       10.0,
       3,
       {4430.73801137778024239, 0.000906813680251896145246, -2129.0073597084325896,
        0.677513543672004516579},
       1.27867832651400675026e+239,
       true,
       4},
      // Two accepted steps: the damping falls by the down factor in between
      // (0.5, then 0.125).
      {"two accepted steps",
       {5050.0, 0.0005, -3000.0, -0.02},
       0.5,
       4.0,
       2,
       {5025.51228797090854306, 0.000484111999378592557998, -3017.31048864651760089,
        -0.0196329137033959260172},
       1459.3828222625038129,
       false,
       2},
  };
  for (const Case& c : cases) {
    double p[4] = {c.start[0], c.start[1], c.start[2], c.start[3]};
    const double startError = error_func(p, kSamples, y.data(), nullptr, &kStep);
    LMstat st;
    levmarq_init(&st);
    st.settings.initial_damping = c.initialDamping;
    st.settings.damping_down_factor = c.downFactor;
    st.settings.max_iterations = c.maxIterations;
    levmarq(4, p, kSamples, y.data(), nullptr, kStep, &st);
    EXPECT_EQ(st.stats.stop, LMstop::IterationLimit) << c.name;
    EXPECT_EQ(st.stats.iterations, c.expectedIterations) << c.name;
    for (int i = 0; i < 4; ++i) {
      // Relative tolerance, because the expected parameters range from about 5e-4 to 5e3 in size.
      EXPECT_NEAR(p[i], c.expected[i], 1e-12 * std::fabs(c.expected[i])) << c.name << " p" << i;
    }
    // Looser than the parameter check because the error is exponential in p[3]. At t = 395 the
    // squared model grows like e^(790 * p[3]), so a relative change of 1e-12 in p[3] = 0.66
    // already moves the error by about 5e-10.
    EXPECT_NEAR(st.stats.final_error, c.expectedError, 1e-9 * c.expectedError) << c.name;
    EXPECT_EQ(st.stats.final_error, error_func(p, kSamples, y.data(), nullptr, &kStep)) << c.name;
    if (c.lastRejected) {
      // A rejected last trial is still returned, so a caller can receive parameters worse than its
      // start, with a positive final_error_change.
      EXPECT_GT(st.stats.final_error, startError) << c.name;
      EXPECT_EQ(st.stats.final_error_change, st.stats.final_error - startError) << c.name;
    }
  }
}

TEST(Levmarq, DegenerateProblemsEndNonFinite) {
  const std::vector<double> y = twoExpSeries();
  const std::vector<double> flat(kSamples, 7.0);
  struct Case {
    std::string name;
    double start[4];
    const std::vector<double>* y;
    // IterationLimit: the damping overflows, the change turns NaN, and a NaN
    // change is accepted without meeting the stop test.
    LMstop stop;
  };
  // In the first two cases one amplitude is 0, which zeroes the gradient of its rate at every
  // sample. Unlike the short run in IterationCounterLimit, the default limit of 10000 leaves room
  // for the damping to overflow. The third start is what the simple strategy yields for a constant
  // 7: the mean, 0.001, minus a tenth of the mean, and -0.1.
  const std::vector<Case> cases = {
      {"p[0] = 0, p[2] != 0: no early return", {0.0, 0.01, 3.0, -0.02}, &y, LMstop::IterationLimit},
      {"model independent of p[3]", {3.0, 0.01, 0.0, -0.02}, &y, LMstop::IterationLimit},
      {"constant series: SST is 0", {7.0, 0.001, -0.7, -0.1}, &flat, LMstop::SmallErrorDecrease},
  };
  for (const Case& c : cases) {
    double p[4] = {c.start[0], c.start[1], c.start[2], c.start[3]};
    LMstat st = sentinelStat();
    const double r = levmarq(4, p, kSamples, c.y->data(), nullptr, kStep, &st);
    EXPECT_FALSE(std::isfinite(r)) << c.name;
    // The sentinel count survives only the all-zero return, so any other count proves that the
    // solver went past it.
    EXPECT_NE(st.stats.iterations, 42) << c.name;
    EXPECT_EQ(st.stats.stop, c.stop) << c.name;
    if (c.stop == LMstop::IterationLimit) {
      EXPECT_EQ(st.stats.iterations, st.settings.max_iterations) << c.name;
      EXPECT_TRUE(std::isnan(r)) << c.name;
      EXPECT_TRUE(std::isnan(st.stats.final_error_change)) << c.name;
    }
  }
}

TEST(Levmarq, InfiniteVarianceRemovesSample) {
  // A sample of weight 1/inf = 0 adds exact zeros to H, d and the error, so
  // the fit must match the fit without it bit for bit; a misplaced weight
  // would let the outlier pull the fit.
  std::vector<double> y = twoExpSeries();
  double start[4];
  // Computed before the outlier is stored and over one sample fewer, so both runs share a start
  // that the outlier has not touched.
  SimpleStartParameters(start, y.data(), kSamples - 1);
  // The series ends near 6091, so 1e6 would change the fit plainly if it carried any weight.
  y.back() = 1e6;
  std::vector<double> var(kSamples, 1.0);
  var.back() = kInf;

  double pw[4] = {start[0], start[1], start[2], start[3]};
  double pr[4] = {start[0], start[1], start[2], start[3]};
  LMstat weighted, reference;
  levmarq_init(&weighted);
  levmarq_init(&reference);
  // The other variances are 1.0, and dividing by 1 is exact, so these samples contribute the same
  // bits as in the unweighted run, where the variance pointer is null.
  levmarq(4, pw, kSamples, y.data(), var.data(), kStep, &weighted);
  levmarq(4, pr, kSamples - 1, y.data(), nullptr, kStep, &reference);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pw[i], pr[i]) << "p" << i;
  EXPECT_EQ(weighted.stats.stop, reference.stats.stop);
  EXPECT_EQ(weighted.stats.iterations, reference.stats.iterations);
  EXPECT_EQ(weighted.stats.final_error, reference.stats.final_error);
  EXPECT_EQ(weighted.stats.final_error_change, reference.stats.final_error_change);
}

// ---- Fitting strategy ---------------------------------------------------

TEST(FittingStrategy, StartParameters) {
  const std::vector<double> y = {2, 4, 6, 8};  // mean 5, second sample 4
  const std::vector<double> zeros(4, 0.0);
  using Strategy = void (*)(double*, const std::vector<double>&);
  struct Case {
    std::string name;
    // The strategies take different argument lists. Lambdas without captures convert to one plain
    // function pointer type, so a single loop can run them all.
    Strategy run;
    double expected[4];
  };
  // The simple start and start 3 use the mean 5 and set p[2] to -5/10 and -5 * 10. Start 4 uses
  // the second sample, 4, and sets p[2] to 4/-3. Only start 3 has a positive second rate.
  const std::vector<Case> cases = {
      {"simple",
       [](double* p, const std::vector<double>& s) { SimpleStartParameters(p, s.data(), 4.0); },
       {5.0, 0.001, -0.5, -0.1}},
      {"start 3",
       [](double* p, const std::vector<double>& s) { CalcStartParameters3(p, s.data(), kStep, 4); },
       {5.0, 0.001, -50.0, 0.01}},
      {"start 4",
       [](double* p, const std::vector<double>& s) { CalcStartParameters4(p, s.data(), kStep, 4); },
       {4.0, 1e-05, 4.0 / -3.0, -0.1}},
  };
  for (const Case& c : cases) {
    double p[4];
    c.run(p, y);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p[i], c.expected[i]) << c.name << " p" << i;
    // A zero series gives p[2] = -0.0, still an all-zero start for the solver.
    c.run(p, zeros);
    EXPECT_EQ(p[0], 0.0) << c.name;
    EXPECT_TRUE(std::signbit(p[2])) << c.name;
  }
  // The simple strategy counts while the index, as a double, is below N.
  const std::vector<double> w = {1, 2, 3, 100};
  double p[4];
  SimpleStartParameters(p, w.data(), 2.5);
  // Indices 0, 1 and 2 lie below 2.5, so three samples are summed, 1 + 2 + 3 = 6, yet the divisor
  // is 2.5 itself and the result is 2.4.
  EXPECT_EQ(p[0], 6.0 / 2.5);
}

namespace {

// Everything one attempt produces, kept together so that a StartFitting result can be matched in
// full against the attempt it should have come from.
struct Attempt {
  StartStrategy strategy;
  double r;
  double p[4];
  LMstat st;
};

// One solver run from one start strategy, replayed outside StartFitting.
Attempt replayAttempt(StartStrategy strategy, const std::vector<double>& y) {
  Attempt a{};
  a.strategy = strategy;
  const int n = static_cast<int>(y.size());
  if (strategy == StartStrategy::Simple) SimpleStartParameters(a.p, y.data(), n);
  if (strategy == StartStrategy::Calc3) CalcStartParameters3(a.p, y.data(), kStep, n);
  if (strategy == StartStrategy::Calc4) CalcStartParameters4(a.p, y.data(), kStep, n);
  // Each attempt begins from default settings and zeroed statistics. StartFitting has to do the
  // same for the exact comparisons in the tests below to hold.
  levmarq_init(&a.st);
  a.r = levmarq(4, a.p, n, y.data(), nullptr, kStep, &a.st);
  return a;
}

}  // namespace

TEST(FittingStrategy, StopsAtFirstAttemptReachingThreshold) {
  const std::vector<double> y = noisySeries();
  const Attempt first = replayAttempt(StartStrategy::Simple, y);
  const Attempt second = replayAttempt(StartStrategy::Calc3, y);
  const Attempt third = replayAttempt(StartStrategy::Calc4, y);
  ASSERT_GT(first.r, second.r);  // so a third attempt is reached when the first fails
  struct Case {
    std::string name;
    double threshold;
    const Attempt* last;
  };
  // The threshold is inclusive: an R equal to it is accepted. The next double above first.r
  // rejects the first attempt and, since second.r is smaller still, the second as well, which
  // leaves the third.
  const std::vector<Case> cases = {
      {"equal to first passes", first.r, &first},
      {"below first", first.r / 2, &first},
      {"just above first", std::nextafter(first.r, 2.0), &third},
      {"unreachable", 2.0, &third},
  };
  for (const Case& c : cases) {
    double p[4];
    LMstat st;
    StartStrategy used = StartStrategy::Simple;
    const double r =
        StartFitting(4, p, kSamples, y.data(), nullptr, kStep, &st, c.threshold, &used);
    EXPECT_EQ(used, c.last->strategy) << c.name;
    EXPECT_EQ(r, c.last->r) << c.name;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p[i], c.last->p[i]) << c.name << " p" << i;
    EXPECT_EQ(st.stats.stop, c.last->st.stats.stop) << c.name;
    EXPECT_EQ(st.stats.iterations, c.last->st.stats.iterations) << c.name;
    EXPECT_EQ(st.stats.final_error, c.last->st.stats.final_error) << c.name;
  }
}

TEST(FittingStrategy, ReturnsLastAttemptNotBest) {
  // A second sample of 0 sends the third attempt into the all-zero start.
  std::vector<double> y = noisySeries();
  y[1] = 0.0;
  // 0.85f widened to double is about 0.85000002, slightly above the double 0.85.
  const double threshold = static_cast<double>(0.85f);
  const Attempt first = replayAttempt(StartStrategy::Simple, y);
  ASSERT_LT(first.r, threshold);
  // The first attempt has a positive R, so the 0 that StartFitting returns below cannot be the
  // best of the attempts. A second sample of 0 makes both amplitudes of start 4 zero, and levmarq
  // then returns 0.
  ASSERT_GT(first.r, 0.0);
  double p[4];
  LMstat st;
  StartStrategy used = StartStrategy::Simple;
  EXPECT_EQ(StartFitting(4, p, kSamples, y.data(), nullptr, kStep, &st, threshold, &used), 0.0);
  EXPECT_EQ(used, StartStrategy::Calc4);
  EXPECT_EQ(st.stats.stop, LMstop::ZeroStart);
  EXPECT_EQ(p[1], 1e-05);  // the third strategy's start, left by the all-zero start
}

TEST(FittingStrategy, NonFiniteAndZeroFitsGiveZero) {
  // Zeros take the all-zero start three times; a constant series has SST 0,
  // so every attempt is non-finite. Either way all three attempts run.
  struct Case {
    std::string name;
    double value;
    LMstop stop;  // of the third attempt
  };
  for (const Case& c :
       {Case{"zeros", 0.0, LMstop::ZeroStart}, Case{"constant", 7.0, LMstop::SmallErrorDecrease}}) {
    const std::vector<double> y(kSamples, c.value);
    const Attempt third = replayAttempt(StartStrategy::Calc4, y);
    double p[4];
    LMstat st;
    StartStrategy used = StartStrategy::Simple;
    // For the constant series levmarq itself returns a value that is not finite; StartFitting
    // turns that into 0, so its caller gets a plain number.
    EXPECT_EQ(StartFitting(4, p, kSamples, y.data(), nullptr, kStep, &st, 0.85, &used), 0.0)
        << c.name;
    EXPECT_EQ(used, StartStrategy::Calc4) << c.name;
    EXPECT_EQ(st.stats.stop, c.stop) << c.name;
    // For the zero series levmarq returns without touching the count, and st is uninitialised
    // here. The match therefore requires StartFitting to initialise st itself.
    EXPECT_EQ(st.stats.iterations, third.st.stats.iterations) << c.name;
    for (int i = 0; i < 4; ++i) {
      // Parameters of a degenerate fit may be NaN in both runs, which == would report as a
      // difference.
      EXPECT_TRUE(p[i] == third.p[i] || (std::isnan(p[i]) && std::isnan(third.p[i])))
          << c.name << " p" << i;
    }
  }
}

// ---- Score scale --------------------------------------------------------

TEST(ScoreScale, RoundingSteps) {
  struct RoundCase {
    double x, expected;
  };
  // The expected values match adding one half to 100 * x and cutting toward zero: 787.5 becomes
  // 788, hence 7.88, while -123.79 becomes -123.29 and is cut to -123, hence -1.23 rather than
  // -1.24.
  for (const RoundCase c :
       {RoundCase{7.875, 7.88}, RoundCase{7.8749, 7.87}, RoundCase{0.0, 0.0},
        RoundCase{-1.2379, -1.23}, RoundCase{80.0051, 80.01}, RoundCase{1e7, 1e7}}) {
    EXPECT_EQ(round2digits(c.x), c.expected) << c.x;
  }
  EXPECT_TRUE(std::isnan(round2digits(kNaN)));

  struct TensCase {
    double x;
    int expected;
  };
  // A half rounds up, so 65 gives 70, and the cut toward zero turns -7 into 0. Values beyond the
  // int range are held at its ends before the last digit is dropped, which is why 3e9 and
  // 2147483647 both give 2147483640. NaN maps to 0.
  for (const TensCase c :
       {TensCase{64.99, 60}, TensCase{65, 70}, TensCase{74.99, 70}, TensCase{75, 80},
        TensCase{-7, 0}, TensCase{-15, -10}, TensCase{2147483647.0, 2147483640},
        TensCase{3e9, 2147483640}, TensCase{-3e9, -2147483640}, TensCase{kNaN, 0}}) {
    EXPECT_EQ(roundToTens(c.x), c.expected) << c.x;
  }
}

TEST(ScoreScale, BandEdgesOfRoundedRawValue) {
  // Each pair straddles one edge of the score table: the MSC whose raw value
  // lies 0.001 inside the hundredth that rounds to the stated value.
  struct Case {
    double msc;
    int score;
  };
  // The raw value is rounded to hundredths before the table is consulted: 7.8741 becomes 7.87 and
  // scores 0, while 7.8751 becomes 7.88 and scores 10. At the top, 80.0040 becomes 80.00 and still
  // scores 80, and 80.0051 becomes 80.01 and scores 90. The entry at 73.0010 lies inside the band
  // for 70, not at an edge.
  const std::vector<Case> cases = {
      {6.0107890362092062, 0},   // raw 7.8741
      {6.0115743074257928, 10},  // raw 7.8751
      {14.174218849437812, 10},  // raw 17.8741
      {14.175068350160965, 20},  // raw 17.8751
      {22.236012987394272, 20},  // raw 26.9941
      {22.236933796391071, 30},  // raw 26.9951
      {31.912787119478494, 30},  // raw 36.9941
      {31.913805730646402, 40},  // raw 36.9951
      {39.33288263087919, 40},   // raw 43.9941
      {39.333986896791139, 50},  // raw 43.9951
      {51.128660471687432, 50},  // raw 53.9941
      {51.129924178305636, 60},  // raw 53.9951
      {63.361130919888659, 60},  // raw 62.9941
      {63.362597938399759, 70},  // raw 62.9951
      {79.651602978110205, 70},  // raw 73.0010
      {83.373490102252347, 70},  // raw 74.9941
      {83.375407295614934, 80},  // raw 74.9951
      {93.715564505843787, 80},  // raw 80.0040
      {93.718018236860985, 90},  // raw 80.0051
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CalcTalvoScore(c.msc), c.score) << "MSC " << c.msc;
  }
}

TEST(ScoreScale, MscToScore) {
  struct Case {
    double msc;
    int score;
  };
  // Values above the last edge stay at 90 however large they grow, infinity included, whereas NaN
  // falls to 0. The ordinary entries lie well inside their bands: 10, for example, sits between
  // the edges near 6.01 and 14.17.
  const std::vector<Case> cases = {
      {0, 0},
      {6, 0},
      {10, 10},
      {40, 50},
      {80, 70},
      {90, 80},
      {100, 90},
      // Past the 32-bit rounding step, and where the cubic overflows.
      {6195, 90},
      {1e4, 90},
      {1e30, 90},
      {1e200, 90},
      {kInf, 90},
      {kNaN, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CalcTalvoScore(c.msc), c.score) << c.msc;
  }
}
