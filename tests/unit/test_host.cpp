/*
 * Pins down what the host helpers for formatting, text, paths, time, files and diagnostics return
 * and leave on disk, using GoogleTest. Many tests are tables run through one loop, with the input
 * or a label added to the failure message. File tests work in a TempDir of their own and set up or
 * read back content with the testing_support helpers, so the host code is not checked against
 * itself. Some tests change process-wide state such as the locale, TZ or the umask and must reset
 * it before later tests run. Two tests fork a child that competes for a file lock and reports back
 * through its exit status.
 */
#include "host/Clock.h"
#include "host/Console.h"
#include "host/Files.h"
#include "host/Format.h"
#include "host/InputFile.h"
#include "host/Paths.h"
#include "host/Text.h"
#include "support/Child.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <cstdlib>
#include <pwd.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

TEST(Format, FixedSixDecimalsRoundFromTheExactBinaryValue) {
  // The two ties are 1/128 and 3/128, which a double holds exactly, so the seventh decimal really
  // is a lone 5. Rounding half up would turn the first into 0.007813. Widening 0.15f gives about
  // 0.150000006, whose error lies beyond the sixth decimal.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0078125, "0.007812"},  // exact tie: to even
      {0.0234375, "0.023438"},  // exact tie: to even, upwards
      {0.15f, "0.150000"},      // widened single precision
      {-3.25, "-3.250000"},
      {1523.25, "1523.250000"},
      {1e20, "100000000000000000000.000000"},  // never an exponent
      {-0.0, "-0.000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(host::format("%f", c.value), c.text) << c.value;
}

namespace {

// A locale whose decimal separator is a comma, compiled into the folder when
// the system has none installed.
bool useCommaLocale(const TempDir& dir) {
  // The output path contains a slash, so localedef writes the locale to that folder and not to the
  // system's archive. Any non-zero status counts as having no locale.
  const std::string compile =
      "localedef -i de_DE -f UTF-8 " + dir.file("de_DE.UTF-8") + " >/dev/null 2>&1";
  if (std::system(compile.c_str()) != 0) return false;
  // setlocale searches LOCPATH, so it has to be set first. On success both the variable and the
  // locale stay in force, and the caller has to undo them.
  setenv("LOCPATH", dir.path().c_str(), 1);
  return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

}  // namespace

TEST(Format, DecimalPointIsAFullStopInEveryLocale) {
  TempDir dir;
  // Skipping, not failing, keeps the test usable on systems without localedef or the German locale
  // sources.
  if (!useCommaLocale(dir)) GTEST_SKIP() << "no locale with a decimal comma can be made here";
  char native[32];
  // The C library's own output is the control: unless it shows a comma, the locale was not active
  // and the result for host::format would prove nothing.
  std::snprintf(native, sizeof native, "%f", 0.5);
  const std::string ours = host::format("%f", 0.5);
  // Both strings are taken by now, so the locale goes back before the checks and cannot leak into
  // later tests.
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  EXPECT_STREQ(native, "0,500000") << "the locale should use a comma";
  EXPECT_EQ(ours, "0.500000");
}

TEST(Format, IntegersAndTexts) {
  // The last number is 2^64 - 1, the largest unsigned 64-bit value; read as signed it would print
  // as -1.
  EXPECT_EQ(host::format("%d|%s|%llu", -7, "a b", 18446744073709551615ull),
            "-7|a b|18446744073709551615");
  EXPECT_EQ(host::format("%s", ""), "");
}

TEST(Text, RemoveAllIsLiteralLeftToRightWithoutOverlap) {
  // Matching is case-sensitive and resumes after each removed piece: "aaa" loses the pair at index
  // 0 and keeps one "a", although a second pair overlaps it at index 1. In "mmp44" the match
  // starts at index 1, which leaves the outer "m" and "4".
  struct Case {
    const char* text;
    const char* sub;
    const char* expected;
  } cases[] = {
      {"test.mp4", "mp4", "test."},
      {"mp4_run.mp4", "mp4", "_run."},
      {"a.mp4.mp4", "mp4", "a.."},
      {"clip.MP4", "mp4", "clip.MP4"},
      {"mmp44", "mp4", "m4"},
      {"aaa", "aa", "a"},
      {"", "mp4", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(host::removeAll(c.text, std::string(c.sub)), c.expected);
  // The overload for a single character drops all four quotes, those inside the path as well as
  // the outer pair.
  EXPECT_EQ(host::removeAll("\"/a b/\"c\".mp4\"", '"'), "/a b/c.mp4");
}

TEST(Text, Utf16LittleEndianWithByteOrderMark) {
  // The expected literal is split after \xFE because the following A is a hex digit and would be
  // read as part of that escape. The lengths 6 and 8 are passed because the bytes include NULs,
  // where a plain C string would end. For U+1F600, subtracting 0x10000 leaves 0xF600; its upper
  // ten bits give D83D and its lower ten DE00, each stored low byte first.
  EXPECT_EQ(host::encodeUtf16LeWithBom("A<"), std::string("\xFF\xFE"
                                                          "A\0<\0",
                                                          6));
  // U+00E9 and U+1F600 (a surrogate pair)
  EXPECT_EQ(host::encodeUtf16LeWithBom("\xC3\xA9\xF0\x9F\x98\x80"),
            std::string("\xFF\xFE\xE9\x00\x3D\xD8\x00\xDE", 8));
  EXPECT_EQ(host::encodeUtf16LeWithBom(""), "\xFF\xFE");
  // Replacement goes byte by byte: the é takes two bytes in UTF-8 and so becomes two question
  // marks.
  EXPECT_EQ(host::encodeAscii("caf\xC3\xA9"), "caf??");
}

TEST(Text, SanitizeReplacesWhatXmlCannotHold) {
  // The fields are std::string so that a row can hold a NUL. EF BF BD is U+FFFD, the replacement
  // character, which stands in for a control character, a byte that is not valid UTF-8 and the
  // noncharacter U+FFFE alike. Tab, line feed and carriage return are the control characters XML
  // 1.0 allows, so they stay.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain 312", "plain 312"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      {"bell\x07", "bell\xEF\xBF\xBD"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},  // U+FFFE
      {"\xC3\xA9", "\xC3\xA9"},          // valid non-ASCII kept
  };
  for (const Case& c : cases) EXPECT_EQ(host::sanitizeForXml(c.in), c.out) << c.in;
}

TEST(Text, Escaping) {
  // Quotes and apostrophes are kept, which suits element content but not a quoted attribute value.
  EXPECT_EQ(host::escapeXmlText("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d\"e'f");
  // The input holds both a backslash followed by n and a real newline. The first becomes two
  // backslashes and n, the second one backslash and n, so a parser can tell them apart.
  EXPECT_EQ(host::escapeJsonText("q\"b\\n\nt\t\x01\xC3\xA9"), "q\\\"b\\\\n\\nt\\t\\u0001\xC3\xA9");
}

// The history's export quotes only where CSV needs it; the batch summary
// quotes every text and keeps a spreadsheet from taking one for a formula.
TEST(Text, CsvCellsQuoteAsTheirFileAsks) {
  using host::CsvQuoting;
  // AsNeeded quotes for a comma, a double quote, a line feed or a carriage return, but not for a
  // tab. Guarded also puts an apostrophe inside the quotes when the first character is =, +, -, @,
  // tab or carriage return; "a=b" gets none, since only the first character counts, while "-3"
  // gets one although it is a plain number. Inner quotes are doubled in both modes, so +"q"
  // becomes "'+""q""" when guarded.
  const struct {
    const char* text;
    const char* asNeeded;
    const char* guarded;
  } cases[] = {
      {"", "", "\"\""},
      {"1.250000", "1.250000", "\"1.250000\""},
      {">90", ">90", "\">90\""},
      {"a,b", "\"a,b\"", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\"", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\"", "\"cr\rhere\""},
      {"=1+2", "=1+2", "\"'=1+2\""},
      {"-3", "-3", "\"'-3\""},
      {"@x", "@x", "\"'@x\""},
      {"+\"q\"", "\"+\"\"q\"\"\"", "\"'+\"\"q\"\"\""},
      {"\tx", "\tx", "\"'\tx\""},
      {"\rx", "\"\rx\"", "\"'\rx\""},
      {"a=b", "a=b", "\"a=b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::csvCell(c.text, CsvQuoting::AsNeeded), c.asNeeded) << c.text;
    EXPECT_EQ(host::csvCell(c.text, CsvQuoting::Guarded), c.guarded) << c.text;
  }
}

TEST(Paths, SplittingAndAbsolutePaths) {
  EXPECT_EQ(host::lastPathComponent("/a/b/test.mp4"), "test.mp4");
  EXPECT_EQ(host::deletingLastPathComponent("/a/b/test.mp4"), "/a/b");
  EXPECT_EQ(host::lastPathComponent("test.mp4"), "test.mp4");
  // A bare name and a name directly under the root both give an empty folder, because the slash
  // before the last component is dropped with it.
  EXPECT_EQ(host::deletingLastPathComponent("test.mp4"), "");
  EXPECT_EQ(host::deletingLastPathComponent("/test.mp4"), "");
  EXPECT_EQ(host::absolutePath("/x/y"), "/x/y");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(host::absolutePath("v.mp4"), std::string(cwd) + "/v.mp4");
}

// Every tool joins a folder and a name so; the program's files, the report's
// printed paths and the batch's messages keep their bytes by it.
TEST(Paths, JoinPutsOneSlashBetweenAndTakesEmptyForTheCurrentFolder) {
  // The slash is added without looking at how the folder ends, so "out/" gives "out//Tests.xml"
  // and nothing is normalised. Only an empty folder leaves the name bare; "." is kept as "./".
  const struct {
    const char* folder;
    const char* name;
    const char* path;
  } cases[] = {
      {"out", "Tests.xml", "out/Tests.xml"},
      {"/srv/runs", "a.mp4", "/srv/runs/a.mp4"},
      {"", "Tests.xml", "Tests.xml"},
      {".", "Tests.xml", "./Tests.xml"},
      {"out/", "Tests.xml", "out//Tests.xml"},
      {"/", "summary.csv", "//summary.csv"},
      {"/proc/self/fd/3", "stdout.txt", "/proc/self/fd/3/stdout.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::joinPath(c.folder, c.name), c.path) << '"' << c.folder << '"';
  }
}

TEST(Paths, TildeExpansion) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  // Root's home comes from the password database, so the test does not depend on where a system
  // puts it.
  const passwd* root = getpwnam("root");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(host::expandTilde("~"), home);
  EXPECT_EQ(host::expandTilde("~/v/t.mp4"), std::string(home) + "/v/t.mp4");
  EXPECT_EQ(host::expandTilde("~root/t.mp4"), std::string(root->pw_dir) + "/t.mp4");
  // An unknown user leaves the text unchanged, and a tilde counts only as the first character.
  EXPECT_EQ(host::expandTilde("~no-such-user-xyz/t.mp4"), "~no-such-user-xyz/t.mp4");
  EXPECT_EQ(host::expandTilde("/a/~/t.mp4"), "/a/~/t.mp4");
}

TEST(Paths, ExistsForAnyEntry) {
  TempDir dir;
  EXPECT_TRUE(host::exists(dir.path()));
  EXPECT_FALSE(host::exists(dir.file("none")));
  writeFile(dir.file("f"), "x");
  EXPECT_TRUE(host::exists(dir.file("f")));
}

TEST(Clock, YearIsTheIsoWeekBasedYear) {
  // The expected clock times are in UTC. tzset makes the C library take up the new TZ, here and
  // again after it is unset.
  setenv("TZ", "UTC", 1);
  tzset();
  // Day and month follow the calendar while the year follows the ISO week, so 31 December 2024
  // prints with 2025. The 3723 seconds added are 1 h, 2 min and 3 s, which gives 01:02:03.
  struct Case {
    std::time_t when;
    const char* text;
  } cases[] = {
      {1735603200 + 3723, "31/12/2025 01:02:03"},  // Tuesday 31 Dec 2024: week 1 of 2025
      {1609459200, "01/01/2020 00:00:00"},         // Friday 1 Jan 2021: week 53 of 2020
      {1718461845, "15/06/2024 14:30:45"},
  };
  for (const Case& c : cases) EXPECT_EQ(host::localTimestamp(c.when), c.text) << c.when;
  unsetenv("TZ");
  tzset();
}

TEST(Files, UpdateFileWritesInPlaceWithoutCreatingOrTruncating) {
  TempDir dir;
  {
    // A file that could not be opened still yields an object; its calls return false, and opening
    // it must not have created the name.
    host::UpdateFile missing(dir.file("missing"));
    EXPECT_FALSE(missing.isOpen());
    std::uint64_t size = 0;
    EXPECT_FALSE(missing.size(size));
    EXPECT_FALSE(missing.writeAt(0, "x"));
    EXPECT_FALSE(missing.commit());
  }
  EXPECT_FALSE(testing_support::fileExists(dir.file("missing")));
  writeFile(dir.file("f"), "0123456789");
  host::UpdateFile file(dir.file("f"));
  std::uint64_t size = 0;
  EXPECT_TRUE(file.size(size));
  EXPECT_EQ(size, 10u);
  // Writing four bytes at offset 8 of a ten-byte file overwrites "89" and extends the file by two,
  // to twelve bytes; the first eight stay.
  EXPECT_TRUE(file.writeAt(8, "abcd"));
  EXPECT_TRUE(file.commit());
  file.close();
  EXPECT_EQ(readFile(dir.file("f")), "01234567abcd");
}

TEST(Files, WholeFileWritesReplaceTheTarget) {
  TempDir dir;
  for (host::WriteMode mode : {host::WriteMode::Direct, host::WriteMode::Atomic}) {
    const std::string path = dir.file(mode == host::WriteMode::Direct ? "d" : "a");
    // The old content is longer than the new, so a write that failed to truncate would leave its
    // tail visible.
    writeFile(path, "old content that is longer");
    EXPECT_TRUE(host::writeWholeFile(path, "new", mode));
    EXPECT_EQ(readFile(path), "new");
  }
  // Missing parent folders are not created in either mode.
  EXPECT_FALSE(host::writeWholeFile(dir.file("no/such/folder"), "x", host::WriteMode::Atomic));
  EXPECT_FALSE(host::writeWholeFile(dir.file("no/such/folder"), "x", host::WriteMode::Direct));
  // The file "d" still holds "new" from the loop, so this covers emptying an existing file.
  EXPECT_TRUE(host::createEmptyFile(dir.file("d")));
  EXPECT_EQ(readFile(dir.file("d")), "");
}

TEST(Files, AtomicWriteLeavesNoTemporaryFileAndFollowsNoLink) {
  TempDir dir;
  writeFile(dir.file("victim"), "keep");
  // The link bears a name shaped like a temporary-file template with its Xs unfilled. Data written
  // through it would land in "victim".
  ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file(".target.XXXXXX").c_str()), 0);
  EXPECT_TRUE(host::writeWholeFile(dir.file("target"), "data", host::WriteMode::Atomic));
  EXPECT_EQ(readFile(dir.file("target")), "data");
  EXPECT_EQ(readFile(dir.file("victim")), "keep");
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 3);  // victim, the link, target
}

TEST(Files, AppendCreatesThenAppends) {
  TempDir dir;
  EXPECT_TRUE(host::appendToFile(dir.file("log"), "one\n"));
  EXPECT_TRUE(host::appendToFile(dir.file("log"), "two\n"));
  EXPECT_EQ(readFile(dir.file("log")), "one\ntwo\n");
  EXPECT_FALSE(host::appendToFile(dir.file("none/log"), "x"));
}

TEST(Files, ReadTailAndRenameNoReplace) {
  TempDir dir;
  writeFile(dir.file("f"), "0123456789");
  std::string tail;
  {
    host::UpdateFile file(dir.file("f"));
    // Four of ten bytes means reading from offset 6. Asking for more than the file holds gives the
    // whole file and still succeeds.
    EXPECT_TRUE(file.readTail(4, tail));
    EXPECT_EQ(tail, "6789");
    EXPECT_TRUE(file.readTail(40, tail));
    EXPECT_EQ(tail, "0123456789");
  }
  EXPECT_FALSE(host::UpdateFile(dir.file("none")).readTail(4, tail));
  writeFile(dir.file("g"), "other");
  // A refused rename leaves both files as they were: "g" keeps its content, and "f" is still there
  // for the next rename.
  EXPECT_FALSE(host::renameNoReplace(dir.file("f"), dir.file("g")));
  EXPECT_EQ(readFile(dir.file("g")), "other");
  EXPECT_TRUE(host::renameNoReplace(dir.file("f"), dir.file("h")));
  EXPECT_EQ(readFile(dir.file("h")), "0123456789");
  EXPECT_FALSE(testing_support::fileExists(dir.file("f")));
}

// Writes that fail part-way (a full disk, here a file-size limit) must not
// leave a partial file or an earlier content behind.
TEST(Files, ReplaceOrEmptyNeverLeavesPartialOrEarlierContent) {
  // The limit lies between the two inputs, 5 and 21 bytes. The second cannot be written in full,
  // and the result must then be an empty file, neither the first 8 bytes nor the earlier record.
  constexpr size_t kLimit = 8;
  struct Case {
    const char* bytes;
    host::Replaced result;
    const char* left;
  } cases[] = {
      {"short", host::Replaced::Written, "short"},
      {"longer than the limit", host::Replaced::Emptied, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("results.json");
    writeFile(path, "an earlier record");
    const int result = testing_support::withFileSizeLimit(
        kLimit, [&] { return static_cast<int>(host::replaceOrEmpty(path, c.bytes)); });
    EXPECT_EQ(result, static_cast<int>(c.result)) << c.bytes;
    EXPECT_EQ(readFile(path), c.left);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1)
        << "no temporary file left";
  }
  TempDir dir;
  // With no folder there is nothing to write or to empty, which is what sets Failed apart from
  // Emptied.
  EXPECT_EQ(host::replaceOrEmpty(dir.file("no/such/folder"), "x"), host::Replaced::Failed);
}

TEST(Files, AtomicWriteGivesTheModeOfADirectWrite) {
  TempDir dir;
  // With this umask a plain create asking for 0666 ends up as 0640. A temporary made by mkstemp
  // starts at 0600, so the atomic path has to arrive at the same mode by itself.
  const mode_t saved = umask(027);
  host::writeWholeFile(dir.file("direct"), "x", host::WriteMode::Direct);
  host::writeWholeFile(dir.file("atomic"), "x", host::WriteMode::Atomic);
  umask(saved);
  const auto mode = [&](const char* name) {
    return std::filesystem::status(dir.file(name)).permissions();
  };
  EXPECT_EQ(mode("atomic"), mode("direct"));
  EXPECT_EQ(mode("atomic"), std::filesystem::perms(0640));
}

TEST(Paths, OnlyRegularFilesAreRegular) {
  TempDir dir;
  writeFile(dir.file("file"), "x");
  std::filesystem::create_directory(dir.file("folder"));
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  std::filesystem::create_symlink(dir.file("file"), dir.file("link"));
  // A link is judged by its target, so the one to a regular file counts, unlike in the write and
  // read functions that refuse links.
  const std::pair<std::string, bool> cases[] = {
      {dir.file("file"), true},  {dir.file("link"), true}, {dir.file("folder"), false},
      {dir.file("fifo"), false}, {"/dev/null", false},     {dir.file("missing"), false},
  };
  for (const auto& [path, regular] : cases) EXPECT_EQ(host::isRegularFile(path), regular) << path;
}

TEST(Text, ControlCharactersEscapedOtherBytesKept) {
  // The literal is split after \x1b because the d and e of "del" are hex digits and would extend
  // the escape; 12 is the length including the NUL. Backslashes are not escaped, so a real newline
  // and a typed backslash-n come out the same and the result cannot be turned back.
  const std::pair<std::string, std::string> cases[] = {
      {"plain/name.mp4", "plain/name.mp4"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {std::string("nul\0esc\x1b"
                   "del\x7f",
                   12),
       "nul\\x00esc\\x1bdel\\x7f"},
      {"back\\slash", "back\\slash"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(host::escapeControl(text), escaped);
}

// Every open refuses what a planted entry could be, and never blocks.
TEST(Files, LinksAndSpecialFilesAreRefused) {
  TempDir dir;
  writeFile(dir.file("victim"), "keep");
  std::filesystem::create_symlink(dir.file("victim"), dir.file("link"));
  std::filesystem::create_symlink(dir.file("nowhere"), dir.file("dangling"));
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  std::filesystem::create_directory(dir.file("folder"));
  // Opening a FIFO normally waits for the other end, and nobody opens it here, so a blocking open
  // would hang this loop.
  for (const char* name : {"link", "dangling", "fifo", "folder"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    std::string why;
    EXPECT_FALSE(host::appendToFile(path, "x", &why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(host::writeWholeFile(path, "x", host::WriteMode::Direct));
    EXPECT_FALSE(host::writeWholeFile(path, "x", host::WriteMode::Atomic));
    EXPECT_EQ(host::replaceOrEmpty(path, "x"), host::Replaced::Failed);
    EXPECT_FALSE(host::removeOrEmpty(path));
    host::UpdateFile file;
    EXPECT_EQ(file.openLocked(path), host::UpdateFile::Locked::Failed);
    std::string bytes, error, tail = "left over";
    EXPECT_EQ(host::readSmallFile(path, 100, bytes, &error, "the dump"), host::Content::Unreadable);
    // Links are recognised as links, not by their target: the dangling one gets the link message
    // and is not reported as missing.
    const bool isLink = std::string(name) == "link" || std::string(name) == "dangling";
    EXPECT_EQ(error,
              "the dump " + path +
                  (isLink ? " is a symbolic link; it is not followed" : " is not a regular file"));
    // The tail was filled beforehand to show that a failed read clears it and does not hand back
    // stale bytes.
    EXPECT_FALSE(host::readTail(path, 4, tail));
    EXPECT_EQ(tail, "");
  }
  EXPECT_EQ(readFile(dir.file("victim")), "keep");
  EXPECT_FALSE(testing_support::fileExists(dir.file("nowhere")));
  host::UpdateFile missing;
  // A name that does not exist is told apart from one that is refused, and openLocked does not
  // create it.
  EXPECT_EQ(missing.openLocked(dir.file("missing")), host::UpdateFile::Locked::Missing);
}

TEST(Files, SmallFileReadsUpToItsLimit) {
  // The limit is inclusive: 8 bytes are read, 9 are refused as a whole and not cut to the first 8.
  constexpr std::size_t kLimit = 8;
  const struct {
    const char* what;
    const char* content;  // nullptr: no file
    host::Content read;
    const char* error;  // after the path
  } cases[] = {
      {"missing", nullptr, host::Content::Missing, ": No such file or directory"},
      {"empty", "", host::Content::Read, ""},
      {"at the limit", "12345678", host::Content::Read, ""},
      {"one byte over", "123456789", host::Content::Unreadable, " holds more than 8 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.content != nullptr) writeFile(dir.file("f"), c.content);
    std::string bytes = "left over", error;
    EXPECT_EQ(host::readSmallFile(dir.file("f"), kLimit, bytes, &error), c.read);
    EXPECT_EQ(bytes, c.read == host::Content::Read ? c.content : "");
    // The missing-file message opens with "cannot read " before the path, while the one for too
    // many bytes starts with the path itself.
    const std::string named = c.read == host::Content::Missing ? "cannot read " : "";
    EXPECT_EQ(error, *c.error == '\0' ? "" : named + dir.file("f") + c.error);
  }
}

TEST(Files, TailIsTheLastBytesOfAFileAndItsLastLineWhatEndsThem) {
  // One final newline ends the last line and does not begin another, so "END\n" gives "END" but
  // "one\n\n" gives an empty line. lastLine sees only the tail it is given: for "0123456789" with
  // a count of 3 it returns "789", not the file's full line.
  const struct {
    const char* content;
    std::size_t count;
    const char* tail;
    const char* line;
  } cases[] = {
      {"", 4, "", ""},
      {"END\n", 4, "END\n", "END"},
      {"12\nEND\n", 4, "END\n", "END"},
      {"one\ntwo", host::kWholeFile, "one\ntwo", "two"},  // cut off midway: still the last
      {"one\n\n", 40, "one\n\n", ""},
      {"0123456789", 3, "789", "789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    writeFile(dir.file("f"), c.content);
    std::string tail;
    ASSERT_TRUE(host::readTail(dir.file("f"), c.count, tail));
    EXPECT_EQ(tail, c.tail);
    EXPECT_EQ(host::lastLine(tail), c.line);
  }
  TempDir dir;
  std::string tail;
  EXPECT_FALSE(host::readTail(dir.file("none"), 4, tail));
}

TEST(Files, LinkNoReplaceNeverTakesAnExistingName) {
  TempDir dir;
  {
    host::UpdateFile file;
    host::PreparedFile first(dir.file("history"), "first");
    // On success the UpdateFile passed in comes back open, so the caller can go on with the new
    // file without opening it by name.
    EXPECT_EQ(first.linkNoReplace(file), host::PreparedFile::Linked::Yes);
    EXPECT_TRUE(file.isOpen());
  }
  host::UpdateFile file;
  host::PreparedFile second(dir.file("history"), "second");
  EXPECT_EQ(second.linkNoReplace(file), host::PreparedFile::Linked::Existed);
  EXPECT_EQ(readFile(dir.file("history")), "first");
  // The second PreparedFile is still alive here, so a single entry shows that no temporary name
  // remains even before it is destroyed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// A file a writer set aside while another waited for its lock: the waiter
// ends up with the file now at the name.
TEST(Files, OpenLockedFollowsTheNameToItsNewFile) {
  TempDir dir;
  writeFile(dir.file("h"), "old");
  host::UpdateFile holder;
  ASSERT_EQ(holder.openLocked(dir.file("h")), host::UpdateFile::Locked::Yes);
  const pid_t waiter = fork();
  if (waiter == 0) {
    holder.close();  // the inherited descriptor would keep the lock alive
    host::UpdateFile file;
    std::string tail;
    const bool ok = file.openLocked(dir.file("h")) == host::UpdateFile::Locked::Yes &&
                    file.readTail(3, tail) && tail == "new";
    // The child reports by exit status because a failed expectation would stay in its own process.
    // _exit skips destructors and exit handlers, so TempDir's cleanup does not run in the child
    // while the parent still uses the folder.
    _exit(ok ? 0 : 1);
  }
  usleep(100 * 1000);  // the waiter is blocked on the old file's lock by now
  // The lock is held until the new file is in place. Released earlier, it could let the waiter
  // lock "old" while that was still the file at the name, and the switch would not be tested.
  ASSERT_TRUE(host::renameNoReplace(dir.file("h"), dir.file("h.damaged-1")));
  writeFile(dir.file("h"), "new");
  holder.close();
  // Starting at -1 makes the check fail if waitpid reports nothing, since that value does not read
  // as a normal exit.
  int status = -1;
  waitpid(waiter, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// In a shared folder only this user's own leftovers go, and only old ones
// that no writer holds: a younger one may be a writer's that is not locked yet.
TEST(Files, LeftoverTemporariesGoOnlyWhenOwnOldSingleAndUnheld) {
  TempDir dir;
  // Each row that must stay differs from the first in one respect: a held lock, its age, its
  // owner, a second hard link, or a name that does not fit. "long-name" has nine characters where
  // the first row has six.
  struct Case {
    const char* name;
    bool old, held, othersOwn, linkedElsewhere, removed;
  } cases[] = {
      {".motion-analyzer.Ab3dE9", true, false, false, false, true},
      {".motion-analyzer.Zz0000", true, true, false, false, false},
      {".motion-analyzer.Fresh1", false, false, false, false, false},
      {".motion-analyzer.Other1", true, false, true, false, false},
      {".motion-analyzer.Linked", true, false, false, true, false},
      {".motion-analyzer.long-name", true, false, false, false, false},
      {".results.json.Ab3dE9", true, false, false, false, false},
  };
  const bool root = geteuid() == 0;
  // UTIME_OMIT leaves the access time alone; only the modification time moves, to 60 seconds
  // beyond the age limit. It is set after the content is written, as writing would make the file
  // young again.
  const timespec longAgo[2] = {{0, UTIME_OMIT},
                               {time(nullptr) - host::kLeftoverAgeSeconds - 60, 0}};
  std::vector<int> locks;
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    writeFile(path, "x");
    if (c.othersOwn && root) {
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    if (c.linkedElsewhere) {
      ASSERT_EQ(link(path.c_str(), dir.file("kept-link").c_str()), 0);
    }
    if (c.old) {
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), longAgo, 0), 0);
    }
    if (c.held) {
      // An flock lasts as long as its open descriptor, so the descriptors are collected and closed
      // only after the cleanup has run.
      locks.push_back(::open(path.c_str(), O_RDONLY));
      ASSERT_EQ(flock(locks.back(), LOCK_EX), 0);
    }
  }
  host::removeLeftoverTemporaries(dir.path());
  for (int fd : locks) ::close(fd);
  for (const Case& c : cases) {
    if (c.othersOwn && !root) continue;  // no other owner can be given here
    EXPECT_EQ(testing_support::fileExists(dir.file(c.name)), !c.removed) << c.name;
  }
}

// Without hard links a history is created under its own name and locked
// before its first byte: a run that opens it in between waits for the bytes
// instead of taking it for a damaged empty file.
TEST(Files, AnEmptyFileBeingCreatedIsWaitedFor) {
  TempDir dir;
  const std::string path = dir.file("h");
  host::UpdateFile creator;
  ASSERT_EQ(creator.createLocked(path), host::UpdateFile::Locked::Yes);
  // Creating does not wait for the holder: a second attempt at the same name returns Taken at
  // once.
  EXPECT_EQ(host::UpdateFile().createLocked(path), host::UpdateFile::Locked::Taken);
  const pid_t waiter = fork();
  if (waiter == 0) {
    creator.close();  // the inherited descriptor would keep the lock alive
    host::UpdateFile file;
    std::string tail;
    const bool ok = file.openLocked(path) == host::UpdateFile::Locked::Yes &&
                    file.readTail(8, tail) && tail == "complete";
    _exit(ok ? 0 : 1);
  }
  // Gives the child time to find the file while it is still empty and locked. If the child starts
  // later it reads the finished file and passes too, so a slow machine does not cause a false
  // failure.
  usleep(200 * 1000);
  // The bytes are written and committed before close gives up the lock, so the waiter cannot get
  // the lock on an empty file.
  ASSERT_TRUE(creator.writeAt(0, "complete"));
  ASSERT_TRUE(creator.commit());
  creator.close();
  int status = -1;
  waitpid(waiter, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Console, DeferredLinesReachTheSinkInOrderOnlyAfterwards) {
  std::vector<std::string> seen;
  // The sink holds a reference to the vector, so the vector is declared first and outlives the
  // scope.
  host::DiagnosticScope scope([&seen](const std::string& line) { seen.push_back(line); });
  {
    // The lines are held back until this object is destroyed at the end of the block. They arrive
    // without their final newline, so "first\n" and "second" look alike to the sink.
    host::DeferredDiagnostics deferred;
    host::diagLog("first\n");
    host::diagLog("second");
    EXPECT_TRUE(seen.empty());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}
