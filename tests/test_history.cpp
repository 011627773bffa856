// motion-report --history: Tests.xml written by real runs, exported as CSV,
// with damaged records reported by number and the others still exported.
#include "History.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace testing_support;

namespace {

// A history of runs whose video cannot be opened: each saves a full record,
// and no decoding makes them quick. Host versions tell the records apart.
void writeHistory(const TempDir& dir, const std::vector<std::string>& hostVersions) {
  writeFile(dir.file("broken.mp4"), "not a video");
  // The runs go one after another into the same folder and each appends its record, so record n
  // carries the n-th host version.
  for (const std::string& version : hostVersions) {
    runAnalyzer({dir.file("broken.mp4"), "312", version, dir.path()});
  }
}

// Splits CSV rows as RFC 4180 quotes them.
std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
  // Starting with one row that holds one empty cell keeps rows.back().back() valid from the first
  // character on. The whole text is scanned, not single lines, so a line break inside quotes stays
  // in its field.
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Looks one character ahead: a doubled quote inside quotes is a literal quote, and the second
    // one is skipped so that it does not close the field.
    if (quoted && c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
      rows.back().back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == ',') {
      rows.back().emplace_back();
    } else if (!quoted && c == '\n') {
      rows.emplace_back(1);
    } else {
      rows.back().back() += c;
    }
  }
  // The newline that ends the last row has already opened another one, a single empty cell, which
  // is dropped here. Empty text therefore gives no rows at all.
  if (rows.back() == std::vector<std::string>(1)) rows.pop_back();
  return rows;
}

std::vector<std::string> namesOf(const Record& record) {
  std::vector<std::string> names;
  for (const auto& field : record) names.push_back(field.first);
  return names;
}

std::vector<std::string> valuesOf(const Record& record) {
  std::vector<std::string> values;
  for (const auto& field : record) values.push_back(field.second);
  return values;
}

ProcessResult exportCsv(const std::string& folder) {
  return runProgram(MOTION_REPORT_PATH, {"--history", folder});
}

// The UTF-16LE form of ASCII text, to find and damage a record in place.
std::string utf16(const std::string& ascii) {
  std::string out;
  // The low byte comes first and the high byte of an ASCII character is zero. The braces build a
  // two-character string, so the zero byte is kept and does not end the text.
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// Replaces the n-th (from 1) occurrence of the ASCII text in UTF-16LE bytes.
std::string replaceNth(std::string bytes, const std::string& from, const std::string& to, int n) {
  size_t at = std::string::npos;
  // The first search starts at 0 and the next one byte past the previous hit. With n = 2 and a tag
  // that occurs once in each record, the hit lies in the second record.
  for (int k = 0; k < n; ++k) at = bytes.find(utf16(from), at == std::string::npos ? 0 : at + 1);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) bytes.replace(at, utf16(from).size(), to);
  return bytes;
}

}  // namespace

TEST(HistoryExport, EveryRecordInFileOrderUnderAHeaderRow) {
  TempDir dir;
  // The versions are a plain one, one with a comma, one with quotes and one with U+FEFF in the
  // middle. The last literal is split because "\xBFb" would be read as one longer hex escape.
  writeHistory(dir, {"first", "1,5", "say \"hi\"",
                     "a\xEF\xBB\xBF"
                     "b"});
  const ProcessResult r = exportCsv(dir.path());
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  const auto records = parseHistory(dir.file("Tests.xml"));
  ASSERT_EQ(records.size(), 4u);
  const auto rows = parseCsv(r.out);
  ASSERT_EQ(rows.size(), 5u) << r.out;
  // The header takes its names from the first record.
  EXPECT_EQ(rows[0], namesOf(records[0]));
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(rows[i + 1], valuesOf(records[i])) << i;
  // A comma or a quote is quoted, and a U+FEFF inside a field does not split it.
  EXPECT_NE(r.out.find("\n\"1,5\","), std::string::npos);
  EXPECT_NE(r.out.find("\n\"say \"\"hi\"\"\","), std::string::npos);
  EXPECT_EQ(rows[4][0],
            "a\xEF\xBB\xBF"
            "b");
}

TEST(HistoryExport, DamagedRecordIsReportedAndTheOthersExported) {
  // Each case damages one record of three. Cutting 120 bytes removes the last 60 UTF-16 units,
  // within the third record. The bytes 00 DC form the unit DC00, a low surrogate with no high one
  // before it. In "a&b" the ampersand starts an entity reference that never ends.
  const struct {
    const char* what;
    std::function<std::string(const std::string&)> damage;
    int damaged;                    // record number reported
    std::vector<std::string> kept;  // host versions exported, in order
  } cases[] = {
      {"mismatched tag",
       [](const std::string& b) { return replaceNth(b, "</FSCR>", utf16("</FSCX>"), 2); },
       2,
       {"one", "three"}},
      {"truncated last record",
       [](const std::string& b) { return b.substr(0, b.size() - 120); },
       3,
       {"one", "two"}},
      {"invalid UTF-16 in the first",
       [](const std::string& b) { return replaceNth(b, "one", std::string("\x00\xDC", 2), 1); },
       1,
       {"two", "three"}},
      {"unescaped ampersand",
       [](const std::string& b) { return replaceNth(b, "three", utf16("a&b"), 1); },
       3,
       {"one", "two"}},
      {"a field more than the first",
       [](const std::string& b) {
         // The added element is well-formed XML. The record is left out because its fields no
         // longer match those of the first record, which set the columns.
         return replaceNth(b, "<SCORE>", utf16("<Extra>1</Extra><SCORE>"), 2);
       },
       2,
       {"one", "three"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeHistory(dir, {"one", "two", "three"});
    writeFile(dir.file("Tests.xml"), c.damage(readFile(dir.file("Tests.xml"))));
    const ProcessResult r = exportCsv(dir.path());
    // Status 1 reports the loss although the intact records are still written to standard output.
    EXPECT_EQ(r.exitStatus, 1) << c.what;
    EXPECT_NE(r.err.find("Tests.xml record " + std::to_string(c.damaged) + " left out: "),
              std::string::npos)
        << c.what << ": " << r.err;
    // A single message shows that the reader finds the start of the next record again and does not
    // count the damage against it.
    EXPECT_EQ(splitLines(r.err).size(), 1u) << c.what << ": " << r.err;
    const auto rows = parseCsv(r.out);
    ASSERT_EQ(rows.size(), c.kept.size() + 1) << c.what << ": " << r.out;
    // The header must be there even when the first record is the damaged one.
    EXPECT_EQ(rows[0][0], "App-Version") << c.what;
    for (size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(rows[i + 1][0], c.kept[i]) << c.what;
  }
}

TEST(HistoryExport, MissingHistory) {
  TempDir dir;
  const ProcessResult r = exportCsv(dir.path());
  EXPECT_EQ(r.exitStatus, 1);
  // Without a history not even a header row is printed.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "motion-report: cannot read " + dir.file("Tests.xml") + "\n");
}

TEST(HistoryCsv, FieldsAreQuotedOnlyWhenTheyMustBe) {
  // Only a comma, a quote, a line feed or a carriage return calls for quotes, and quotes inside
  // are doubled. An empty text stays empty, without a pair of quotes.
  const struct {
    const char* text;
    const char* field;
  } cases[] = {{"", ""},
               {"1.250000", "1.250000"},
               {">90", ">90"},
               {"a,b", "\"a,b\""},
               {"say \"hi\"", "\"say \"\"hi\"\"\""},
               {"two\nlines", "\"two\nlines\""},
               {"cr\rhere", "\"cr\rhere\""}};
  for (const auto& c : cases) EXPECT_EQ(report::csvField(c.text), c.field) << c.text;
}

TEST(HistoryRead, RecordsAreNumberedInFileOrder) {
  TempDir dir;
  writeHistory(dir, {"one", "two"});
  const auto records = report::readHistory(readFile(dir.file("Tests.xml")));
  ASSERT_EQ(records.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    // Numbers start at 1, as in the exporter's "record N left out" messages, while the vector
    // index starts at 0.
    EXPECT_EQ(records[i].number, i + 1);
    EXPECT_TRUE(records[i].ok) << records[i].error;
    EXPECT_EQ(records[i].fields.size(), 15u);
  }
  // Field 0 is App-Version, which holds the host version given to the run.
  EXPECT_EQ(records[1].fields[0].second, "two");
}
