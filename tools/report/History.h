// The XML history "Tests.xml" exported as CSV, from the host layer's
// record reader: a damaged record is reported by its number and the others
// still come out.
#pragma once

#include "host/HistoryRecords.h"

#include <ostream>
#include <string>

namespace report {

// The history file of an output folder.
std::string historyPath(const std::string& folder);

// Writes the folder's history as CSV (a header row from the first readable
// record, then one row per record, each flushed) and reports every record
// left out on err. Returns 0 when every record was exported, 1 otherwise.
int exportHistory(const std::string& folder, std::ostream& out, std::ostream& err);

}  // namespace report
