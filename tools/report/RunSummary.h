// The folder's "results.json" read back: the measures and verdict that the
// chart writes beside the curve.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace report {

// A run writes one line: a host version as long as the kernel passes an
// argument (128 KiB), escaped at six bytes a byte, still fits; so does any
// other small JSON file of a run folder.
constexpr std::size_t kMaxResultsBytes = std::size_t{1} << 20;

struct RunSummary {
  std::string fileName;
  std::string cameraId;
  std::string algVersion;
  std::string appVersion;
  double fscr = 0, fvscr = 0, msc = 0, rsqr = 0;
  int score = 0;
  bool qc = true;
  bool unableToTest = false;
  nlohmann::json record;  // the whole file, for the pages that show every member
};

// False, with the reason in error, when the file is missing, not JSON, or
// lacks a member the chart needs.
bool readRunSummary(const std::string& path, RunSummary& summary, std::string& error);

// results.json's key of the video's file name, for a reader that keeps the
// record's members as they are.
const char* videoFileKey();

}  // namespace report
