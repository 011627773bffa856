#include "Summary.h"

#include "RawJson.h"
#include "Records.h"
#include "RootFiles.h"

#include "app/ResultFields.h"
#include "host/Console.h"
#include "host/Paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace batch {
namespace {

const char kNotStarted[] = "not started";
const char kInterrupted[] = "interrupted";
// A run's closing lines: END, or an error it ended with.
const char kEndLine[] = "END";
const char kErrorPrefix[] = "Error";
const char kFormulaStarts[] = "=+-@\t\r";
const char kFormulaGuard = '\'';
const char kQuote = '"';
const char kSeparator = ',';
const char kRowEnd = '\n';
const char kBatchPrefix[] = "motion-batch: ";

std::vector<std::string> resultKeys() {
  std::vector<std::string> keys;
  for (int position = 0; position < static_cast<int>(kResultFieldCount); ++position) {
    keys.push_back(jsonField(position).jsonKey);
  }
  return keys;
}

std::vector<std::string> provenanceKeys() {
  return {std::begin(kProvenanceMembers), std::begin(kProvenanceMembers) + kSummaryProvenanceColumns};
}

bool isLink(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The run's last line: END or an Error line; "not started" when it printed
// nothing (the first line comes at once), "interrupted" when it stopped midway.
std::string outcomeOf(const std::string& folder) {
  std::string line;
  bool empty = true;
  if (!lastLine(joinPath(folder, kStdoutName), line, &empty) || empty) return kNotStarted;
  if (line == kEndLine || line.compare(0, std::strlen(kErrorPrefix), kErrorPrefix) == 0) {
    return line;
  }
  return kInterrupted;
}

// A value's cell: a number or literal as written, a text quoted; empty for
// null, a nested object or array, or a missing member.
std::string valueCell(const RawMembers& members, const std::string& key) {
  const auto it = members.find(key);
  if (it == members.end()) return "";
  switch (kindOf(it->second)) {
    case RawKind::String: {
      const auto text = decodeString(it->second);
      return text ? textCell(*text) : "";
    }
    case RawKind::Number:
    case RawKind::Literal:
      return it->second;
    default:
      return "";
  }
}

std::optional<RawMembers> membersOf(const std::string& file) {
  std::string text;
  if (!readRegular(file, text)) return std::nullopt;
  return topLevelMembers(text);
}

void appendCells(std::string& row, const std::optional<RawMembers>& members,
                 const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    row += kSeparator;
    if (members) row += valueCell(*members, key);
  }
}

std::string headerRow(const std::vector<std::string>& resultColumns,
                      const std::vector<std::string>& provenanceColumns) {
  std::string row = "Folder,Outcome";
  for (const auto* columns : {&resultColumns, &provenanceColumns}) {
    for (const std::string& key : *columns) row += kSeparator + key;
  }
  return row + kRowEnd;
}

std::string folderRow(const std::string& folder, const std::vector<std::string>& resultColumns,
                      const std::vector<std::string>& provenanceColumns) {
  // A folder planted as a link is no run of this batch: nothing is read through it.
  const bool linked = isLink(folder);
  std::string row = textCell(host::lastPathComponent(folder)) + kSeparator +
                    textCell(linked ? kNotStarted : outcomeOf(folder));
  const auto results = linked ? std::nullopt : membersOf(joinPath(folder, kResultsName));
  const auto provenance = linked ? std::nullopt : membersOf(joinPath(folder, kProvenanceName));
  appendCells(row, results, resultColumns);
  appendCells(row, provenance, provenanceColumns);
  return row + kRowEnd;
}

bool isReserved(const std::string& name) {
  return std::find(kReservedNames.begin(), kReservedNames.end(), name) != kReservedNames.end();
}

bool holdsRun(const std::string& folder) {
  return host::exists(joinPath(folder, kStdoutName)) || host::exists(joinPath(folder, kResultsName));
}

}  // namespace

std::string textCell(const std::string& text) {
  std::string cell(1, kQuote);
  if (!text.empty() && std::strchr(kFormulaStarts, text[0]) != nullptr && text[0] != '\0') {
    cell += kFormulaGuard;
  }
  for (char c : text) {
    if (c == kQuote) cell += kQuote;
    cell += c;
  }
  return cell + kQuote;
}

std::vector<std::string> runFolders(const std::string& root) {
  std::vector<std::string> folders;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return folders;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name, path = joinPath(root, name);
    struct stat info {};
    if (isReserved(name) || ::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    if (holdsRun(path)) folders.push_back(path);
  }
  ::closedir(dir);
  std::sort(folders.begin(), folders.end());
  return folders;
}

std::string summaryText(const std::vector<std::string>& folders) {
  const std::vector<std::string> resultColumns = resultKeys(), provenanceColumns = provenanceKeys();
  std::string text = headerRow(resultColumns, provenanceColumns);
  for (const std::string& folder : folders) {
    text += folderRow(folder, resultColumns, provenanceColumns);
  }
  return text;
}

int writeSummary(const std::string& root, const std::vector<std::string>& folders,
                 bool reportUnstarted) {
  std::string why;
  if (!replaceFile(joinPath(root, kSummaryName), summaryText(folders), why)) {
    complain(why);
    return kSummaryFailed;
  }
  if (!reportUnstarted) return kSummaryWritten;
  int unstarted = 0;
  for (const std::string& folder : folders) {
    if (isLink(folder) || outcomeOf(folder) != kNotStarted) continue;
    // Pointed at only when there is one: a task that never ran leaves none.
    const std::string errors = joinPath(folder, kStderrName);
    struct stat info {};
    const bool hasErrors = ::lstat(errors.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    host::printErrLine(kBatchPrefix + std::string("the run for ") + host::lastPathComponent(folder) +
                       " could not be started" + (hasErrors ? " (see " + errors + ")" : ""));
    ++unstarted;
  }
  return unstarted == 0 ? kSummaryWritten : kSummaryNotAllStarted;
}

}  // namespace batch
