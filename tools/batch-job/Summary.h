// ROOT/summary.csv and ROOT/report.html, gathered from the run folders in
// one pass: the folder, the run's outcome, the members of its results.json
// in the field table's order, the first provenance members and a note. Every number, true and false
// is copied as results.json writes it; texts are CSV-quoted, and a text that a spreadsheet would
// take for a formula is neutralised.
#pragma once

#include "BatchProtocol.h"
#include "BatchReport.h"

#include <string>
#include <vector>

namespace batch {

// The last column: why a file of the run could not be read (too large,
// nested too deep, damaged, a link), its cells left empty.
inline constexpr char kNoteColumn[] = "Note";

// The run folders of ROOT, each subfolder but the names the batch keeps
// there and links, with or without a run in it yet, in byte order; with
// batch-videos, its nested runs in place of the folders above them and its
// runs whose folders are not made yet too.
std::vector<std::string> batchFolders(const std::string& root);

// Those of them that hold a run (stdout.txt or results.json).
std::vector<std::string> runFolders(const std::string& root);

// A cell: a text (quoted in the CSV) or a number or literal as written.
struct Cell {
  std::string text;
  bool isText = false;
};

// The summary as CSV and as the batch report shows it, from one pass.
struct SummaryTables {
  std::string csv;
  report::BatchTable shown;
};
// Each row names its folder by its path below root (its name when it is
// not below root).
SummaryTables summaryTables(const std::vector<std::string>& folders, const std::string& root = "");
std::string folderName(const std::string& root, const std::string& path);

// Writes ROOT/summary.csv and, from the same rows, ROOT/report.html. Named:
// names every run that could not be started and answers
// kSummaryNotAllStarted when there was one. Tally (an interrupted batch):
// prints "FINISHED STOPPED NOT-STARTED", the folders counted by how their
// runs ended, instead.
enum class Unstarted { Ignored, Named, Tally };
int writeSummary(const std::string& root, const std::vector<std::string>& folders,
                 Unstarted unstarted);

}  // namespace batch
