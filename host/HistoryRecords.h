// The records of the XML history "Tests.xml", for every reader of it (the
// report's export, its trend, the Python module). Every save appends its
// record as a block of its own (a byte-order mark, then the Result element),
// so the file is cut at those marks and each record parsed alone: a damaged
// record is reported by its number and the others still come out. The file
// is read a chunk at a time and each record parsed as soon as it is
// complete, so memory holds one record however long the history grows.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace host {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HistoryRecord {
  int number = 0;  // 1 for the oldest, in file order
  bool ok = false;
  Fields fields;      // element names and texts, in file order
  std::string error;  // why the record could not be read
};

using RecordSink = std::function<void(const HistoryRecord&)>;

// A record longer than this is reported as damaged, not held: the longest a
// run writes (a host version of the kernel's longest argument, escaped, in
// UTF-16) is well under it.
constexpr std::size_t kMaxRecordBytes = std::size_t{4} << 20;

// Cuts UTF-16LE history bytes, fed in pieces of any size, into records and
// hands each to the sink, parsed, once the mark after it (or the end) is seen.
// Marks are found at either byte alignment, so a byte lost or added inside a
// record damages that record alone. No bytes at all are no records.
class HistorySplitter {
 public:
  explicit HistorySplitter(RecordSink sink) : sink_(std::move(sink)) {}
  void feed(const char* bytes, std::size_t count);
  // The end of the file: the last record.
  void finish();

 private:
  void dropLeadingMark();
  void cut(std::size_t end, bool last);

  RecordSink sink_;
  std::string buffer_;      // the current record from begin_, then unscanned bytes
  std::size_t begin_ = 0;   // start of the current record in buffer_
  std::size_t scan_ = 0;    // next byte to look at for a mark
  bool started_ = false;    // the file's own byte-order mark dealt with
  bool oversized_ = false;  // the current record outgrew kMaxRecordBytes
  int number_ = 0;
};

// The records of a whole Tests.xml file (UTF-16LE bytes).
std::vector<HistoryRecord> readHistory(const std::string& bytes);

// Reads the history at path as it was at one moment under a shared lock, so
// that no record is seen half written, and hands every record to the sink in
// file order. The lock is released before the first record is read, so a sink
// that waits on its output never holds up a writer. An empty file is an empty
// history (a writer may have made it and not yet written). False, with the
// reason in error, when the file cannot be opened or read.
bool readHistoryFile(const std::string& path, const RecordSink& sink, std::string& error);

}  // namespace host
