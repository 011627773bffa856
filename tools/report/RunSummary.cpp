/*
 * Reads results.json into a RunSummary: the parsed document stays in record, and the members the
 * chart needs are copied out of it by type. One try block covers parsing and copying, so a failure
 * in either refuses the file.
 */
#include "RunSummary.h"

#include "InputFile.h"
#include "ResultFields.h"

#include <nlohmann/json.hpp>

namespace report {

namespace {

template <typename T>
void take(const nlohmann::json& json, Field field, T& into) {
  // at() throws for a missing member and get() for a wrong type; the caller turns both into its
  // error text.
  into = json.at(resultField(field).jsonKey).get<T>();
}

}  // namespace

bool readRunSummary(const std::string& path, RunSummary& summary, std::string& error) {
  std::string bytes;
  if (!readSmallFile(path, "", kMaxResultsBytes, bytes, error)) return false;
  try {
    summary.record = nlohmann::json::parse(bytes);
    const nlohmann::json& json = summary.record;
    take(json, Field::FileName, summary.fileName);
    take(json, Field::CameraId, summary.cameraId);
    take(json, Field::AlgVersion, summary.algVersion);
    take(json, Field::AppVersion, summary.appVersion);
    take(json, Field::FSCR, summary.fscr);
    take(json, Field::FVSCR, summary.fvscr);
    take(json, Field::MSC, summary.msc);
    take(json, Field::RSQR, summary.rsqr);
    take(json, Field::Score, summary.score);
    take(json, Field::QC, summary.qc);
    take(json, Field::IsUnableToTest, summary.unableToTest);
  } catch (const nlohmann::json::exception& e) {
    error = path + " is not a result file: " + e.what();
    return false;
  }
  return true;
}

}  // namespace report
