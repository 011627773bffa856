// Batches of archives: videos from lists (--files-from, -0, standard input)
// and from folders (--recursive, --include) with their paths kept below
// ROOT, what is refused before anything runs, a list longer than ARG_MAX,
// and a batch stopped by a signal and resumed by its ROOT alone.
#include "support/Child.h"
#include "support/TestSupport.h"
#include "tools/BatchTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace testing_support;
using namespace batch_testing;

namespace {

const std::string kUsage = "Usage: motion-batch";
// A batch of held runs is stopped only once both are under way.
constexpr double kHeldSeconds = 60;

// The batch with its standard input from a file, as a shell pipe gives it.
ProcessResult runBatchFrom(const std::string& input, const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {}) {
  std::vector<std::string> all = {"-c", "exec \"$0\" \"$@\" <\"$INPUT\"", MOTION_BATCH_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<std::string> withInput = env;
  withInput.push_back("INPUT=" + input);
  return runProgram("/bin/sh", all, "", batchEnv(withInput));
}

std::vector<std::string> foldersOf(const std::map<std::string, SummaryRow>& rows) {
  std::vector<std::string> folders;
  for (const auto& [folder, row] : rows) folders.push_back(folder);
  return folders;
}

std::vector<std::string> linesOf(const std::string& text, const std::string& containing) {
  std::vector<std::string> lines;
  for (const std::string& line : splitLines(text)) {
    if (line.find(containing) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

}  // namespace

// Every way of naming the videos gives the same runs: one path a line (empty
// lines skipped), NUL-ended with -0 (a name with a line feed in it), from
// standard input, and beside the videos of the command line.
TEST_F(Batch, VideosComeFromListsAndTheCommandLine) {
  const std::string odd = "line\nfeed.avi";
  writeRisingVideo(videos.file(odd), 40.0);
  const std::string a = videos.file("a.avi"), b = videos.file("b.avi");
  const std::string lines = out.file("lines"), nulls = out.file("nulls");
  writeFile(lines, a + "\n\n" + b + "\n");
  writeFile(nulls, a + std::string(1, '\0') + videos.file(odd) + std::string(1, '\0'));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;  // standard input's file; empty: none
    std::vector<std::string> folders;
  };
  const std::vector<Case> cases = {
      {"lines", {"--files-from", lines, root(), "312"}, "", {"a.avi", "b.avi"}},
      {"NUL-ended", {"-0", "--files-from", nulls, root(), "312"}, "", {"a.avi", odd}},
      {"standard input", {root(), "312", "--files-from", "-"}, lines, {"a.avi", "b.avi"}},
      {"NUL-ended standard input",
       {"--null", "--files-from", "-", root(), "312"},
       nulls,
       {"a.avi", odd}},
      {"the command line too",
       {"--files-from", lines, root(), "312", videos.file("c.avi")},
       "",
       {"a.avi", "b.avi", "c.avi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    const ProcessResult r = c.input.empty() ? runBatch(c.args) : runBatchFrom(c.input, c.args);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, root() + "/summary.csv\n");
    const auto rows = summaryByFolder(root());
    std::vector<std::string> wanted = c.folders;
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(foldersOf(rows), wanted);
    for (const char* folder : {"a.avi", "b.avi"}) {
      if (rows.count(folder) != 0) {
        EXPECT_EQ(rows.at(folder).at("Outcome"), "END") << folder;
      }
    }
  }
}

// Day folders of the same file names run side by side, each below ROOT by
// its path below the folder given, in byte order; only the names --include
// takes, and a folder named like a video is entered. The summary, the
// report's links, --status and --resume find the nested runs; a flat
// --summary of them is the same.
TEST_F(Batch, ARecursiveBatchKeepsThePathsBelowTheFolder) {
  const std::string archive = out.file("archive");
  for (const char* day : {"2026-12-02", "2026-12-01", "2026-12-01/odd.mp4"})
    std::filesystem::create_directories(archive + "/" + std::string(day));
  for (const char* file : {"2026-12-01/rec-0001.avi", "2026-12-02/rec-0001.avi",
                           "2026-12-01/odd.mp4/rec-0002.avi", "top.avi"})
    std::filesystem::copy_file(videos.file("a.avi"), archive + "/" + std::string(file));
  writeFile(archive + "/2026-12-01/notes.txt", "not a video");
  writeFile(archive + "/2026-12-02/.hidden.avi", "left out, as a shell's * does");
  const std::vector<std::string> wanted = {"2026-12-01/odd.mp4/rec-0002.avi",
                                           "2026-12-01/rec-0001.avi", "2026-12-02/rec-0001.avi",
                                           "top.avi"};
  const ProcessResult r = runBatch({"-j", "2", "--recursive", root(), "312", archive});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const auto rows = summaryByFolder(root());
  EXPECT_EQ(foldersOf(rows), wanted);
  for (const auto& [folder, row] : rows) {
    EXPECT_EQ(row.at("Outcome"), "END") << folder;
    EXPECT_EQ(row.at("VideoPath"), archive + "/" + folder);
  }
  const std::string csv = readFile(root() + "/summary.csv");
  const std::string html = readFile(root() + "/report.html");
  EXPECT_NE(html.find("href=\"2026-12-01/rec-0001.avi/"), std::string::npos);
  EXPECT_EQ(runBatch({"--status", root()}).out,
            root() + ": 0 pending, 0 running, 4 finished, 0 failed\n");
  ASSERT_EQ(runBatch({"--summary", root()}).exitStatus, 0);
  EXPECT_EQ(readFile(root() + "/summary.csv"), csv) << "--summary finds the nested runs";

  // Resumed with its folder or by ROOT alone, every run stays.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--resume", "--recursive", root(), "312", archive},
        std::vector<std::string>{"--resume", root()}}) {
    SCOPED_TRACE(args.back());
    const ProcessResult resumed = runBatch(args);
    EXPECT_EQ(resumed.exitStatus, 0) << resumed.err;
    EXPECT_EQ(readFile(root() + "/summary.csv"), csv);
  }
  EXPECT_EQ(
      runBatch({"--include", "*.mkv", "--recursive", "--force", root(), "312", archive}).exitStatus,
      2)
      << "a folder with no video the globs take runs nothing";
}

// Refused before anything runs, nothing made: a folder, a FIFO or a device
// as a video (on the command line or in a list), the options of lists and
// folders without theirs, a run folder below ROOT under a name the batch
// keeps there, and two runs into one folder or one inside another's.
TEST_F(Batch, WhatNoBatchOfListsOrFoldersRuns) {
  const std::string fifo = videos.file("pipe.avi"), folder = videos.file("day");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(folder);
  const std::string listed = out.file("listed");
  writeFile(listed, folder + "\n");
  const std::string kept = out.file("kept"), nested = out.file("nested");
  std::filesystem::create_directories(kept + "/slurm-logs");
  std::filesystem::copy_file(videos.file("a.avi"), kept + "/slurm-logs/a.avi");
  std::filesystem::create_directories(nested + "/x.avi");
  std::filesystem::copy_file(videos.file("a.avi"), nested + "/x.avi/y.avi");
  std::filesystem::copy_file(videos.file("a.avi"), nested + "/y.avi");
  const std::string twin = out.file("twin");
  std::filesystem::create_directories(twin + "/x.avi");
  std::filesystem::copy_file(videos.file("a.avi"), twin + "/x.avi/y.avi");
  std::filesystem::copy_file(videos.file("a.avi"), videos.file("x.avi"));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{root(), "312", folder}, folder + " is a folder, not a video: --recursive runs the videos"},
      {{"--files-from", listed, root(), "312"}, folder + " is a folder, not a video"},
      {{root(), "312", fifo}, fifo + " is a FIFO, not a video"},
      {{root(), "312", "/dev/null"}, "/dev/null is a device, not a video"},
      {{"--recursive", root(), "312", fifo}, fifo + " is a FIFO, not a video"},
      {{"--files-from", out.file("none"), root(), "312"},
       out.file("none") + ": No such file or directory"},
      {{"-0", root(), "312", videos.file("a.avi")}, "--null goes with --files-from\n" + kUsage},
      {{"--include", "*.avi", root(), "312", videos.file("a.avi")},
       "--include goes with --recursive\n" + kUsage},
      {{"--recursive", "--include", "*.avi,", root(), "312", folder},
       "--include takes comma-separated globs"},
      {{"--recursive", root(), "312", kept},
       "would run in ROOT/slurm-logs/: motion-batch keeps that name in ROOT"},
      {{"--recursive", root(), "312", nested, twin},
       "two videos would run in ROOT/x.avi/y.avi: run them in separate batches"},
      {{"--recursive", root(), "312", nested, videos.file("a.avi"), videos.file("x.avi")},
       "would run inside the run folder ROOT/x.avi"},
      {{root(), "312", videos.file("a.avi"), out.file("other/a.avi")},
       "two videos are named a.avi: run them in separate batches"},
      {{"--files-from", "/dev/null", root(), "312"},
       "ROOT, CAMERA_ID and at least one VIDEO are needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ProcessResult r = runBatch(c.args);
    EXPECT_EQ(r.exitStatus, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(root())) << "nothing is made";
  }
}

// No limit but memory on the count: a list of paths longer than ARG_MAX
// whole (a few hundred of about 3.5 KB, missing videos that each run
// answers at once) runs, every path a row of the summary.
TEST_F(Batch, AListLongerThanArgMaxRunsWhole) {
  constexpr size_t kNameLength = 250, kDepth = 14;  // a path of about 3.5 KB, under PATH_MAX
  std::string deep = out.path();
  for (size_t level = 0; level < kDepth; ++level)
    deep += "/" + std::string(kNameLength, static_cast<char>('a' + level));
  const size_t argMax = static_cast<size_t>(::sysconf(_SC_ARG_MAX));
  const size_t count = argMax / deep.size() + 1;
  std::string list;
  for (size_t i = 0; i < count; ++i) list += deep + "/clip-" + std::to_string(i) + ".avi" + '\0';
  ASSERT_GT(list.size(), argMax);
  writeFile(out.file("list"), list);
  const ProcessResult r = runBatch({"-0", "--files-from", out.file("list"), root(), "312"});
  EXPECT_EQ(r.exitStatus, 0) << r.err.substr(0, 2000);
  const auto rows = summaryByFolder(root());
  EXPECT_EQ(rows.size(), count);
  EXPECT_EQ(rows.at("clip-0.avi").at("Outcome"), "Error file not found");
  EXPECT_EQ(runBatch({"--status", root()}).out,
            root() + ": 0 pending, 0 running, " + std::to_string(count) + " finished, 0 failed\n");
}

// SIGINT or SIGTERM to the batch: the runs under way stop, no other starts,
// one line tells how many finished, stopped and never started, and the
// summary is written; "motion-batch --resume ROOT" then finishes them.
TEST_F(Batch, AStoppedBatchSaysSoInOneLineAndResumesByItsRoot) {
  TempDir marks;
  for (const char* name : {"hold1.avi", "hold2.avi"})
    std::filesystem::copy_file(videos.file("a.avi"), videos.file(name));
  const std::vector<std::string> names = {"a.avi", "hold1.avi", "hold2.avi", "b.avi", "c.avi"};
  struct Case {
    int signal, status;
  };
  for (const Case& c : {Case{SIGINT, 128 + SIGINT}, Case{SIGTERM, 128 + SIGTERM}}) {
    SCOPED_TRACE(c.signal);
    std::filesystem::remove_all(root());
    for (const char* name : {"hold1.avi", "hold2.avi"}) std::filesystem::remove(marks.file(name));
    std::vector<std::string> args = {MOTION_BATCH_PATH, "-j", "2", root(), "312"};
    for (const std::string& n : names) args.push_back(videos.file(n));
    Child batch(
        "/usr/bin/setsid", args, Stdout::File,
        batchEnv({"MOTION_ANALYZER=" + writeHoldingAnalyzer(marks), "MARKS=" + marks.path()}));
    ASSERT_TRUE(waitForFiles({marks.file("hold1.avi"), marks.file("hold2.avi")}, kHeldSeconds));
    ::kill(batch.pid(), c.signal);
    const Outcome o = batch.wait(kBatchSeconds);
    killSession(batch.pid());
    ASSERT_FALSE(o.hung);
    EXPECT_EQ(o.status, c.status) << o.err;
    const std::string line =
        "motion-batch: interrupted: 1 finished, 2 running stopped, "
        "2 not started; motion-batch --resume " +
        root() + " finishes them";
    EXPECT_EQ(linesOf(o.err, "motion-batch:"), std::vector<std::string>{line}) << o.err;
    EXPECT_EQ(o.out, root() + "/summary.csv\n");
    const auto rows = summaryByFolder(root());
    const std::map<std::string, std::string> outcomes = {{"a.avi", "END"},
                                                         {"hold1.avi", "interrupted"},
                                                         {"hold2.avi", "interrupted"},
                                                         {"b.avi", "not started"},
                                                         {"c.avi", "not started"}};
    for (const auto& [name, outcome] : outcomes) EXPECT_EQ(rows.at(name).at("Outcome"), outcome);
  }
  const ProcessResult resumed = runBatch({"--resume", root()});
  EXPECT_EQ(resumed.exitStatus, 0) << resumed.err;
  for (const auto& [folder, row] : summaryByFolder(root()))
    EXPECT_EQ(row.at("Outcome"), folder == "c.avi" ? "Error during reading frame" : "END");
}

// A local batch that runs holds its list in ROOT: --status counts its runs
// not begun as pending, the total being every video of the batch.
TEST_F(Batch, TheStatusOfALocalBatchCountsEveryRun) {
  TempDir marks;
  std::filesystem::copy_file(videos.file("a.avi"), videos.file("wait1.avi"));
  std::vector<std::string> args = {MOTION_BATCH_PATH, "-j", "1", root(), "312"};
  for (const char* n : {"wait1.avi", "a.avi", "b.avi"}) args.push_back(videos.file(n));
  Child batch(
      "/usr/bin/setsid", args, Stdout::File,
      batchEnv({"MOTION_ANALYZER=" + writeHoldingAnalyzer(marks), "MARKS=" + marks.path()}));
  ASSERT_TRUE(waitForFiles({marks.file("wait1.avi")}, kHeldSeconds));
  EXPECT_EQ(runBatch({"--status", root()}).out,
            root() + ": 2 pending, 1 running, 0 finished, 0 failed\n");
  ::kill(batch.pid(), SIGTERM);
  const Outcome o = batch.wait(kBatchSeconds);
  killSession(batch.pid());
  ASSERT_FALSE(o.hung);
  EXPECT_EQ(runBatch({"--status", root()}).out,
            root() + ": 0 pending, 0 running, 0 finished, 3 failed\n")
      << "what --resume would run again";
}

// ROOT may be written by others: a folder in its list that would not stay
// below it is never counted, summarised or run into.
TEST_F(Batch, AListedFolderOutsideRootLeadsNowhere) {
  ASSERT_EQ(runBatch({root(), "312", videos.file("a.avi")}).exitStatus, 0);
  const std::string csv = readFile(root() + "/summary.csv");
  const std::string status = root() + ": 0 pending, 0 running, 1 finished, 0 failed\n";
  std::filesystem::create_directories(out.file("outside"));
  for (const std::string folder :
       {"../outside", "/abs/b.avi", "x/./b.avi", "x//b.avi", "x/../b.avi"}) {
    SCOPED_TRACE(folder);
    const std::string zero(1, '\0');
    writeFile(root() + "/batch-videos", "a.avi" + zero + videos.file("a.avi") + zero + folder +
                                            zero + videos.file("b.avi") + zero);
    EXPECT_EQ(runBatch({"--status", root()}).out, status);
    ASSERT_EQ(runBatch({"--summary", root()}).exitStatus, 0);
    EXPECT_EQ(readFile(root() + "/summary.csv"), csv);
    const ProcessResult resumed = runBatch({"--resume", root()});
    EXPECT_EQ(resumed.exitStatus, 2);
    EXPECT_NE(resumed.err.find(videos.file("b.avi") + " names no folder below ROOT"),
              std::string::npos)
        << resumed.err;
  }
  EXPECT_TRUE(std::filesystem::is_empty(out.file("outside")));
}
