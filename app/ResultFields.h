// The fields of a result record as its two files hold them: the history's
// XML tag, the JSON key, the kind of value, and the position in each file
// (the two order SLOPE and R-squared differently). Both writers, the C
// interface, the report's readers and the tests' readers go by this one table.
#pragma once

#include <cstddef>
#include <string>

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
  RSQR,
  SLOPE,
  WhiteFull,
  BlackFull,
  IsUnableToTest,
};

// Text: the record's text, escaped for each file. Measure: a float printed
// "%f". Score: "%d" in JSON, the score text in the history. Flag: true or false.
enum class FieldKind { Text, Measure, Score, Flag };

struct ResultField {
  Field field;
  const char* xmlTag;
  const char* jsonKey;
  FieldKind kind;
  int xmlPosition, jsonPosition;
};

// In the order of the history's record.
inline constexpr ResultField kResultFields[] = {
    {Field::AppVersion, "App-Version", "App_Version", FieldKind::Text, 0, 0},
    {Field::AlgVersion, "Alg-Version", "Alg_Version", FieldKind::Text, 1, 1},
    {Field::CameraId, "CameraID", "Camera_ID", FieldKind::Text, 2, 2},
    {Field::FileName, "FileName", "FileName", FieldKind::Text, 3, 3},
    {Field::FSCR, "FSCR", "FSCR", FieldKind::Measure, 4, 4},
    {Field::FVelocity, "Velocity", "FVelocity", FieldKind::Measure, 5, 5},
    {Field::FVSCR, "FVSCR", "FVSCR", FieldKind::Measure, 6, 6},
    {Field::MSC, "MSC", "MSC", FieldKind::Measure, 7, 7},
    {Field::Score, "SCORE", "SCORE", FieldKind::Score, 8, 8},
    {Field::QC, "QC", "QC", FieldKind::Flag, 9, 9},
    {Field::SLOPE, "SLOPE", "SLOPE", FieldKind::Measure, 10, 11},
    {Field::RSQR, "R-sqr", "RSQR", FieldKind::Measure, 11, 10},
    {Field::WhiteFull, "White-Full", "WhiteFull", FieldKind::Measure, 12, 12},
    {Field::BlackFull, "Black-Full", "BlackFull", FieldKind::Measure, 13, 13},
    {Field::IsUnableToTest, "Is_Unable_To_Test", "IsUnableToTest", FieldKind::Flag, 14, 14},
};
inline constexpr std::size_t kResultFieldCount = sizeof kResultFields / sizeof kResultFields[0];

// The table's entry of a field; every field has one.
inline const ResultField& resultField(Field field) {
  for (const ResultField& f : kResultFields) {
    if (f.field == field) return f;
  }
  return kResultFields[0];
}

// The field at a position of the JSON file.
inline const ResultField& jsonField(int position) {
  for (const ResultField& f : kResultFields) {
    if (f.jsonPosition == position) return f;
  }
  return kResultFields[0];
}

inline const ResultField* fieldByTag(const std::string& tag) {
  for (const ResultField& f : kResultFields) {
    if (tag == f.xmlTag) return &f;
  }
  return nullptr;
}
