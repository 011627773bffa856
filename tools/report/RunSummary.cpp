#include "RunSummary.h"

#include "ResultFields.h"
#include "host/InputFile.h"

#include <nlohmann/json.hpp>

namespace report {

namespace {

template <typename T>
void take(const nlohmann::json& json, const ResultField& f, T& into) {
  into = json.at(f.jsonKey).get<T>();
}

// What the summary keeps of a field. Every field is listed, with no default
// (built with -Werror=switch-enum), so that a new one is decided on here:
// the measures the chart does not write beside the curve are only on the
// run page, which shows them from the whole record.
void keep(const nlohmann::json& json, const ResultField& f, RunSummary& s) {
  switch (f.field) {
    case Field::AppVersion:
      return take(json, f, s.appVersion);
    case Field::AlgVersion:
      return take(json, f, s.algVersion);
    case Field::CameraId:
      return take(json, f, s.cameraId);
    case Field::FileName:
      return take(json, f, s.fileName);
    case Field::FSCR:
      return take(json, f, s.fscr);
    case Field::FVSCR:
      return take(json, f, s.fvscr);
    case Field::MSC:
      return take(json, f, s.msc);
    case Field::Score:
      return take(json, f, s.score);
    case Field::QC:
      return take(json, f, s.qc);
    case Field::RSQR:
      return take(json, f, s.rsqr);
    case Field::IsUnableToTest:
      return take(json, f, s.unableToTest);
    case Field::FVelocity:
    case Field::SLOPE:
    case Field::WhiteFull:
    case Field::BlackFull:
      return;
  }
}

}  // namespace

bool readRunSummary(const std::string& path, RunSummary& summary, std::string& error) {
  std::string bytes;
  if (host::readSmallFile(path, kMaxResultsBytes, bytes, &error) != host::Content::Read) {
    return false;
  }
  try {
    summary.record = nlohmann::json::parse(bytes);
    for (const ResultField& f : kResultFields) keep(summary.record, f, summary);
  } catch (const nlohmann::json::exception& e) {
    error = path + " is not a result file: " + e.what();
    return false;
  }
  return true;
}

const char* videoFileKey() { return resultField(Field::FileName).jsonKey; }

}  // namespace report
