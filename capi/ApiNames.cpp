// The C interface's names of a run's output: its files, its closing lines
// and stop entries, the cameras and the record's fields, from the tables
// the run itself writes by, so that a host reading the output back never
// keeps copies that could lag the run.
#include "motion_analyzer.h"

#include "Cameras.h"
#include "Levmarq.h"
#include "OutcomeLines.h"
#include "OutputFiles.h"
#include "ResultFields.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kOutputFiles[] = {kRunLogFile, kHistoryFile, kResultFile};
constexpr int kOutputFileCount = sizeof kOutputFiles / sizeof kOutputFiles[0];

bool isOutcome(int outcome) { return outcome >= MA_COMPLETED && outcome <= MA_FAILED; }

// Into a caller's buffer as snprintf does: the length without the NUL.
size_t copyName(const std::string& text, char* buffer, size_t size) {
  if (buffer != nullptr && size > 0) {
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return text.size();
}

int kindOf(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text:
      return MA_FIELD_TEXT;
    case FieldKind::Measure:
      return MA_FIELD_MEASURE;
    case FieldKind::Score:
      return MA_FIELD_SCORE;
    case FieldKind::Flag:
      break;
  }
  return MA_FIELD_FLAG;
}

// A member's offset in ma_result, measured on an object (offsetof takes no
// member pointer).
template <typename T>
size_t offsetOf(T ma_result::*member) {
  static const ma_result probe{};
  return static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*member)) -
                             reinterpret_cast<const char*>(&probe));
}

// Texts and the values past the frozen layout have no member.
size_t memberOffset(const ResultField& f) {
  if (!result_fields_check::hasMember(f)) return MA_FIELD_NO_MEMBER;
  switch (f.kind) {
    case FieldKind::Text:
      break;
    case FieldKind::Measure:
      return offsetOf(f.measure.member);
    case FieldKind::Score:
      return offsetOf(f.score.member);
    case FieldKind::Flag:
      return offsetOf(f.flag.member);
  }
  return MA_FIELD_NO_MEMBER;
}

ma_result_field publicField(const ResultField& f) {
  return {f.jsonKey, f.xmlTag,      kindOf(f.kind), f.xmlPosition,
          f.unit,    f.description, memberOffset(f)};
}

// The table in results.json's order, made once.
using PublicFields = std::array<ma_result_field, kResultFieldCount>;
const PublicFields& publicFields() {
  static const PublicFields fields = [] {
    PublicFields made{};
    for (size_t position = 0; position < kResultFieldCount; ++position) {
      made[position] = publicField(jsonField(static_cast<int>(position)));
    }
    return made;
  }();
  return fields;
}

const std::vector<ScoreBand>& scoreBands() {
  static const std::vector<ScoreBand> bands = ScoreBands();
  return bands;
}

}  // namespace

extern "C" {

const char* ma_output_file_name(int file) {
  return file >= 0 && file < kOutputFileCount ? kOutputFiles[file] : nullptr;
}

size_t ma_signal_dump_name(const char* movie_file_name, char* buffer, size_t size) {
  return copyName(signalDumpName(movie_file_name != nullptr ? movie_file_name : ""), buffer, size);
}

size_t ma_signal_dump_stem(const char* movie_file_name, char* buffer, size_t size) {
  return copyName(signalDumpStem(movie_file_name != nullptr ? movie_file_name : ""), buffer, size);
}

int ma_camera_known(const char* camera_id) {
  return camera_id != nullptr && cameras::find(camera_id) != nullptr ? 1 : 0;
}

const char* ma_camera_at(size_t index) {
  return index < std::size(cameras::kCalibrations) ? cameras::kCalibrations[index].id : nullptr;
}

const char* ma_closing_line(int outcome) {
  return isOutcome(outcome) ? closingLine(static_cast<ma_outcome>(outcome)) : nullptr;
}

const char* ma_stop_entry(int outcome) {
  return isOutcome(outcome) ? stopEntry(static_cast<ma_outcome>(outcome)) : "";
}

const ma_result_field* ma_result_field_at(size_t position) {
  return position < kResultFieldCount ? &publicFields()[position] : nullptr;
}

int ma_score_band(size_t index, int* score, double* lowest_msc) {
  if (score == nullptr || lowest_msc == nullptr) return 0;
  try {
    if (index >= scoreBands().size()) return 0;
    *score = scoreBands()[index].score;
    *lowest_msc = scoreBands()[index].lowestMsc;
    return 1;
  } catch (...) {
    return 0;  // no memory for the table
  }
}

}  // extern "C"
