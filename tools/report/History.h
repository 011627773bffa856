// The XML history "Tests.xml" exported as CSV. Every save appends its record
// as a block of its own (a byte-order mark, then the Result element), so the
// file is cut at those marks and each record parsed alone: a damaged record
// is reported by its number and the others still come out.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace report {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HistoryRecord {
  int number = 0;  // 1 for the oldest, in file order
  bool ok = false;
  Fields fields;      // element names and texts, in file order
  std::string error;  // why the record could not be read
};

// The records of a whole Tests.xml file (UTF-16LE bytes).
std::vector<HistoryRecord> readHistory(const std::string& bytes);

// One CSV field: quoted, with doubled quotes, when it holds a comma, a quote
// or a line break.
std::string csvField(const std::string& text);

// Writes the folder's history as CSV (a header row from the first readable
// record, then one row per record) and reports every record left out on err.
// Returns 0 when every record was exported, 1 otherwise.
int exportHistory(const std::string& folder, std::ostream& out, std::ostream& err);

}  // namespace report
