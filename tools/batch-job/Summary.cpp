#include "Summary.h"

#include "BatchRecord.h"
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
#include "host/Text.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>

namespace batch {
namespace {

// A run's closing lines: END, or an error it ended with.
const char kErrorPrefix[] = "Error";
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
  if (!lastLine(host::joinPath(folder, kStdoutName), line, &empty) || empty) return kNotStarted;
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
std::vector<Cell> folderRow(const RunFolder& folder, const std::string& name,
                            const std::vector<std::string>& resultColumns,
                            const std::vector<std::string>& provenanceColumns,
                            std::optional<RawMembers>& results,
                            std::optional<RawMembers>& provenance) {
  const bool held = folder.fd() >= 0;
  const std::string ended = held ? outcomeOf(folder.path()) : kNotStarted;
  std::vector<Cell> row = {{name, true}, {ended, true}};
  std::string note;
  results = held ? membersOf(folder, kResultsName, note) : std::nullopt;
  provenance = held ? membersOf(folder, kProvenanceName, note) : std::nullopt;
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

// The video the run's page is named after: the one its results name, else
// (a failed run that saved none) the one its provenance names.
std::string pageVideoOf(const std::optional<RawMembers>& results,
                        const std::optional<RawMembers>& provenance) {
  if (results) {
    const Cell video = valueCell(*results, report::videoFileKey());
    return video.isText ? video.text : "";
  }
  if (!provenance) return "";
  const Cell path = valueCell(*provenance, kVideoPath);
  return path.isText ? host::lastPathComponent(path.text) : "";
}

// The run's own report, when its job wrote one.
std::string reportLinkOf(const RunFolder& folder, const std::string& folderName,
                         const std::optional<RawMembers>& results,
                         const std::optional<RawMembers>& provenance) {
  const std::string video = pageVideoOf(results, provenance);
  if (video.empty()) return "";
  const std::string name = report::reportFileName(video);
  if (!isPlainFile(folder.file(name.c_str()))) return "";
  return report::linkTo(folderName, name);
}

// The run's frame strip, when its job kept one.
std::string framesLinkOf(const RunFolder& folder, const std::string& folderName) {
  if (folder.fd() < 0 || !isPlainFile(folder.file(kFramesName))) return "";
  return report::linkTo(folderName, kFramesName);
}

std::string csvRow(const std::vector<Cell>& cells) {
  std::string row;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) row += kSeparator;
    row +=
        cells[i].isText ? host::csvCell(cells[i].text, host::CsvQuoting::Guarded) : cells[i].text;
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
  return host::exists(host::joinPath(folder, kStdoutName)) ||
         host::exists(host::joinPath(folder, kResultsName));
}

// ROOT's subfolders, each but the names the batch keeps there and links.
std::vector<std::string> subfolders(const std::string& root) {
  std::vector<std::string> folders;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return folders;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name, path = host::joinPath(root, name);
    struct stat info {};
    if (!isReserved(name) && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      folders.push_back(path);
    }
  }
  ::closedir(dir);
  return folders;
}

// The folders above a nested run's (ROOT/2026-12-01 of ROOT/2026-12-01/a.mp4).
std::set<std::string> foldersAbove(const std::string& root, const std::vector<ListedRun>& runs) {
  std::set<std::string> above;
  for (const ListedRun& r : runs) {
    for (size_t slash = r.folder.find('/'); slash != std::string::npos;
         slash = r.folder.find('/', slash + 1))
      above.insert(host::joinPath(root, r.folder.substr(0, slash)));
  }
  return above;
}

// A tally of the folders for an interrupted batch: "FINISHED STOPPED
// NOT-STARTED" on standard output, from each run's last line.
void printTally(const std::vector<std::string>& folders) {
  size_t finished = 0, stopped = 0, notStarted = 0;
  for (const std::string& path : folders) {
    RunFolder folder;
    std::string why;
    const std::string ended = folder.open(path, false, why) == RunFolder::Opened::Yes
                                  ? outcomeOf(folder.path())
                                  : kNotStarted;
    ++(ended == kNotStarted ? notStarted : ended == kInterrupted ? stopped : finished);
  }
  std::cout << finished << ' ' << stopped << ' ' << notStarted << std::endl;
}

}  // namespace

std::vector<std::string> batchFolders(const std::string& root) {
  std::vector<std::string> folders = subfolders(root);
  std::vector<ListedRun> listed;
  if (readVideosList(root, listed)) {
    // Nested runs by the list, and its runs not begun yet; the folders
    // above nested runs hold none.
    const std::set<std::string> above = foldersAbove(root, listed);
    std::set<std::string> all;
    for (const std::string& f : folders) {
      if (above.count(f) == 0) all.insert(f);
    }
    for (const ListedRun& r : listed) all.insert(host::joinPath(root, r.folder));
    folders.assign(all.begin(), all.end());
  }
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

std::string folderName(const std::string& root, const std::string& path) {
  const std::string prefix = host::joinPath(root, "");
  if (!root.empty() && path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0)
    return path.substr(prefix.size());
  return host::lastPathComponent(path);
}

SummaryTables summaryTables(const std::vector<std::string>& folders, const std::string& root) {
  const std::vector<std::string> resultColumns = resultKeys(), provenanceColumns = provenanceKeys();
  SummaryTables tables;
  tables.shown.columns = headerOf(resultColumns, provenanceColumns);
  tables.csv = headerCsv(tables.shown.columns);
  for (const std::string& path : folders) {
    RunFolder folder;
    std::string why;
    folder.open(path, false, why);
    std::optional<RawMembers> results, provenance;
    const std::string name = folderName(root, folder.shown());
    const std::vector<Cell> row =
        folderRow(folder, name, resultColumns, provenanceColumns, results, provenance);
    tables.csv += csvRow(row);
    std::vector<std::string> texts;
    for (const Cell& c : row) texts.push_back(c.text);
    tables.shown.rows.push_back(texts);
    tables.shown.links.push_back(reportLinkOf(folder, name, results, provenance));
    tables.shown.frames.push_back(framesLinkOf(folder, name));
  }
  return tables;
}

int writeSummary(const std::string& root, const std::vector<std::string>& folders,
                 Unstarted unstarted) {
  std::string why;
  const SummaryTables tables = summaryTables(folders, root);
  const std::string summaryPath = host::joinPath(root, kSummaryName);
  if (!replaceFile(summaryPath, tables.csv, why) ||
      !replaceFile(host::joinPath(root, kReportName),
                   report::batchReportHtml(root, tables.shown, trendPngOf(summaryPath)), why)) {
    complain(why);
    return kSummaryFailed;
  }
  if (unstarted == Unstarted::Tally) printTally(folders);
  if (unstarted != Unstarted::Named) return kSummaryWritten;
  int count = 0;
  for (const std::string& path : folders) {
    RunFolder folder;
    std::string why;
    const bool held = folder.open(path, false, why) == RunFolder::Opened::Yes;
    if (held && outcomeOf(folder.path()) != kNotStarted) continue;
    // Pointed at only when there is one: a task that never ran leaves none.
    const bool hasErrors = held && isPlainFile(folder.file(kStderrName));
    const std::string see = hasErrors ? " (see " + host::joinPath(path, kStderrName) + ")" : "";
    host::printErrLine(kBatchPrefix + std::string("the run for ") + folderName(root, path) +
                       " could not be started" + (why.empty() ? see : ": " + why));
    ++count;
  }
  return count == 0 ? kSummaryWritten : kSummaryNotAllStarted;
}

}  // namespace batch
