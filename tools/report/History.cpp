/*
 * Turns a folder's history records into CSV rows as they are read, without holding the whole
 * history. exportHistory passes a callback to the host layer's reader, and CsvExport::add writes
 * each record or reports why it is left out. The header it keeps from the first readable record
 * decides which later ones fit, and its complete flag becomes the exit code.
 */
#include "History.h"

#include "OutputFiles.h"
#include "host/Paths.h"
#include "host/Text.h"

#include <ostream>

namespace report {

namespace {

constexpr int kOk = 0, kIncomplete = 1;

std::vector<std::string> fieldNames(const host::Fields& fields) {
  std::vector<std::string> names;
  for (const auto& field : fields) names.push_back(field.first);
  return names;
}

void writeRow(std::ostream& out, const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); ++i)
    out << (i == 0 ? "" : ",") << host::csvCell(cells[i], host::CsvQuoting::AsNeeded);
  out << '\n' << std::flush;
}

// Rows follow the first readable record's fields; a record with other
// fields would shift the columns, so it is left out.
struct CsvExport {
  CsvExport(std::ostream& o, std::ostream& e) : out(o), err(e) {}

  std::ostream& out;
  std::ostream& err;
  std::vector<std::string> header;
  int headerRecord = 0;
  bool complete = true;

  void add(const host::HistoryRecord& record) {
    if (!record.ok) return leaveOut(record.number, record.error);
    if (header.empty()) {
      // An empty header means none is written yet. If record 1 is damaged and record 2 readable,
      // record 2 supplies the columns and is the one named in later messages.
      header = fieldNames(record.fields);
      headerRecord = record.number;
      writeRow(out, header);
    } else if (fieldNames(record.fields) != header) {
      return leaveOut(record.number,
                      "its fields differ from those of record " + std::to_string(headerRecord));
    }
    std::vector<std::string> cells;
    for (const auto& field : record.fields) cells.push_back(field.second);
    writeRow(out, cells);
  }

  void leaveOut(int number, const std::string& why) {
    err << "motion-report: " << kHistoryFile << " record " << number << " left out: " << why
        << '\n';
    // Reading goes on after this; the flag is never set back, so one omission is enough for a
    // result of 1.
    complete = false;
  }
};

}  // namespace

std::string historyPath(const std::string& folder) { return host::joinPath(folder, kHistoryFile); }

int exportHistory(const std::string& folder, std::ostream& out, std::ostream& err) {
  CsvExport csv(out, err);
  std::string error;
  if (!host::readHistoryFile(
          historyPath(folder), [&](const host::HistoryRecord& r) { csv.add(r); }, error)) {
    // Rows passed to the callback before the reader failed have already been written and flushed,
    // so out may hold a partial export.
    err << "motion-report: " << error << '\n';
    return kIncomplete;
  }
  return csv.complete ? kOk : kIncomplete;
}

}  // namespace report
