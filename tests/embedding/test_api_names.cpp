// The names the C interface gives hosts that read a run's output back: they
// must be the run's own (its tables, the files it writes), or a host going
// by them would miss what the run wrote.
#include "Cameras.h"
#include "Levmarq.h"
#include "OutcomeLines.h"
#include "OutputFiles.h"
#include "ResultFields.h"
#include "motion_analyzer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace testing_support;

// The C kind of each field, spelled out: every field not named here is a
// measure.
int expectedKind(const std::string& jsonKey) {
  static const std::map<std::string, int> named = {
      {"App_Version", MA_FIELD_TEXT},   {"Alg_Version", MA_FIELD_TEXT},
      {"Camera_ID", MA_FIELD_TEXT},     {"FileName", MA_FIELD_TEXT},
      {"SCORE", MA_FIELD_SCORE},        {"QC", MA_FIELD_FLAG},
      {"IsUnableToTest", MA_FIELD_FLAG}};
  const auto it = named.find(jsonKey);
  return it == named.end() ? MA_FIELD_MEASURE : it->second;
}

// Sets the field's member through the run's table to a value no other
// member holds, and reads it back at the offset the interface gives; a
// field without a member has the offset that says so.
bool offsetReachesMember(const ResultField& f, const ma_result_field& given) {
  if (!result_fields_check::hasMember(f)) return given.offset == MA_FIELD_NO_MEMBER;
  ma_result raw{};
  const char* at = reinterpret_cast<const char*>(&raw) + given.offset;
  switch (f.kind) {
    case FieldKind::Text:
      break;
    case FieldKind::Measure: {
      raw.*f.measure.member = 1234.5f;
      float read;
      std::memcpy(&read, at, sizeof read);
      return read == 1234.5f;
    }
    case FieldKind::Score: {
      raw.*f.score.member = 4321;
      int read;
      std::memcpy(&read, at, sizeof read);
      return read == 4321;
    }
    case FieldKind::Flag:
      break;
  }
  raw.*f.flag.member = 7;
  int read;
  std::memcpy(&read, at, sizeof read);
  return read == 7;
}

TEST(ApiNames, ResultFieldsAreTheRunsTableInJsonOrder) {
  for (std::size_t position = 0; position < kResultFieldCount; ++position) {
    SCOPED_TRACE(position);
    const ResultField& f = jsonField(static_cast<int>(position));
    const ma_result_field* given = ma_result_field_at(position);
    ASSERT_NE(given, nullptr);
    EXPECT_STREQ(given->json_key, f.jsonKey);
    EXPECT_STREQ(given->history_tag, f.xmlTag);
    EXPECT_EQ(given->kind, expectedKind(f.jsonKey)) << f.jsonKey;
    EXPECT_EQ(given->history_position, f.xmlPosition);
    EXPECT_STREQ(given->unit, f.unit);
    EXPECT_STREQ(given->description, f.description);
    EXPECT_TRUE(offsetReachesMember(f, *given)) << f.jsonKey;
  }
  EXPECT_EQ(ma_result_field_at(kResultFieldCount), nullptr);
  EXPECT_EQ(ma_result_field_at(static_cast<std::size_t>(-1)), nullptr);
}

std::string dumpName(const char* movie) {
  char buffer[256];
  const std::size_t length = ma_signal_dump_name(movie, buffer, sizeof buffer);
  EXPECT_EQ(length, std::strlen(buffer));
  return buffer;
}

std::string dumpStem(const char* movie) {
  char buffer[256];
  ma_signal_dump_stem(movie, buffer, sizeof buffer);
  return buffer;
}

// The run's rule, including names where removing one "mp4" makes another.
TEST(ApiNames, SignalDumpNamesAreTheRunsRule) {
  for (const char* movie : {"test.mp4", "clip.avi", "mp4", "a.mp4.mp4", "mpmp44.mkv", "", "x"}) {
    SCOPED_TRACE(movie);
    EXPECT_EQ(dumpName(movie), signalDumpName(movie));
    EXPECT_EQ(dumpStem(movie), signalDumpStem(movie));
  }
  EXPECT_EQ(dumpName(nullptr), std::string(kDumpExtension));
}

// Sized as snprintf: the whole length back, the buffer cut and terminated.
TEST(ApiNames, SignalDumpNameIsSizedAsSnprintf) {
  const std::string whole = signalDumpName("recording.mp4");
  EXPECT_EQ(ma_signal_dump_name("recording.mp4", nullptr, 0), whole.size());
  char small[5] = {'#', '#', '#', '#', '#'};
  EXPECT_EQ(ma_signal_dump_name("recording.mp4", small, sizeof small), whole.size());
  EXPECT_EQ(std::string(small), whole.substr(0, sizeof small - 1));
  char one = '#';
  EXPECT_EQ(ma_signal_dump_stem("recording.mp4", &one, 1), signalDumpStem("recording.mp4").size());
  EXPECT_EQ(one, '\0');
}

// An analysis into a folder writes exactly the files the names say.
TEST(ApiNames, OutputFileNamesAreTheFilesARunWrites) {
  TempDir videos, out;
  const std::string video = videos.file("clip.avi");
  writeRisingVideo(video);
  const ma_request request{video.c_str(), ma_camera_at(0), "1.0", out.path().c_str(), nullptr};
  ma_result result;
  ASSERT_EQ(ma_analyze(&request, nullptr, nullptr, &result), MA_COMPLETED);
  for (const int file : {MA_FILE_RUN_LOG, MA_FILE_HISTORY, MA_FILE_RESULT}) {
    ASSERT_NE(ma_output_file_name(file), nullptr) << file;
    EXPECT_TRUE(fileExists(out.file(ma_output_file_name(file)))) << ma_output_file_name(file);
  }
  EXPECT_TRUE(fileExists(out.file(dumpName("clip.avi"))));
  EXPECT_EQ(ma_output_file_name(MA_FILE_RESULT + 1), nullptr);
  EXPECT_EQ(ma_output_file_name(-1), nullptr);
}

TEST(ApiNames, ClosingLinesAndStopEntriesAreTheRunsOwn) {
  for (int outcome = MA_COMPLETED; outcome <= MA_FAILED; ++outcome) {
    SCOPED_TRACE(ma_outcome_name(outcome));
    const ma_outcome o = static_cast<ma_outcome>(outcome);
    ASSERT_NE(ma_closing_line(outcome), nullptr);
    EXPECT_STREQ(ma_closing_line(outcome), closingLine(o));
    EXPECT_STREQ(ma_stop_entry(outcome), stopEntry(o));
  }
  for (const int notAnOutcome : {MA_COMPLETED - 1, MA_FAILED + 1}) {
    EXPECT_EQ(ma_closing_line(notAnOutcome), nullptr);
    EXPECT_STREQ(ma_stop_entry(notAnOutcome), "");
  }
}

TEST(ApiNames, KnownCamerasAreTheCalibrationsIds) {
  std::size_t index = 0;
  for (const cameras::Calibration& c : cameras::kCalibrations) {
    EXPECT_EQ(ma_camera_known(c.id), 1) << c.id;
    EXPECT_NE(std::string(ma_camera_ids()).find(c.id), std::string::npos) << c.id;
    ASSERT_NE(ma_camera_at(index), nullptr) << index;
    EXPECT_STREQ(ma_camera_at(index++), c.id);
  }
  EXPECT_EQ(ma_camera_at(index), nullptr);
  for (const char* unknown : {"999", "", "312 ", "31"}) {
    EXPECT_EQ(ma_camera_known(unknown), 0) << unknown;
  }
  EXPECT_EQ(ma_camera_known(nullptr), 0);
}

TEST(ApiNames, ScoreBandsAreTheScalesOwn) {
  const std::vector<ScoreBand> bands = ScoreBands();
  ASSERT_FALSE(bands.empty());
  for (std::size_t i = 0; i < bands.size(); ++i) {
    int score = -1;
    double lowest = -1;
    ASSERT_EQ(ma_score_band(i, &score, &lowest), 1) << i;
    EXPECT_EQ(score, bands[i].score) << i;
    EXPECT_EQ(lowest, bands[i].lowestMsc) << i;
  }
  int score = -1;
  double lowest = -1;
  EXPECT_EQ(ma_score_band(bands.size(), &score, &lowest), 0);
  EXPECT_EQ(score, -1);
  EXPECT_EQ(ma_score_band(0, nullptr, &lowest), 0);
  EXPECT_EQ(ma_score_band(0, &score, nullptr), 0);
}

}  // namespace
