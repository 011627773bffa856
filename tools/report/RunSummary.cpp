#include "RunSummary.h"

#include "InputFile.h"

#include <nlohmann/json.hpp>

namespace report {

namespace {

// A run writes one line: a host version as long as the kernel passes an
// argument (128 KiB), escaped at six bytes a byte, still fits.
constexpr std::size_t kMaxResultsBytes = std::size_t{1} << 20;

template <typename T>
void take(const nlohmann::json& json, const char* key, T& into) {
  into = json.at(key).get<T>();
}

}  // namespace

bool readRunSummary(const std::string& path, RunSummary& summary, std::string& error) {
  std::string bytes;
  if (!readSmallFile(path, "", kMaxResultsBytes, bytes, error)) return false;
  try {
    const nlohmann::json json = nlohmann::json::parse(bytes);
    take(json, "FileName", summary.fileName);
    take(json, "Camera_ID", summary.cameraId);
    take(json, "Alg_Version", summary.algVersion);
    take(json, "FSCR", summary.fscr);
    take(json, "FVSCR", summary.fvscr);
    take(json, "MSC", summary.msc);
    take(json, "RSQR", summary.rsqr);
    take(json, "SCORE", summary.score);
    take(json, "QC", summary.qc);
    take(json, "IsUnableToTest", summary.unableToTest);
  } catch (const nlohmann::json::exception& e) {
    error = path + " is not a result file: " + e.what();
    return false;
  }
  return true;
}

}  // namespace report
