// A batch's report.html: the trend of its runs (the chart of every run, or
// above kAggregateRuns the runs binned by time), the table of every run
// (the summary's columns, each row linking the run's own report) that sorts
// by column, filters by outcome, QC, unable-to-test, camera and score and
// searches the folder and file names with a few lines of plain script, and
// the batch's totals. A run's frame strip shows as a thumbnail, read from
// its folder when the row comes into view.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace report {

// The summary as shown: the header's column names and each row's texts as
// they read (decoded, not CSV-quoted).
struct BatchTable {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  // Per row, the run's report relative to the root folder, or "" for none.
  std::vector<std::string> links;
  // Per row, the run's frame strip relative to the root folder, or "" for
  // none. With none in any row the page is as before strips: no thumbnails'
  // box, and a policy that lets it fetch nothing.
  std::vector<std::string> frames;
};

// The summary's columns the totals and the filters go by.
inline constexpr char kFolderColumn[] = "Folder", kOutcomeColumn[] = "Outcome";
// The outcome by the library's name (ma_outcome_name) and the reason the
// run gave (ma_run_reason), after the summary's older columns.
inline constexpr char kOutcomeNameColumn[] = "Outcome name", kReasonColumn[] = "Reason";
// Rows shown at first (the rest until "show all"), sorted and filtered.
inline constexpr int kPageRows = 250;
// The outcome of a run that ran to its end.
extern const char* const kCompletedOutcome;

struct BatchTotals {
  int runs = 0, completed = 0, qcFailed = 0, unableToTest = 0;
  std::map<std::string, int> failedByOutcome;  // every outcome but END
};
BatchTotals batchTotals(const BatchTable& table);

// A relative link to a file in a run's folder (a path below ROOT, its
// parts separated by "/"): each part percent-encoded, so any folder name
// is a working link and no markup.
std::string linkTo(const std::string& folder, const std::string& file);

// The page; trendPng is the trend chart's picture, or empty when no run
// gave measures.
std::string batchReportHtml(const std::string& root, const BatchTable& table,
                            const std::string& trendPng);

}  // namespace report
