// The run's progress counter. Each change is reported to the run's host
// with the counter divided by 120, which the program prints with six
// decimals.
#pragma once

#include <functional>

// The fraction for a counter, formed in single precision as the host has
// always seen it.
float progressFraction(int counter);

class Progress {
 public:
  // Reports every change; a true return asks the run to stop.
  using Report = std::function<bool(int counter, float fraction)>;
  explicit Progress(Report report) : report_(std::move(report)) {}

  // Adds delta to the counter and reports it, unless a counter this high
  // was reported already; true when the host asked to stop.
  bool advance(int delta);
  // Back to zero for a run that starts over; what was reported stays told.
  void restart() { CurretProgressValue = 0; }

 private:
  Report report_;
  int CurretProgressValue = 0;
  int reported_ = 0;
};
