// motion-batch's engines for real: two loopback sshd and a one-node Slurm
// cluster (support/Daemons.h), each batch's runs equal to a local batch's.
// The daemons need root; the sanitizer build leaves these tests out.
#include "app/SignalDump.h"
#include "support/Child.h"
#include "support/Daemons.h"
#include "support/TestSupport.h"
#include "tools/BatchTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

using namespace testing_support;
using namespace batch_testing;

namespace {

// Columns that rightly differ between two runs of the same video.
const std::set<std::string> kWhenAndWhere = {"StartedAt", "FinishedAt", "Host"};

// Two batches of the same videos gave the same runs: the files byte for byte,
// the run log's messages, and the summary but for when and where each ran.
void expectSameRuns(const std::string& root, const std::string& expectedRoot,
                    const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string dir = root + "/" + name, expected = expectedRoot + "/" + name;
    for (const std::string& file :
         {std::string("results.json"), std::string("Tests.xml"), signalDumpStem(name) + "txt"}) {
      EXPECT_EQ(fileExists(dir + "/" + file), fileExists(expected + "/" + file)) << dir << file;
      EXPECT_EQ(readFile(dir + "/" + file), readFile(expected + "/" + file)) << dir << file;
    }
    EXPECT_EQ(runLogMessages(dir), runLogMessages(expected)) << dir;
  }
  auto rows = summaryByFolder(root), expectedRows = summaryByFolder(expectedRoot);
  ASSERT_EQ(rows.size(), names.size());
  for (auto* table : {&rows, &expectedRows}) {
    for (auto& [folder, row] : *table) {
      for (const std::string& key : kWhenAndWhere) row.erase(key);
    }
  }
  EXPECT_EQ(rows, expectedRows);
}

const std::vector<std::string> kFleetVideos = {"a.avi", "two words.avi", "it's \"quoted\".avi",
                                               "c.avi"};

class DaemonBatch : public Batch {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the daemons run as root";
    Batch::SetUp();
    for (const auto& n : kFleetVideos) {
      if (n != "c.avi" && n != "a.avi") writeRisingVideo(videos.file(n), 70.0);
    }
  }
  std::string local() const { return out.file("local"); }
  void runLocally(const std::vector<std::string>& names) {
    const ProcessResult r = runBatch(batchArgs({"-j", "2", local(), knownCamera()}, names));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  }

  TempDir etc;
  Daemons daemons;
};

// Two loopback sshd logins, each allowing two jobs at once.
class SshFleet : public DaemonBatch {
 protected:
  void SetUp() override {
    DaemonBatch::SetUp();
    if (IsSkipped()) return;
    const LoopbackSshd sshd(daemons, etc.path());
    ASSERT_TRUE(sshd.makeKeys());
    for (int i = 0; i < kLogins; ++i) {
      const std::string login = sshd.start(i);
      ASSERT_FALSE(login.empty()) << "sshd " << i << ": "
                                  << daemons.log("sshd" + std::to_string(i));
      logins.push_back("2/" + login);
    }
  }

  static constexpr int kLogins = 2;
  std::vector<std::string> logins;
};

// Arrays of at most kMaxArraySize tasks, so a batch of a few videos takes
// several.
class Slurm : public DaemonBatch {
 protected:
  static constexpr int kMaxArraySize = 3;
  void SetUp() override {
    DaemonBatch::SetUp();
    if (IsSkipped()) return;
    const std::string unavailable = SlurmCluster::unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    ASSERT_TRUE(cluster.start()) << "the node never became idle\n" << cluster.logs();
  }
  std::string conf() const { return cluster.conf(); }
  std::string slurmConf() const { return cluster.confEnv(); }
  std::vector<std::string> slurmEnv() const { return {cluster.confEnv()}; }
  std::vector<std::string> jobsInQueue() const { return cluster.jobsInQueue(); }

  SlurmCluster cluster{daemons, etc.path(), kMaxArraySize};
};

}  // namespace

TEST_F(SshFleet, OneBatchOverTwoLoopbackSshdEqualsALocalBatch) {
  runLocally(kFleetVideos);
  const ProcessResult r = runBatch(
      batchArgs({"--sshlogin", logins.at(0), "--sshlogin", logins.at(1), root(), knownCamera()},
                kFleetVideos));
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  expectSameRuns(root(), local(), kFleetVideos);
  daemons.stop();
  for (const std::string name : {"sshd0", "sshd1"}) {
    EXPECT_NE(daemons.log(name).find("Accepted publickey for root"), std::string::npos)
        << name << " ran no job: " << daemons.log(name);
  }
}

size_t filesIn(const std::string& folder) {
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    files += entry.is_regular_file();
  return files;
}

// One video per task and several bundled into a task give the runs of a
// local batch; arrays hold at most MaxArraySize tasks. The waiting batch
// names its arrays and tells how far it got.
TEST_F(Slurm, JobArraysOneOrSeveralVideosPerTaskEqualALocalBatch) {
  runLocally(kFleetVideos);
  struct Case {
    std::string perTask;
    size_t arrays, tasks;
  };
  // 4 videos: 4 tasks in arrays of at most 3; or tasks of 3 and 1 videos.
  for (const Case& c : {Case{"1", 2, 4}, Case{"3", 1, 2}}) {
    SCOPED_TRACE(c.perTask + " per task");
    const std::string slurmRoot = out.file("per-task-" + c.perTask);
    const ProcessResult r =
        runBatch(batchArgs({"--slurm", "--partition", "batch", "-j", "2", "--videos-per-task",
                            c.perTask, slurmRoot, knownCamera()},
                           kFleetVideos),
                 slurmEnv());
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    expectSameRuns(slurmRoot, local(), kFleetVideos);
    const auto ids = splitLines(readFile(slurmRoot + "/slurm-jobs"));
    EXPECT_EQ(ids.size(), c.arrays);
    for (const auto& id : ids) {
      EXPECT_NE(r.err.find("job array " + id + " submitted"), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find("motion-batch: 0 pending, 0 running, 4 finished, 0 failed\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(filesIn(slurmRoot + "/slurm-logs"), c.tasks);
  }
}

// A wrapper in place of the analyzer that holds the run of "gate*" videos
// until the file "open" appears in MARKS, leaving the mark "started".
std::string writeGatedAnalyzer(const TempDir& dir) {
  const std::string path = dir.file("gated-analyzer");
  writeFile(path, std::string("#!/bin/bash\nreal=") + MOTION_ANALYZER_PATH + R"(
[ "$1" = -v ] && exec "$real" -v
case ${1##*/} in
  gate*) touch "$MARKS/started"; while [ ! -e "$MARKS/open" ]; do sleep 0.05; done ;;
esac
exec "$real" "$@"
)");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// --no-wait returns once the arrays and the summary job that depends on
// them are submitted, with their IDs; --status tells the runs apart while
// one is held, and the summary job writes the summary once all have ended.
TEST_F(Slurm, NoWaitLeavesTheSummaryToAJobAndStatusTellsHowFarItGot) {
  TempDir marks;
  writeRisingVideo(videos.file("gate.avi"), 30.0);
  const std::vector<std::string> names = {"gate.avi", "a.avi", "c.avi", "missing.avi"};
  const ProcessResult r = runBatch(
      batchArgs({"--slurm", "--no-wait", "-j", "1", "--videos-per-task", "1", "--cpus-per-task",
                 "2", "--mem", "100M", root(), knownCamera()},
                names),
      {"MOTION_ANALYZER=" + writeGatedAnalyzer(marks), "MARKS=" + marks.path(), slurmConf()});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const auto ids = splitLines(r.out);
  ASSERT_EQ(ids.size(), 3u) << "two arrays (at most 3 tasks each) and the summary job: " << r.out;
  EXPECT_EQ(splitLines(readFile(root() + "/slurm-jobs")), ids);
  EXPECT_NE(r.err.find("summary job " + ids[2] + " submitted"), std::string::npos) << r.err;
  const bool held = waitForFiles({marks.file("started")}, kBatchSeconds);
  EXPECT_FALSE(fileExists(root() + "/summary.csv")) << "written before the runs ended";

  const std::string array = runProgram("scontrol", {"show", "job", ids[0]}, "", slurmEnv()).out;
  EXPECT_NE(array.find("MinMemoryNode=100M"), std::string::npos) << array;
  EXPECT_NE(array.find("CPUs/Task=2"), std::string::npos) << array;
  const std::string summaryJob =
      runProgram("scontrol", {"show", "job", ids[2]}, "", slurmEnv()).out;
  for (const std::string& id : {ids[0], ids[1]}) {
    EXPECT_NE(summaryJob.find("afterany:" + id), std::string::npos) << summaryJob;
  }
  // A trailing "/" still names the folder that Slurm has as the jobs' own.
  const ProcessResult during = runBatch({"--status", root() + "/"}, slurmEnv());
  EXPECT_EQ(during.exitStatus, 0) << during.err;
  EXPECT_EQ(during.out, root() + ": 3 pending, 1 running, 0 finished, 0 failed\n" +
                            "Slurm: 3 tasks pending, 1 running; summary job " + ids[2] +
                            " PENDING\n");
  writeFile(marks.file("open"), "");
  ASSERT_TRUE(held);

  EXPECT_TRUE(waitUntil([&] { return jobsInQueue().empty(); }, kBatchSeconds));
  const auto rows = summaryByFolder(root());
  ASSERT_EQ(rows.size(), names.size());
  EXPECT_EQ(rows.at("gate.avi").at("Outcome"), "END");
  EXPECT_EQ(rows.at("c.avi").at("Outcome"), "Error during reading frame");
  EXPECT_EQ(rows.at("missing.avi").at("Outcome"), "Error file not found");
  EXPECT_TRUE(fileExists(root() + "/slurm-logs/summary-" + ids[2] + ".out"));
  // A video not found is an outcome of the video, which --resume keeps.
  const ProcessResult after = runBatch({"--status", root()}, slurmEnv());
  EXPECT_EQ(after.out, root() + ": 0 pending, 0 running, 4 finished, 0 failed\n");
}

// A batch whose arrays sbatch refuses saves nothing and points at no file
// that is not there.
TEST_F(Slurm, ARefusedSubmissionNamesNoMissingFile) {
  const ProcessResult r = runBatch({"--slurm", "--slurm-option", "--no-such-option", root(),
                                    knownCamera(), videos.file("a.avi")},
                                   slurmEnv());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("the run for a.avi could not be started\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("(see "), std::string::npos) << r.err;
  EXPECT_FALSE(fileExists(root() + "/a.avi")) << "the folder made for the run is taken back";
}

// The batch is killed while a task is held: the task outlives it on the
// cluster, and --resume cancels its array before running it again.
TEST_F(Slurm, ResumeCancelsTheArrayTheKilledBatchLeft) {
  const std::vector<std::string> names = {"a.avi", "wait1.avi", "b.avi"};
  writeRisingVideo(videos.file("wait1.avi"), 30.0);
  TempDir marks;
  Child batch("/usr/bin/setsid",
              batchArgs({MOTION_BATCH_PATH, "--slurm", "-j", "2", root(), knownCamera()}, names),
              Stdout::File,
              batchEnv({"MOTION_ANALYZER=" + writeHoldingAnalyzer(marks), "MARKS=" + marks.path(),
                        slurmConf()}));
  const bool held = waitForFiles({marks.file("wait1.avi")}, kBatchSeconds);
  killSession(batch.pid());
  batch.wait(kBatchSeconds);
  ASSERT_TRUE(held);
  ASSERT_FALSE(jobsInQueue().empty()) << "the held task outlives the batch";

  const ProcessResult r = runBatch(
      batchArgs({"--slurm", "--resume", "-j", "2", root(), knownCamera()}, names), slurmEnv());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(jobsInQueue().empty());
  const auto rows = summaryByFolder(root());
  for (const auto& n : names) {
    EXPECT_EQ(rows.at(n).at("Outcome"), "END") << n;
    EXPECT_EQ(countOf(runLogMessages(root() + "/" + n), "START"), 1u) << n;
    EXPECT_EQ(parseHistory(root() + "/" + n + "/Tests.xml").size(), 1u) << n;
  }
}

// Slurm expands "%" in an output path: a ROOT with one keeps its logs there.
TEST_F(Slurm, APercentInRootIsNoPatternForSlurm) {
  const std::string percentRoot = out.file("runs%j%%x");
  const ProcessResult r = runBatch({"--slurm", "--videos-per-task", "1", percentRoot, knownCamera(),
                                    videos.file("a.avi"), videos.file("c.avi")},
                                   slurmEnv());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(summaryByFolder(percentRoot).at("a.avi").at("Outcome"), "END");
  EXPECT_EQ(filesIn(percentRoot + "/slurm-logs"), 2u);
  size_t entries = 0;
  for (auto it = std::filesystem::directory_iterator(out.path());
       it != std::filesystem::directory_iterator(); ++it)
    ++entries;
  EXPECT_EQ(entries, 1u) << "no folder of an expanded name beside ROOT";
}

// slurm-jobs may hold any job ID: --resume cancels only arrays this user
// submitted under the batch's name into this ROOT.
TEST_F(Slurm, ResumeCancelsOnlyThisBatchsArrays) {
  ASSERT_EQ(
      runBatch({"--slurm", root(), knownCamera(), videos.file("c.avi")}, slurmEnv()).exitStatus, 0);
  struct Foreign {
    std::vector<std::string> ids;
    std::string conf;
    ~Foreign() {
      for (const auto& id : ids) runProgram("scancel", {id}, "", {conf});
    }
  } foreign{{}, slurmConf()};
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--job-name=other", "--chdir=" + root()},
        std::vector<std::string>{"--job-name=motion-batch", "--chdir=" + out.path()}}) {
    std::vector<std::string> args = {"--parsable", "--output=/dev/null", "--wrap", "sleep 1000"};
    args.insert(args.begin(), options.begin(), options.end());
    const ProcessResult s = runProgram("sbatch", args, "", {slurmConf()});
    ASSERT_EQ(s.exitStatus, 0) << s.err;
    foreign.ids.push_back(s.out.substr(0, s.out.find_first_of(";\n")));
  }
  {
    std::string jobs = readFile(root() + "/slurm-jobs");
    for (const auto& id : foreign.ids) jobs += id + "\n";
    writeFile(root() + "/slurm-jobs", jobs);
  }
  const ProcessResult r =
      runBatch({"--slurm", "--resume", root(), knownCamera(), videos.file("c.avi")}, slurmEnv());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const auto queued = jobsInQueue();
  for (const auto& id : foreign.ids) {
    EXPECT_NE(std::find(queued.begin(), queued.end(), id), queued.end()) << id << " was cancelled";
  }
}

TEST_F(SshFleet, ShellTextInAVideosPathIsNeverRunOverSsh) {
  expectShellTextNeverRuns(videos, root(), {"--sshlogin", logins.at(0)}, {});
}

TEST_F(Slurm, ShellTextInAVideosPathIsNeverRunByATask) {
  expectShellTextNeverRuns(videos, root(), {"--slurm", "--videos-per-task", "2"}, slurmEnv());
  EXPECT_EQ(filesIn(root() + "/slurm-logs"), 3u) << "5 videos in tasks of 2";
  EXPECT_FALSE(fileExists(root() + "/slurm-logs/lists"))
      << "the lists go once the tasks have ended";
}
