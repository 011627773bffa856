#include "Levmarq.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

// Results are compared digit for digit with earlier runs, so every sum below
// starts at 0.0 and runs in ascending index order, and every expression keeps
// the operand order of its formula.

namespace {

// ---- Solver defaults and limits -----------------------------------------
constexpr int kReservedSetting = 0;
constexpr int kDefaultMaxIterations = 10000;
constexpr double kDefaultInitialDamping = 0.0001;
constexpr double kDefaultDampingUp = 10.0;
constexpr double kDefaultDampingDown = 10.0;
constexpr double kDefaultMinErrorDecrease = 1e-12;
constexpr double kMinPivotRadicand = 1e-30;

constexpr LMsettings kDefaultSettings{kReservedSetting,       kDefaultMaxIterations,
                                      kDefaultInitialDamping, kDefaultDampingUp,
                                      kDefaultDampingDown,    kDefaultMinErrorDecrease};
constexpr LMstatistics kClearedStatistics{0, 0.0, 0.0, LMstop::NotRun};

// ---- Start strategies ---------------------------------------------------
constexpr double kSlowGrowthRate = 0.001;
constexpr double kSimpleFastAmplitudeScale = -0.1;
constexpr double kSimpleFastRateScale = 100.0;
constexpr double kStart3AmplitudeScale = -10.0;
constexpr double kStart3RateScale = 10.0;
constexpr double kStart4SlowRate = 1e-05;
constexpr double kStart4AmplitudeDivisor = -3.0;
constexpr double kStart4FastRate = -0.1;

// ---- Score scale --------------------------------------------------------
constexpr double kRawCubic = 0.00001;
constexpr double kRawSquare = 0.0062;
constexpr double kRawLinear = 1.3469;
constexpr double kCubeExponent = 3.0;
constexpr double kSquareExponent = 2.0;
constexpr double kThousandths = 1000.0;
constexpr double kHundredths = 100.0;
constexpr int kRoundUpDigit = 5;

constexpr double kBandDivideUpper = 7.8;
constexpr double kBandDivisor = 1.6;
constexpr double kBandSecondUpper = 20.0;
constexpr double kBandSecondShift = 2.88;
constexpr double kBandThirdUpper = 38.0;
constexpr double kBandThirdShift = 2.0;
constexpr double kBandFourthUpper = 62.0;
constexpr double kBandFourthShift = 1.0;
constexpr double kBandFifthUpper = 73.0;
constexpr double kBandFifthShift = 2.0;
constexpr double kBandTopLower = 80.0;
constexpr double kTopCorrected = 90.0;

constexpr int kTopScore = 90;
constexpr int kNoScore = 0;
constexpr int kScoreStep = 10;
constexpr double kBandSearchStart = 1.0;  // MSC; doubled until the step is passed

// The 32-bit rounding steps add up to 10 (round2digits) or round up to the
// next multiple of ten (roundToTens) after truncating; converting an
// out-of-range double to int, or overflowing that addition, is undefined, so
// the inputs are bounded before the conversion.
constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr double kRound2DigitsUpper = static_cast<double>(kIntMax - 9);  // a + 10 stays in range
constexpr double kRoundToTensUpper = static_cast<double>(kIntMax - 2);  // n / 10 + 1 stays in range
constexpr double kTruncLower = -2147483649.0;  // truncates to INT_MIN at least
constexpr int kLargestTens = kIntMax / 10 * 10;
constexpr int kSmallestTens = -kLargestTens;

// ---- Work buffers -------------------------------------------------------

// n x n matrix as row pointers into separately allocated rows, the shape the
// Cholesky routines take.
class SquareMatrix {
 public:
  explicit SquareMatrix(int n) : storage_(static_cast<size_t>(n)), rows_(static_cast<size_t>(n)) {
    for (size_t i = 0; i < storage_.size(); ++i) {
      storage_[i].resize(storage_.size());
      rows_[i] = storage_[i].data();
    }
  }
  double** rows() { return rows_.data(); }

 private:
  std::vector<std::vector<double>> storage_;
  std::vector<double*> rows_;
};

struct WorkBuffers {
  explicit WorkBuffers(int n)
      : H(n),
        L(n),
        g(static_cast<size_t>(n)),
        d(static_cast<size_t>(n)),
        delta(static_cast<size_t>(n)),
        c(static_cast<size_t>(n)) {}
  SquareMatrix H, L;
  std::vector<double> g, d, delta, c;
};

// The settings as the loop uses them, the down factor's reciprocal taken once.
struct LoopSettings {
  int maxIterations;
  double upFactor;
  double downMultiplier;
  double minDecrease;
};

LoopSettings loopSettings(const LMsettings& s) {
  return {s.max_iterations, s.damping_up_factor, 1.0 / s.damping_down_factor, s.min_error_decrease};
}

struct Problem {
  int n;
  int N;
  const double* y;
  const double* v;
  const void* m;
};

struct IterationState {
  double lambda;
  int it;
  double error;           // E, error of p
  double candidateError;  // E', error of the candidate c
  double errorChange;     // delta E = E' - E of the last solved trial
};

double sumInOrder(const double* y, int N) {
  double sum = 0.0;
  for (int i = 0; i < N; ++i) {
    sum += y[i];
  }
  return sum;
}

double timeOf(int x, const void* m) {
  const int k = *static_cast<const int*>(m);
  return static_cast<double>(x * k);
}

// H = sum w * g * g^T (lower triangle) and d = sum w * (y - f) * g at p.
void buildNormalEquations(const Problem& pr, const double* p, WorkBuffers& b) {
  double** H = b.H.rows();
  std::fill(b.d.begin(), b.d.end(), 0.0);
  for (int i = 0; i < pr.n; ++i) {
    std::fill(H[i], H[i] + i + 1, 0.0);
  }
  double w = 1.0;
  double* g = b.g.data();
  for (int x = 0; x < pr.N; ++x) {
    if (pr.v != nullptr) {
      w = 1.0 / pr.v[x];
    }
    grad(g, p, x, pr.m);
    const double rho = pr.y[x] - func(p, x, pr.m);
    for (int i = 0; i < pr.n; ++i) {
      b.d[i] = (rho * g[i]) * w + b.d[i];
      for (int j = 0; j <= i; ++j) {
        H[i][j] = (g[i] * g[j]) * w + H[i][j];
      }
    }
  }
}

// Damps H and tries steps until one does not raise the error or the counter
// reaches its limit. Returns whether the last trial was rejected.
bool runTrials(const Problem& pr, const LoopSettings& set, const double* p, WorkBuffers& b,
               IterationState& s) {
  double** H = b.H.rows();
  double mu = 1.0 + s.lambda;
  bool rejected = true;
  while (rejected && s.it < set.maxIterations) {
    // The scaling accumulates on the same H across trials: each new mu is
    // the ratio of consecutive 1 + lambda.
    for (int i = 0; i < pr.n; ++i) {
      H[i][i] = H[i][i] * mu;
    }
    rejected = ll_cholesky(pr.n, b.L.rows(), H) != 0;
    if (!rejected) {
      solve_axb_cholesky(pr.n, b.L.rows(), b.delta.data(), b.d.data());
      for (int i = 0; i < pr.n; ++i) {
        b.c[i] = p[i] + b.delta[i];
      }
      s.candidateError = error_func(b.c.data(), pr.N, pr.y, pr.v, pr.m);
      s.errorChange = s.candidateError - s.error;
      rejected = s.errorChange > 0;  // a NaN change counts as accepted
    }
    if (rejected) {
      mu = (1.0 + s.lambda * set.upFactor) / (1.0 + s.lambda);
      s.lambda = s.lambda * set.upFactor;
      ++s.it;
    }
  }
  return rejected;
}

// Outer iterations from p until the stop test or the counter ends them; p
// and s hold the parameters and the error taken last.
LMstop iterate(const Problem& pr, const LoopSettings& set, double* p, WorkBuffers& buf,
               IterationState& s) {
  while (s.it < set.maxIterations) {
    buildNormalEquations(pr, p, buf);
    const bool rejected = runTrials(pr, set, p, buf, s);
    std::copy(buf.c.begin(), buf.c.end(), p);
    s.error = s.candidateError;
    s.lambda = s.lambda * set.downMultiplier;
    if (!rejected && -s.errorChange < set.minDecrease) {
      return LMstop::SmallErrorDecrease;
    }
    ++s.it;
  }
  return LMstop::IterationLimit;
}

double rawScore(double msc) {
  return (kRawCubic * std::pow(msc, kCubeExponent) - kRawSquare * std::pow(msc, kSquareExponent)) +
         kRawLinear * msc;
}

double bandCorrected(double v) {
  if (v < kBandDivideUpper) return v / kBandDivisor;
  if (v < kBandSecondUpper) return v - kBandSecondShift;
  if (v < kBandThirdUpper) return v - kBandThirdShift;
  if (v < kBandFourthUpper) return v + kBandFourthShift;
  if (v < kBandFifthUpper) return v + kBandFifthShift;
  if (v > kBandTopLower) return kTopCorrected;
  return v;
}

bool isFinite(double r) { return r - r == 0; }

// The simple strategy in the shape of the other two.
void simpleStart(double* p, const double* y, int /*k*/, int N) {
  SimpleStartParameters(p, y, static_cast<double>(N));
}

// StartFitting's attempts in order, each strategy with the call that sets p.
struct StartAttempt {
  StartStrategy strategy;
  void (*start)(double* p, const double* y, int k, int N);
};
constexpr StartAttempt kStartAttempts[] = {
    {StartStrategy::Simple, simpleStart},
    {StartStrategy::Calc3, CalcStartParameters3},
    {StartStrategy::Calc4, CalcStartParameters4},
};

}  // namespace

// ---- Series statistics --------------------------------------------------

void RunningAvgB(double* v, int s, int h, int e) {
  const double width = static_cast<double>(2 * h + 1);
  for (int i = std::max(s, h); i < e - h; ++i) {
    double sum = 0.0;
    for (int j = i - h; j <= i + h; ++j) {
      sum += v[j];
    }
    v[i] = sum / width;
  }
}

double LinearFit(const double* v, int a, int d, int e) {
  int n = 0;
  double xSum = 0.0;
  double ySum = 0.0;
  for (int i = a; i < e; ++i) {
    ++n;
    xSum += static_cast<double>(i * d);
    ySum += v[i];
  }
  const double xMean = xSum / static_cast<double>(n);
  const double yMean = ySum / static_cast<double>(n);
  double cross = 0.0;
  double square = 0.0;
  for (int i = a; i < e; ++i) {
    const double dx = static_cast<double>(i * d) - xMean;
    const double dy = v[i] - yMean;
    cross += dx * dy;
    square += dx * dx;
  }
  return cross / square;
}

double calculateAverage(const double* v, int a, int e) {
  double sum = 0.0;
  for (int i = a; i < e; ++i) {
    sum += v[i];
  }
  return sum / static_cast<double>(e - a);
}

// ---- Two-exponential model ----------------------------------------------

double func(const double* p, int x, const void* m) {
  const double t = timeOf(x, m);
  return (p[0] * std::exp(p[1] * t)) + (p[2] * std::exp(p[3] * t));
}

void grad(double* g, const double* p, int x, const void* m) {
  const double t = timeOf(x, m);
  g[0] = std::exp(p[1] * t);
  g[1] = (p[0] * t) * std::exp(p[1] * t);
  g[2] = std::exp(p[3] * t);
  g[3] = (p[2] * t) * std::exp(p[3] * t);
}

// ---- Levenberg-Marquardt solver -----------------------------------------

void levmarq_init(LMstat* st) {
  st->settings = kDefaultSettings;
  st->stats = kClearedStatistics;
}

double levmarq(int n, double* p, int N, const double* y, const double* v, int k, LMstat* st) {
  WorkBuffers buf(n);
  const double sum = sumInOrder(y, N);
  if (p[0] == 0.0 && p[2] == 0.0) {
    // All-zero start: nothing to fit; p and the counts stay as they were.
    st->stats.stop = LMstop::ZeroStart;
    return 0.0;
  }
  const LoopSettings set = loopSettings(st->settings);
  const Problem pr{n, N, y, v, &k};
  IterationState s{st->settings.initial_damping, 0, error_func(p, N, y, v, &k), 0.0, 0.0};
  // The candidate is taken even when the counter runs out before a trial of
  // the call was solved (only possible with a lowered limit); starting it as
  // a copy of p with E' = E makes that case keep p and E instead of reading
  // an unwritten buffer. Every other path overwrites both before use.
  std::copy(p, p + n, buf.c.begin());
  s.candidateError = s.error;
  const LMstop stop = iterate(pr, set, p, buf, s);
  st->stats = {s.it, s.error, s.errorChange, stop};
  const double mean = sum / static_cast<double>(N);
  return 1.0 - st->stats.final_error / CalcSST(y, N, mean);
}

double error_func(const double* p, int N, const double* y, const double* v, const void* m) {
  double sum = 0.0;
  for (int x = 0; x < N; ++x) {
    const double diff = func(p, x, m) - y[x];
    double term = diff * diff;
    if (v != nullptr) {
      term = term / v[x];
    }
    sum += term;
  }
  return sum;
}

int ll_cholesky(int n, double** L, const double* const* A) {
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < i; ++j) {
      double sum = 0.0;
      for (int k = 0; k < j; ++k) {
        sum += L[i][k] * L[j][k];
      }
      L[i][j] = (A[i][j] - sum) / L[j][j];
    }
    double sum = 0.0;
    for (int k = 0; k < i; ++k) {
      sum += L[i][k] * L[i][k];
    }
    const double q = A[i][i] - sum;
    if (kMinPivotRadicand > q) {  // NaN and +inf pass on purpose
      return 1;
    }
    L[i][i] = std::sqrt(q);
  }
  return 0;
}

void solve_axb_cholesky(int n, double** L, double* x, const double* b) {
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int j = 0; j < i; ++j) {
      sum += L[i][j] * x[j];
    }
    x[i] = (b[i] - sum) / L[i][i];
  }
  for (int i = n - 1; i >= 0; --i) {
    double sum = 0.0;
    for (int j = i + 1; j < n; ++j) {
      sum += L[j][i] * x[j];  // L^T read through the lower triangle
    }
    x[i] = (x[i] - sum) / L[i][i];
  }
}

double CalcSST(const double* y, int N, double mean) {
  double sum = 0.0;
  for (int i = 0; i < N; ++i) {
    const double diff = y[i] - mean;
    sum += diff * diff;
  }
  return sum;
}

// ---- Fitting strategy ---------------------------------------------------

void SimpleStartParameters(double* p, const double* y, double N) {
  double sum = 0.0;
  for (int i = 0; static_cast<double>(i) < N; ++i) {
    sum += y[i];
  }
  p[0] = sum / N;
  p[1] = kSlowGrowthRate;
  p[2] = kSimpleFastAmplitudeScale * p[0];
  p[3] = (-p[1]) * kSimpleFastRateScale;
}

void CalcStartParameters3(double* p, const double* y, int /*k*/, int N) {
  p[0] = sumInOrder(y, N) / static_cast<double>(N);
  p[1] = kSlowGrowthRate;
  p[2] = kStart3AmplitudeScale * p[0];
  p[3] = kStart3RateScale * p[1];
}

void CalcStartParameters4(double* p, const double* y, int /*k*/, int /*N*/) {
  p[0] = y[1];
  p[1] = kStart4SlowRate;
  p[2] = p[0] / kStart4AmplitudeDivisor;
  p[3] = kStart4FastRate;
}

double StartFitting(int n, double* p, int N, const double* y, const double* v, int k, LMstat* st,
                    double threshold, StartStrategy* used) {
  double r = 0.0;
  for (const StartAttempt& attempt : kStartAttempts) {
    attempt.start(p, y, k, N);
    levmarq_init(st);
    r = levmarq(n, p, N, y, v, k, st);
    if (used != nullptr) *used = attempt.strategy;
    if (isFinite(r) && !(threshold > r)) break;  // reached: the later strategies are not tried
  }
  return isFinite(r) ? r : 0.0;
}

// ---- Score scale --------------------------------------------------------

int CalcTalvoScore(double msc) {
  if (std::isnan(msc)) {
    return kNoScore;  // no measure, no score
  }
  const double raw = rawScore(msc);
  if (std::isnan(raw)) {
    // inf - inf in the cubic: only a huge positive MSC, the top of the scale.
    return kTopScore;
  }
  // A raw value past the 32-bit step comes back from round2digits unchanged,
  // which lands it in the top band like every other value above 80.
  return roundToTens(bandCorrected(round2digits(raw)));
}

double round2digits(double x) {
  const double scaled = kThousandths * x;
  if (!(scaled < kRound2DigitsUpper && scaled > kTruncLower)) {
    return x;  // beyond the 32-bit step (or NaN): keep the value as it is
  }
  int a = static_cast<int>(scaled);
  if (a % 10 >= kRoundUpDigit) {
    a += 10;
  }
  return static_cast<double>(a / 10) / kHundredths;
}

int roundToTens(double x) {
  if (std::isnan(x)) {
    return 0;
  }
  // Saturate to the nearest representable multiple of ten instead of
  // converting out of range.
  if (!(x < kRoundToTensUpper)) {
    return kLargestTens;
  }
  if (!(x > kTruncLower)) {
    return kSmallestTens;
  }
  const int n = static_cast<int>(x);
  if (n % 10 < kRoundUpDigit) {
    return (n / 10) * 10;
  }
  return (n / 10 + 1) * 10;
}

std::vector<ScoreBand> ScoreBands() {
  std::vector<ScoreBand> bands;
  for (int score = kNoScore + kScoreStep; score <= kTopScore; score += kScoreStep) {
    double low = 0.0, high = kBandSearchStart;
    while (CalcTalvoScore(high) < score) high *= 2.0;
    // Halve the bracket until no double lies between its ends.
    for (double mid = low + (high - low) / 2; mid > low && mid < high;
         mid = low + (high - low) / 2) {
      if (CalcTalvoScore(mid) >= score) {
        high = mid;
      } else {
        low = mid;
      }
    }
    bands.push_back({score, high});
  }
  return bands;
}
