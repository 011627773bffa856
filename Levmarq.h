// Levmarq: the numerical core of the motion analysis. Statistics over the
// motion series (smoothing, tail slope, tail mean), the two-exponential model
// and the Levenberg-Marquardt least-squares solver that fits it, the start
// strategies that drive the solver, and the score scale.
//
// Memory policy: every function works on arrays owned by the caller and keeps
// no state between calls. Only levmarq and ScoreBands allocate: levmarq's
// work buffers live for one call and are released on every return path;
// ScoreBands returns its table. Square matrices are arrays
// of row pointers, one row each; only the lower triangle with the diagonal is
// read or written.
#pragma once

#include <vector>

// ---- Series statistics --------------------------------------------------

// Centred running average of half-width h over positions max(s, h) .. e-h-1,
// in place and in ascending order, so each output feeds the next h outputs.
void RunningAvgB(double* v, int s, int h, int e);

// Least-squares slope of v[a..e) against x = i * d.
double LinearFit(const double* v, int a, int d, int e);

// Arithmetic mean of v[a..e).
double calculateAverage(const double* v, int a, int e);

// ---- Two-exponential model ----------------------------------------------
// m is the address of the int sampling step k; sample x lies at t = x * k.

// p[0] * exp(p[1] * t) + p[2] * exp(p[3] * t)
double func(const double* p, int x, const void* m);

// Partial derivatives of func with respect to p[0] .. p[3], written to g.
void grad(double* g, const double* p, int x, const void* m);

// ---- Levenberg-Marquardt solver -----------------------------------------

// Read once at the start of a call and never changed by it.
struct LMsettings {
  int reserved;                // 0; carried with the settings, unused
  int max_iterations;          // 10000
  double initial_damping;      // 0.0001
  double damping_up_factor;    // 10.0
  double damping_down_factor;  // 10.0
  double min_error_decrease;   // 1e-12
};

// How a call ended. A failed factorisation is a rejected trial and a
// not-a-number error change counts as accepted, so both run on to the
// iteration limit rather than ending the call themselves.
enum class LMstop {
  NotRun,              // levmarq_init's value; no call has ended since
  ZeroStart,           // p[0] and p[2] both zero: 0.0 returned, nothing fitted
  SmallErrorDecrease,  // an accepted step lowered the error by less than min_error_decrease
  IterationLimit,      // the counter reached max_iterations
};

// Written at the end of a call; the all-zero start writes only stop.
struct LMstatistics {
  int iterations;             // 0
  double final_error;         // 0.0
  double final_error_change;  // 0.0
  LMstop stop;                // NotRun
};

struct LMstat {
  LMsettings settings;
  LMstatistics stats;
};

// Writes the defaults into both parts, the statistics included.
void levmarq_init(LMstat* st);

// Fits the n parameters p to the N samples y (variances v, or nullptr for
// unit weights) and returns R-squared. Returns 0.0 without touching p, and
// with only st->stats.stop written, when p[0] and p[2] are both zero.
double levmarq(int n, double* p, int N, const double* y, const double* v, int k, LMstat* st);

// Sum over the samples of (func - y)^2, each term divided by v[x] if v is given.
double error_func(const double* p, int N, const double* y, const double* v, const void* m);

// Factorises A = L * L^T. Returns 0 on success, 1 when a pivot radicand is
// below 1e-30 (rows after the failing one are left unwritten).
int ll_cholesky(int n, double** L, const double* const* A);

// Solves (L * L^T) x = b.
void solve_axb_cholesky(int n, double** L, double* x, const double* b);

// Sum of (y[i] - mean)^2.
double CalcSST(const double* y, int N, double mean);

// ---- Fitting strategy ---------------------------------------------------

void SimpleStartParameters(double* p, const double* y, double N);
void CalcStartParameters3(double* p, const double* y, int k, int N);
void CalcStartParameters4(double* p, const double* y, int k, int N);

// The start strategies, in the order StartFitting tries them.
enum class StartStrategy { Simple, Calc3, Calc4 };

// Runs up to three solver attempts from the three start strategies until one
// reaches threshold; returns the last attempt's R-squared, 0.0 if not finite.
// st keeps the last attempt's statistics, its stop reason included, and
// *used (when given) that attempt's strategy.
double StartFitting(int n, double* p, int N, const double* y, const double* v, int k, LMstat* st,
                    double threshold, StartStrategy* used = nullptr);

// ---- Score scale --------------------------------------------------------

// Maps MSC onto a score from 0 to 90 in steps of ten.
int CalcTalvoScore(double msc);

// x kept to two decimals: truncated after the third, then half up on it.
double round2digits(double x);

// x truncated to an integer, then rounded half up to a multiple of ten.
int roundToTens(double x);

// Where the scale steps up, for charts: for every score above 0, the least
// MSC that CalcTalvoScore maps to it or higher. Found by bisection over
// CalcTalvoScore itself, so the edges cannot drift from the scale.
struct ScoreBand {
  int score;
  double lowestMsc;
};
std::vector<ScoreBand> ScoreBands();
