// The folder's "results.json" read back: the measures and verdict that the
// chart writes beside the curve.
#pragma once

#include <string>

namespace report {

struct RunSummary {
  std::string fileName;
  std::string cameraId;
  std::string algVersion;
  std::string appVersion;
  double fscr = 0, fvscr = 0, msc = 0, rsqr = 0;
  int score = 0;
  bool qc = true;
  bool unableToTest = false;
};

// False, with the reason in error, when the file is missing, not JSON, or
// lacks a member the chart needs.
bool readRunSummary(const std::string& path, RunSummary& summary, std::string& error);

}  // namespace report
