// The fields of a result record, one row each: the history's XML tag, the
// JSON key, the kind of value, the position in each file (the two order
// SLOPE and R-squared differently), the unit the run page shows, a one-line
// description (the Python property's docstring), and how the value is got
// from and set on a Results and an ma_result. Both writers, the C interface,
// the Python module, the report's readers, the fuzzer and the tests' readers
// go by this one table: a new measure is a new row (docs/HACKING.md).
#pragma once

#include "Results.h"
#include "motion_analyzer.h"

#include <cstddef>
#include <string>

// In the order of the history's record, which is the table's.
enum class Field {
  AppVersion,
  AlgVersion,
  CameraId,
  FileName,
  FSCR,
  FVelocity,
  FVSCR,
  MSC,
  Score,
  QC,
  SLOPE,
  RSQR,
  WhiteFull,
  BlackFull,
  IsUnableToTest,
};

// Text: the record's text, escaped for each file. Measure: a float printed
// "%f". Score: "%d" in JSON, the score text in the history. Flag: true or false.
enum class FieldKind { Text, Measure, Score, Flag };

// A field's accessors: the record's getter and setter and, for a value of
// ma_result's frozen layout, its member there (a flag is 1 or 0 there). A
// value past that layout has no member (nullptr): the C interface gives it
// from the run handle (ma_run_field_value). Texts come from the request, so
// they have no member.
struct TextAccess {
  const std::string& (Results::*get)() const;
  void (Results::*set)(const std::string&);
};
struct MeasureAccess {
  float (Results::*get)() const;
  void (Results::*set)(float);
  float ma_result::*member;
};
struct ScoreAccess {
  int (Results::*get)() const;
  void (Results::*set)(int);
  int ma_result::*member;
};
struct FlagAccess {
  bool (Results::*get)() const;
  void (Results::*set)(bool);
  int ma_result::*member;
};

// Where a field stands in each file.
struct FieldNames {
  const char* xmlTag;
  const char* jsonKey;
  int xmlPosition, jsonPosition;
};

struct ResultField {
  Field field;
  const char* xmlTag;
  const char* jsonKey;
  FieldKind kind;
  int xmlPosition, jsonPosition;
  const char* unit;         // HTML, as the run page shows it; "" for none
  const char* description;  // one line
  // The accessors of the row's kind; those of the other kinds are null.
  TextAccess text;
  MeasureAccess measure;
  ScoreAccess score;
  FlagAccess flag;
};

// One constructor per kind, so that a row's kind and its accessors agree.
constexpr ResultField textRow(Field field, FieldNames n, const char* description, TextAccess a) {
  return {field,
          n.xmlTag,
          n.jsonKey,
          FieldKind::Text,
          n.xmlPosition,
          n.jsonPosition,
          "",
          description,
          a,
          {},
          {},
          {}};
}
constexpr ResultField measureRow(Field field, FieldNames n, const char* unit,
                                 const char* description, MeasureAccess a) {
  return {field,
          n.xmlTag,
          n.jsonKey,
          FieldKind::Measure,
          n.xmlPosition,
          n.jsonPosition,
          unit,
          description,
          {},
          a,
          {},
          {}};
}
constexpr ResultField scoreRow(Field field, FieldNames n, const char* description, ScoreAccess a) {
  return {field,
          n.xmlTag,
          n.jsonKey,
          FieldKind::Score,
          n.xmlPosition,
          n.jsonPosition,
          "",
          description,
          {},
          {},
          a,
          {}};
}
constexpr ResultField flagRow(Field field, FieldNames n, const char* description, FlagAccess a) {
  return {field,
          n.xmlTag,
          n.jsonKey,
          FieldKind::Flag,
          n.xmlPosition,
          n.jsonPosition,
          "",
          description,
          {},
          {},
          {},
          a};
}

inline constexpr ResultField kResultFields[] = {
    textRow(Field::AppVersion, {"App-Version", "App_Version", 0, 0},
            "The host's version, as the run was given it.",
            {&Results::AppVersion, &Results::setAppVersion}),
    textRow(Field::AlgVersion, {"Alg-Version", "Alg_Version", 1, 1},
            "The algorithm version of the run.", {&Results::AlgVersion, &Results::setAlgVersion}),
    textRow(Field::CameraId, {"CameraID", "Camera_ID", 2, 2}, "The camera ID the run was given.",
            {&Results::CameraId, &Results::setCameraId}),
    textRow(Field::FileName, {"FileName", "FileName", 3, 3}, "The video's file name.",
            {&Results::MovieFileName, &Results::setMovieFileName}),
    measureRow(Field::FSCR, {"FSCR", "FSCR", 4, 4}, "motion units",
               "Tail level: the mean of every second one of the smoothed series' last 20 values "
               "(motion units, as series).",
               {&Results::FSCR, &Results::setFSCR, &ma_result::fscr}),
    measureRow(Field::FVelocity, {"Velocity", "FVelocity", 5, 5}, "",
               "ln(FSCR) - ln(FSCR - baseline), dimensionless; 0 when the baseline reaches FSCR.",
               {&Results::FVelocity, &Results::setFVelocity, &ma_result::fvelocity}),
    measureRow(Field::FVSCR, {"FVSCR", "FVSCR", 6, 6}, "\u00D710<sup>6</sup> motion units",
               "FSCR * FVelocity / 1e6 (in 10^6 motion units); 0 for a low tail mean with a "
               "poor fit.",
               {&Results::FVSCR, &Results::setFVSCR, &ma_result::fvscr}),
    measureRow(Field::MSC, {"MSC", "MSC", 7, 7}, "",
               "FVSCR mapped by the camera's calibration, dimensionless.",
               {&Results::MSC, &Results::setMSC, &ma_result::msc}),
    scoreRow(Field::Score, {"SCORE", "SCORE", 8, 8},
             "The score, 0 to 90 in steps of ten, from MSC.",
             {&Results::Score, &Results::setScore, &ma_result::score}),
    flagRow(Field::QC, {"QC", "QC", 9, 9}, "True when the run passed its quality check.",
            {&Results::QC, &Results::setQC, &ma_result::qc}),
    measureRow(Field::SLOPE, {"SLOPE", "SLOPE", 10, 11}, "motion units per loop frame",
               "Slope of the smoothed series' tail (motion units per loop frame).",
               {&Results::SLOPE, &Results::setSLOPE, &ma_result::slope}),
    measureRow(Field::RSQR, {"R-sqr", "RSQR", 11, 10}, "",
               "R-squared of the two-exponential fit to the smoothed series, 0 to 1.",
               {&Results::RSQR, &Results::setRSQR, &ma_result::rsqr}),
    measureRow(Field::WhiteFull, {"White-Full", "WhiteFull", 12, 12}, "share of the frame's pixels",
               "Fraction of loop frame 1's pixels above the white threshold, 0 to 1.",
               {&Results::WhiteFull, &Results::setWhiteFull, &ma_result::white_full}),
    measureRow(Field::BlackFull, {"Black-Full", "BlackFull", 13, 13}, "share of the frame's pixels",
               "Fraction of loop frame 1's pixels below the black threshold, 0 to 1.",
               {&Results::BlackFull, &Results::setBlackFull, &ma_result::black_full}),
    flagRow(Field::IsUnableToTest, {"Is_Unable_To_Test", "IsUnableToTest", 14, 14},
            "True when the video could not give a test result.",
            {&Results::IsUnableToTest, &Results::setIsUnableToTest, &ma_result::unable_to_test}),
};
inline constexpr std::size_t kResultFieldCount = sizeof kResultFields / sizeof kResultFields[0];

// The rows whose values ma_result's layout, frozen within SONAME 1, holds:
// those up to IsUnableToTest. A new field comes after them, without a member.
inline constexpr std::size_t kFrozenFieldCount =
    static_cast<std::size_t>(Field::IsUnableToTest) + 1;

// The field's value as the C interface gives it, a measure, score or flag
// as a double (a flag 1 or 0); nothing for a text.
inline bool numericValue(const Results& r, const ResultField& f, double& value) {
  switch (f.kind) {
    case FieldKind::Text:
      return false;
    case FieldKind::Measure:
      value = static_cast<double>((r.*f.measure.get)());
      return true;
    case FieldKind::Score:
      value = (r.*f.score.get)();
      return true;
    case FieldKind::Flag:
      break;
  }
  value = (r.*f.flag.get)() ? 1 : 0;
  return true;
}

// The files write a score above this one as ">90".
inline constexpr int kHighestScoreShownAsNumber = 80;

namespace result_fields_check {

// Row i is field i, and each file's positions are 0 to count - 1, once each.
constexpr bool rowsInEnumOrder() {
  for (std::size_t i = 0; i < kResultFieldCount; ++i) {
    if (static_cast<std::size_t>(kResultFields[i].field) != i) return false;
  }
  return true;
}
constexpr bool eachPositionOnce(int ResultField::*position) {
  for (std::size_t p = 0; p < kResultFieldCount; ++p) {
    int rows = 0;
    for (const ResultField& f : kResultFields) rows += f.*position == static_cast<int>(p) ? 1 : 0;
    if (rows != 1) return false;
  }
  return true;
}
constexpr bool hasMember(const ResultField& f) {
  switch (f.kind) {
    case FieldKind::Text:
      return false;
    case FieldKind::Measure:
      return f.measure.member != nullptr;
    case FieldKind::Score:
      return f.score.member != nullptr;
    case FieldKind::Flag:
      break;
  }
  return f.flag.member != nullptr;
}
// Every value of the frozen layout names its member of ma_result (the
// kind's constructor takes the getter and setter); a row after it names
// none, since ma_result cannot grow to hold it.
constexpr bool membersMatchTheFrozenLayout() {
  for (std::size_t i = 0; i < kResultFieldCount; ++i) {
    const ResultField& f = kResultFields[i];
    const bool frozen = i < kFrozenFieldCount && f.kind != FieldKind::Text;
    if (hasMember(f) != frozen) return false;
  }
  return true;
}
static_assert(rowsInEnumOrder(), "kResultFields: one row per field, in the enum's order");
static_assert(kFrozenFieldCount <= kResultFieldCount, "kResultFields: a row for every member");
static_assert(membersMatchTheFrozenLayout(),
              "kResultFields: a frozen value without its member, or a member past the layout");
static_assert(static_cast<std::size_t>(Field::IsUnableToTest) + 1 == kResultFieldCount,
              "kResultFields: a row for every field");
static_assert(eachPositionOnce(&ResultField::xmlPosition), "kResultFields: XML positions");
static_assert(eachPositionOnce(&ResultField::jsonPosition), "kResultFields: JSON positions");

}  // namespace result_fields_check

// The table's entry of a field.
inline const ResultField& resultField(Field field) {
  return kResultFields[static_cast<std::size_t>(field)];
}

// The field at a position of the JSON file.
inline const ResultField& jsonField(int position) {
  for (const ResultField& f : kResultFields) {
    if (f.jsonPosition == position) return f;
  }
  return kResultFields[0];
}
