// The cameras a test may name, each with the cubic calibration that turns
// FVSCR into MSC. A new camera is one more row; hosts ask the library about
// them (ma_camera_known, ma_camera_ids), never this table.
#pragma once

#include <string>

namespace cameras {

struct Calibration {
  const char* id;
  int type;  // what checkCameraType reports for the ID
  double cube, square, linear;
  bool addsConstant;  // the constant is added as a fourth step only then
  double constant;
};

inline constexpr Calibration kCalibrations[] = {
    {"312", 0, 0.2862, -4.2847, 38.811, true, 1.5068},
    {"119", 1, 0.2182, -3.6927, 28.593, false, 0.0},
};
// An unknown ID that still reaches the calibration (a record made outside a
// run) is measured as this type.
inline constexpr int kDefaultType = 0;

inline const Calibration* find(const std::string& id) {
  for (const Calibration& c : kCalibrations) {
    if (id == c.id) return &c;
  }
  return nullptr;
}

inline const Calibration& ofType(int type) {
  for (const Calibration& c : kCalibrations) {
    if (c.type == type) return c;
  }
  return kCalibrations[0];
}

// "312 or 119", for the usage text.
inline std::string knownIds() {
  std::string ids;
  for (const Calibration& c : kCalibrations) ids += (ids.empty() ? "" : " or ") + std::string(c.id);
  return ids;
}

}  // namespace cameras
