/*
 * Counts a run's progress and passes only new highs to the host's callback.
 */
#include "Progress.h"

namespace {
constexpr float kProgressDivisor = 120.0f;
}

float progressFraction(int counter) { return static_cast<float>(counter) / kProgressDivisor; }

bool Progress::advance(int delta) {
  CurretProgressValue += delta;
  if (CurretProgressValue <= reported_) return false;
  reported_ = CurretProgressValue;
  // Without a callback the result is false, so the run continues.
  return report_ && report_(CurretProgressValue, progressFraction(CurretProgressValue));
}
