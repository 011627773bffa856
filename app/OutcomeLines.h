// How a run ended: the embedding interface's own list, which the run uses
// as it is, and what the program and the run log say for each outcome.
#pragma once

#include "motion_analyzer.h"

#include <string>

// The analysis ran to its end or the saturation check stopped it: a test
// result, which the host sees as END once it is saved.
inline bool isTestResult(ma_outcome outcome) {
  return outcome == MA_COMPLETED || outcome == MA_SATURATED;
}

// The host protocol's closing lines, which the batch tools read back.
inline constexpr char kEndLine[] = "END";
inline constexpr char kReadErrorLine[] = "Error during reading frame";
inline constexpr char kSaveErrorLine[] = "Error could not save results";

// The run log entry that says why a run stopped, for each outcome that has
// one ("%d": the frames read by then); the batch tools read them back to
// tell the outcome of a program's run. The first two are protocol lines too.
struct StopEntry {
  ma_outcome outcome;
  const char* entry;
};
inline constexpr StopEntry kStopEntries[] = {
    {MA_WRONG_CAMERA, "Error wrong camera ID entered.\n"},
    {MA_VIDEO_NOT_FOUND, "Error file not found\n"},
    {MA_OPEN_FAILED, "Error could not open video path for reading using capture object\n"},
    {MA_LEAD_IN_FAILED, "Fail while skipping 300 frames.\n"},
    {MA_REFERENCE_EMPTY, "Reference frame is empty after 300 frames read \n"},
    {MA_FRAME_EMPTY, "Frame is empty after %d frames read \n"},
    {MA_FRAME_SIZE_DIFFERS, "Frame size differs from reference frame after %d frames read \n"},
    {MA_SATURATED, "Exceed full white or black threshold.\n"},
    {MA_CANCELLED, "Cancelled after %d frames read \n"},
    {MA_FAILED, "Run failed after %d frames read \n"},
};

inline constexpr const char* stopEntry(ma_outcome outcome) {
  for (const StopEntry& e : kStopEntries) {
    if (e.outcome == outcome) return e.entry;
  }
  return "";
}

// The last line of a run that got as far as START, on standard output and
// in the run log. A cancelled run writes its own entry instead.
inline const char* closingLine(ma_outcome outcome) {
  if (outcome == MA_SAVE_FAILED) return kSaveErrorLine;
  return isTestResult(outcome) ? kEndLine : kReadErrorLine;
}

// The closing line as a run log entry, ended by its line feed.
inline std::string closingEntry(ma_outcome outcome) {
  return std::string(closingLine(outcome)) + "\n";
}

// A run log entry said as a line of the host protocol: the host adds the
// line feed that ends each entry.
inline std::string protocolLine(const std::string& entry) {
  return !entry.empty() && entry.back() == '\n' ? entry.substr(0, entry.size() - 1) : entry;
}
