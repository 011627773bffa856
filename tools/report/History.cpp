#include "History.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <utf8cpp/utf8.h>

#include <fstream>
#include <sstream>

namespace report {

namespace {

const char kHistoryName[] = "Tests.xml";
const char kRecordStart[] = "<Result>";
const char kRootStart[] = "<Results>";
const char kRootEnd[] = "</Results>";
const char kWhitespace[] = " \t\r\n";
constexpr unsigned char kBomLow = 0xFF, kBomHigh = 0xFE;
constexpr int kOk = 0, kIncomplete = 1;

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

// UTF-16LE blocks, one per record; the file's leading byte-order mark is dropped.
std::vector<std::string> splitBlocks(const std::string& bytes) {
  std::vector<std::string> blocks;
  size_t start = isBomAt(bytes, 0) ? 2 : 0;
  for (size_t i = start; i + 1 < bytes.size(); i += 2) {
    if (isBomAt(bytes, i) && asciiAt(bytes, i + 2, kRecordStart)) {
      blocks.push_back(bytes.substr(start, i - start));
      start = i + 2;
    }
  }
  blocks.push_back(bytes.substr(start));
  return blocks;
}

bool decodeUtf16Le(const std::string& bytes, std::string& text) {
  if (bytes.size() % 2 != 0) return false;
  std::u16string units;
  for (size_t i = 0; i < bytes.size(); i += 2) {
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

std::vector<std::string> fieldNames(const Fields& fields) {
  std::vector<std::string> names;
  for (const auto& field : fields) names.push_back(field.first);
  return names;
}

void writeRow(std::ostream& out, const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); ++i) out << (i == 0 ? "" : ",") << csvField(cells[i]);
  out << '\n';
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

  void add(const HistoryRecord& record) {
    if (!record.ok) return leaveOut(record.number, record.error);
    if (header.empty()) {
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
    err << "motion-report: " << kHistoryName << " record " << number << " left out: " << why
        << '\n';
    complete = false;
  }
};

}  // namespace

std::vector<HistoryRecord> readHistory(const std::string& bytes) {
  const std::vector<std::string> blocks = splitBlocks(bytes);
  std::vector<HistoryRecord> records;
  for (size_t i = 0; i < blocks.size(); ++i) {
    HistoryRecord record;
    record.number = static_cast<int>(i) + 1;
    std::string text;
    if (!decodeUtf16Le(blocks[i], text)) {
      record.error = "not valid UTF-16";
    } else {
      dropEnvelope(text, i == 0, i + 1 == blocks.size());
      parseRecord(text, record);
    }
    records.push_back(record);
  }
  return records;
}

std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

int exportHistory(const std::string& folder, std::ostream& out, std::ostream& err) {
  const std::string path = folder + "/" + kHistoryName;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err << "motion-report: cannot read " << path << '\n';
    return kIncomplete;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  CsvExport csv(out, err);
  for (const HistoryRecord& record : readHistory(bytes.str())) csv.add(record);
  return csv.complete ? kOk : kIncomplete;
}

}  // namespace report
