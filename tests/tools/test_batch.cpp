// motion-batch: many videos run through GNU parallel, one output folder each,
// the summary CSV gathered from the folders with each run's provenance, and
// interrupted or changed batches resumed.
#include "ResultFields.h"
#include "app/SignalDump.h"
#include "support/Child.h"
#include "support/Daemons.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

using namespace testing_support;

namespace {

// The job program the batch runs; without MOTION_ANALYZER it analyses in-process.
const std::string kJobEnv = std::string("MOTION_BATCH_JOB=") + MOTION_BATCH_JOB_PATH;
const std::vector<std::string> kProvenanceKeys = {"VideoPath", "VideoBytes", "VideoSHA256",
                                                  "StartedAt", "FinishedAt", "Host"};
// The summary's last column: why a file of the run could not be read.
const char kNoteColumn[] = "Note";
// Columns that rightly differ between two runs of the same video.
const std::set<std::string> kWhenAndWhere = {"StartedAt", "FinishedAt", "Host"};
// Deadlines that only guard against a hang.
constexpr double kBatchSeconds = 240;
constexpr auto kPoll = std::chrono::milliseconds(20);

// The environment of a batch: the job program's path and the entries given.
std::vector<std::string> batchEnv(std::vector<std::string> env = {}) {
  env.push_back(kJobEnv);
  return env;
}

ProcessResult runBatch(const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}) {
  return runProgram(MOTION_BATCH_PATH, args, "", batchEnv(env));
}

// The summary's rows by folder, each cell by its column's name.
using SummaryRow = std::map<std::string, std::string>;
std::map<std::string, SummaryRow> summaryByFolder(const std::string& root) {
  const auto rows = parseCsv(readFile(root + "/summary.csv"));
  std::map<std::string, SummaryRow> byFolder;
  for (size_t r = 1; r < rows.size(); ++r) {
    EXPECT_EQ(rows[r].size(), rows[0].size()) << "row " << r;
    SummaryRow& row = byFolder[rows[r][0]];
    for (size_t k = 0; k < rows[r].size() && k < rows[0].size(); ++k) row[rows[0][k]] = rows[r][k];
  }
  return byFolder;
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

nlohmann::ordered_json resultsOf(const std::string& folder) {
  return nlohmann::ordered_json::parse(readFile(folder + "/results.json"));
}

size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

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

bool waitForFiles(const std::vector<std::string>& paths, double seconds) {
  return waitUntil([&] { return std::all_of(paths.begin(), paths.end(), fileExists); }, seconds);
}

// SIGKILL to every live process of the session, again until none is left:
// the whole batch, its jobs and their runs end at once, as in a power cut.
void killSession(pid_t session) {
  for (bool found = true; found;) {
    found = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = readFile("/proc/" + pid + "/stat");
      const size_t end = stat.rfind(')');
      if (end == std::string::npos) continue;
      char state = 0;
      int parent = 0, group = 0, sid = 0;
      if (std::sscanf(stat.c_str() + end + 1, " %c %d %d %d", &state, &parent, &group, &sid) != 4 ||
          sid != session || state == 'Z')
        continue;
      ::kill(std::stoi(pid), SIGKILL);
      found = true;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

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

class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    writeRisingVideo(videos.file("a.avi"), 40.0);
    writeRisingVideo(videos.file("b.avi"), 90.0, 60);
    writeFile(videos.file("c.avi"), "not a video");
  }
  std::string root() const { return out.file("runs"); }
  std::vector<std::string> summary() const { return splitLines(readFile(root() + "/summary.csv")); }
  std::vector<std::string> batchArgs(std::vector<std::string> args,
                                     const std::vector<std::string>& names) const {
    for (const auto& n : names) args.push_back(videos.file(n));
    return args;
  }

  TempDir videos, out;
};

}  // namespace

TEST_F(Batch, SeveralVideosTwoAtATimeEachInItsFolder) {
  const std::vector<std::string> names = {"a.avi", "b.avi", "c.avi", "missing.avi"};
  const ProcessResult r = runBatch(batchArgs({"-j", "2", root(), "312"}, names));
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

// "YYYY-MM-DDTHH:MM:SSZ", every field of its fixed width.
bool isUtcTime(const std::string& text) {
  constexpr size_t kLength = 20;
  std::tm parts{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text.size() == kLength && end == text.c_str() + kLength;
}

TEST_F(Batch, ProvenanceTellsWhichBytesRanWhenAndWhere) {
  const std::string before = utcNow();
  const ProcessResult r = runBatch(batchArgs({root(), "312"}, {"a.avi", "c.avi", "missing.avi"}));
  const std::string after = utcNow();
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const auto rows = summaryByFolder(root());
  for (const std::string name : {"a.avi", "c.avi"}) {
    const SummaryRow& row = rows.at(name);
    const std::string video = videos.file(name);
    EXPECT_EQ(row.at("VideoPath"), video);
    EXPECT_EQ(row.at("VideoBytes"), std::to_string(std::filesystem::file_size(video)));
    const ProcessResult sum = runProgram("sha256sum", {video});
    ASSERT_EQ(sum.exitStatus, 0);
    EXPECT_EQ(row.at("VideoSHA256"), sum.out.substr(0, sum.out.find(' '))) << name;
    for (const std::string key : {"StartedAt", "FinishedAt"}) {
      EXPECT_TRUE(isUtcTime(row.at(key))) << key << " " << row.at(key);
    }
    // The format sorts as the time does.
    EXPECT_LE(before, row.at("StartedAt"));
    EXPECT_LE(row.at("StartedAt"), row.at("FinishedAt"));
    EXPECT_LE(row.at("FinishedAt"), after);
    EXPECT_EQ(row.at("Host"), hostName());
  }
  const SummaryRow& missing = rows.at("missing.avi");
  EXPECT_EQ(missing.at("VideoPath"), videos.file("missing.avi"));
  EXPECT_EQ(missing.at("VideoBytes"), "");
  EXPECT_EQ(missing.at("VideoSHA256"), "");
}

TEST_F(Batch, RunThatCannotStartFailsTheBatch) {
  const ProcessResult r =
      runBatch({"-j", "2", root(), "312", videos.file("a.avi"), videos.file("b.avi")},
               {"MOTION_ANALYZER=" + out.file("no-such-program")});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("the run for a.avi could not be started"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the run for b.avi could not be started"), std::string::npos) << r.err;
  const auto rows = parseCsv(readFile(root() + "/summary.csv"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][1], "not started");
  EXPECT_EQ(rows[2][1], "not started");
}

TEST_F(Batch, AForcedRerunThatSavesNoResultLeavesNoStaleRow) {
  ASSERT_EQ(runBatch({root(), "312", videos.file("a.avi")}).exitStatus, 0);
  ASSERT_EQ(summaryByFolder(root()).at("a.avi").at("Outcome"), "END");
  std::filesystem::remove(videos.file("a.avi"));
  ASSERT_EQ(runBatch({"--force", root(), "312", videos.file("a.avi")}).exitStatus, 0);
  const SummaryRow row = summaryByFolder(root()).at("a.avi");
  EXPECT_EQ(row.at("Outcome"), "Error file not found");
  for (const std::string key : {"FSCR", "SCORE", "VideoBytes", "VideoSHA256"}) {
    EXPECT_EQ(row.at(key), "") << key;
  }
  EXPECT_EQ(parseHistory(root() + "/a.avi/Tests.xml").size(), 1u) << "the history is kept";
  EXPECT_EQ(countOf(runLogMessages(root() + "/a.avi"), "START"), 1u);
  EXPECT_EQ(countOf(runLogMessages(root() + "/a.avi"), "Error file not found"), 1u)
      << "the run log is kept and has both runs";
}

TEST_F(Batch, SummaryAloneIsRebuiltFromTheFolders) {
  ASSERT_EQ(runBatch(batchArgs({"-j", "2", root(), "119"}, {"a.avi", "b.avi", "c.avi"})).exitStatus,
            0);
  const auto written = summary();
  std::filesystem::remove(root() + "/summary.csv");
  const ProcessResult r = runBatch({"--summary", root()});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(summary(), written);
}

TEST_F(Batch, SummaryTakesTheModeTheUmaskGives) {
  const mode_t saved = umask(022);
  const ProcessResult r = runBatch({root(), "312", videos.file("c.avi")});
  struct stat info {};
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  ASSERT_EQ(stat((root() + "/summary.csv").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  umask(027);
  EXPECT_EQ(runBatch({"--summary", root()}).exitStatus, 0);
  ASSERT_EQ(stat((root() + "/summary.csv").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  umask(saved);
}

// Each run gets its page, named after the video as results.json names it
// (U+FFFD for each byte that is not UTF-8) and linked from report.html, its
// dump found by the bytes on disk; a page that cannot be made is said. The
// last name loses "mp4" from between the bytes of one character, so its dump
// is named by a character its record does not hold.
TEST_F(Batch, EveryRunGetsItsPageOrSaysWhyNot) {
  const struct {
    std::string video, page, link;  // the page in the run's folder, "" for none
  } cases[] = {
      {"a.avi", "a.avi.html", "a.avi/a.avi.html"},
      {"\xFF( bad.avi", "\xEF\xBF\xBD( bad.avi.html",
       "%FF%28%20bad.avi/%EF%BF%BD%28%20bad.avi.html"},
      {"\xE2mp4\x82\xAC.avi", "", ""},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) {
    writeRisingVideo(videos.file(c.video));
    names.push_back(c.video);
  }
  const ProcessResult r = runBatch(batchArgs({root(), "312"}, names));
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const std::string links = readFile(root() + "/report.html");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video);
    const std::string folder = root() + "/" + c.video;
    const std::string said = "no run page for " + videos.file(c.video);
    EXPECT_TRUE(fileExists(folder + "/results.json"));
    EXPECT_EQ(r.err.find(said) == std::string::npos, !c.page.empty()) << r.err;
    if (c.page.empty()) continue;
    EXPECT_NE(readFile(folder + "/" + c.page).find("<h2>Measures</h2>"), std::string::npos);
    EXPECT_NE(links.find("href=\"" + c.link + "\""), std::string::npos);
  }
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
    const ProcessResult r = runBatch({root(), "312", videos.file("a.avi"), c.video});
    EXPECT_EQ(r.exitStatus, 2) << c.video;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(root())) << "nothing is created for " << c.video;
  }
}

TEST_F(Batch, SshLoginListPassesToParallel) {
  // ":" is this machine in GNU parallel's login list; "1/" allows one run there.
  const ProcessResult r =
      runBatch({"--sshlogin", "1/:", root(), "312", videos.file("a.avi"), videos.file("b.avi")});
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
      {{"-j", "1", root(), "312", x, "--host-version", "2.0"}, 0, root() + "/summary.csv", ""},
      {{"--", dashRoot, "312", videos.file("-dash.avi")}, 0, dashRoot + "/summary.csv", ""},
      {{}, 2, "", usage},
      {{root(), "312"}, 2, "", "ROOT, CAMERA_ID and at least one VIDEO are needed"},
      {{"--bogus", root(), "312", x}, 2, "", "unrecognized option '--bogus'\n" + usage},
      {{"-j"}, 2, "", "option requires an argument -- 'j'\n" + usage},
      {{"--summary"}, 2, "", "option '--summary' requires an argument\n" + usage},
      {{"--summary", root(), "extra"}, 2, "", "--summary takes ROOT alone\n" + usage},
      {{"--summary", out.file("none")}, 2, "", out.file("none") + ": No such file or directory"},
      {{"--status", x}, 2, "", x + ": Not a directory"},
      {{"--sshloginfile", out.file("none"), root(), "312", x}, 2, "",
       out.file("none") + ": No such file or directory"},
      {{"--resume", "--force", root(), "312", x}, 2, "", "--resume and --force exclude each other"},
      {{"--slurm", "-S", ":", root(), "312", x}, 2, "", "--slurm runs no ssh logins"},
      {{"--slurm", "-j", "50%", root(), "312", x}, 2, "", "-j takes a number of tasks"},
      {{"--slurm", "--videos-per-task", "0", root(), "312", x}, 2, "", "takes a number of videos"},
      {{"--slurm", "--mem", "lots", root(), "312", x}, 2, "", "takes a size"},
      {{"--no-wait", root(), "312", x}, 2, "", "go with --slurm"},
      {{"--partition", "p", root(), "312", x}, 2, "", "go with --slurm"},
      {{root(), "999", x}, 2, "", "no calibration knows camera ID 999 (known: 312 or 119)"},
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

TEST_F(Batch, ProgressOnATerminalCountsRunsAndNamesTheVideos) {
  // script(1) gives the batch a terminal, as an operator's shell would.
  const std::string command = std::string(MOTION_BATCH_PATH) + " -j 2 " + root() + " 312 " +
                              videos.file("a.avi") + " " + videos.file("b.avi");
  const ProcessResult r = runProgram("script", {"-qec", command, "/dev/null"}, "", batchEnv());
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  // Which run starts first is the scheduler's: each video is named on some
  // progress line while it runs.
  const auto namedWhileRunning = [&r](const std::string& name) {
    for (const char* runsDone : {"0/2 done;", "1/2 done;"}) {
      for (size_t at = r.out.find(runsDone); at != std::string::npos;
           at = r.out.find(runsDone, at + 1)) {
        const std::string line = r.out.substr(at, r.out.find('\r', at) - at);
        if (line.find(" " + name) != std::string::npos) return true;
      }
    }
    return false;
  };
  for (const char* name : {"a.avi", "b.avi"}) EXPECT_TRUE(namedWhileRunning(name)) << r.out;
  EXPECT_NE(r.out.find("2/2 done\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(MOTION_BATCH_JOB_PATH), std::string::npos) << "no job command: " << r.out;
}

// Without --resume or --force, and with other settings than the batch it
// would continue, a ROOT holding runs is left exactly as it was.
TEST_F(Batch, ARootHoldingRunsIsChangedOnlyOnRequest) {
  ASSERT_EQ(runBatch({root(), "312", videos.file("a.avi")}).exitStatus, 0);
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
    args.insert(args.end(), {root(), "312", videos.file("a.avi")});
    const ProcessResult r = runBatch(args);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  const ProcessResult other = runBatch({"--resume", root(), "119", videos.file("a.avi")});
  EXPECT_EQ(other.exitStatus, 2);
  EXPECT_NE(other.err.find("ran with camera 312"), std::string::npos) << other.err;
  EXPECT_EQ(readFile(root() + "/a.avi/AlgorithmLog.txt"), log);
  EXPECT_EQ(readFile(root() + "/summary.csv"), csv);
}

// A wrapper in place of the analyzer that holds chosen runs until the test
// kills the batch: "hold*" videos stop right after START (a run under way),
// "wait*" ones before the analyzer starts, "detach*" ones leave the batch's
// session to outlive it (as an ssh job can), and "nosave*" ones end as a run
// that could not save its record. Each held run leaves a mark (a detached
// one, its pid).
std::string writeHoldingAnalyzer(const TempDir& dir) {
  const std::string path = dir.file("holding-analyzer");
  writeFile(path, std::string("#!/bin/bash\nreal=") + MOTION_ANALYZER_PATH + R"(
[ "$1" = -v ] && exec "$real" -v
name=${1##*/}
case $name in
  hold*)
    fifo=$MARKS/$name.fifo
    mkfifo "$fifo"
    "$real" "$@" >"$fifo" &
    pid=$!
    while IFS= read -r line; do
      printf '%s\n' "$line"
      [ "$line" = START ] || continue
      kill -STOP "$pid"
      for try in $(seq 500); do
        state=$(cut -d' ' -f3 "/proc/$pid/stat")
        [ "$state" = T ] && break
        sleep 0.01
      done
      [ "$state" = T ] && touch "$MARKS/$name" || touch "$MARKS/$name.missed"
    done <"$fifo" ;;
  wait*) touch "$MARKS/$name"; sleep 1000 ;;
  detach*) exec setsid bash -c 'echo $$ >"$1.new" && mv "$1.new" "$1" && exec sleep 1000' _ "$MARKS/$name" ;;
  nosave*) "$real" "$@" | sed '$s/^END$/Error could not save results/' ;;
  *) exec "$real" "$@" ;;
esac
)");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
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
  Child batch("/usr/bin/setsid", batchArgs({MOTION_BATCH_PATH, "-j", "3", root(), "312"}, names),
              Stdout::File, batchEnv({"MOTION_ANALYZER=" + wrapper, "MARKS=" + marks.path()}));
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

  const ProcessResult r = runBatch(batchArgs({"--resume", "-j", "3", root(), "312"}, names));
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
  Child batch("/usr/bin/setsid", batchArgs({MOTION_BATCH_PATH, root(), "312"}, names), Stdout::File,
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

  Child resume(MOTION_BATCH_PATH, batchArgs({"--resume", root(), "312"}, names), Stdout::File,
               batchEnv());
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
  ASSERT_EQ(runBatch(batchArgs({root(), "312"}, names)).exitStatus, 0);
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

  const ProcessResult r = runBatch(batchArgs({"--resume", root(), "312"}, names));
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

// ---- How each run ended: the job's outcome.json, and what --resume makes
// of it.
namespace {

std::string outcomeText(const std::string& name) {
  return R"({"Outcome":")" + name + R"(","Reason":""})";
}

std::string outcomeOf(const std::string& folder) {
  const auto record = nlohmann::json::parse(readFile(folder + "/outcome.json"), nullptr, false);
  return record.is_object() && record["Outcome"].is_string() ? record["Outcome"].get<std::string>()
                                                             : "";
}

// A JSON object whose member "x" holds arrays nested depth deep.
std::string nestedObject(const std::string& object, size_t depth) {
  return object.substr(0, object.rfind('}')) + (object.size() > 2 ? "," : "") + "\"x\":" +
         std::string(depth, '[') + std::string(depth, ']') + "}";
}

constexpr size_t kDeeperThanAnyRun = 400000;

// A run log line as the analyzer writes it: its timestamp, then the entry.
std::string logged(const std::string& entry) { return "21/12/2026 14:49:13 " + entry + "\n"; }

}  // namespace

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
  ASSERT_EQ(runBatch({root(), "312", videos.file("a.avi")}).exitStatus, 0);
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
    const ProcessResult r = runBatch({"--resume", root(), "312", videos.file("a.avi")});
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
  ASSERT_EQ(runBatch({root(), "312", video}).exitStatus, 0);
  ASSERT_EQ(outcomeOf(dir), "video-not-found");
  for (bool there : {false, true}) {
    SCOPED_TRACE(there ? "the video is there" : "still missing");
    if (there) writeRisingVideo(video);
    writeFile(dir + "/mark", "");
    const ProcessResult r = runBatch({"--resume", root(), "312", video});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(fileExists(dir + "/mark"), !there);
    EXPECT_EQ(outcomeOf(dir), there ? "completed" : "video-not-found");
  }
}

// A program run in place of the library (MOTION_ANALYZER) is recorded with
// the outcome the library's run of the same video gives, read back from the
// program's last line and run log, and the job answers by the same rule.
TEST_F(Batch, AProgramsRunIsRecordedWithTheLibrarysOutcome) {
  const auto flat = [](int count, unsigned char grey) {
    return [=](const std::string& path) {
      writeLosslessVideo(path, count, [=](int) { return greyFrame(20, 10, grey); });
    };
  };
  struct Case {
    std::string video, camera;
    std::function<void(const std::string&)> make;  // none: the video is missing
    std::string outcome;
    int jobStatus;  // 0: the result stands, 3: a resumed batch runs it again
  };
  const std::vector<Case> cases = {
      {"rising.avi", "312", [](const std::string& p) { writeRisingVideo(p); }, "completed", 0},
      {"white.avi", "312", flat(400, 250), "saturated", 0},
      {"text.avi", "312", [](const std::string& p) { writeFile(p, "not a video"); }, "open-failed", 0},
      {"short.avi", "312", flat(279, 100), "lead-in-failed", 0},
      {"noreference.avi", "312", flat(290, 100), "reference-empty", 0},
      {"cut.avi", "312", flat(400, 100), "frame-empty", 0},
      {"missing.avi", "312", nullptr, "video-not-found", 0},
      {"rising.avi", "999", [](const std::string& p) { writeRisingVideo(p); }, "wrong-camera", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.video + " " + c.camera);
    const std::string video = videos.file(c.video);
    if (c.make) c.make(video);
    for (const std::string& program : {std::string(), std::string(MOTION_ANALYZER_PATH)}) {
      SCOPED_TRACE(program.empty() ? "the library" : "the program");
      const std::string folder = out.file(c.video + c.camera + (program.empty() ? ".lib" : ".prog"));
      std::vector<std::string> args = {"run"};
      if (!program.empty()) args.insert(args.end(), {"--analyzer", program});
      args.insert(args.end(), {"--", folder, video, c.camera, "2.0"});
      const ProcessResult r = runProgram(MOTION_BATCH_JOB_PATH, args);
      EXPECT_EQ(r.exitStatus, c.jobStatus) << r.err;
      EXPECT_EQ(readFile(folder + "/outcome.json"),
                nlohmann::ordered_json::parse(outcomeText(c.outcome)).dump(2) + "\n");
    }
  }
}

// Endings no video of the suite gives, from a program that prints the lines
// and logs the entries given: each read back as the library names it, the
// entry that ends this run only, never an earlier run's.
TEST_F(Batch, AProgramsOutcomeIsReadFromItsLastLineAndItsRunLog) {
  const std::string fake = out.file("fake-analyzer");
  writeFile(fake, std::string("#!/bin/bash\n[ \"$1\" = -v ] && exec ") + MOTION_ANALYZER_PATH +
                      " -v\nprintf '%s' \"$LINES\"\nprintf '%s' \"$ENTRIES\" >>\"$4/AlgorithmLog.txt\"\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  const std::string started = "File Path v\n\nSTART\n0.083333\n";
  const std::string readError = "Error during reading frame";
  struct Case {
    std::string lines, entries, outcome;
  };
  const std::vector<Case> cases = {
      {started + readError + "\n",
       logged("START") + logged("Run failed after 305 frames read ") + logged(readError), "failed"},
      {started + readError + "\n", logged("START") + logged("Cancelled after 42 frames read "),
       "cancelled"},
      {started + readError + "\n",
       logged("START") + logged("Frame size differs from reference frame after 305 frames read ") +
           logged(readError),
       "frame-size-differs"},
      {started + "1.0\nError could not save results\n", logged("START") + logged("Final Results"),
       "save-failed"},
      {started + "END\n", logged("START") + logged("Exceed full white or black threshold.") + logged("END"),
       "saturated"},
      {started + "1.0\nEND\n",
       logged("Exceed full white or black threshold.") + logged("END") + logged("START") +
           logged("Final Results FVSCR: 1.0") + logged("END"),
       "completed"},
      {started + readError + "\n",
       logged("Fail while skipping 300 frames.") + logged(readError) + logged("START") + logged(readError),
       "failed"},
      {started + readError + "\n", logged("START") + logged("Frame is empty after 3x5 frames read ") +
                                       logged(readError),
       "failed"},
      {started, logged("START"), "failed"},
      {"", "", "failed"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.entries);
    const std::string folder = out.file("run" + std::to_string(i));
    const ProcessResult r = runProgram(
        MOTION_BATCH_JOB_PATH, {"run", "--analyzer", fake, "--", folder, videos.file("a.avi"), "312", "2.0"},
        "", {"LINES=" + c.lines, "ENTRIES=" + c.entries});
    EXPECT_EQ(outcomeOf(folder), c.outcome) << r.err;
  }
}

// ---- The summary's cells and the batch in folders that others control.
namespace {

// Deadline of a batch that must not hang on an entry planted for it.
constexpr double kHangSeconds = 60;
const char kUntouched[] = "left as it was\n";

bool isFifo(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

bool isLink(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

void makeFifo(const std::string& path) {
  std::filesystem::remove(path);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
}

void plantLink(const std::string& path, const std::string& target) {
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
}

// The batch in a session of its own, ended whole if it hangs.
Outcome runGuarded(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> all = {MOTION_BATCH_PATH};
  all.insert(all.end(), args.begin(), args.end());
  Child batch("/usr/bin/setsid", all, Stdout::File, batchEnv(env));
  Outcome o = batch.wait(kHangSeconds);
  if (o.hung) killSession(batch.pid());
  return o;
}

}  // namespace

// Each cell of a folder's row as results.json and provenance.json hold it:
// numbers, true and false verbatim, texts decoded; a damaged, missing or
// non-object file gives empty cells, a nested member an empty cell of its
// own; texts that begin like a formula are neutralised, numbers never.
TEST(BatchSummary, CellsAreCopiedVerbatimAndDamagedFoldersStillGetTheirRow) {
  TempDir root;
  struct Case {
    std::string folder, results, provenance;
    std::map<std::string, std::string> cells;  // column -> cell; "" for empty
  };
  const std::string good = R"j({"App_Version":"1.0.0","FSCR":762167.375000,"SCORE":0,"QC":true,)j"
                           R"j("IsUnableToTest":false,"SLOPE":-1.5})j";
  const std::vector<Case> cases = {
      {"good.avi", good, R"j({"VideoPath":"/v/good.avi","VideoBytes":1234})j",
       {{"App_Version", "1.0.0"}, {"FSCR", "762167.375000"}, {"SCORE", "0"}, {"QC", "true"},
        {"IsUnableToTest", "false"}, {"SLOPE", "-1.5"}, {"VideoPath", "/v/good.avi"},
        {"VideoBytes", "1234"}}},
      {"damaged.avi", R"j({"FSCR":1.5,"SCORE":)j", R"j({"VideoPath":"/v/damaged.avi")j",
       {{"FSCR", ""}, {"SCORE", ""}, {"VideoPath", ""}}},
      {"missing.avi", "", "", {{"FSCR", ""}, {"VideoPath", ""}}},
      {"array.avi", "[1.5, 2]", R"j("just a text")j", {{"FSCR", ""}, {"VideoPath", ""}}},
      {"nested.avi", R"j({"FSCR":{"a":1},"MSC":[1,2],"SCORE":7,"QC":null})j", "{}",
       {{"FSCR", ""}, {"MSC", ""}, {"SCORE", "7"}, {"QC", ""}}},
      {"huge.avi", R"j({"FSCR":1e999,"MSC":-0.0E+00,"FVSCR":123456789012345678901234567890})j", "{}",
       {{"FSCR", "1e999"}, {"MSC", "-0.0E+00"}, {"FVSCR", "123456789012345678901234567890"}}},
      {"=HYPERLINK(1).avi", R"j({"FileName":"+SUM(A1)","Camera_ID":"-2","App_Version":"@x","SLOPE":-2.5})j",
       R"j({"VideoPath":"=cmd|' /C calc'!A0","Host":"\tnode"})j",
       {{"Folder", "'=HYPERLINK(1).avi"}, {"FileName", "'+SUM(A1)"}, {"Camera_ID", "'-2"},
        {"App_Version", "'@x"}, {"SLOPE", "-2.5"}, {"VideoPath", "'=cmd|' /C calc'!A0"},
        {"Host", "'\tnode"}}},
  };
  for (const Case& c : cases) {
    const std::string dir = root.file(c.folder);
    std::filesystem::create_directory(dir);
    writeFile(dir + "/stdout.txt", "START\nEND\n");
    if (!c.results.empty()) writeFile(dir + "/results.json", c.results);
    if (!c.provenance.empty()) writeFile(dir + "/provenance.json", c.provenance);
  }
  const ProcessResult r = runBatch({"--summary", root.path()});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const auto rows = summaryByFolder(root.path());
  ASSERT_EQ(rows.size(), cases.size());
  for (const Case& c : cases) {
    const std::string key = c.cells.count("Folder") ? c.cells.at("Folder") : c.folder;
    ASSERT_EQ(rows.count(key), 1u) << key;
    const SummaryRow& row = rows.at(key);
    EXPECT_EQ(row.at("Outcome"), "END") << c.folder;
    for (const auto& [column, cell] : c.cells) EXPECT_EQ(row.at(column), cell) << c.folder << column;
  }
  const std::string csv = readFile(root.file("summary.csv"));
  EXPECT_NE(csv.find(",762167.375000,"), std::string::npos) << "numbers unquoted: " << csv;
  EXPECT_NE(csv.find(",0,true,"), std::string::npos) << "numbers unquoted: " << csv;
  EXPECT_NE(csv.find("\"'=HYPERLINK(1).avi\""), std::string::npos) << "texts quoted: " << csv;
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
      {"results.json", false, "FSCR"},        {"results.json", true, "FSCR"},
      {"provenance.json", false, "VideoSHA256"}, {"provenance.json", true, "VideoSHA256"},
      {"outcome.json", false, ""},             {"outcome.json", true, ""},
  };
  const std::string dir = root() + "/a.avi";
  ASSERT_EQ(runBatch({root(), "312", videos.file("a.avi")}).exitStatus, 0);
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
    std::filesystem::last_write_time(videos.file("a.avi"), std::filesystem::file_time_type::clock::now());
    const ProcessResult r = runBatch({"--resume", root(), "312", videos.file("a.avi")});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.err.find(dir + "/" + why + ": running it again"), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(dir + "/mark")) << "run again";
    EXPECT_EQ(summaryByFolder(root()).at("a.avi").at(kNoteColumn), "");
  }
}

// Entries planted at the names the batch uses, in ROOT or a run folder, by
// someone who may write there: no link is followed (its target stays as it
// was), no FIFO hangs the batch, and the summary is never moved into a
// folder. Each case starts from a batch of one video that is no video.
TEST_F(Batch, EntriesPlantedInTheFoldersAreNeitherFollowedNorWaitedOn) {
  const std::string target = out.file("target"), elsewhere = out.file("elsewhere");
  const std::string run = root() + "/c.avi", secret = out.file("secret");
  TempDir marks;
  // In place of the analyzer: plants links at the run's names while it runs.
  const std::string planter = marks.file("planter");
  writeFile(planter, std::string("#!/bin/bash\nfor f in stdout.txt stderr.txt provenance.json.new; do\n"
                                 "  rm -f \"$4/$f\"; ln -s ") + target + " \"$4/$f\"\ndone\nexec " +
                         MOTION_ANALYZER_PATH + " \"$@\"\n");
  std::filesystem::permissions(planter, std::filesystem::perms::owner_all);
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::vector<std::string> options;  // before ROOT; "--summary" alone takes ROOT only
    int status;
    std::string message;  // what standard error names
    std::function<void()> check;
    std::vector<std::string> env = {};
  };
  const auto targetKept = [&] { EXPECT_EQ(readFile(target), kUntouched); };
  const auto elsewhereEmpty = [&] { EXPECT_TRUE(std::filesystem::is_empty(elsewhere)); };
  const std::vector<Case> cases = {
      {"a link at stdout.txt", [&] { plantLink(run + "/stdout.txt", target); }, {"--force"}, 1,
       "c.avi/stdout.txt: it is a symbolic link", targetKept},
      {"a link at stderr.txt", [&] { plantLink(run + "/stderr.txt", target); }, {"--force"}, 1,
       "c.avi/stderr.txt: it is a symbolic link", targetKept},
      {"a link at provenance.json.new", [&] { plantLink(run + "/provenance.json.new", target); },
       {"--force"}, 0, "", [&] {
         targetKept();
         EXPECT_FALSE(isLink(run + "/provenance.json"));
       }},
      {"links planted while the run goes on", [] {}, {"--force"}, 1, "could not be started",
       targetKept, {"MOTION_ANALYZER=" + planter}},
      // The run's own message names the file by the folder's path, not by the
      // descriptor the job reaches it through.
      {"a link at Tests.xml", [&] { plantLink(run + "/Tests.xml", target); }, {"--force"}, 0, "",
       [&] {
         targetKept();
         EXPECT_NE(readFile(run + "/stderr.txt").find(run + "/Tests.xml could not be written"),
                   std::string::npos);
       }},
      {"a link at batch.json, resumed", [&] { plantLink(root() + "/batch.json", target); },
       {"--resume"}, 2, "is no batch's record", targetKept},
      {"a link at batch.json, a new batch",
       [&] {
         std::filesystem::remove_all(run);
         plantLink(root() + "/batch.json", target);
       },
       {}, 1, "batch.json could not be written: it is a symbolic link", targetKept},
      {"summary.csv a link to a folder", [&] { plantLink(root() + "/summary.csv", elsewhere); },
       {"--summary"}, 1, "summary.csv could not be written: it is a symbolic link",
       elsewhereEmpty},
      {"summary.csv a folder",
       [&] {
         std::filesystem::remove(root() + "/summary.csv");
         std::filesystem::create_directory(root() + "/summary.csv");
       },
       {"--summary"}, 1, "summary.csv could not be written: it is not a regular file",
       [&] { EXPECT_TRUE(std::filesystem::is_empty(root() + "/summary.csv")); }},
      {"a FIFO at stdout.txt", [&] { makeFifo(run + "/stdout.txt"); }, {"--force"}, 1,
       "c.avi/stdout.txt", [&] { EXPECT_TRUE(isFifo(run + "/stdout.txt")); }},
      // The folder's earlier run stands; the job that could not lock it says why.
      {"a FIFO at run.lock", [&] { makeFifo(run + "/run.lock"); }, {"--resume"}, 0,
       "c.avi/run.lock: it is not a regular file", [&] { EXPECT_TRUE(isFifo(run + "/run.lock")); }},
      {"results.json a link to a file only root may read",
       [&] { plantLink(run + "/results.json", secret); }, {"--summary"}, 0, "",
       [&] {
         EXPECT_EQ(readFile(root() + "/summary.csv").find("secret"), std::string::npos);
         EXPECT_EQ(summaryByFolder(root()).at("c.avi").at("FSCR"), "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    std::filesystem::remove_all(elsewhere);
    std::filesystem::create_directory(elsewhere);
    writeFile(target, kUntouched);
    writeFile(secret, R"({"FSCR":"secret"})");
    std::filesystem::permissions(secret, std::filesystem::perms::owner_read);
    ASSERT_EQ(runBatch({root(), "312", videos.file("c.avi")}).exitStatus, 0);
    c.plant();
    std::vector<std::string> args = c.options;
    args.push_back(root());
    if (c.options != std::vector<std::string>{"--summary"}) {
      args.insert(args.end(), {"312", videos.file("c.avi")});
    }
    const Outcome o = runGuarded(args, c.env);
    EXPECT_FALSE(o.hung);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    c.check();
  }
}

// A FIFO or a device given as a video is not a file to hash: the batch
// does not hang, and the row is the analyzer's answer to it.
TEST_F(Batch, AVideoThatIsNoRegularFileIsNotHashed) {
  makeFifo(videos.file("pipe.avi"));
  for (const std::string& video : {videos.file("pipe.avi"), std::string("/dev/zero")}) {
    SCOPED_TRACE(video);
    std::filesystem::remove_all(root());
    const Outcome o = runGuarded({root(), "312", video});
    ASSERT_FALSE(o.hung);
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string name = video.substr(video.rfind('/') + 1);
    const SummaryRow row = summaryByFolder(root()).at(name);
    EXPECT_EQ(row.at("Outcome"), "Error during reading frame");
    EXPECT_EQ(row.at("VideoSHA256"), "");
    EXPECT_EQ(row.at("VideoBytes"), "");
    EXPECT_NE(readFile(root() + "/" + name + "/stdout.txt").find("Error could not open video path"),
              std::string::npos);
  }
}

// GNU parallel reads ":::" and "::::" as separators of its inputs: a host
// version of that text still reaches the run as it is (a camera ID of it is
// refused up front).
TEST_F(Batch, SeparatorLikeValuesReachTheRunIntact) {
  struct Case {
    std::string camera, hostVersion, lastLine;
  };
  const std::vector<Case> cases = {{"312", ":::", "END"}, {"119", "::::", "END"}};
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

// A batch.json that is no batch's record stops a resumed batch with exit
// status 2, and stays as it was.
TEST_F(Batch, AnInvalidBatchRecordIsRefused) {
  for (const std::string& text : {std::string("not json"), std::string("[]"),
                                 std::string(R"({"CameraID":312,"HostVersion":"1.0.0"})")}) {
    SCOPED_TRACE(text);
    std::filesystem::remove_all(root());
    std::filesystem::create_directories(root());
    writeFile(root() + "/batch.json", text);
    const ProcessResult r = runBatch({"--resume", root(), "312", videos.file("c.avi")});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_NE(r.err.find("is no batch's record"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(root() + "/batch.json"), text);
    EXPECT_FALSE(fileExists(root() + "/c.avi"));
  }
}

// The job run in-process writes what the program writes: its protocol lines
// into stdout.txt exactly as the program prints them, and the same results.
TEST_F(Batch, TheJobWritesWhatTheProgramPrints) {
  struct Case {
    std::string video, camera;
  };
  const std::vector<Case> cases = {{"a.avi", "312"}, {"c.avi", "119"}, {"missing.avi", "312"},
                                   {"a.avi", "999"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.video + " " + c.camera);
    const std::string job = out.file("job"), program = out.file("program");
    for (const std::string& dir : {job, program}) {
      std::filesystem::remove_all(dir);
      std::filesystem::create_directory(dir);
    }
    const ProcessResult printed =
        runProgram(MOTION_ANALYZER_PATH, {videos.file(c.video), c.camera, "2.0", program});
    const ProcessResult r = runProgram(MOTION_BATCH_JOB_PATH,
                                       {"run", "--", job, videos.file(c.video), c.camera, "2.0"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(job + "/stdout.txt"), printed.out);
    EXPECT_EQ(readFile(job + "/results.json"), readFile(program + "/results.json"));
    EXPECT_EQ(runLogMessages(job), runLogMessages(program));
  }
}

// motion-batch-job's own command line: --help and --version, and any other
// command, option or count of operands refused with the reason and its
// usage, exit 2.
TEST(BatchJob, CommandLine) {
  const std::string version = runProgram(MOTION_ANALYZER_PATH, {"-v"}).out;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "motion-batch-job " + version, ""},
      {{"--help"}, 0, "motion-batch-job status [--queued] [--folders FILE] ROOT", ""},
      {{"camera-check", "119"}, 0, "", ""},
      {{"camera-check", "999"}, 3, "312 or 119\n", ""},
      {{}, 2, "", "motion-batch-job: missing command\nUsage: motion-batch-job"},
      {{"bogus"}, 2, "", "motion-batch-job: unknown command 'bogus'\nUsage: motion-batch-job"},
      {{"status", "--bogus", "/"}, 2, "", ": unrecognized option '--bogus'\nUsage:"},
      {{"status", "--folders"}, 2, "", ": option '--folders' requires an argument\nUsage:"},
      {{"camera-check", "312", "119"}, 2, "", ": camera-check takes 1 operand, not 2\nUsage:"},
      {{"append"}, 2, "", ": append takes 1 operand, not 0\nUsage:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const ProcessResult r = runProgram(MOTION_BATCH_JOB_PATH, c.args);
    EXPECT_EQ(r.exitStatus, c.status) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// ---- The engines for real: two loopback sshd and a one-node Slurm cluster
// (support/Daemons.h). They need root; the sanitizer build leaves them out.
namespace {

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
    const ProcessResult r = runBatch(batchArgs({"-j", "2", local(), "312"}, names));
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
      ASSERT_FALSE(login.empty()) << "sshd " << i << ": " << daemons.log("sshd" + std::to_string(i));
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
  const ProcessResult r = runBatch(batchArgs(
      {"--sshlogin", logins.at(0), "--sshlogin", logins.at(1), root(), "312"}, kFleetVideos));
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
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files += entry.is_regular_file();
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
    const ProcessResult r = runBatch(batchArgs({"--slurm", "--partition", "batch", "-j", "2",
                                                "--videos-per-task", c.perTask, slurmRoot, "312"},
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
                 "2", "--mem", "100M", root(), "312"},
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
  const std::string summaryJob = runProgram("scontrol", {"show", "job", ids[2]}, "", slurmEnv()).out;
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
  const ProcessResult r = runBatch(
      {"--slurm", "--slurm-option", "--no-such-option", root(), "312", videos.file("a.avi")},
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
  Child batch(
      "/usr/bin/setsid", batchArgs({MOTION_BATCH_PATH, "--slurm", "-j", "2", root(), "312"}, names),
      Stdout::File,
      batchEnv({"MOTION_ANALYZER=" + writeHoldingAnalyzer(marks), "MARKS=" + marks.path(),
                slurmConf()}));
  const bool held = waitForFiles({marks.file("wait1.avi")}, kBatchSeconds);
  killSession(batch.pid());
  batch.wait(kBatchSeconds);
  ASSERT_TRUE(held);
  ASSERT_FALSE(jobsInQueue().empty()) << "the held task outlives the batch";

  const ProcessResult r =
      runBatch(batchArgs({"--slurm", "--resume", "-j", "2", root(), "312"}, names), slurmEnv());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(jobsInQueue().empty());
  const auto rows = summaryByFolder(root());
  for (const auto& n : names) {
    EXPECT_EQ(rows.at(n).at("Outcome"), "END") << n;
    EXPECT_EQ(countOf(runLogMessages(root() + "/" + n), "START"), 1u) << n;
    EXPECT_EQ(parseHistory(root() + "/" + n + "/Tests.xml").size(), 1u) << n;
  }
}


// The summary's result columns are the JSON file's members in its order,
// as the field table gives them, then the provenance.
TEST(BatchSummary, ResultColumnsFollowTheFieldTable) {
  TempDir root;
  const ProcessResult r = runBatch({"--summary", root.path()});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::vector<std::string> expected = {"Folder", "Outcome"};
  for (int position = 0; position < static_cast<int>(kResultFieldCount); ++position) {
    expected.push_back(jsonField(position).jsonKey);
  }
  expected.insert(expected.end(), kProvenanceKeys.begin(), kProvenanceKeys.end());
  expected.insert(expected.end(), {kNoteColumn, "Outcome name", "Reason"});
  const auto rows = parseCsv(readFile(root.file("summary.csv")));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], expected);
}

// Slurm expands "%" in an output path: a ROOT with one keeps its logs there.
TEST_F(Slurm, APercentInRootIsNoPatternForSlurm) {
  const std::string percentRoot = out.file("runs%j%%x");
  const ProcessResult r = runBatch({"--slurm", "--videos-per-task", "1", percentRoot, "312",
                                    videos.file("a.avi"), videos.file("c.avi")},
                                   slurmEnv());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(summaryByFolder(percentRoot).at("a.avi").at("Outcome"), "END");
  EXPECT_EQ(filesIn(percentRoot + "/slurm-logs"), 2u);
  size_t entries = 0;
  for (auto it = std::filesystem::directory_iterator(out.path()); it != std::filesystem::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 1u) << "no folder of an expanded name beside ROOT";
}

// slurm-jobs may hold any job ID: --resume cancels only arrays this user
// submitted under the batch's name into this ROOT.
TEST_F(Slurm, ResumeCancelsOnlyThisBatchsArrays) {
  ASSERT_EQ(runBatch({"--slurm", root(), "312", videos.file("c.avi")}, slurmEnv()).exitStatus, 0);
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
      runBatch({"--slurm", "--resume", root(), "312", videos.file("c.avi")}, slurmEnv());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const auto queued = jobsInQueue();
  for (const auto& id : foreign.ids) {
    EXPECT_NE(std::find(queued.begin(), queued.end(), id), queued.end()) << id << " was cancelled";
  }
}

// ---- A Slurm task's share of a list of runs (motion-batch-job run-task),
// and values that a shell would read as commands.
namespace {

// A list of runs as run-task reads it: NUL-terminated records, the videos
// per task, then each run's count of arguments and the arguments.
std::string taskList(size_t perTask, const std::vector<std::vector<std::string>>& runs) {
  std::string bytes = std::to_string(perTask) + '\0';
  for (const auto& run : runs) {
    bytes += std::to_string(run.size()) + '\0';
    for (const std::string& argument : run) bytes += argument + '\0';
  }
  return bytes;
}

std::vector<std::string> runArguments(const std::string& folder, const std::string& video) {
  return {"--", folder, video, "312", "2.0"};
}

std::string videoPathOf(const std::string& folder) {
  const auto record = nlohmann::json::parse(readFile(folder + "/provenance.json"), nullptr, false);
  return record.is_object() && record["VideoPath"].is_string() ? record["VideoPath"].get<std::string>()
                                                               : "";
}

// Names a shell would take for commands; each would leave its mark in the
// shell's working folder if any engine ever let a shell read it.
const std::vector<std::string> kShellTextVideos = {
    "$(touch mark1).avi", "`touch mark2`.avi", "x;touch mark3;.avi", "y&&touch mark4||.avi",
    "z|touch mark5.avi"};
const char* const kMarks[] = {"mark1", "mark2", "mark3", "mark4", "mark5"};

std::string homeFolder() {
  const struct passwd* user = getpwuid(geteuid());
  return user != nullptr ? user->pw_dir : "/";
}

}  // namespace

// Task N runs runs N*P to N*P+P-1 of the list, each with its arguments as
// the list holds them, however odd; an index past the list, one that is no
// number, and a list that is damaged, a link or another's are refused.
TEST_F(Batch, ARunTaskRunsItsShareOfTheListVerbatim) {
  const std::string odd = "-odd 'single' \"double\"\nline $(touch mark) `x`;.avi";
  writeRisingVideo(videos.file(odd), 40.0);
  const std::vector<std::string> names = {"a.avi", odd, "c.avi"};
  std::vector<std::vector<std::string>> runs;
  for (const auto& n : names) runs.push_back(runArguments(root() + "/" + n, videos.file(n)));
  const std::string list = out.file("-list with 'quotes'\nand a line");
  writeFile(list, taskList(2, runs));
  std::filesystem::create_directories(root());
  struct Case {
    std::string index;
    int status;
    std::set<std::string> ran;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"1", 0, {"c.avi"}, ""},
      {"0", 0, {"a.avi", odd}, ""},
      {"2", 1, {}, " holds no task 2 (it holds 2)"},
      {"x", 2, {}, "run-task takes a task index, not 'x'"},
      {"-1", 2, {}, "run-task takes a task index, not '-1'"},
      {"", 2, {}, "run-task takes a task index, not ''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("task '" + c.index + "'");
    std::filesystem::remove_all(root());
    const ProcessResult r =
        runProgram(MOTION_BATCH_JOB_PATH, {"run-task", "--", list, c.index}, out.path());
    EXPECT_EQ(r.exitStatus, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    for (const auto& n : names) {
      EXPECT_EQ(fileExists(root() + "/" + n + "/results.json"), c.ran.count(n) != 0) << n;
      if (c.ran.count(n) != 0) {
        EXPECT_EQ(videoPathOf(root() + "/" + n), videos.file(n));
      }
    }
  }
  EXPECT_FALSE(fileExists(out.file("mark")));
  EXPECT_FALSE(fileExists(root() + "/summary.csv")) << "a task writes no summary";
}

TEST_F(Batch, ARunTaskRefusesAListItCannotTrust) {
  const std::string list = out.file("list");
  const std::vector<std::vector<std::string>> runs = {runArguments(root() + "/a.avi", videos.file("a.avi"))};
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"others may write it", [&] {
         writeFile(list, taskList(1, runs));
         std::filesystem::permissions(list, std::filesystem::perms::others_write,
                                      std::filesystem::perm_options::add);
       }, "it is not this user's own list"},
      {"a link", [&] {
         writeFile(out.file("real"), taskList(1, runs));
         plantLink(list, out.file("real"));
       }, "list: it is a symbolic link"},
      {"no list", [&] { writeFile(list, "not a list"); }, "it is no list of runs"},
      {"a count past its end", [&] { writeFile(list, std::string("1\0" "9\0" "--\0", 7)); },
       "it is no list of runs"},
      {"no task per run", [&] { writeFile(list, std::string("0\0", 2)); }, "it is no list of runs"},
      {"missing", [&] { std::filesystem::remove(list); }, "list: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(list);
    c.make();
    const ProcessResult r = runProgram(MOTION_BATCH_JOB_PATH, {"run-task", list, "0"});
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(root() + "/a.avi")) << "nothing run";
  }
}

namespace {

// The batch on a terminal that script(1) gives it, its arguments from the
// environment so that the test's own shell line holds none of them.
ProcessResult runOnATerminal(const std::vector<std::string>& args, const std::string& cwd,
                             std::vector<std::string> env) {
  std::string command = "exec \"$BATCH\"";
  for (size_t i = 0; i < args.size(); ++i) {
    env.push_back("ARG" + std::to_string(i) + "=" + args[i]);
    command += " \"$ARG" + std::to_string(i) + "\"";
  }
  env.push_back(std::string("BATCH=") + MOTION_BATCH_PATH);
  return runProgram("script", {"-qec", command, "/dev/null"}, cwd, env);
}

// The batch over the videos named like commands, from a working folder of
// its own: each runs under its own name, and no mark is left where a shell
// of any engine works (here, ROOT for Slurm, the home of an ssh login).
void expectShellTextNeverRuns(const TempDir& videos, const std::string& root,
                              const std::vector<std::string>& options,
                              const std::vector<std::string>& env, bool onTerminal = false) {
  TempDir cwd;
  for (const auto& n : kShellTextVideos) writeRisingVideo(videos.file(n), 40.0);
  std::vector<std::string> args = options;
  args.insert(args.end(), {root, "312"});
  for (const auto& n : kShellTextVideos) args.push_back(videos.file(n));
  const ProcessResult r = onTerminal ? runOnATerminal(args, cwd.path(), batchEnv(env))
                                     : runProgram(MOTION_BATCH_PATH, args, cwd.path(), batchEnv(env));
  ASSERT_EQ(r.exitStatus, 0) << r.err << r.out;
  if (onTerminal) {
    EXPECT_NE(r.out.find("5/5 done\r\n"), std::string::npos) << r.out;
  }
  const auto rows = summaryByFolder(root);
  for (const auto& n : kShellTextVideos) {
    SCOPED_TRACE(n);
    ASSERT_EQ(rows.count(n), 1u);
    EXPECT_EQ(rows.at(n).at("Outcome"), "END");
    EXPECT_EQ(rows.at(n).at("VideoPath"), videos.file(n));
  }
  for (const std::string& folder : {cwd.path(), root, homeFolder(), videos.path()}) {
    for (const char* mark : kMarks) EXPECT_FALSE(fileExists(folder + "/" + mark)) << folder << "/" << mark;
  }
}

}  // namespace

TEST_F(Batch, ShellTextInAVideosPathIsNeverRunLocally) {
  expectShellTextNeverRuns(videos, root(), {"-j", "2"}, {});
}

// On a terminal each job runs inside the progress line's fixed wrapper.
TEST_F(Batch, ShellTextInAVideosPathIsNeverRunLocallyOnATerminal) {
  expectShellTextNeverRuns(videos, root(), {"-j", "2"}, {}, true);
}

TEST_F(SshFleet, ShellTextInAVideosPathIsNeverRunOverSsh) {
  expectShellTextNeverRuns(videos, root(), {"--sshlogin", logins.at(0)}, {});
}

TEST_F(Slurm, ShellTextInAVideosPathIsNeverRunByATask) {
  expectShellTextNeverRuns(videos, root(), {"--slurm", "--videos-per-task", "2"}, slurmEnv());
  EXPECT_EQ(filesIn(root() + "/slurm-logs"), 3u) << "5 videos in tasks of 2";
  EXPECT_FALSE(fileExists(root() + "/slurm-logs/lists")) << "the lists go once the tasks have ended";
}
