#include "HistoryRecords.h"

#include "InputFile.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <utf8cpp/utf8.h>

#include <cerrno>

namespace host {

namespace {

const char kRecordStart[] = "<Result>";
const char kRootStart[] = "<Results>";
const char kRootEnd[] = "</Results>";
const char kWhitespace[] = " \t\r\n";
constexpr unsigned char kBomLow = 0xFF, kBomHigh = 0xFE;
constexpr std::size_t kUnitBytes = 2;  // one UTF-16 code unit
constexpr std::size_t kBomBytes = kUnitBytes;
// What a writer rewrites: it appends by writing its record over the closing
// tag, and withdraws a record by cutting the file back to the old tag.
constexpr std::size_t kRootEndBytes = kUnitBytes * (sizeof kRootEnd - 1);
// A mark followed by the record's start tag, all that tells a separator.
constexpr std::size_t kSeparatorBytes = kBomBytes + kUnitBytes * (sizeof kRecordStart - 1);

bool isBomAt(const std::string& bytes, size_t i) {
  return i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i]) == kBomLow &&
         static_cast<unsigned char>(bytes[i + 1]) == kBomHigh;
}

// The ASCII text in UTF-16LE at i. A byte-order mark counts as a separator
// only when a Result element follows: one inside a field stays text, and a
// field cannot hold a literal "<".
bool asciiAt(const std::string& bytes, size_t i, const std::string& text) {
  if (i + 2 * text.size() > bytes.size()) return false;
  for (size_t k = 0; k < text.size(); ++k) {
    if (bytes[i + 2 * k] != text[k] || bytes[i + 2 * k + 1] != '\0') return false;
  }
  return true;
}

bool isSeparatorAt(const std::string& bytes, size_t i) {
  return isBomAt(bytes, i) && asciiAt(bytes, i + kBomBytes, kRecordStart);
}

bool decodeUtf16Le(const char* bytes, size_t count, std::string& text) {
  if (count % kUnitBytes != 0) return false;
  std::u16string units;
  units.reserve(count / kUnitBytes);
  for (size_t i = 0; i < count; i += kUnitBytes) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  try {
    text = utf8::utf16to8(units);
  } catch (const utf8::exception&) {
    return false;
  }
  return true;
}

void dropLeadingSpace(std::string& text) {
  text.erase(0, std::min(text.size(), text.find_first_not_of(kWhitespace)));
}

void dropTrailingSpace(std::string& text) {
  const size_t last = text.find_last_not_of(kWhitespace);
  text.erase(last == std::string::npos ? 0 : last + 1);
}

// The first record carries the prolog and the root's start tag, the last one
// the root's end tag; what remains of each is one Result element.
void dropEnvelope(std::string& text, bool first, bool last) {
  if (first) {
    if (text.rfind("<?xml", 0) == 0 && text.find("?>") != std::string::npos) {
      text.erase(0, text.find("?>") + 2);
    }
    dropLeadingSpace(text);
    if (text.rfind(kRootStart, 0) == 0) text.erase(0, sizeof kRootStart - 1);
  }
  if (last) {
    dropTrailingSpace(text);
    const std::string end = kRootEnd;
    if (text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0) {
      text.erase(text.size() - end.size());
    }
  }
}

std::string lastXmlError() {
  const xmlError* e = xmlGetLastError();
  std::string message = e != nullptr && e->message != nullptr ? e->message : "not well-formed";
  dropTrailingSpace(message);
  return message;
}

std::string nodeName(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

void readFields(const xmlNode* root, Fields& fields) {
  for (const xmlNode* field = root->children; field != nullptr; field = field->next) {
    if (field->type != XML_ELEMENT_NODE) continue;
    xmlChar* content = xmlNodeGetContent(field);
    fields.emplace_back(nodeName(field),
                        content != nullptr ? reinterpret_cast<char*>(content) : "");
    xmlFree(content);
  }
}

void parseRecord(const std::string& text, HistoryRecord& record) {
  // libxml2 sets up its globals on first use without a lock: done once here,
  // so that threads of one host (Python's) may read histories at once.
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;
  xmlResetLastError();
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) {
    record.error = lastXmlError();
    return;
  }
  const xmlNode* root = xmlDocGetRootElement(doc);
  if (root == nullptr || nodeName(root) != "Result") {
    record.error = "not a Result element";
  } else {
    readFields(root, record.fields);
    record.ok = !record.fields.empty();
    if (!record.ok) record.error = "the Result element holds no fields";
  }
  xmlFreeDoc(doc);
}

}  // namespace

void HistorySplitter::dropLeadingMark() {
  if (isBomAt(buffer_, 0)) {
    begin_ = kBomBytes;
    scan_ = kBomBytes;
  }
  started_ = true;
}

// Marks are looked for at every byte, not only at whole units from the
// record's start: a byte lost or added inside one record shifts every record
// after it by one byte, and those must still be found.
void HistorySplitter::feed(const char* bytes, std::size_t count) {
  buffer_.erase(0, begin_);
  scan_ -= begin_;
  begin_ = 0;
  buffer_.append(bytes, count);
  if (!started_) {
    if (buffer_.size() < kBomBytes) return;
    dropLeadingMark();
  }
  while (scan_ + kSeparatorBytes <= buffer_.size()) {
    if (isSeparatorAt(buffer_, scan_)) {
      cut(scan_, false);
      begin_ = scan_ + kBomBytes;
      scan_ = begin_;
    } else {
      ++scan_;
    }
  }
  if (scan_ - begin_ > kMaxRecordBytes) {
    oversized_ = true;
    begin_ = scan_;  // what was scanned of it is dropped; the rest is kept
  }
}

void HistorySplitter::finish() {
  if (!started_ && buffer_.empty()) return;  // an empty file holds no record
  if (!started_) dropLeadingMark();
  cut(buffer_.size(), true);
  buffer_.clear();
  begin_ = scan_ = 0;
}

void HistorySplitter::cut(std::size_t end, bool last) {
  HistoryRecord record;
  record.number = ++number_;
  std::string text;
  if (oversized_ || end - begin_ > kMaxRecordBytes) {
    record.error = "longer than " + std::to_string(kMaxRecordBytes) + " bytes";
  } else if ((end - begin_) % kUnitBytes != 0) {
    record.error = "not valid UTF-16: it holds an odd number of bytes (one was lost or added)";
  } else if (!decodeUtf16Le(buffer_.data() + begin_, end - begin_, text)) {
    record.error = "not valid UTF-16";
  } else {
    dropEnvelope(text, record.number == 1, last);
    parseRecord(text, record);
  }
  oversized_ = false;
  sink_(record);
}

std::vector<HistoryRecord> readHistory(const std::string& bytes) {
  std::vector<HistoryRecord> records;
  HistorySplitter splitter([&](const HistoryRecord& record) { records.push_back(record); });
  splitter.feed(bytes.data(), bytes.size());
  splitter.finish();
  return records;
}

bool readHistoryFile(const std::string& path, const RecordSink& sink, std::string& error) {
  InputFile file;
  if (!file.openSnapshot(path, kRootEndBytes, error)) return false;
  HistorySplitter splitter(sink);
  bool stopped = false;
  const bool read = file.readInPieces(
      [&](const char* bytes, std::size_t count) {
        splitter.feed(bytes, count);
        return true;
      },
      stopped, error);
  if (read) splitter.finish();
  return read;
}

}  // namespace host
