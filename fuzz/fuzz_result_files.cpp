// Random texts (invalid UTF-8 and control characters included) and random
// finite floats through Results into both result files, then parsed back:
// both files are always well-formed, every number reads back as its "%f"
// text, and every text as the input with what XML cannot hold replaced.
#include "OutputFiles.h"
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
// The history shows 80 as "80" but 81 as ">90"; the JSON file keeps the number itself in both
// cases.
constexpr int kHighestScoreShownAsNumber = 80;
// Set once before the first input and shared by all inputs, so files left by one input are still
// there for the next.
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

// The largest float has 39 digits before the point; with sign, point and six decimals that is 47
// characters, so 64 always suffice.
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
  // A stray continuation byte (0x80 to 0xBF) has n == 0, and a sequence cut off by the end of the
  // text is refused before its missing bytes are read.
  if (n == 0 || i + n > s.size()) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
  unsigned cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Smallest code point each length may encode, indexed by n. C0 80 decodes to 0, below 0x80, so
  // this overlong form is refused, as are surrogates.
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

// With allowedOnly, control characters that XML forbids are dropped as well: 'a', 0x01, 0xFF, 'b'
// gives "ab" with it, and keeps the 0x01 without it.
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
    check(read == input, "clean text changed");
  } else {
    // Only ASCII is compared, because the number of replacement characters per broken sequence is
    // left open. An ASCII byte after a cut sequence must survive: C3 41 has to keep its 'A'.
    check(asciiOf(read, false) == asciiOf(input, true), "ASCII of a text changed");
    check(read.find("\xEF\xBF\xBD") != std::string::npos, "no replacement character");
  }
}

// The order inside both arrays matters: recordOf, checkHistoryRecord and checkJson all pair values
// by index. The measures run FSCR, FVelocity, FVSCR, MSC, SLOPE, RSQR, WhiteFull, BlackFull.
struct Input {
  std::string texts[4];  // host version, algorithm version, camera, file name
  float measures[8];
  int score;
  bool qc, unable;
};

// The order of the draws decides which bytes feed which field, so changing it gives saved inputs
// another meaning.
Input draw(FuzzedDataProvider& data) {
  Input in;
  for (auto& t : in.texts) t = data.ConsumeRandomLengthString(kMaxText);
  for (float& m : in.measures) m = data.ConsumeFloatingPoint<float>();
  in.score = data.ConsumeIntegral<int>();
  in.qc = data.ConsumeBool();
  in.unable = data.ConsumeBool();
  return in;
}

Results recordOf(const Input& in) {
  Results r;
  r.init("/v/x.mp4", in.texts[0], in.texts[1], folder, in.texts[2]);
  r.setMovieFileName(in.texts[3]);
  r.setFSCR(in.measures[0]);
  r.setFVelocity(in.measures[1]);
  r.setFVSCR(in.measures[2]);
  r.setMSC(in.measures[3]);
  r.setSLOPE(in.measures[4]);
  r.setRSQR(in.measures[5]);
  r.setWhiteFull(in.measures[6]);
  r.setBlackFull(in.measures[7]);
  r.setScore(in.score);
  r.setQC(in.qc);
  r.setIsUnableToTest(in.unable);
  return r;
}

// Skips the white space nodes between elements and copies each text, so the result outlives the
// document. An empty element still counts, as an empty string.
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

void checkHistoryRecord(const std::vector<std::string>& f, const Input& in) {
  // Must come first: the checks below index up to f[14].
  check(f.size() == 15, "record without its 15 fields");
  for (int i = 0; i < 4; ++i) checkText(in.texts[i], f[i]);
  // Fields 8 and 9 hold the score and the QC flag, so the measures jump from 7 to 10: measures[4],
  // the slope, is field 10.
  const int measureField[] = {4, 5, 6, 7, 10, 11, 12, 13};
  for (int i = 0; i < 8; ++i) check(f[measureField[i]] == sixDecimals(in.measures[i]), "number");
  const std::string score =
      in.score <= kHighestScoreShownAsNumber ? std::to_string(in.score) : ">90";
  check(f[8] == score, "score text");
  check(f[9] == (in.qc ? "true" : "false") && f[14] == (in.unable ? "true" : "false"), "flags");
}

void checkHistory(const Input& in, size_t records) {
  // Without a recovery option the parser returns null for malformed XML, which makes this call the
  // well-formedness test.
  xmlDocPtr doc = xmlReadFile(folderFile(kHistoryFile).c_str(), nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  check(doc != nullptr, "the history is not well-formed");
  size_t seen = 0;
  for (const xmlNode* n = xmlDocGetRootElement(doc)->children; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    // Both records were saved from the same Results, so each one must match the input, not just
    // the last.
    checkHistoryRecord(fieldTexts(n), in);
    ++seen;
  }
  xmlFreeDoc(doc);
  check(seen == records, "record count");
}

void checkJson(const Input& in, const std::vector<std::string>& xmlTexts) {
  // The last argument turns exceptions off: a syntax error gives a discarded value, which the next
  // check reports.
  const auto json = nlohmann::json::parse(readAll(folderFile(kResultFile)), nullptr, false);
  check(!json.is_discarded() && json.size() == 15, "the JSON file is not one record");
  const char* textKeys[] = {"App_Version", "Alg_Version", "Camera_ID", "FileName"};
  for (int i = 0; i < 4; ++i) {
    checkText(in.texts[i], json[textKeys[i]].get<std::string>());
    // For a broken text checkText leaves the replacements open; this also requires both files to
    // have made the same ones.
    check(json[textKeys[i]].get<std::string>() == xmlTexts[i], "files disagree on a text");
  }
  const char* numberKeys[] = {"FSCR",  "FVelocity", "FVSCR",     "MSC",
                              "SLOPE", "RSQR",      "WhiteFull", "BlackFull"};
  for (int i = 0; i < 8; ++i) {
    // Both sides are parsed from decimal text, so exact comparison holds. A measure of 0.0000001
    // is "0.000000" and must read back as 0.
    check(json[numberKeys[i]].get<double>() == std::stod(sixDecimals(in.measures[i])), "number");
  }
  check(json["SCORE"].get<long long>() == in.score, "score");
}

// Each element overwrites the texts, which leaves those of the last record. Call it after
// checkHistory, which has already aborted if the file does not parse.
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
  // mkdtemp writes the final name over the X's, so on success pattern itself holds the folder's
  // path.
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
  // Saving appends to an existing history, so records of the previous input would break the count
  // of two. The JSON file can stay, since each save must leave one record in it.
  std::remove(folderFile(kHistoryFile).c_str());
  const Results record = recordOf(in);
  saveResTofiles(record);  // creates the history
  saveResTofiles(record);  // appends over its closing tag
  checkHistory(in, 2);
  checkJson(in, lastRecordTexts());
  return 0;
}
