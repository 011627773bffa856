// motion-report --history: Tests.xml written by real runs, exported as CSV,
// with damaged records reported by number and the others still exported.
#include "host/HistoryRecords.h"
#include "support/Child.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <sstream>

using namespace testing_support;

namespace {

// A history of runs whose video cannot be opened: each saves a full record,
// and no decoding makes them quick. Host versions tell the records apart.
void writeHistory(const TempDir& dir, const std::vector<std::string>& hostVersions) {
  writeFile(dir.file("broken.mp4"), "not a video");
  for (const std::string& version : hostVersions) {
    // The runs go one after another, so the versions in the list are also the order of the records
    // in Tests.xml. The result of a run is not looked at here; a record that failed to be saved
    // shows later as a wrong count.
    runAnalyzer({dir.file("broken.mp4"), knownCamera(), version, dir.path()});
  }
}

// Field order is kept and repeated names stay, so the result can be compared with a whole CSV
// header row at once.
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
  // The braces make a string of two characters, the letter and a zero byte, which is the low byte
  // first that UTF-16LE wants. This holds for ASCII only, where the high byte is zero.
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// Replaces the n-th (from 1) occurrence of the ASCII text in UTF-16LE bytes.
std::string replaceNth(std::string bytes, const std::string& from, const std::string& to, int n) {
  // The text searched for is ASCII and is converted here, but the replacement goes in as raw
  // bytes, so a caller can put in bytes that are no valid UTF-16. Callers that want text wrap it
  // in utf16 themselves.
  size_t at = std::string::npos;
  // npos marks the first pass, which starts at offset 0; each later pass starts one byte past the
  // last match, so the same occurrence is not counted twice.
  for (int k = 0; k < n; ++k) at = bytes.find(utf16(from), at == std::string::npos ? 0 : at + 1);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) bytes.replace(at, utf16(from).size(), to);
  return bytes;
}

}  // namespace

TEST(HistoryExport, EveryRecordInFileOrderUnderAHeaderRow) {
  TempDir dir;
  writeHistory(dir, {"first", "1,5", "say \"hi\"",
                     "a\xEF\xBB\xBF"
                     "b"});
  const ProcessResult r = exportCsv(dir.path());
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  // The expected rows come from the file that the runs wrote, so the export is held to what was
  // stored and not to a fixed list of columns.
  const auto records = parseHistory(dir.file("Tests.xml"));
  ASSERT_EQ(records.size(), 4u);
  const auto rows = parseCsv(r.out);
  ASSERT_EQ(rows.size(), 5u) << r.out;
  EXPECT_EQ(rows[0], namesOf(records[0]));
  // Row 0 is the header, so record i stands in row i + 1: four records give five rows.
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(rows[i + 1], valuesOf(records[i])) << i;
  // A comma or a quote is quoted, and a U+FEFF inside a field does not split it.
  EXPECT_NE(r.out.find("\n\"1,5\","), std::string::npos);
  // Quotes inside a field are doubled and the field is wrapped in quotes. The line break at the
  // start of the text pins the match to the first field of a row, the host version.
  EXPECT_NE(r.out.find("\n\"say \"\"hi\"\"\","), std::string::npos);
  // The literal is in two parts because a hex escape takes in every hex digit after it, and the b
  // would be read as part of the last one.
  EXPECT_EQ(rows[4][0],
            "a\xEF\xBB\xBF"
            "b");
}

TEST(HistoryExport, DamagedRecordIsReportedAndTheOthersExported) {
  // Each damage takes the bytes of a good three-record file and returns the changed ones. The
  // occurrence number picks the record: the second </FSCR> lies in record 2. The invalid UTF-16 is
  // the unit DC00, half of a surrogate pair on its own; its length of 2 is given because its first
  // byte is zero and would end a C string.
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
         // The tag is put back after the added field, so the record stays well-formed XML and
         // differs from the first only in its number of fields.
         return replaceNth(b, "<SCORE>", utf16("<Extra>1</Extra><SCORE>"), 2);
       },
       2,
       {"one", "three"}},
  };
  // A new folder and new runs for each case, so that no damage carries over to the next.
  for (const auto& c : cases) {
    TempDir dir;
    writeHistory(dir, {"one", "two", "three"});
    writeFile(dir.file("Tests.xml"), c.damage(readFile(dir.file("Tests.xml"))));
    const ProcessResult r = exportCsv(dir.path());
    // A record left out makes the status 1 even though the other rows are written.
    EXPECT_EQ(r.exitStatus, 1) << c.what;
    EXPECT_NE(r.err.find("Tests.xml record " + std::to_string(c.damaged) + " left out: "),
              std::string::npos)
        << c.what << ": " << r.err;
    EXPECT_EQ(splitLines(r.err).size(), 1u) << c.what << ": " << r.err;
    const auto rows = parseCsv(r.out);
    // This stops the test on a wrong count, since the lines below index the rows by the expected
    // number.
    ASSERT_EQ(rows.size(), c.kept.size() + 1) << c.what << ": " << r.out;
    // The header must come out even in the case where record 1, the first that could name the
    // columns, is the damaged one.
    EXPECT_EQ(rows[0][0], "App-Version") << c.what;
    for (size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(rows[i + 1][0], c.kept[i]) << c.what;
  }
}

// The folder exists but holds no Tests.xml. That is an error with nothing on standard output, not
// even a header, unlike an empty file, which counts as a history without records.
TEST(HistoryExport, MissingHistory) {
  TempDir dir;
  const ProcessResult r = exportCsv(dir.path());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "motion-report: cannot read " + dir.file("Tests.xml") +
                       ": No such file or directory\n");
}

TEST(HistoryRead, RecordsAreNumberedInFileOrder) {
  TempDir dir;
  writeHistory(dir, {"one", "two"});
  const auto records = host::readHistory(readFile(dir.file("Tests.xml")));
  ASSERT_EQ(records.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    // Record numbers start at 1 while the vector starts at 0; these are the numbers the export's
    // messages use.
    EXPECT_EQ(records[i].number, i + 1);
    EXPECT_TRUE(records[i].ok) << records[i].error;
    EXPECT_EQ(records[i].fields.size(), recordFieldCount());
  }
  EXPECT_EQ(records[1].fields[0].second, "two");
}

namespace {

// A history of many records made from one real record, each with its own
// host version, of varying length so that record boundaries fall at every
// offset of the reader's chunks.
struct GeneratedHistory {
  std::string bytes;
  // Entry i - 1 belongs to record i. A damaged record has its entry too, although its version is
  // not in the bytes, so the index stays in step with the record number.
  std::vector<std::string> versions;
};

// One real run with the host version "@" supplies the pattern, and the records are copies of it
// with that mark replaced. A damagedRecord of 0 means none, as numbering starts at 1. The damage
// takes the place of the version as raw bytes, so text has to be passed through utf16 first.
GeneratedHistory generateHistory(int records, int damagedRecord = 0,
                                 const std::string& damage = "") {
  TempDir one;
  writeHistory(one, {"@"});
  const std::string file = readFile(one.file("Tests.xml"));
  // The closing bracket in the search text keeps <Result> from matching the outer <Results> tag.
  const size_t start = file.find(utf16("<Result>"));
  const size_t end = file.find(utf16("</Results>"));
  const std::string prefix = file.substr(0, start), record = file.substr(start, end - start);
  const std::string bom = "\xFF\xFE", at = utf16("@");
  GeneratedHistory history;
  history.bytes = prefix;
  for (int i = 1; i <= records; ++i) {
    // The tail grows by one letter, two bytes, per record and starts over every 97: record 1 is
    // "v1p", record 3 is "v3ppp" and record 97 is plain "v97".
    const std::string version = "v" + std::to_string(i) + std::string(i % 97, 'p');
    history.versions.push_back(version);
    std::string block = record;
    // Only the first "@" in the record is replaced, so the pattern must hold none before the host
    // version.
    block.replace(block.find(at), at.size(), i == damagedRecord ? damage : utf16(version));
    // The first record follows the prefix directly; each later one has a byte order mark, FF FE,
    // in front of it.
    history.bytes += (i == 1 ? "" : bom) + block;
  }
  history.bytes += utf16("</Results>");
  return history;
}

}  // namespace

TEST(HistoryRead, PiecesOfAnySizeGiveTheSameRecords) {
  const GeneratedHistory history = generateHistory(7);
  // Reading all the bytes in one call gives the reference that each piece size is compared with.
  const auto whole = host::readHistory(history.bytes);
  ASSERT_EQ(whole.size(), 7u);
  // The sizes 1, 3 and 17 are odd, so pieces also end between the two bytes of a UTF-16 unit, and
  // tags and records are cut at many places.
  for (const size_t piece : {size_t{1}, size_t{3}, size_t{17}, size_t{1000}}) {
    std::vector<host::HistoryRecord> records;
    host::HistorySplitter splitter([&](const host::HistoryRecord& r) { records.push_back(r); });
    for (size_t at = 0; at < history.bytes.size(); at += piece) {
      // The last piece is shortened to what is left, so the splitter is not given bytes past the
      // end.
      splitter.feed(history.bytes.data() + at, std::min(piece, history.bytes.size() - at));
    }
    // The records are counted only after finish, which tells the splitter that no more bytes
    // follow.
    splitter.finish();
    ASSERT_EQ(records.size(), whole.size()) << piece;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_TRUE(records[i].ok) << piece << " " << records[i].error;
      EXPECT_EQ(records[i].fields, whole[i].fields) << piece;
      // Checked against the generated versions as well, since a mistake made both in whole and in
      // pieces would pass the comparison above.
      EXPECT_EQ(records[i].fields[0].second, history.versions[i]) << piece;
    }
  }
}

TEST(HistoryExport, LongHistoryEveryRowInOrder) {
  // About 3 MB: many reads of the file, boundaries at every offset of them.
  constexpr int kRecords = 3000, kDamaged = 1234;
  const GeneratedHistory history = generateHistory(kRecords, kDamaged, utf16("a&b"));
  TempDir dir;
  writeFile(dir.file("Tests.xml"), history.bytes);
  const ProcessResult r = exportCsv(dir.path());
  EXPECT_EQ(r.exitStatus, 1);
  // rfind with position 0 matches only at the very start, so this checks the beginning of the
  // message and leaves the reason after it open.
  EXPECT_EQ(
      r.err.rfind("motion-report: Tests.xml record " + std::to_string(kDamaged) + " left out: ", 0),
      0u)
      << r.err;
  EXPECT_EQ(splitLines(r.err).size(), 1u) << r.err;
  const auto rows = parseCsv(r.out);
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRecords));  // the header, less one record
  EXPECT_EQ(rows[0][0], "App-Version");
  // i counts records and row counts CSV rows. They are equal up to the damaged record and differ
  // by one after it: record 1235 is in row 1234.
  for (int i = 1, row = 1; i <= kRecords; ++i) {
    if (i == kDamaged) continue;
    ASSERT_EQ(rows[row][0], history.versions[i - 1]) << "record " << i;
    ++row;
  }
}

TEST(HistoryExport, RecordLongerThanAnyRunWritesIsLeftOut) {
  // Each letter takes two bytes, so half the limit plus ten letters puts this one field about 20
  // bytes over the limit, whatever the rest of the record takes.
  const std::string huge = utf16(std::string(host::kMaxRecordBytes / 2 + 10, 'x'));
  TempDir dir;
  writeFile(dir.file("Tests.xml"), generateHistory(3, 2, huge).bytes);
  const ProcessResult r = exportCsv(dir.path());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "motion-report: Tests.xml record 2 left out: longer than " +
                       std::to_string(host::kMaxRecordBytes) + " bytes\n");
  const auto rows = parseCsv(r.out);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][0], "v1p");
  EXPECT_EQ(rows[2][0], "v3ppp");
}

TEST(HistoryExport, WaitsForTheWritersLockAndSeesWholeRecords) {
  TempDir dir;
  const std::string closing = utf16("</Results>");
  const std::string before = generateHistory(3).bytes;
  const GeneratedHistory after = generateHistory(4);
  writeFile(dir.file("Tests.xml"), before);
  // A writer's append: the exclusive lock on the file, the fourth record
  // written in two steps.
  const int writer = ::open(dir.file("Tests.xml").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // The lock is taken before the reader is started, so the reader cannot get to the file first.
  ASSERT_EQ(flock(writer, LOCK_EX), 0);
  // The fourth record goes where the closing tag of the three-record file stands. The cut below is
  // midway between that place and the end of the fourth record: with a start at 600 and an end at
  // 800 it would be at 700, inside the record.
  const size_t fourthStarts = before.size() - closing.size();
  const std::string halfWritten =
      after.bytes.substr(0, (fourthStarts + after.bytes.size() - closing.size()) / 2);
  ASSERT_EQ(pwrite(writer, halfWritten.data(), halfWritten.size(), 0),
            static_cast<ssize_t>(halfWritten.size()));
  Child reader(MOTION_REPORT_PATH, {"--history", dir.path()}, Stdout::Pipe);
  std::string line;
  // No line within a second is the expected result: a reader that ignored the lock would print at
  // least the header by then.
  EXPECT_FALSE(reader.readLine(line, 1.0)) << "read while the writer held its lock: " << line;
  // The whole file is written again from offset 0, which completes the fourth record and puts the
  // closing tag back before the lock is released.
  ASSERT_EQ(pwrite(writer, after.bytes.data(), after.bytes.size(), 0),
            static_cast<ssize_t>(after.bytes.size()));
  ::close(writer);  // releases the lock
  const Outcome r = reader.wait(30);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto rows = parseCsv(r.out);
  ASSERT_EQ(rows.size(), 5u) << r.out;
  // The fourth record was only half there when the reader started, so its row shows that the
  // reading began after the lock was released.
  EXPECT_EQ(rows[4][0], after.versions[3]);
}

namespace {

// Guards a child that could wait for ever; a run takes well under it.
constexpr double kDeadlineSeconds = 30;
// Shorter than the writers' own wait for the lock, so a save that waited on
// a reader shows as a hang here rather than as a slow run.
constexpr double kWriterDeadlineSeconds = 20;

// The bytes just after the n-th (from 1) occurrence of the ASCII text.
size_t afterNth(const std::string& bytes, const std::string& ascii, int n) {
  size_t at = std::string::npos;
  for (int k = 0; k < n; ++k) at = bytes.find(utf16(ascii), at == std::string::npos ? 0 : at + 1);
  EXPECT_NE(at, std::string::npos) << ascii;
  // If the text is not found, the end of the bytes is returned, which insert and erase both
  // accept, so the test goes on to report a failure instead of throwing.
  return at == std::string::npos ? bytes.size() : at + utf16(ascii).size();
}

}  // namespace

TEST(HistoryExport, ReaderWhoseOutputIsNotTakenHoldsUpNoWriter) {
  constexpr int kRecords = 3000;  // far more CSV than a pipe holds
  const GeneratedHistory history = generateHistory(kRecords);
  TempDir dir;
  writeFile(dir.file("Tests.xml"), history.bytes);
  writeRisingVideo(dir.file("rise.avi"));
  Child reader(MOTION_REPORT_PATH, {"--history", dir.path()}, Stdout::Pipe);
  std::string header;
  // Taking one line shows that the reader has opened the history and begun its output before the
  // writer is started.
  ASSERT_TRUE(reader.readLine(header, kDeadlineSeconds)) << "the reader did not start";
  // The reader now waits on its full pipe, which nobody empties.
  Child writer(analyzerPath(), {dir.file("rise.avi"), knownCamera(), "meanwhile", dir.path()});
  const Outcome run = writer.wait(kWriterDeadlineSeconds);
  // This must hold while the reader is still stuck; its output is taken only further down, after
  // the save has been checked.
  ASSERT_FALSE(run.hung) << "the save waited for the reader";
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_FALSE(splitLines(run.out).empty());
  EXPECT_EQ(splitLines(run.out).back(), "END");
  const auto records = parseHistory(dir.file("Tests.xml"));
  // The new record is in the file although the reader has not finished.
  ASSERT_EQ(records.size(), static_cast<size_t>(kRecords + 1));
  EXPECT_EQ(records.back().front().second, "meanwhile");

  const Outcome read = reader.wait(kDeadlineSeconds);
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.err, "");
  const auto rows = parseCsv(read.out);
  // The count is the header, already taken by readLine but still part of the collected output, and
  // 3000 records. The one saved meanwhile is not among them.
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRecords + 1)) << "the records of before, no more";
  for (int i = 0; i < kRecords; ++i) ASSERT_EQ(rows[i + 1][0], history.versions[i]) << i;
}

TEST(HistoryExport, EmptyFileIsAnEmptyHistory) {
  TempDir dir;
  writeFile(dir.file("Tests.xml"), "");
  const ProcessResult r = exportCsv(dir.path());
  EXPECT_EQ(r.exitStatus, 0);
  // There is no header row either, as no record is there to name the columns.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(host::readHistory("").empty());
}

// A byte added or lost moves everything after it to an odd offset, where pairs of bytes no longer
// line up as UTF-16 units. Only the damaged record may be lost, and those after it must keep their
// numbers. Garbage behind the closing tag of record 2 is charged to record 2.
TEST(HistoryExport, RecordsAfterAShiftedOneAreFoundAgain) {
  const struct {
    const char* what;
    std::function<std::string(std::string)> damage;
  } cases[] = {
      {"a byte added inside record 2",
       [](std::string b) { return b.insert(afterNth(b, "<FSCR>", 2), "x"); }},
      {"a byte lost inside record 2",
       [](std::string b) { return b.erase(afterNth(b, "<FSCR>", 2), 1); }},
      {"an odd count of garbage bytes after record 2",
       [](std::string b) { return b.insert(afterNth(b, "</Result>\n", 2), "junk!"); }},
      {"an even count of garbage bytes after record 2",
       [](std::string b) { return b.insert(afterNth(b, "</Result>\n", 2), "junk"); }},
      {"a byte added in record 2 and a byte in record 4",
       [](std::string b) {
         // The first insert shifts the rest by one byte and the second brings it back to even
         // offsets. The second search runs on the changed bytes and still finds its tag, because
         // it compares bytes at any offset.
         b.insert(afterNth(b, "<MSC>", 2), "x");
         return b.insert(afterNth(b, "<MSC>", 4), "y");
       }},
  };
  for (const auto& c : cases) {
    const GeneratedHistory history = generateHistory(5);
    TempDir dir;
    writeFile(dir.file("Tests.xml"), c.damage(history.bytes));
    const ProcessResult r = exportCsv(dir.path());
    EXPECT_EQ(r.exitStatus, 1) << c.what;
    const std::vector<std::string> errors = splitLines(r.err);
    // The wording of the case decides what is expected: a text that contains "record 4" asks for a
    // second message and for that row to be missing.
    const bool fourthToo = std::string(c.what).find("record 4") != std::string::npos;
    ASSERT_EQ(errors.size(), fourthToo ? 2u : 1u) << c.what << ": " << r.err;
    EXPECT_EQ(errors[0].rfind("motion-report: Tests.xml record 2 left out: ", 0), 0u) << c.what;
    if (fourthToo) {
      EXPECT_EQ(errors[1].rfind("motion-report: Tests.xml record 4 left out: ", 0), 0u) << c.what;
    }
    std::vector<std::string> exported;
    for (const auto& row : parseCsv(r.out)) exported.push_back(row[0]);
    std::vector<std::string> expected = {"App-Version"};
    for (int i : {1, 3, 4, 5}) {
      if (!(fourthToo && i == 4)) expected.push_back(history.versions[i - 1]);
    }
    // The whole first column is compared at once, so a row that is missing, doubled or out of
    // order shows up.
    EXPECT_EQ(exported, expected) << c.what;
  }
}
