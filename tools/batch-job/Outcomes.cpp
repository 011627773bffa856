#include "Outcomes.h"

#include "Records.h"
#include "RootFiles.h"
#include "host/Paths.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <sstream>
#include <vector>

namespace batch {
namespace {

// Every outcome: whether a resumed batch runs it again, and whether the run
// saved a record (results.json) that must still be there to keep it.
struct OutcomeRule {
  ma_outcome outcome;
  bool runsAgain, savesRecord;
};
constexpr OutcomeRule kOutcomeRules[] = {
    {MA_COMPLETED, false, true},
    {MA_SATURATED, false, true},
    // A camera ID that no calibration knows is refused before any run.
    {MA_WRONG_CAMERA, true, false},
    // It stands while the video is missing: a video there now has changed.
    {MA_VIDEO_NOT_FOUND, false, false},
    {MA_OPEN_FAILED, false, true},
    {MA_LEAD_IN_FAILED, false, true},
    {MA_REFERENCE_EMPTY, false, true},
    {MA_FRAME_EMPTY, false, true},
    {MA_FRAME_SIZE_DIFFERS, false, true},
    {MA_CANCELLED, true, false},
    {MA_INVALID_ARGUMENT, true, false},
    {MA_SAVE_FAILED, true, false},
    {MA_FAILED, true, false},
};
static_assert(std::size(kOutcomeRules) == MA_FAILED + 1, "one rule for each outcome");

// The program's closing lines, as the library says them.
std::string endLine() { return ma_closing_line(MA_COMPLETED); }
std::string readErrorLine() { return ma_closing_line(MA_FAILED); }
std::string saveErrorLine() { return ma_closing_line(MA_SAVE_FAILED); }
// A test result closes with END.
bool isTestResult(ma_outcome outcome) { return ma_closing_line(outcome) == endLine(); }
// Where a run log entry's number goes, and the run log's timestamp before
// each entry ("dd/mm/yyyy hh:mm:ss "): this many words.
const char kNumberHole[] = "%d";
const char kDigits[] = "0123456789";
constexpr int kTimestampWords = 2;

const OutcomeRule* ruleOf(int outcome) {
  for (const OutcomeRule& rule : kOutcomeRules) {
    if (rule.outcome == outcome) return &rule;
  }
  return nullptr;
}

// Without an outcome record: the last lines of runs whose result stands.
bool isFinalLine(const std::string& line) { return line == endLine() || line == readErrorLine(); }

// A run log entry said as a line of the host protocol: without the line
// feed that ends each entry.
std::string protocolLine(const std::string& entry) {
  return !entry.empty() && entry.back() == '\n' ? entry.substr(0, entry.size() - 1) : entry;
}

bool matchesEntry(const std::string& entry, const char* stop) {
  const std::string format = protocolLine(stop);
  const size_t hole = format.find(kNumberHole);
  if (hole == std::string::npos) return entry == format;
  const std::string before = format.substr(0, hole),
                    after = format.substr(hole + std::strlen(kNumberHole));
  if (entry.size() <= before.size() + after.size() || entry.compare(0, hole, before) != 0 ||
      entry.compare(entry.size() - after.size(), after.size(), after) != 0) {
    return false;
  }
  const std::string number = entry.substr(hole, entry.size() - before.size() - after.size());
  return number.find_first_not_of(kDigits) == std::string::npos;
}

std::optional<ma_outcome> stopOf(const std::string& entry) {
  for (int outcome = MA_COMPLETED; outcome <= MA_FAILED; ++outcome) {
    const char* stop = ma_stop_entry(outcome);
    if (*stop != '\0' && matchesEntry(entry, stop)) return static_cast<ma_outcome>(outcome);
  }
  return std::nullopt;
}

// A run log line without its timestamp.
std::string entryOf(const std::string& line) {
  size_t from = 0;
  for (int word = 0; word < kTimestampWords; ++word) {
    const size_t space = line.find(' ', from);
    if (space == std::string::npos) return "";
    from = space + 1;
  }
  return line.substr(from);
}

// The stop the run log's last entry tells, the closing entry passed over.
std::optional<ma_outcome> lastStop(const std::string& runLogTail, const std::string& closing) {
  std::vector<std::string> entries;
  std::istringstream lines(runLogTail);
  for (std::string line; std::getline(lines, line);) entries.push_back(entryOf(line));
  if (!entries.empty() && entries.back() == closing) entries.pop_back();
  return entries.empty() ? std::nullopt : stopOf(entries.back());
}

}  // namespace

bool runsAgain(int outcome) {
  const OutcomeRule* rule = ruleOf(outcome);
  return rule == nullptr || rule->runsAgain;
}

std::optional<int> outcomeNamed(const std::string& name) {
  for (const OutcomeRule& rule : kOutcomeRules) {
    if (name == ma_outcome_name(rule.outcome)) return rule.outcome;
  }
  return std::nullopt;
}

ma_outcome programOutcome(const std::string& lastLine, const std::string& runLogTail) {
  // A wrong camera ID and a missing video end on their own entry.
  if (const auto own = stopOf(lastLine)) return *own;
  if (lastLine == saveErrorLine()) return MA_SAVE_FAILED;
  const std::optional<ma_outcome> stop = lastStop(runLogTail, lastLine);
  if (lastLine == endLine()) return stop == MA_SATURATED ? MA_SATURATED : MA_COMPLETED;
  if (lastLine == readErrorLine() && stop && !isTestResult(*stop)) return *stop;
  return MA_FAILED;  // cut off, or an ending no run of the library gives
}

FolderOutcome folderOutcome(const std::string& folder) {
  FolderOutcome found;
  const auto record = readRecord(host::joinPath(folder, kOutcomeName), &found.damage);
  if (record) {
    const std::optional<int> outcome = outcomeNamed(memberText(*record, kOutcomeMember));
    found.stands = outcome && !runsAgain(*outcome);
    found.needsResults = !outcome || ruleOf(*outcome)->savesRecord;
  } else if (found.damage.empty()) {
    std::string line;
    found.stands = lastLine(host::joinPath(folder, kStdoutName), line) && isFinalLine(line);
  }
  return found;
}

OutcomeWords outcomeWords(const std::string& folder) {
  OutcomeWords words;
  if (const auto record = readRecord(host::joinPath(folder, kOutcomeName))) {
    words.name = memberText(*record, kOutcomeMember);
    words.reason = memberText(*record, kReasonMember);
    if (outcomeNamed(words.name)) return words;
    words = {};
  }
  std::string line, runLog;
  bool empty = true;
  if (!lastLine(host::joinPath(folder, kStdoutName), line, &empty) || empty) return words;
  tailOf(host::joinPath(folder, ma_output_file_name(MA_FILE_RUN_LOG)), runLog);
  words.name = ma_outcome_name(programOutcome(line, runLog));
  return words;
}

}  // namespace batch
