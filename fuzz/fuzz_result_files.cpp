// Random texts (invalid UTF-8 and control characters included) and random
// finite floats through Results into both result files, then parsed back:
// both files are always well-formed, every number reads back as its "%f"
// text, and every text as the input with what XML cannot hold replaced.
#include "OutputFiles.h"
#include "ResultFields.h"
#include "Results.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxText = 64;
std::string folder;

std::string folderFile(const char* name) { return folder + "/" + name; }

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "result files: %s\n", what);
  std::abort();
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The longest finite float, -FLT_MAX, prints as 47 characters (sign, 39 digits, point, six
// decimals), so 64 bytes hold any drawn value.
std::string sixDecimals(float v) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(v));
  return text;
}

// Length of the valid UTF-8 sequence at i holding a character XML 1.0
// allows, or 0.
size_t allowedCharAt(const std::string& s, size_t i) {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return (b >= 0x20 || b == 0x09 || b == 0x0A || b == 0x0D) ? 1 : 0;
  // 0xF8 and above never start a sequence.
  const size_t n = b >= 0xF8 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // The mask strips the length bits of the lead byte: 0x1F, 0x0F or 0x07 for n = 2, 3 or 4. For E2
  // 82 AC, cp starts as 0x2, becomes 0x82 and ends as 0x20AC.
  unsigned cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The smallest code point that needs n bytes; anything lower is an overlong form. C0 80 decodes
  // to 0, below 0x80, and is refused. Entries 0 and 1 only pad the index.
  const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return cp == 0xFFFE || cp == 0xFFFF ? 0 : n;
}

bool cleanText(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = allowedCharAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Bytes from 0x80 up are dropped, so U+FFFD vanishes and only the ASCII characters and their order
// are compared. With allowedOnly the forbidden controls go too: 'a', 0x01, 0xC3, '(' gives "a(".
std::string asciiOf(const std::string& s, bool allowedOnly) {
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x80 &&
        (!allowedOnly || allowedCharAt(std::string(1, c), 0)))
      out.push_back(c);
  }
  return out;
}

// A clean text comes back unchanged; any other keeps its allowed ASCII
// characters in order, and everything else became U+FFFD.
void checkText(const std::string& input, const std::string& read) {
  check(cleanText(read), "text read back is not clean UTF-8");
  if (cleanText(input)) {
    // A carriage return passes cleanText, so it must survive as well, although an XML parser turns
    // a raw one into a line feed.
    check(read == input, "clean text changed");
  } else {
    check(asciiOf(read, false) == asciiOf(input, true), "ASCII of a text changed");
    check(read.find("\xEF\xBF\xBD") != std::string::npos, "no replacement character");
  }
}

// A value for every field of the table, in the member of its kind.
struct Value {
  std::string text;
  float measure = 0;
  int score = 0;
  bool flag = false;
};
struct Input {
  Value values[kResultFieldCount];  // by field
};

// Drawn kind by kind (texts, measures, the score, flags), each in the
// history's order, so that the corpus keeps its meaning as rows are added.
const FieldKind kDrawOrder[] = {FieldKind::Text, FieldKind::Measure, FieldKind::Score,
                                FieldKind::Flag};

void drawValue(FuzzedDataProvider& data, const ResultField& f, Value& v) {
  switch (f.kind) {
    case FieldKind::Text:
      v.text = data.ConsumeRandomLengthString(kMaxText);
      return;
    case FieldKind::Measure:
      // The provider draws between the lowest and the largest finite float, so NaN and infinity,
      // which JSON cannot express, do not occur.
      v.measure = data.ConsumeFloatingPoint<float>();
      return;
    case FieldKind::Score:
      v.score = data.ConsumeIntegral<int>();
      return;
    case FieldKind::Flag:
      v.flag = data.ConsumeBool();
      return;
  }
}

// A kind missing from kDrawOrder would leave its fields at the defaults of Value, and the checks
// would still pass without testing them.
Input draw(FuzzedDataProvider& data) {
  Input in;
  for (const FieldKind kind : kDrawOrder) {
    for (const ResultField& f : kResultFields) {
      if (f.kind == kind) drawValue(data, f, in.values[static_cast<size_t>(f.field)]);
    }
  }
  return in;
}

const Value& valueOf(const Input& in, const ResultField& f) {
  return in.values[static_cast<size_t>(f.field)];
}

void setValue(Results& r, const ResultField& f, const Value& v) {
  switch (f.kind) {
    case FieldKind::Text:
      return (r.*f.text.set)(v.text);
    case FieldKind::Measure:
      return (r.*f.measure.set)(v.measure);
    case FieldKind::Score:
      return (r.*f.score.set)(v.score);
    case FieldKind::Flag:
      return (r.*f.flag.set)(v.flag);
  }
}

Results recordOf(const Input& in) {
  Results r;
  r.init("/v/x.mp4", "", "", folder, "");
  for (const ResultField& f : kResultFields) setValue(r, f, valueOf(in, f));
  return r;
}

const char* flagText(bool flag) { return flag ? "true" : "false"; }

// Non-element nodes, such as the white space between tags, are skipped so that an index into the
// result counts elements only. A null content still adds an empty string, which keeps later
// positions right. libxml2 allocates each content, hence the xmlFree.
std::vector<std::string> fieldTexts(const xmlNode* result) {
  std::vector<std::string> texts;
  for (const xmlNode* f = result->children; f != nullptr; f = f->next) {
    if (f->type != XML_ELEMENT_NODE) continue;
    xmlChar* content = xmlNodeGetContent(f);
    texts.push_back(content ? reinterpret_cast<const char*>(content) : "");
    xmlFree(content);
  }
  return texts;
}

void checkHistoryRecord(const std::vector<std::string>& texts, const Input& in) {
  // Must precede the loop, which indexes texts by xmlPosition.
  check(texts.size() == kResultFieldCount, "record without its fields");
  for (const ResultField& f : kResultFields) {
    const Value& v = valueOf(in, f);
    const std::string& read = texts[static_cast<size_t>(f.xmlPosition)];
    switch (f.kind) {
      case FieldKind::Text:
        checkText(v.text, read);
        break;
      case FieldKind::Measure:
        check(read == sixDecimals(v.measure), "number");
        break;
      case FieldKind::Score:
        // The history caps high scores as ">90", while checkJsonValue expects the exact number in
        // the JSON file. Negative scores are written as plain numbers in both.
        check(read == (v.score <= kHighestScoreShownAsNumber ? std::to_string(v.score) : ">90"),
              "score text");
        break;
      case FieldKind::Flag:
        check(read == flagText(v.flag), "flags");
        break;
    }
  }
}

void checkHistory(const Input& in, size_t records) {
  // Without XML_PARSE_RECOVER, libxml2 returns null for a malformed document, and a well-formed
  // one has a root element, so the root can be followed once doc is checked.
  xmlDocPtr doc = xmlReadFile(folderFile(kHistoryFile).c_str(), nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  check(doc != nullptr, "the history is not well-formed");
  size_t seen = 0;
  for (const xmlNode* n = xmlDocGetRootElement(doc)->children; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    checkHistoryRecord(fieldTexts(n), in);
    ++seen;
  }
  xmlFreeDoc(doc);
  check(seen == records, "record count");
}

void checkJsonValue(const nlohmann::json& json, const ResultField& f, const Value& v,
                    const std::vector<std::string>& xmlTexts) {
  // On a const json, operator[] with an absent key is undefined behaviour, so the key is tested
  // first.
  check(json.contains(f.jsonKey), "a field missing from the JSON file");
  const nlohmann::json& value = json[f.jsonKey];
  switch (f.kind) {
    case FieldKind::Text:
      checkText(v.text, value.get<std::string>());
      // For a text with replacements, checkText accepts any number of U+FFFD between the ASCII
      // characters; this comparison holds both files to the same result.
      check(value.get<std::string>() == xmlTexts[static_cast<size_t>(f.xmlPosition)],
            "files disagree on a text");
      return;
    case FieldKind::Measure:
      // The JSON number must equal the rounded six-decimal text, not the float itself: 0.1f widens
      // to 0.10000000149..., but "0.100000" parses to the double 0.1.
      check(value.get<double>() == std::stod(sixDecimals(v.measure)), "number");
      return;
    case FieldKind::Score:
      check(value.get<long long>() == v.score, "score");
      return;
    case FieldKind::Flag:
      check(value.get<bool>() == v.flag, "flag");
      return;
  }
}

void checkJson(const Input& in, const std::vector<std::string>& xmlTexts) {
  // The final false turns exceptions off: malformed text, or the empty string readAll gives for a
  // file it cannot open, yields a discarded value that the next check catches.
  const auto json = nlohmann::json::parse(readAll(folderFile(kResultFile)), nullptr, false);
  check(!json.is_discarded() && json.size() == kResultFieldCount,
        "the JSON file is not one record");
  for (const ResultField& f : kResultFields) checkJsonValue(json, f, valueOf(in, f), xmlTexts);
}

// Each record overwrites the texts of the one before, so the last remains. Call it after
// checkHistory, which has already proved that the file parses.
std::vector<std::string> lastRecordTexts() {
  xmlDocPtr doc = xmlReadFile(folderFile(kHistoryFile).c_str(), nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  std::vector<std::string> texts;
  for (const xmlNode* n = xmlDocGetRootElement(doc)->children; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE) texts = fieldTexts(n);
  }
  xmlFreeDoc(doc);
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Memory-backed where there is one: every save syncs its files to disk.
  char pattern[] = "/dev/shm/ma-fuzz-results-XXXXXX";
  char fallback[] = "/tmp/ma-fuzz-results-XXXXXX";
  // mkdtemp replaces the X characters in place, so the patterns are writable arrays, and on
  // success pattern itself holds the new path.
  if (mkdtemp(pattern) == nullptr) {
    folder = mkdtemp(fallback);
    return 0;
  }
  folder = pattern;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  const Input in = draw(data);
  // Starting without a history makes the expected count exactly 2: one record from the save that
  // creates the file and one from the save that appends. The JSON file stays from the previous
  // input, so each save has to replace its content for checkJson to find a single, current record.
  std::remove(folderFile(kHistoryFile).c_str());
  const Results record = recordOf(in);
  saveResTofiles(record);  // creates the history
  saveResTofiles(record);  // appends over its closing tag
  checkHistory(in, 2);
  checkJson(in, lastRecordTexts());
  return 0;
}
