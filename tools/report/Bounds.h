// What the charts may hand PLplot: values a run can write, axis ranges the
// library can draw, and a curve cut to the window it is drawn in. Handed a
// value of magnitude near 1e308 or an axis it cannot divide, PLplot spins for
// ever or draws nothing.
#pragma once

#include <limits>
#include <string>
#include <vector>

namespace report {

// A run holds every motion value (a single-precision sum over one frame) and
// every measure (FSCR, FVSCR, MSC) in single precision, so nothing it writes
// exceeds the largest float in magnitude. A value beyond it, or not finite,
// did not come from a run.
constexpr double kLargestRunValue = std::numeric_limits<float>::max();
// Axis ends are held within this: room for the headroom above the largest
// run value, far from where the library's tick arithmetic overflows.
constexpr double kLargestAxisEnd = 2 * kLargestRunValue;
// An axis narrower than this share of its magnitude is widened: the values
// were single precision, so nothing finer tells them apart.
constexpr double kNarrowestAxisShare = 1e-6;

// The whole text read as a finite number. One too small for a double's
// normal range (a subnormal, or one that rounds to zero) is a number all
// the same; one too large for a double is not.
bool parseFiniteNumber(const std::string& text, double& value);

bool isRunValue(double value);
// "1e+308, beyond the largest magnitude a run writes (3.40282e+38)".
std::string beyondRunValues(double value);

struct AxisRange {
  double low, high;
};
// The range widened or held in where PLplot could not draw it: finite,
// within kLargestAxisEnd, low below high by at least kNarrowestAxisShare of
// its magnitude. Ends that are not finite give the range 0 to 1.
AxisRange drawableRange(double low, double high);

struct CurvePiece {
  std::vector<double> x, y;
};
// The curve through (i, y[i]) cut to low <= y <= high: the parts inside, each
// ending exactly where the curve leaves the band. A point that is not finite
// breaks the curve; a piece of a single point is dropped.
std::vector<CurvePiece> curveInBand(const std::vector<double>& y, double low, double high);

}  // namespace report
