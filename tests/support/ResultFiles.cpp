/*
 * Reads back the files and streams of a finished run and checks their form. The readers report a
 * missing or malformed file in their return value and leave the verdict to the caller, while the
 * functions named expect record test failures themselves. Text is split into lines and each line
 * is held against small predicates that spell out the accepted forms. The JSON check joins both
 * result formats through kResultFields, which gives each field's key, tag and position.
 */
#include "support/ResultFiles.h"

#include "ResultFields.h"
#include "motion_analyzer.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

namespace testing_support {
namespace {

// The scale's top score: its last step.
int topScore() {
  int top = 0, score = 0;
  double lowestMsc = 0;
  // The library is asked for one step after another until it returns 0; the score written last is
  // then the top one, which relies on the steps being in rising order.
  for (std::size_t index = 0; ma_score_band(index, &score, &lowestMsc) != 0; ++index) top = score;
  return top;
}

const char* const kErrorLines[] = {
    "Error No argument enter",    "Error wrong camera ID entered.",
    "Error file not found",       "Error could not open video path",
    "Error during reading frame", "Error could not save results",
};

bool isErrorLine(const std::string& line) {
  for (const char* e : kErrorLines) {
    if (line == e) return true;
  }
  return false;
}

// 0.083333 ... 0.833333: the counter from 10 to 100 over 120.
bool isProgressLine(const std::string& line) {
  // The comparison is made on text: each counter is formatted as "%f" and must equal the whole
  // line. 25 gives "0.208333", so "0.20833" would be refused.
  for (int counter = 10; counter <= 100; ++counter) {
    char text[32];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(counter / 120.0f));
    if (line == text) return true;
  }
  return false;
}

bool isProtocolLine(const std::string& line) {
  return line.rfind("File Path ", 0) == 0 || line.empty() || line == "START" || line == "1.0" ||
         line == "END" || isErrorLine(line) || isProgressLine(line);
}

void quietXmlErrors(void*, const char*, ...) {}

}  // namespace

// The result tells three cases apart: no file (present is false), a file that does not parse
// (present, not wellFormed, no records), and a parsed one. With a root other than Results,
// wellFormed is false but the child elements are still collected.
History readHistory(const std::string& path) {
  History history;
  history.present = fileExists(path);
  // The handler is shared state of libxml2, so it is replaced only around the parse; passing null
  // afterwards restores the default one.
  xmlSetGenericErrorFunc(nullptr, quietXmlErrors);
  xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR);
  xmlSetGenericErrorFunc(nullptr, nullptr);
  if (doc == nullptr) return history;
  const xmlNode* root = xmlDocGetRootElement(doc);
  history.wellFormed = root != nullptr && xmlStrcmp(root->name, BAD_CAST "Results") == 0;
  for (const xmlNode* node = root ? root->children : nullptr; node; node = node->next) {
    if (node->type == XML_ELEMENT_NODE) history.records.push_back(recordOf(node));
  }
  xmlFreeDoc(doc);
  return history;
}

std::optional<nlohmann::json> readJson(const std::string& path) {
  const std::string text = readFile(path);
  // readFile gives an empty text for a missing file, so both cases end here.
  if (text.empty()) return std::nullopt;
  // With exceptions switched off, malformed text comes back as a discarded value instead of a
  // throw.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

void expectJsonMatchesRecord(const nlohmann::json& json, const Record& record) {
  // Checked first because the loop indexes the record by position. A failed ASSERT leaves this
  // function only; the caller carries on.
  ASSERT_EQ(record.size(), kResultFieldCount);
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json.size(), kResultFieldCount);
  for (const ResultField& f : kResultFields) {
    const auto& [tag, text] = record[f.xmlPosition];
    EXPECT_EQ(tag, f.xmlTag);
    ASSERT_TRUE(json.contains(f.jsonKey)) << f.jsonKey;
    const nlohmann::json& value = json[f.jsonKey];
    if (f.kind == FieldKind::Measure) {
      // Compared as exact doubles, so both files must hold enough digits to read back as the same
      // number, though their texts may differ.
      EXPECT_EQ(value.get<double>(), std::stod(text)) << f.jsonKey;
    } else if (value.is_boolean()) {
      EXPECT_EQ(value.get<bool>() ? "true" : "false", text) << f.jsonKey;
    } else if (value.is_number_integer()) {
      // The history shows the top score with a ">" before it.
      const int score = value.get<int>();
      // With a top score of 4, for example, a JSON 4 must appear as ">4" in the history and a 3 as
      // plain "3".
      EXPECT_EQ(score == topScore() ? ">" + std::to_string(score) : std::to_string(score), text);
    } else {
      EXPECT_EQ(value.get<std::string>(), text) << f.jsonKey;
    }
  }
}

void expectProtocolOutput(const std::string& out) {
  const std::vector<std::string> lines = splitLines(out);
  // Empty output stops here, since the checks below take the last line and the last character.
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_TRUE(isProtocolLine(line)) << "[" << line << "]";
  EXPECT_TRUE(lines.back() == "END" || isErrorLine(lines.back())) << lines.back();
  // splitLines treats "END" and "END" with a line feed alike, so the final line feed needs its own
  // check.
  EXPECT_EQ(out.back(), '\n');
}

std::string sanitizerReport(const std::string& err) {
  // The markers are tried in this order, and the text is returned from the first one found, cut to
  // 2000 characters.
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "runtime error:", "WARNING: AddressSanitizer"}) {
    const size_t at = err.find(marker);
    if (at != std::string::npos) return err.substr(at, 2000);
  }
  return "";
}

std::vector<std::string> temporaryFiles(const std::string& folder) {
  // The atomic writes use ".<name>.XXXXXX" beside the target.
  constexpr size_t kSuffix = 6;
  const auto isTemporary = [](const std::string& name) {
    // ".Tests.xml.Ab3dE9" has 17 characters: a dot at 0, a dot at 17 - 6 - 1 = 10, then six
    // letters or digits. The shortest match has 9, with a target name of one character.
    if (name.size() < kSuffix + 3 || name[0] != '.' || name[name.size() - kSuffix - 1] != '.') {
      return false;
    }
    return std::all_of(name.end() - kSuffix, name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
  };
  std::vector<std::string> names;
  std::error_code ec;
  // The error code makes a folder that cannot be opened give an empty list instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (isTemporary(name)) names.push_back(name);
  }
  return names;
}

namespace {

// The length is tested before any character is touched, so callers may pass positions beyond the
// end. A count of 0 holds for a position within the string.
bool isDigits(const std::string& s, size_t from, size_t count) {
  if (from + count > s.size()) return false;
  return std::all_of(s.begin() + from, s.begin() + from + count,
                     [](char c) { return c >= '0' && c <= '9'; });
}

// "dd/MM/YYYY HH:mm:ss "
bool startsWithTimestamp(const std::string& line) {
  // The order of the tests keeps the indexing in range: two digits found at 0 prove that index 2
  // is at most the end, where a const string yields a zero character. The last blank sits at 19,
  // so the message begins at 20.
  return isDigits(line, 0, 2) && line[2] == '/' && isDigits(line, 3, 2) && line[5] == '/' &&
         isDigits(line, 6, 4) && line[10] == ' ' && isDigits(line, 11, 2) && line[13] == ':' &&
         isDigits(line, 14, 2) && line[16] == ':' && isDigits(line, 17, 2) && line[19] == ' ';
}

bool hasPrefix(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// "<prefix><number><suffix>"
bool isNumbered(const std::string& m, const std::string& prefix, const std::string& suffix) {
  // Requiring more than prefix and suffix together guarantees at least one digit. "Frame is empty
  // after 42 frames read " has 36 characters; less 21 and 13 that leaves 2 for the number.
  if (!hasPrefix(m, prefix) || m.size() <= prefix.size() + suffix.size()) return false;
  const size_t digits = m.size() - prefix.size() - suffix.size();
  return isDigits(m, prefix.size(), digits) &&
         m.compare(m.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isRunLogMessage(const std::string& m) {
  // These must match to the letter, spelling and trailing blank included. The prefixes below
  // accept any text after them.
  static const std::set<std::string> fixed = {"START",
                                              "Skiped first 300 frames",
                                              "END",
                                              "Fail while skipping 300 frames.",
                                              "Reference frame is empty after 300 frames read ",
                                              "Exceed full white or black threshold."};
  return fixed.count(m) != 0 || hasPrefix(m, "Video file path ") || hasPrefix(m, "Error ") ||
         hasPrefix(m, "Final Results FVSCR: ") ||
         isNumbered(m, "Frame is empty after ", " frames read ") ||
         isNumbered(m, "Frame size differs from reference frame after ", " frames read ");
}

}  // namespace

bool isDumpLine(const std::string& line) {
  // In "-0.125000," start is 1 and the point is at 2, so the length must be 10: the point, six
  // decimals and the comma make up the last 8. A line without a point, such as "nan,", is refused.
  const size_t start = !line.empty() && line[0] == '-' ? 1 : 0;
  const size_t point = line.find('.');
  return point != std::string::npos && point > start && isDigits(line, start, point - start) &&
         line.size() == point + 8 && isDigits(line, point + 1, 6) && line.back() == ',';
}

void expectWholeRunLogLines(const std::string& folder) {
  const std::string log = readFile(folder + "/AlgorithmLog.txt");
  ASSERT_FALSE(log.empty());
  // A last line without its line feed would mean that a write was cut short.
  EXPECT_EQ(log.back(), '\n');
  for (const std::string& line : splitLines(log)) {
    // substr runs only once the timestamp has matched, which proves that the line has at least 20
    // characters.
    EXPECT_TRUE(startsWithTimestamp(line) && isRunLogMessage(line.substr(20)))
        << "[" << line << "]";
  }
}

}  // namespace testing_support
