// motion-batch fanning its videos out: the command line, the local engine
// through GNU parallel with one output folder per video, the progress line
// on a terminal, and values that parallel or a shell would read as their own.
#include "motion_analyzer.h"
#include "support/Child.h"
#include "support/TestSupport.h"
#include "tools/BatchTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace testing_support;
using namespace batch_testing;

namespace {

// "0-3,6" as the CPUs it names.
std::vector<int> cpuList(const std::string& text) {
  std::vector<int> cpus;
  std::stringstream ranges(text);
  for (std::string range; std::getline(ranges, range, ',');) {
    const std::string::size_type dash = range.find('-');
    const int first = std::stoi(range.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(range.substr(dash + 1));
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

// A summary cell holds the results.json member: numbers compared as numbers.
void expectCell(const std::string& cell, const nlohmann::ordered_json& value,
                const std::string& key) {
  if (value.is_number()) {
    EXPECT_DOUBLE_EQ(std::stod(cell), value.get<double>()) << key;
  } else if (value.is_boolean()) {
    EXPECT_EQ(cell, value.get<bool>() ? "true" : "false") << key;
  } else {
    EXPECT_EQ(cell, value.get<std::string>()) << key;
  }
}

}  // namespace

TEST_F(Batch, SeveralVideosTwoAtATimeEachInItsFolder) {
  const std::vector<std::string> names = {"a.avi", "b.avi", "c.avi", "missing.avi"};
  const ProcessResult r = runBatch(batchArgs({"-j", "2", root(), knownCamera()}, names));
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, root() + "/summary.csv\n");

  const auto rows = parseCsv(readFile(root() + "/summary.csv"));
  ASSERT_EQ(rows.size(), names.size() + 1);
  const auto a = resultsOf(root() + "/a.avi");
  std::vector<std::string> header = {"Folder", "Outcome"};
  for (const auto& member : a.items()) header.push_back(member.key());
  header.insert(header.end(), kProvenanceKeys.begin(), kProvenanceKeys.end());
  header.insert(header.end(), {kNoteColumn, "Outcome name", "Reason"});
  EXPECT_EQ(rows[0], header)
      << "the members of results.json in its order, then the provenance and the note";

  const std::vector<std::string> outcomes = {"END", "END", "Error during reading frame",
                                             "Error file not found"};
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& row = rows[i + 1];
    ASSERT_EQ(row.size(), header.size()) << names[i];
    EXPECT_EQ(row[0], names[i]);
    EXPECT_EQ(row[1], outcomes[i]);
    EXPECT_EQ(row.back(), "") << names[i] << ": nothing damaged";
    const std::string folder = root() + "/" + names[i];
    EXPECT_TRUE(fileExists(folder + "/AlgorithmLog.txt")) << names[i];
    if (!fileExists(folder + "/results.json")) {
      for (size_t k = 2; k < a.size() + 2; ++k) EXPECT_EQ(row[k], "") << names[i];
      continue;
    }
    const auto results = resultsOf(folder);
    size_t k = 2;
    for (const auto& member : results.items()) expectCell(row[k++], member.value(), member.key());
  }
  EXPECT_FALSE(fileExists(root() + "/missing.avi/results.json"));
  EXPECT_NE(resultsOf(root() + "/a.avi")["FSCR"], resultsOf(root() + "/b.avi")["FSCR"])
      << "fixture: two different videos";
}

TEST_F(Batch, RunThatCannotStartFailsTheBatch) {
  const ProcessResult r =
      runBatch({"-j", "2", root(), knownCamera(), videos.file("a.avi"), videos.file("b.avi")},
               {"MOTION_ANALYZER=" + out.file("no-such-program")});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("the run for a.avi could not be started"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the run for b.avi could not be started"), std::string::npos) << r.err;
  const auto rows = parseCsv(readFile(root() + "/summary.csv"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][1], "not started");
  EXPECT_EQ(rows[2][1], "not started");
}

// A video's folder is ROOT/<its name>: two of one name, the names the batch
// keeps in ROOT, the names of folders themselves, and names whose signal dump
// would overwrite the run's own streams are refused before any run.
TEST_F(Batch, VideoNamesThatCollideAreRefusedBeforeAnyRun) {
  std::filesystem::create_directory(videos.file("other"));
  writeRisingVideo(videos.file("other/a.avi"));
  struct Case {
    std::string video, message;
  };
  const std::vector<Case> cases = {
      {videos.file("other/a.avi"), "two videos are named a.avi"},
      {videos.file("summary.csv"), "may not be named summary.csv"},
      {videos.file("report.html"), "may not be named report.html"},
      {videos.file("batch.json"), "may not be named batch.json"},
      {videos.file("slurm-jobs"), "may not be named slurm-jobs"},
      {videos.file("slurm-logs"), "may not be named slurm-logs"},
      {videos.file("other/."), "may not be named ."},
      {videos.file("other/.."), "may not be named .."},
      {videos.file("stdout.mp4"), "its signal dump would be its run's stdout.txt"},
      {videos.file("stdmp4err.mp4"), "its signal dump would be its run's stderr.txt"},
  };
  for (const Case& c : cases) {
    if (c.video.find("other/") == std::string::npos) writeFile(c.video, "any bytes");
    const ProcessResult r = runBatch({root(), knownCamera(), videos.file("a.avi"), c.video});
    EXPECT_EQ(r.exitStatus, 2) << c.video;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(root())) << "nothing is created for " << c.video;
  }
}

TEST_F(Batch, SshLoginListPassesToParallel) {
  // ":" is this machine in GNU parallel's login list; "1/" allows one run there.
  const ProcessResult r = runBatch(
      {"--sshlogin", "1/:", root(), knownCamera(), videos.file("a.avi"), videos.file("b.avi")});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const auto rows = parseCsv(readFile(root() + "/summary.csv"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][1], "END");
  EXPECT_EQ(rows[2][1], "END");
}

// The command line's GNU conventions: --help and --version, options among
// the operands, "--" ending them, unknown or malformed options refused with
// a usage line and exit status 2, errors naming the file and the reason,
// and a camera ID no calibration knows refused before anything runs. No
// refused command line makes ROOT.
TEST_F(Batch, CommandLineOptions) {
  const std::string version = runProgram(MOTION_ANALYZER_PATH, {"-v"}).out;
  const std::string x = videos.file("a.avi"), usage = "Usage: motion-batch";
  const std::string dashRoot = out.file("dash");
  writeRisingVideo(videos.file("-dash.avi"), 40.0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // texts that standard output and error hold
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "--videos-per-task N", ""},
      {{"-h"}, 0, "--status ROOT", ""},
      {{"--version"}, 0, "motion-batch " + version, ""},
      {{"-j", "1", root(), knownCamera(), x, "--host-version", "2.0"},
       0,
       root() + "/summary.csv",
       ""},
      {{"--", dashRoot, knownCamera(), videos.file("-dash.avi")}, 0, dashRoot + "/summary.csv", ""},
      {{}, 2, "", usage},
      {{root(), knownCamera()}, 2, "", "ROOT, CAMERA_ID and at least one VIDEO are needed"},
      {{"--bogus", root(), knownCamera(), x}, 2, "", "unrecognized option '--bogus'\n" + usage},
      {{"-j"}, 2, "", "option requires an argument -- 'j'\n" + usage},
      {{"--summary"}, 2, "", "option '--summary' requires an argument\n" + usage},
      {{"--summary", root(), "extra"}, 2, "", "--summary takes ROOT alone\n" + usage},
      {{"--summary", out.file("none")}, 2, "", out.file("none") + ": No such file or directory"},
      {{"--status", x}, 2, "", x + ": Not a directory"},
      {{"--sshloginfile", out.file("none"), root(), knownCamera(), x},
       2,
       "",
       out.file("none") + ": No such file or directory"},
      {{"--resume", "--force", root(), knownCamera(), x},
       2,
       "",
       "--resume and --force exclude each other"},
      {{"--slurm", "-S", ":", root(), knownCamera(), x}, 2, "", "--slurm runs no ssh logins"},
      {{"--slurm", "-j", "50%", root(), knownCamera(), x}, 2, "", "-j takes a number of tasks"},
      {{"--slurm", "--videos-per-task", "0", root(), knownCamera(), x},
       2,
       "",
       "takes a number of videos"},
      {{"--slurm", "--mem", "lots", root(), knownCamera(), x}, 2, "", "takes a size"},
      {{"--no-wait", root(), knownCamera(), x}, 2, "", "go with --slurm"},
      {{"--partition", "p", root(), knownCamera(), x}, 2, "", "go with --slurm"},
      {{root(), "999", x},
       2,
       "",
       "no calibration knows camera ID 999 (known: " + std::string(ma_camera_ids()) + ")"},
      {{"--sshlogin", "1/:", root(), ":::", x}, 2, "", "no calibration knows camera ID :::"},
      {{"--", root(), "--x", x}, 2, "", "no calibration knows camera ID --x"},
      // Refused before sbatch is asked: no cluster answers here.
      {{"--slurm", "--no-wait", root(), "0312", x}, 2, "", "no calibration knows camera ID 0312"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " ... " + c.args.back());
    std::filesystem::remove_all(root());
    const ProcessResult r = runBatch(c.args);
    EXPECT_EQ(r.exitStatus, c.status) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.status != 0) {
      EXPECT_FALSE(fileExists(root()));
    }
  }
  EXPECT_EQ(summaryByFolder(dashRoot).at("'-dash.avi").at("Outcome"), "END") << "a video after --";
}

// A run whose result does not stand (one that could not save its record)
// counts as failed; the time left is told once a run has ended.
TEST_F(Batch, ProgressOnATerminalCountsRunsAndNamesTheVideos) {
  TempDir marks;
  writeRisingVideo(videos.file("nosave.avi"), 40.0);
  // script(1) gives the batch a terminal, as an operator's shell would.
  const std::string command = std::string(MOTION_BATCH_PATH) + " -j 2 " + root() + " 312 " +
                              videos.file("a.avi") + " " + videos.file("b.avi") + " " +
                              videos.file("nosave.avi");
  const ProcessResult r = runProgram(
      "script", {"-qec", command, "/dev/null"}, "",
      batchEnv({"MOTION_ANALYZER=" + writeHoldingAnalyzer(marks), "MARKS=" + marks.path()}));
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  std::vector<std::string> lines;
  for (std::string line : splitLines(r.out)) {
    for (size_t from = 0, end; from <= line.size(); from = end + 1) {
      end = std::min(line.find('\r', from), line.size());
      lines.push_back(line.substr(from, end - from));
    }
  }
  // Which run starts first is the scheduler's: each video is named on some
  // progress line while it runs, after the runs done and failed so far.
  const auto namedWhileRunning = [&lines](const std::string& name) {
    return std::any_of(lines.begin(), lines.end(), [&name](const std::string& line) {
      return line.find(" done, ") != std::string::npos &&
             line.find(" failed") != std::string::npos &&
             line.find(" " + name) != std::string::npos;
    });
  };
  for (const char* name : {"a.avi", "b.avi", "nosave.avi"})
    EXPECT_TRUE(namedWhileRunning(name)) << r.out;
  const bool toldTimeLeft = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find(" left") != std::string::npos && line.find("about ") != std::string::npos;
  });
  EXPECT_TRUE(toldTimeLeft) << r.out;
  EXPECT_NE(r.out.find("3/3 done, 1 failed\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(MOTION_BATCH_JOB_PATH), std::string::npos) << "no job command: " << r.out;
}

// GNU parallel reads ":::" and "::::" as separators of its inputs: a host
// version of that text still reaches the run as it is (a camera ID of it is
// refused up front).
TEST_F(Batch, SeparatorLikeValuesReachTheRunIntact) {
  struct Case {
    std::string camera, hostVersion, lastLine;
  };
  const std::vector<Case> cases = {{knownCamera(), ":::", "END"}, {knownCamera(1), "::::", "END"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera + " " + c.hostVersion);
    std::filesystem::remove_all(root());
    const ProcessResult r =
        runBatch({"--host-version", c.hostVersion, root(), c.camera, videos.file("a.avi")});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const auto provenance = nlohmann::json::parse(readFile(root() + "/a.avi/provenance.json"));
    EXPECT_EQ(provenance["CameraID"], c.camera);
    EXPECT_EQ(provenance["HostVersion"], c.hostVersion);
    EXPECT_EQ(summaryByFolder(root()).at("a.avi").at("Outcome"), c.lastLine);
    EXPECT_EQ(resultsOf(root() + "/a.avi")["App_Version"], c.hostVersion);
  }
}

TEST_F(Batch, ShellTextInAVideosPathIsNeverRunLocally) {
  expectShellTextNeverRuns(videos, root(), {"-j", "2"}, {});
}

// On a terminal each job runs inside the progress line's fixed wrapper.
TEST_F(Batch, ShellTextInAVideosPathIsNeverRunLocallyOnATerminal) {
  expectShellTextNeverRuns(videos, root(), {"-j", "2"}, {}, true);
}

// Each local run sees every CPU, so the batch gives each its share: the CPUs
// the batch may use divided by the runs at once. A program in place of the
// library runs on that many CPUs of its job slot's own, so that runs at once
// never share one; the library's runs decode on that many threads.
TEST_F(Batch, EachLocalRunTakesItsShareOfTheCpus) {
  const std::string analyzer = out.file("cpus-analyzer");
  writeFile(analyzer, std::string("#!/bin/bash\nreal=") + MOTION_ANALYZER_PATH + R"(
[ "$1" = -v ] && exec "$real" -v
grep '^Cpus_allowed_list' /proc/self/status | cut -f2 > "$MARKS/${1##*/}.cpus"
exec "$real" "$@"
)");
  std::filesystem::permissions(analyzer, std::filesystem::perms::owner_all);
  const int cpus = std::stoi(runProgram("nproc", {}).out);
  for (const int jobs : {1, 2, 3}) {
    SCOPED_TRACE(jobs);
    TempDir marks;
    std::vector<std::string> args = {"-j", std::to_string(jobs),
                                     out.file("runs-" + std::to_string(jobs)), knownCamera()};
    for (int v = 0; v < jobs; ++v) {
      const std::string name = videos.file("v" + std::to_string(v) + ".avi");
      std::filesystem::copy_file(videos.file("a.avi"), name,
                                 std::filesystem::copy_options::overwrite_existing);
      args.push_back(name);
    }
    const ProcessResult r =
        runBatch(args, {"MOTION_ANALYZER=" + analyzer, "MARKS=" + marks.path()});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    std::vector<int> seen;
    for (int v = 0; v < jobs; ++v) {
      const std::string list = readFile(marks.file("v" + std::to_string(v) + ".avi.cpus"));
      const std::vector<int> run = cpuList(list);
      EXPECT_EQ(static_cast<int>(run.size()), std::max(1, cpus / jobs)) << list;
      seen.insert(seen.end(), run.begin(), run.end());
    }
    std::sort(seen.begin(), seen.end());
    if (jobs <= cpus) {
      EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end())
          << "runs at once share a CPU";
    }
  }
}
