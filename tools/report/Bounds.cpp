#include "Bounds.h"

#include "host/Format.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace report {

namespace {

constexpr AxisRange kUnitRange = {0, 1};

struct Band {
  double low, high;
  bool holds(double y) const { return low <= y && y <= high; }
  double edgeNear(double y) const { return y < low ? low : high; }
  bool bothOutside(double y0, double y1) const {
    return (y0 < low && y1 < low) || (y0 > high && y1 > high);
  }
};

// How far along the segment from y0 to y1 (0 at y0, 1 at y1) it meets the
// edge. Halves, so that ends near the largest double cannot overflow.
double crossing(double y0, double y1, double edge) {
  return (edge / 2 - y0 / 2) / (y1 / 2 - y0 / 2);
}

class PieceBuilder {
 public:
  void add(double x, double y) {
    piece_.x.push_back(x);
    piece_.y.push_back(y);
  }
  bool open() const { return !piece_.x.empty(); }
  void close() {
    if (piece_.x.size() >= 2) pieces_.push_back(piece_);
    piece_ = {};
  }
  std::vector<CurvePiece> done() {
    close();
    return pieces_;
  }

 private:
  CurvePiece piece_;
  std::vector<CurvePiece> pieces_;
};

// The part of the segment from (x, y0) to (x + 1, y1) inside the band.
void clipSegment(double x, double y0, double y1, const Band& band, PieceBuilder& pieces) {
  if (band.holds(y0)) {
    if (!pieces.open()) pieces.add(x, y0);
  } else {
    pieces.add(x + crossing(y0, y1, band.edgeNear(y0)), band.edgeNear(y0));
  }
  if (band.holds(y1)) {
    pieces.add(x + 1, y1);
  } else {
    pieces.add(x + crossing(y0, y1, band.edgeNear(y1)), band.edgeNear(y1));
    pieces.close();
  }
}

}  // namespace

bool parseFiniteNumber(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // strtod's ERANGE is not looked at: it marks an underflow, which is a
  // number, as well as an overflow, which gives infinity and is refused.
  return end == text.c_str() + text.size() && std::isfinite(value);
}

bool isRunValue(double value) {
  return std::isfinite(value) && std::fabs(value) <= kLargestRunValue;
}

std::string beyondRunValues(double value) {
  return host::format("%g, beyond the largest magnitude a run writes (%g)", value,
                      kLargestRunValue);
}

AxisRange drawableRange(double low, double high) {
  if (!std::isfinite(low) || !std::isfinite(high)) return kUnitRange;
  if (low > high) std::swap(low, high);
  low = std::max(low, -kLargestAxisEnd);
  high = std::min(high, kLargestAxisEnd);
  const double narrowest = kNarrowestAxisShare * std::max({1.0, std::fabs(low), std::fabs(high)});
  if (high - low < narrowest) {
    // The narrowest span on either side, so the wider ends still meet it.
    const double middle = low / 2 + high / 2;
    low = middle - narrowest;
    high = middle + narrowest;
  }
  return {low, high};
}

std::vector<CurvePiece> curveInBand(const std::vector<double>& y, double low, double high) {
  const Band band{low, high};
  PieceBuilder pieces;
  for (size_t i = 0; i + 1 < y.size(); ++i) {
    const bool finite = std::isfinite(y[i]) && std::isfinite(y[i + 1]);
    if (!finite || band.bothOutside(y[i], y[i + 1])) {
      pieces.close();
      continue;
    }
    clipSegment(static_cast<double>(i), y[i], y[i + 1], band, pieces);
  }
  return pieces.done();
}

}  // namespace report
