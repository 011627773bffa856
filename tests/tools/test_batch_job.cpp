// motion-batch-job, the program each run of a batch is: the run written
// into its folder as the program prints it, with its provenance and its
// outcome record; its command line; a Slurm task's share of a list of runs
// (run-task); and run folders holding entries that others planted.
#include "motion_analyzer.h"
#include "support/Child.h"
#include "support/Daemons.h"
#include "support/TestSupport.h"
#include "tools/BatchTestSupport.h"
#include "tools/batch-job/BatchProtocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace testing_support;
using namespace batch_testing;

namespace {

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// A run log line as the analyzer writes it: its timestamp, then the entry.
std::string logged(const std::string& entry) { return "21/12/2026 14:49:13 " + entry + "\n"; }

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
  return {"--", folder, video, knownCamera(), "2.0"};
}

std::string videoPathOf(const std::string& folder) {
  const auto record = nlohmann::json::parse(readFile(folder + "/provenance.json"), nullptr, false);
  return record.is_object() && record["VideoPath"].is_string()
             ? record["VideoPath"].get<std::string>()
             : "";
}

}  // namespace

// "YYYY-MM-DDTHH:MM:SSZ", every field of its fixed width.
bool isUtcTime(const std::string& text) {
  constexpr size_t kLength = 20;
  std::tm parts{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text.size() == kLength && end == text.c_str() + kLength;
}

TEST_F(Batch, ProvenanceTellsWhichBytesRanWhenAndWhere) {
  const std::string before = utcNow();
  const ProcessResult r =
      runBatch(batchArgs({root(), knownCamera()}, {"a.avi", "c.avi", "missing.avi"}));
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

TEST_F(Batch, AForcedRerunThatSavesNoResultLeavesNoStaleRow) {
  ASSERT_EQ(runBatch({root(), knownCamera(), videos.file("a.avi")}).exitStatus, 0);
  ASSERT_EQ(summaryByFolder(root()).at("a.avi").at("Outcome"), "END");
  std::filesystem::remove(videos.file("a.avi"));
  ASSERT_EQ(runBatch({"--force", root(), knownCamera(), videos.file("a.avi")}).exitStatus, 0);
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

// The job run in-process writes what the program writes: its protocol lines
// into stdout.txt exactly as the program prints them, and the same results.
TEST_F(Batch, TheJobWritesWhatTheProgramPrints) {
  struct Case {
    std::string video, camera;
  };
  const std::vector<Case> cases = {{"a.avi", knownCamera()},
                                   {"c.avi", knownCamera(1)},
                                   {"missing.avi", knownCamera()},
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
      {{"camera-check", knownCamera(1)}, 0, "", ""},
      {{"camera-check", "999"}, 3, std::string(ma_camera_ids()) + "\n", ""},
      {{}, 2, "", "motion-batch-job: missing command\nUsage: motion-batch-job"},
      {{"bogus"}, 2, "", "motion-batch-job: unknown command 'bogus'\nUsage: motion-batch-job"},
      {{"status", "--bogus", "/"}, 2, "", ": unrecognized option '--bogus'\nUsage:"},
      {{"status", "--folders"}, 2, "", ": option '--folders' requires an argument\nUsage:"},
      {{"camera-check", knownCamera(), knownCamera(1)},
       2,
       "",
       ": camera-check takes 1 operand, not 2\nUsage:"},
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
      {"rising.avi", knownCamera(), [](const std::string& p) { writeRisingVideo(p); }, "completed",
       0},
      {"white.avi", knownCamera(), flat(400, 250), "saturated", 0},
      {"text.avi", knownCamera(), [](const std::string& p) { writeFile(p, "not a video"); },
       "open-failed", 0},
      {"short.avi", knownCamera(), flat(279, 100), "lead-in-failed", 0},
      {"noreference.avi", knownCamera(), flat(290, 100), "reference-empty", 0},
      {"cut.avi", knownCamera(), flat(400, 100), "frame-empty", 0},
      {"missing.avi", knownCamera(), nullptr, "video-not-found", 0},
      {"rising.avi", "999", [](const std::string& p) { writeRisingVideo(p); }, "wrong-camera", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.video + " " + c.camera);
    const std::string video = videos.file(c.video);
    if (c.make) c.make(video);
    for (const std::string& program : {std::string(), std::string(MOTION_ANALYZER_PATH)}) {
      SCOPED_TRACE(program.empty() ? "the library" : "the program");
      const std::string folder =
          out.file(c.video + c.camera + (program.empty() ? ".lib" : ".prog"));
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
  writeFile(
      fake,
      std::string("#!/bin/bash\n[ \"$1\" = -v ] && exec ") + MOTION_ANALYZER_PATH +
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
      {started + "END\n",
       logged("START") + logged("Exceed full white or black threshold.") + logged("END"),
       "saturated"},
      {started + "1.0\nEND\n",
       logged("Exceed full white or black threshold.") + logged("END") + logged("START") +
           logged("Final Results FVSCR: 1.0") + logged("END"),
       "completed"},
      {started + readError + "\n",
       logged("Fail while skipping 300 frames.") + logged(readError) + logged("START") +
           logged(readError),
       "failed"},
      {started + readError + "\n",
       logged("START") + logged("Frame is empty after 3x5 frames read ") + logged(readError),
       "failed"},
      {started, logged("START"), "failed"},
      {"", "", "failed"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.entries);
    const std::string folder = out.file("run" + std::to_string(i));
    const ProcessResult r = runProgram(
        MOTION_BATCH_JOB_PATH,
        {"run", "--analyzer", fake, "--", folder, videos.file("a.avi"), knownCamera(), "2.0"}, "",
        {"LINES=" + c.lines, "ENTRIES=" + c.entries});
    EXPECT_EQ(outcomeOf(folder), c.outcome) << r.err;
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
  writeFile(planter,
            std::string("#!/bin/bash\nfor f in stdout.txt stderr.txt provenance.json.new; do\n"
                        "  rm -f \"$4/$f\"; ln -s ") +
                target + " \"$4/$f\"\ndone\nexec " + MOTION_ANALYZER_PATH + " \"$@\"\n");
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
      {"a link at stdout.txt",
       [&] { plantLink(run + "/stdout.txt", target); },
       {"--force"},
       1,
       "c.avi/stdout.txt: it is a symbolic link",
       targetKept},
      {"a link at stderr.txt",
       [&] { plantLink(run + "/stderr.txt", target); },
       {"--force"},
       1,
       "c.avi/stderr.txt: it is a symbolic link",
       targetKept},
      {"a link at provenance.json.new",
       [&] { plantLink(run + "/provenance.json.new", target); },
       {"--force"},
       0,
       "",
       [&] {
         targetKept();
         EXPECT_FALSE(isLink(run + "/provenance.json"));
       }},
      {"links planted while the run goes on",
       [] {},
       {"--force"},
       1,
       "could not be started",
       targetKept,
       {"MOTION_ANALYZER=" + planter}},
      // The run's own message names the file by the folder's path, not by the
      // descriptor the job reaches it through.
      {"a link at Tests.xml",
       [&] { plantLink(run + "/Tests.xml", target); },
       {"--force"},
       0,
       "",
       [&] {
         targetKept();
         EXPECT_NE(readFile(run + "/stderr.txt").find(run + "/Tests.xml could not be written"),
                   std::string::npos);
       }},
      {"a link at batch.json, resumed",
       [&] { plantLink(root() + "/batch.json", target); },
       {"--resume"},
       2,
       "is no batch's record",
       targetKept},
      {"a link at batch.json, a new batch",
       [&] {
         std::filesystem::remove_all(run);
         plantLink(root() + "/batch.json", target);
       },
       {},
       1,
       "batch.json could not be written: it is a symbolic link",
       targetKept},
      {"summary.csv a link to a folder",
       [&] { plantLink(root() + "/summary.csv", elsewhere); },
       {"--summary"},
       1,
       "summary.csv could not be written: it is a symbolic link",
       elsewhereEmpty},
      {"summary.csv a folder",
       [&] {
         std::filesystem::remove(root() + "/summary.csv");
         std::filesystem::create_directory(root() + "/summary.csv");
       },
       {"--summary"},
       1,
       "summary.csv could not be written: it is not a regular file",
       [&] { EXPECT_TRUE(std::filesystem::is_empty(root() + "/summary.csv")); }},
      {"a FIFO at stdout.txt",
       [&] { makeFifo(run + "/stdout.txt"); },
       {"--force"},
       1,
       "c.avi/stdout.txt",
       [&] { EXPECT_TRUE(isFifo(run + "/stdout.txt")); }},
      // The folder's earlier run stands; the job that could not lock it says why.
      {"a FIFO at run.lock",
       [&] { makeFifo(run + "/run.lock"); },
       {"--resume"},
       0,
       "c.avi/run.lock: it is not a regular file",
       [&] { EXPECT_TRUE(isFifo(run + "/run.lock")); }},
      {"results.json a link to a file only root may read",
       [&] { plantLink(run + "/results.json", secret); },
       {"--summary"},
       0,
       "",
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
    ASSERT_EQ(runBatch({root(), knownCamera(), videos.file("c.avi")}).exitStatus, 0);
    c.plant();
    std::vector<std::string> args = c.options;
    args.push_back(root());
    if (c.options != std::vector<std::string>{"--summary"}) {
      args.insert(args.end(), {knownCamera(), videos.file("c.avi")});
    }
    const Outcome o = runGuarded(args, c.env);
    EXPECT_FALSE(o.hung);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    c.check();
  }
}

// A FIFO or a device given to the job as a video is not a file to hash
// (motion-batch refuses them up front; the job may be run by other means):
// the job does not hang, and the row is the analyzer's answer to it.
TEST_F(Batch, AVideoThatIsNoRegularFileIsNotHashed) {
  makeFifo(videos.file("pipe.avi"));
  for (const std::string& video : {videos.file("pipe.avi"), std::string("/dev/zero")}) {
    SCOPED_TRACE(video);
    std::filesystem::remove_all(root());
    const std::string name = video.substr(video.rfind('/') + 1);
    std::vector<std::string> args = {MOTION_BATCH_JOB_PATH, "run"};
    for (const std::string& a : runArguments(root() + "/" + name, video)) args.push_back(a);
    Child job("/usr/bin/setsid", args, Stdout::File);
    const Outcome o = job.wait(kHangSeconds);
    if (o.hung) killSession(job.pid());
    ASSERT_FALSE(o.hung);
    EXPECT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(runProgram(MOTION_BATCH_JOB_PATH, {"summary", root()}).exitStatus, 0);
    const SummaryRow row = summaryByFolder(root()).at(name);
    EXPECT_EQ(row.at("Outcome"), "Error during reading frame");
    EXPECT_EQ(row.at("VideoSHA256"), "");
    EXPECT_EQ(row.at("VideoBytes"), "");
    EXPECT_NE(readFile(root() + "/" + name + "/stdout.txt").find("Error could not open video path"),
              std::string::npos);
  }
}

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
  const std::vector<std::vector<std::string>> runs = {
      runArguments(root() + "/a.avi", videos.file("a.avi"))};
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"others may write it",
       [&] {
         writeFile(list, taskList(1, runs));
         std::filesystem::permissions(list, std::filesystem::perms::others_write,
                                      std::filesystem::perm_options::add);
       },
       "it is not this user's own list"},
      {"a link",
       [&] {
         writeFile(out.file("real"), taskList(1, runs));
         plantLink(list, out.file("real"));
       },
       "list: it is a symbolic link"},
      {"no list", [&] { writeFile(list, "not a list"); }, "it is no list of runs"},
      {"a count past its end",
       [&] {
         writeFile(list, std::string("1\0"
                                     "9\0"
                                     "--\0",
                                     7));
       },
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

// The batch hands each local job its share of the CPUs; in-process, the
// library's run decodes on that many threads, with the worker beside them
// past one: at most the share and two more threads in the job while it runs,
// beside the job's own thread that hashes the video meanwhile.
TEST(BatchJob, AnInProcessRunDecodesOnItsShareOfThreads) {
  const std::string video = testPatternVideo("threads-320x240.mp4", "320x240", 720,
                                             Pattern::MidGrey, {"-c:v", "libx264", "-bf", "3"});
  constexpr double kJobDeadlineSeconds = 120;
  constexpr int kSampleMicroseconds = 2000;
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    TempDir out;
    Child job(MOTION_BATCH_JOB_PATH, {"run", "--threads", std::to_string(threads), "--",
                                      out.file("run"), video, knownCamera(), "2.0"});
    // Until the run's record is written: the run page drawn after it starts
    // a thread of its font library's.
    int most = 0;
    for (int now; (now = threadsOf(job.pid(), batch::kHashThreadName)) > 0 &&
                  !fileExists(out.file("run/results.json"));
         usleep(kSampleMicroseconds)) {
      most = std::max(most, now);
    }
    const Outcome ended = job.wait(kJobDeadlineSeconds);
    ASSERT_TRUE(ended.exited && ended.status == 0) << ended.err;
    EXPECT_LE(most, threads + 2);
    EXPECT_GE(most, threads) << "the sampling saw the decoder's threads";
  }
}
