#include "Progress.h"

#include "host/Console.h"
#include "host/Format.h"

int CurretProgressValue = 0;

namespace {
constexpr float kProgressDivisor = 120.0f;
}

void advanceProgress(int delta) {
  CurretProgressValue += delta;
  // The quotient is formed in single precision, as the host has always seen it.
  const float fraction = static_cast<float>(CurretProgressValue) / kProgressDivisor;
  host::printOut(host::format("%s\n", host::format("%f", static_cast<double>(fraction)).c_str()));
}
