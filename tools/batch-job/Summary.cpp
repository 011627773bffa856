#include "Summary.h"

#include "Outcomes.h"
#include "RawJson.h"
#include "Records.h"
#include "RootFiles.h"
#include "RunFolder.h"

#include "BatchReport.h"
#include "RunReport.h"
#include "Trend.h"
#include "host/Console.h"
#include "host/Paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>

namespace batch {
namespace {

// A run's closing lines: END, or an error it ended with.
const char kErrorPrefix[] = "Error";
const char kFormulaStarts[] = "=+-@\t\r";
const char kFormulaGuard = '\'';
const char kQuote = '"';
const char kSeparator = ',';
const char kRowEnd = '\n';
const char kNoteSeparator[] = "; ";

std::vector<std::string> resultKeys() {
  std::vector<std::string> keys;
  for (size_t position = 0; const ma_result_field* f = ma_result_field_at(position); ++position) {
    keys.push_back(f->json_key);
  }
  return keys;
}

std::vector<std::string> provenanceKeys() {
  return {std::begin(kProvenanceMembers),
          std::begin(kProvenanceMembers) + kSummaryProvenanceColumns};
}

// A regular file of its own, not one reached through a link.
bool isPlainFile(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The run's last line: END or an Error line; "not started" when it printed
// nothing (the first line comes at once), "interrupted" when it stopped midway.
std::string outcomeOf(const std::string& folder) {
  std::string line;
  bool empty = true;
  if (!lastLine(joinPath(folder, kStdoutName), line, &empty) || empty) return kNotStarted;
  if (line == ma_closing_line(MA_COMPLETED) ||
      line.compare(0, std::strlen(kErrorPrefix), kErrorPrefix) == 0) {
    return line;
  }
  return kInterrupted;
}

// A value's cell: a number or literal as written, a text decoded; empty for
// null, a nested object or array, or a missing member.
Cell valueCell(const RawMembers& members, const std::string& key) {
  const auto it = members.find(key);
  if (it == members.end()) return {};
  switch (kindOf(it->second)) {
    case RawKind::String: {
      const auto text = decodeString(it->second);
      return text ? Cell{*text, true} : Cell{};
    }
    case RawKind::Number:
    case RawKind::Literal:
      return {it->second, false};
    default:
      return {};
  }
}

// The members of a file of the folder; one that is there but cannot be
// read adds a note that says why, naming the file by its bare name.
std::optional<RawMembers> membersOf(const RunFolder& folder, const char* name, std::string& note) {
  std::string text, why;
  std::optional<RawMembers> members;
  if (readJsonText(folder.file(name), text, why)) {
    members = topLevelMembers(text, &why);
    if (!members) why = std::string(name) + " " + why;
  }
  if (!why.empty()) note += (note.empty() ? "" : kNoteSeparator) + folder.bareText(why);
  return members;
}

void appendCells(std::vector<Cell>& row, const std::optional<RawMembers>& members,
                 const std::vector<std::string>& keys) {
  for (const std::string& key : keys) row.push_back(members ? valueCell(*members, key) : Cell{});
}

std::vector<std::string> headerOf(const std::vector<std::string>& resultColumns,
                                  const std::vector<std::string>& provenanceColumns) {
  std::vector<std::string> header = {report::kFolderColumn, report::kOutcomeColumn};
  for (const auto* columns : {&resultColumns, &provenanceColumns}) {
    header.insert(header.end(), columns->begin(), columns->end());
  }
  header.insert(header.end(), {kNoteColumn, report::kOutcomeNameColumn, report::kReasonColumn});
  return header;
}

// A folder planted as a link is no run of this batch: nothing is read
// through it, and the row is of a run not started.
std::vector<Cell> folderRow(const RunFolder& folder, const std::vector<std::string>& resultColumns,
                            const std::vector<std::string>& provenanceColumns,
                            std::optional<RawMembers>& results) {
  const bool held = folder.fd() >= 0;
  const std::string ended = held ? outcomeOf(folder.path()) : kNotStarted;
  std::vector<Cell> row = {{host::lastPathComponent(folder.shown()), true}, {ended, true}};
  std::string note;
  results = held ? membersOf(folder, kResultsName, note) : std::nullopt;
  const auto provenance = held ? membersOf(folder, kProvenanceName, note) : std::nullopt;
  appendCells(row, results, resultColumns);
  appendCells(row, provenance, provenanceColumns);
  row.push_back({note, true});
  // A run that printed nothing or stopped midway keeps the word it has.
  const bool unfinished = ended == kNotStarted || ended == kInterrupted;
  const OutcomeWords words = unfinished ? OutcomeWords{ended, ""} : outcomeWords(folder.path());
  row.push_back({words.name, true});
  row.push_back({words.reason, true});
  return row;
}

// The run's own report, when its job wrote one.
std::string reportLinkOf(const RunFolder& folder, const std::optional<RawMembers>& results) {
  if (!results) return "";
  const Cell video = valueCell(*results, report::videoFileKey());
  if (!video.isText || video.text.empty()) return "";
  const std::string name = report::reportFileName(video.text);
  if (!isPlainFile(folder.file(name.c_str()))) return "";
  return report::linkTo(host::lastPathComponent(folder.shown()), name);
}

// The run's frame strip, when its job kept one.
std::string framesLinkOf(const RunFolder& folder) {
  if (folder.fd() < 0 || !isPlainFile(folder.file(kFramesName))) return "";
  return report::linkTo(host::lastPathComponent(folder.shown()), kFramesName);
}

std::string csvRow(const std::vector<Cell>& cells) {
  std::string row;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) row += kSeparator;
    row += cells[i].isText ? textCell(cells[i].text) : cells[i].text;
  }
  return row + kRowEnd;
}

// The column names are ours and need no quotes.
std::string headerCsv(const std::vector<std::string>& header) {
  std::vector<Cell> cells;
  for (const std::string& name : header) cells.push_back({name, false});
  return csvRow(cells);
}

// The trend chart of the summary just written, from the same reader as
// motion-report --trend; its notes on rows left out are not wanted here.
std::string trendPngOf(const std::string& summaryPath) {
  report::TrendData data;
  std::ostringstream notes;
  std::string png, error;
  if (!report::readTrendSource(summaryPath, data, notes, error) || data.points.empty()) return "";
  return report::drawTrendPng(data, png, error) ? png : "";
}

bool isReserved(const std::string& name) {
  return std::find(kReservedNames.begin(), kReservedNames.end(), name) != kReservedNames.end();
}

bool holdsRun(const std::string& folder) {
  return host::exists(joinPath(folder, kStdoutName)) ||
         host::exists(joinPath(folder, kResultsName));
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

std::vector<std::string> batchFolders(const std::string& root) {
  std::vector<std::string> folders;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return folders;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name, path = joinPath(root, name);
    struct stat info {};
    if (!isReserved(name) && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      folders.push_back(path);
    }
  }
  ::closedir(dir);
  std::sort(folders.begin(), folders.end());
  return folders;
}

std::vector<std::string> runFolders(const std::string& root) {
  std::vector<std::string> folders = batchFolders(root);
  folders.erase(std::remove_if(folders.begin(), folders.end(),
                               [](const std::string& f) { return !holdsRun(f); }),
                folders.end());
  return folders;
}

SummaryTables summaryTables(const std::vector<std::string>& folders) {
  const std::vector<std::string> resultColumns = resultKeys(), provenanceColumns = provenanceKeys();
  SummaryTables tables;
  tables.shown.columns = headerOf(resultColumns, provenanceColumns);
  tables.csv = headerCsv(tables.shown.columns);
  for (const std::string& path : folders) {
    RunFolder folder;
    std::string why;
    folder.open(path, false, why);
    std::optional<RawMembers> results;
    const std::vector<Cell> row = folderRow(folder, resultColumns, provenanceColumns, results);
    tables.csv += csvRow(row);
    std::vector<std::string> texts;
    for (const Cell& c : row) texts.push_back(c.text);
    tables.shown.rows.push_back(texts);
    tables.shown.links.push_back(reportLinkOf(folder, results));
    tables.shown.frames.push_back(framesLinkOf(folder));
  }
  return tables;
}

int writeSummary(const std::string& root, const std::vector<std::string>& folders,
                 bool reportUnstarted) {
  std::string why;
  const SummaryTables tables = summaryTables(folders);
  const std::string summaryPath = joinPath(root, kSummaryName);
  if (!replaceFile(summaryPath, tables.csv, why) ||
      !replaceFile(joinPath(root, kReportName),
                   report::batchReportHtml(root, tables.shown, trendPngOf(summaryPath)), why)) {
    complain(why);
    return kSummaryFailed;
  }
  if (!reportUnstarted) return kSummaryWritten;
  int unstarted = 0;
  for (const std::string& path : folders) {
    RunFolder folder;
    std::string why;
    const bool held = folder.open(path, false, why) == RunFolder::Opened::Yes;
    if (held && outcomeOf(folder.path()) != kNotStarted) continue;
    // Pointed at only when there is one: a task that never ran leaves none.
    const bool hasErrors = held && isPlainFile(folder.file(kStderrName));
    const std::string see = hasErrors ? " (see " + joinPath(path, kStderrName) + ")" : "";
    host::printErrLine(kBatchPrefix + std::string("the run for ") + host::lastPathComponent(path) +
                       " could not be started" + (why.empty() ? see : ": " + why));
    ++unstarted;
  }
  return unstarted == 0 ? kSummaryWritten : kSummaryNotAllStarted;
}

}  // namespace batch
