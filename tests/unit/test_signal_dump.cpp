/*
 * Runs saveAsFileAction on real files and checks the dump's name, its text and what is left after
 * a failed write. Each case makes its own temporary folder. Files written beforehand stand for an
 * earlier run and show whether a call replaces them or leaves them alone.
 */
#include "SignalDump.h"
#include "support/Child.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace testing_support;

// Each "mp4" is cut, in lower case only, and "txt" is added without a dot of its own: "a.mp4.mp4"
// becomes "a.." and then "a..txt", while "clip.MP4" loses nothing.
TEST(SignalDump, FileNameDropsEveryMp4AndAppendsTxt) {
  struct Case {
    const char* movie;
    const char* dump;
  } cases[] = {{"test.mp4", "test.txt"},    {"mp4_run.mp4", "_run.txt"}, {"a.mp4.mp4", "a..txt"},
               {"clip.MP4", "clip.MP4txt"}, {"clip.mov", "clip.movtxt"}, {"clip", "cliptxt"}};
  TempDir dir;
  const double value = 1;
  for (const Case& c : cases) {
    saveAsFileAction(&value, 1, c.movie, dir.path());
    EXPECT_EQ(readFile(dir.file(c.dump)), "1.000000,\n") << c.movie;
  }
}

TEST(SignalDump, OneFixedLinePerValueReplacingAnyOldFile) {
  TempDir dir;
  writeFile(dir.file("test.txt"), "an older and much longer dump\n");
  // 0.0078125 lies exactly halfway between two six-decimal values and is printed as 0.007812, the
  // even one.
  const double values[] = {0, 12.5, -3.25, 1523.25, 0.0078125};
  saveAsFileAction(values, 5, "test.mp4", dir.path());
  EXPECT_EQ(readFile(dir.file("test.txt")),
            "0.000000,\n12.500000,\n-3.250000,\n1523.250000,\n0.007812,\n");
  saveAsFileAction(values, 0, "test.mp4", dir.path());
  EXPECT_TRUE(fileExists(dir.file("test.txt")));
  EXPECT_EQ(readFile(dir.file("test.txt")), "");
}

TEST(SignalDump, MissingFolderIsIgnored) {
  TempDir dir;
  const double value = 1;
  saveAsFileAction(&value, 1, "test.mp4", dir.file("missing"));
  EXPECT_FALSE(fileExists(dir.file("missing")));
}

TEST(SignalDump, AFailedWriteLeavesAnEmptyDumpNeverTheEarlierOne) {
  TempDir dir;
  const double values[] = {1523.25, 1498, 12.5};
  writeFile(dir.file("test.txt"), "an earlier run's dump,\n");
  // Room for a few bytes only, as on a full disk.
  const int status = withFileSizeLimit(10, [&] {
    // The first line alone, "1523.250000," with its line feed, is 13 bytes and passes the limit of
    // 10.
    saveAsFileAction(values, 3, "test.mp4", dir.path());
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(dir.file("test.txt")), "");
}

// Names whose dump would be the run log: the log keeps every run's entries.
TEST(SignalDump, NeverTakesTheRunLogsName) {
  TempDir dir;
  const double value = 1;
  // Cutting "mp4" and adding "txt" would turn all three into AlgorithmLog.txt.
  for (const char* movie : {"AlgorithmLog.mp4", "AlgorithmLog.", "Algorithmmp4Log.mp4"}) {
    writeFile(dir.file("AlgorithmLog.txt"), "01/01/2026 00:00:00 START\n");
    saveAsFileAction(&value, 1, movie, dir.path());
    EXPECT_EQ(readFile(dir.file("AlgorithmLog.txt")), "01/01/2026 00:00:00 START\n") << movie;
  }
}
