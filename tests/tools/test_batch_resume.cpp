// motion-batch --resume: a ROOT holding runs changed only on request, a
// batch killed whole and resumed, a run that outlived its batch waited for,
// and which runs go again by their outcome, their video's bytes, their
// algorithm, or a record that cannot be read.
#include "support/Child.h"
#include "support/Daemons.h"
#include "support/TestSupport.h"
#include "tools/BatchTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace testing_support;
using namespace batch_testing;

namespace {

int parentOf(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  int parent = 0;
  const size_t end = stat.rfind(')');
  if (end == std::string::npos || std::sscanf(stat.c_str() + end + 1, " %*c %d", &parent) != 1)
    return 0;
  return parent;
}

// A child of the batch is blocked on a lock: the kernel lists each waiter
// in /proc/locks as "N: -> FLOCK ADVISORY WRITE PID ...".
bool waitingForALock(pid_t batch) {
  std::istringstream locks(readFile("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string number, arrow, type, advisory, mode;
    pid_t pid = 0;
    if (words >> number >> arrow >> type >> advisory >> mode >> pid && arrow == "->" &&
        parentOf(pid) == batch)
      return true;
  }
  return false;
}

// A JSON object whose member "x" holds arrays nested depth deep.
std::string nestedObject(const std::string& object, size_t depth) {
  return object.substr(0, object.rfind('}')) + (object.size() > 2 ? "," : "") +
         "\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

constexpr size_t kDeeperThanAnyRun = 400000;

}  // namespace

// Without --resume or --force, and with other settings than the batch it
// would continue, a ROOT holding runs is left exactly as it was.
TEST_F(Batch, ARootHoldingRunsIsChangedOnlyOnRequest) {
  ASSERT_EQ(runBatch({root(), knownCamera(), videos.file("a.avi")}).exitStatus, 0);
  const std::string log = readFile(root() + "/a.avi/AlgorithmLog.txt");
  const std::string csv = readFile(root() + "/summary.csv");
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "already holds runs of 1 of these videos (a.avi...): --resume"},
      {{"--resume", "--host-version", "2.0"}, "ran with camera 312, host version 1.0.0"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {root(), knownCamera(), videos.file("a.avi")});
    const ProcessResult r = runBatch(args);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  const ProcessResult other = runBatch({"--resume", root(), knownCamera(1), videos.file("a.avi")});
  EXPECT_EQ(other.exitStatus, 2);
  EXPECT_NE(other.err.find("ran with camera 312"), std::string::npos) << other.err;
  EXPECT_EQ(readFile(root() + "/a.avi/AlgorithmLog.txt"), log);
  EXPECT_EQ(readFile(root() + "/summary.csv"), csv);
}

TEST_F(Batch, ResumeAfterTheWholeBatchWasKilled) {
  // Three at a time: the first three finish, the next three are held, so
  // the last is never started.
  const std::vector<std::string> names = {"done.avi",  "c.avi",     "nosave.avi", "hold1.avi",
                                          "hold2.avi", "wait1.avi", "later.avi"};
  for (const auto& n : names) {
    if (n != "c.avi") writeRisingVideo(videos.file(n), 50.0 + static_cast<double>(n.size()));
  }
  TempDir marks;
  const std::string wrapper = writeHoldingAnalyzer(marks);
  // setsid: the batch leads a session of its own, which the test kills whole.
  Child batch("/usr/bin/setsid",
              batchArgs({MOTION_BATCH_PATH, "-j", "3", root(), knownCamera()}, names), Stdout::File,
              batchEnv({"MOTION_ANALYZER=" + wrapper, "MARKS=" + marks.path()}));
  const bool held = waitForFiles(
      {marks.file("hold1.avi"), marks.file("hold2.avi"), marks.file("wait1.avi")}, kBatchSeconds);
  killSession(batch.pid());
  const Outcome killed = batch.wait(kBatchSeconds);
  ASSERT_TRUE(held) << "the runs were not held: " << killed.err;
  ASSERT_EQ(killed.signal, SIGKILL);
  ASSERT_FALSE(fileExists(root() + "/later.avi"));
  ASSERT_NE(readFile(root() + "/hold1.avi/stdout.txt").find("START"), std::string::npos);
  const std::string doneLog = readFile(root() + "/done.avi/AlgorithmLog.txt");
  const std::string badLog = readFile(root() + "/c.avi/AlgorithmLog.txt");
  ASSERT_EQ(countOf(splitLines(readFile(root() + "/nosave.avi/stdout.txt")),
                    "Error could not save results"),
            1u);

  const ProcessResult r =
      runBatch(batchArgs({"--resume", "-j", "3", root(), knownCamera()}, names));
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(readFile(root() + "/done.avi/AlgorithmLog.txt"), doneLog) << "finished: not run again";
  EXPECT_EQ(readFile(root() + "/c.avi/AlgorithmLog.txt"), badLog) << "finished: not run again";
  const auto rows = summaryByFolder(root());
  ASSERT_EQ(rows.size(), names.size());
  for (const auto& n : names) {
    const std::string dir = root() + "/" + n;
    EXPECT_EQ(countOf(runLogMessages(dir), "START"), 1u) << n;
    EXPECT_EQ(parseHistory(dir + "/Tests.xml").size(), 1u) << n;
    EXPECT_EQ(rows.at(n).at("Outcome"), n == "c.avi" ? "Error during reading frame" : "END") << n;
    EXPECT_EQ(rows.at(n).at("VideoPath"), videos.file(n));
  }
}

// A run that outlived its batch keeps its folder locked: --resume waits for
// it, and only then clears the folder and runs the video again.
TEST_F(Batch, ResumeWaitsForARunThatOutlivedItsBatch) {
  const std::vector<std::string> names = {"a.avi", "detach.avi"};
  writeRisingVideo(videos.file("detach.avi"), 30.0);
  TempDir marks;
  Child batch(
      "/usr/bin/setsid", batchArgs({MOTION_BATCH_PATH, root(), knownCamera()}, names), Stdout::File,
      batchEnv({"MOTION_ANALYZER=" + writeHoldingAnalyzer(marks), "MARKS=" + marks.path()}));
  const bool held = waitForFiles({marks.file("detach.avi")}, kBatchSeconds);
  killSession(batch.pid());
  batch.wait(kBatchSeconds);
  ASSERT_TRUE(held);
  // Ended by the test whatever happens, by the pid it left.
  struct Run {
    pid_t pid;
    void end() {
      if (pid > 0) ::kill(pid, SIGKILL);
      pid = 0;
    }
    ~Run() { end(); }
  } run{std::stoi(readFile(marks.file("detach.avi")))};

  Child resume(MOTION_BATCH_PATH, batchArgs({"--resume", root(), knownCamera()}, names),
               Stdout::File, batchEnv());
  ASSERT_TRUE(waitUntil([&] { return waitingForALock(resume.pid()); }, kBatchSeconds));
  EXPECT_TRUE(fileExists(root() + "/detach.avi/stderr.txt")) << "not cleared while it runs";
  run.end();
  const Outcome o = resume.wait(kBatchSeconds);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("waiting for the run going on in " + root() + "/detach.avi"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(summaryByFolder(root()).at("detach.avi").at("Outcome"), "END");
  EXPECT_EQ(countOf(runLogMessages(root() + "/detach.avi"), "START"), 1u);
}

TEST_F(Batch, ResumeRunsAgainOnlyTheVideosWhoseBytesOrAlgorithmChanged) {
  const std::vector<std::string> names = {"a.avi", "b.avi", "c.avi", "d.avi"};
  writeRisingVideo(videos.file("d.avi"), 30.0);
  ASSERT_EQ(runBatch(batchArgs({root(), knownCamera()}, names)).exitStatus, 0);
  const auto first = summaryByFolder(root());
  const std::string aLog = readFile(root() + "/a.avi/AlgorithmLog.txt");
  // a.avi copied over itself: a new time, the same bytes.
  std::filesystem::copy_file(videos.file("a.avi"), out.file("copy"));
  std::filesystem::rename(out.file("copy"), videos.file("a.avi"));
  writeRisingVideo(videos.file("b.avi"), 20.0);
  // d.avi's run as an older algorithm version would have left it.
  auto older = resultsOf(root() + "/d.avi");
  older["Alg_Version"] = "1.0.0.0";
  writeFile(root() + "/d.avi/results.json", older.dump());

  const ProcessResult r = runBatch(batchArgs({"--resume", root(), knownCamera()}, names));
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.err.find(videos.file("b.avi") + " changed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("a.avi"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(root() + "/a.avi/AlgorithmLog.txt"), aLog);
  const auto rows = summaryByFolder(root());
  EXPECT_EQ(rows.at("a.avi"), first.at("a.avi"));
  EXPECT_EQ(rows.at("c.avi"), first.at("c.avi"));
  EXPECT_NE(rows.at("b.avi").at("VideoSHA256"), first.at("b.avi").at("VideoSHA256"));
  EXPECT_NE(rows.at("b.avi").at("FSCR"), first.at("b.avi").at("FSCR"));
  EXPECT_EQ(rows.at("d.avi").at("Alg_Version"), first.at("d.avi").at("Alg_Version"));
  for (const std::string n : {"b.avi", "d.avi"}) {
    EXPECT_EQ(countOf(runLogMessages(root() + "/" + n), "START"), 1u) << n << ": cleared, then run";
    EXPECT_EQ(parseHistory(root() + "/" + n + "/Tests.xml").size(), 1u) << n;
  }
}

// The rule of a resumed batch, outcome by outcome: those of the video itself
// stand, those of the run (a shortage, a cancel, a failed save) run again,
// and so does a record that names no outcome or cannot be read. A folder of
// an older batch, without the record, is judged by its last line. --status
// counts as finished what --resume keeps.
TEST_F(Batch, ResumeKeepsTheVideosOutcomesAndRunsTheRunsOutcomesAgain) {
  struct Case {
    std::string record;    // outcome.json; empty: none, as an older batch left it
    std::string lastLine;  // of stdout.txt, put there when there is no record
    bool runsAgain;
  };
  const std::vector<Case> cases = {
      {outcomeText("completed"), "", false},
      {outcomeText("saturated"), "", false},
      {outcomeText("video-not-found"), "", false},
      {outcomeText("open-failed"), "", false},
      {outcomeText("lead-in-failed"), "", false},
      {outcomeText("reference-empty"), "", false},
      {outcomeText("frame-empty"), "", false},
      {outcomeText("frame-size-differs"), "", false},
      {outcomeText("wrong-camera"), "", true},
      {outcomeText("cancelled"), "", true},
      {outcomeText("invalid-argument"), "", true},
      {outcomeText("save-failed"), "", true},
      {outcomeText("failed"), "", true},
      {outcomeText("unknown"), "", true},
      {R"({"Reason":""})", "", true},
      {R"({"Outcome":"completed")", "", true},
      {nestedObject(outcomeText("completed"), kDeeperThanAnyRun), "", true},
      {"", "END", false},
      {"", "Error during reading frame", false},
      {"", "Error could not save results", true},
      {"", "0.500000", true},
  };
  const std::string dir = root() + "/a.avi";
  ASSERT_EQ(runBatch({root(), knownCamera(), videos.file("a.avi")}).exitStatus, 0);
  ASSERT_EQ(outcomeOf(dir), "completed");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.substr(0, 60) + c.lastLine);
    if (c.record.empty()) {
      std::filesystem::remove(dir + "/outcome.json");
      auto lines = splitLines(readFile(dir + "/stdout.txt"));
      lines.back() = c.lastLine;
      std::string text;
      for (const std::string& line : lines) text += line + "\n";
      writeFile(dir + "/stdout.txt", text);
    } else {
      writeFile(dir + "/outcome.json", c.record);
    }
    writeFile(dir + "/mark", "");  // cleared with the folder when the run goes again
    const ProcessResult status = runBatch({"--status", root()});
    EXPECT_NE(status.out.find(c.runsAgain ? " 0 finished, 1 failed" : " 1 finished, 0 failed"),
              std::string::npos)
        << status.out << status.err;
    const ProcessResult r = runBatch({"--resume", root(), knownCamera(), videos.file("a.avi")});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(fileExists(dir + "/mark"), !c.runsAgain);
    if (c.runsAgain) {
      EXPECT_EQ(outcomeOf(dir), "completed") << "the run again records its own";
    }
  }
}

// A video not found is an outcome of the video: its run stands while the
// video is missing, and runs once a video is there.
TEST_F(Batch, AMissingVideosRunStandsUntilTheVideoIsThere) {
  const std::string video = videos.file("later.avi"), dir = root() + "/later.avi";
  ASSERT_EQ(runBatch({root(), knownCamera(), video}).exitStatus, 0);
  ASSERT_EQ(outcomeOf(dir), "video-not-found");
  for (bool there : {false, true}) {
    SCOPED_TRACE(there ? "the video is there" : "still missing");
    if (there) writeRisingVideo(video);
    writeFile(dir + "/mark", "");
    const ProcessResult r = runBatch({"--resume", root(), knownCamera(), video});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(fileExists(dir + "/mark"), !there);
    EXPECT_EQ(outcomeOf(dir), there ? "completed" : "video-not-found");
  }
}

// A results.json, provenance.json or outcome.json nested far deeper than
// any run writes them, or far larger (a sparse file): neither built whole
// nor read whole. The summary leaves that file's cells empty and its note
// says why; --resume runs the video again (even when only its time changed,
// which rewrites a kept provenance) and says why.
TEST_F(Batch, AHugeOrDeeplyNestedRecordIsDamageAndItsRunGoesAgain) {
  constexpr off_t kSparseBytes = off_t{3} << 30;
  const std::string tooDeep = "is nested deeper than 256 levels";
  const std::string tooLarge = "holds more than 1048576 bytes";
  struct Case {
    std::string file;
    bool sparse;
    std::string emptyCell;  // a column the summary takes from the file; none: it reads no such file
  };
  const std::vector<Case> cases = {
      {"results.json", false, "FSCR"},
      {"results.json", true, "FSCR"},
      {"provenance.json", false, "VideoSHA256"},
      {"provenance.json", true, "VideoSHA256"},
      {"outcome.json", false, ""},
      {"outcome.json", true, ""},
  };
  const std::string dir = root() + "/a.avi";
  ASSERT_EQ(runBatch({root(), knownCamera(), videos.file("a.avi")}).exitStatus, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + (c.sparse ? " sparse" : " nested"));
    const std::string path = dir + "/" + c.file;
    if (c.sparse) {
      ASSERT_EQ(::truncate(path.c_str(), kSparseBytes), 0);
    } else {
      writeFile(path, nestedObject(readFile(path), kDeeperThanAnyRun));
    }
    const std::string why = c.file + " " + (c.sparse ? tooLarge : tooDeep);
    if (!c.emptyCell.empty()) {
      const ProcessResult summary = runBatch({"--summary", root()});
      ASSERT_EQ(summary.exitStatus, 0) << summary.err;
      const SummaryRow row = summaryByFolder(root()).at("a.avi");
      EXPECT_EQ(row.at(c.emptyCell), "");
      EXPECT_EQ(row.at(kNoteColumn), why);
      EXPECT_EQ(row.at("Outcome"), "END");
    }
    writeFile(dir + "/mark", "");
    std::filesystem::last_write_time(videos.file("a.avi"),
                                     std::filesystem::file_time_type::clock::now());
    const ProcessResult r = runBatch({"--resume", root(), knownCamera(), videos.file("a.avi")});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.err.find(dir + "/" + why + ": running it again"), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(dir + "/mark")) << "run again";
    EXPECT_EQ(summaryByFolder(root()).at("a.avi").at(kNoteColumn), "");
  }
}

// A batch.json that is no batch's record stops a resumed batch with exit
// status 2, and stays as it was.
TEST_F(Batch, AnInvalidBatchRecordIsRefused) {
  for (const std::string& text : {std::string("not json"), std::string("[]"),
                                  std::string(R"({"CameraID":312,"HostVersion":"1.0.0"})")}) {
    SCOPED_TRACE(text);
    std::filesystem::remove_all(root());
    std::filesystem::create_directories(root());
    writeFile(root() + "/batch.json", text);
    const ProcessResult r = runBatch({"--resume", root(), knownCamera(), videos.file("c.avi")});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_NE(r.err.find("is no batch's record"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(root() + "/batch.json"), text);
    EXPECT_FALSE(fileExists(root() + "/c.avi"));
  }
}
