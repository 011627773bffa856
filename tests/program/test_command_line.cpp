/*
 * Runs the analyzer as a child process with different argument lists and checks its exit status,
 * its exact standard output and the files it leaves. Each test works in temporary folders, so
 * whatever a run writes can be examined there, and the run log is read back as messages without
 * their timestamps. The failed runs here still exit 0, so the printed text and the log are what
 * tell one outcome from another. The last test instead starts the analyzer under taskset and
 * samples its threads while it runs.
 */
#include "support/Child.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

using namespace testing_support;

namespace {

// Lists one level, hidden files included, in no particular order; the tests here only ask whether
// the list is empty.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

}  // namespace

TEST(CommandLine, NoArgumentWritesNothing) {
  TempDir cwd;
  // The fresh folder is the run's working directory, so a file written to a relative path would
  // show up in it.
  const ProcessResult r = runAnalyzer({}, cwd.path());
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "Error No argument enter\n");
  EXPECT_TRUE(entries(cwd.path()).empty());
}

TEST(CommandLine, VersionOptionAnswersWhateverFollows) {
  TempDir cwd;
  const std::vector<std::vector<std::string>> lines = {
      {"-v"}, {"-version"}, {"-v", "999"}, {"-version", "x", "y", cwd.path()}};
  for (const auto& args : lines) {
    const ProcessResult r = runAnalyzer(args, cwd.path());
    EXPECT_EQ(r.exitStatus, 0);
    // The number is spelled out rather than taken from the library, so a change of version has to
    // be made here too.
    EXPECT_EQ(r.out, "169.0.0.7\n");
  }
  EXPECT_TRUE(entries(cwd.path()).empty());
}

// The option is matched exactly, case and dashes included. Anything close to it goes on as a video
// path: -V prints "File Path -V" and then the missing-file error.
TEST(CommandLine, VersionLookalikesAreVideoPaths) {
  TempDir out;
  for (const std::string arg : {"-V", "--version", "-Version", "--v"}) {
    const ProcessResult r = runAnalyzer({arg, knownCamera(), "1.0", out.path()});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "File Path " + arg + "\nError file not found\n");
  }
}

TEST(CommandLine, WrongOrMissingCameraIdIsReportedInTheOutputFolder) {
  TempDir out;
  // Camera IDs are compared as text: "0312" and " 312" are refused although they equal 312 as
  // numbers. The video is missing in each row, yet the camera error is the one reported, so that
  // check comes before the one for the file.
  const std::vector<std::vector<std::string>> lines = {
      {out.file("missing.mp4"), "0312", "1", out.path()},
      {out.file("missing.mp4"), " 312", "1", out.path()},
      {out.file("missing.mp4"), "119 ", "1", out.path()},
      {out.file("missing.mp4"), "313", "1", out.path()},
      {out.file("missing.mp4"), "", "1", out.path()},
      {out.file("missing.mp4")},  // no camera ID at all; output folder from the path
  };
  for (const auto& args : lines) {
    const ProcessResult r = runAnalyzer(args);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "Error wrong camera ID entered.\n");
  }
  // The six runs append to one log, giving six equal messages. The last row names no output folder
  // but lands here too, because its video path lies in the same folder.
  const auto log = runLogMessages(out.path());
  EXPECT_EQ(log, std::vector<std::string>(lines.size(), "Error wrong camera ID entered."));
}

TEST(CommandLine, MissingVideo) {
  TempDir out;
  const std::string video = out.file("none.mp4");
  const ProcessResult r = runAnalyzer({video, knownCamera(1)});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "File Path " + video + "\nError file not found\n");
  EXPECT_EQ(runLogMessages(out.path()),
            (std::vector<std::string>{"Video file path " + video, "Error file not found"}));
  // A missing video ends the run before any history is written, unlike the unreadable one in the
  // next test.
  EXPECT_FALSE(fileExists(out.file("Tests.xml")));
}

TEST(CommandLine, FolderAsVideoPassesTheExistenceCheckAndFailsToOpen) {
  TempDir out;
  const std::string folder = out.file("a-folder.mp4");
  std::filesystem::create_directory(folder);
  const ProcessResult r = runAnalyzer({folder, knownCamera(), "2.0", out.path()});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "File Path " + folder +
                       "\n\nSTART\nError could not open video path\nError during reading frame\n");
  EXPECT_EQ(
      runLogMessages(out.path()),
      (std::vector<std::string>{"Video file path " + folder, "START",
                                "Error could not open video path for reading using capture object",
                                "Error during reading frame"}));
  // A run that has got past START leaves a history entry and results even when no frame could be
  // read.
  EXPECT_EQ(parseHistory(out.file("Tests.xml")).size(), 1u);
  EXPECT_TRUE(fileExists(out.file("results.json")));
}

TEST(CommandLine, DefaultOutputFolderIsTheVideosFolderAfterTildeExpansion) {
  TempDir home;
  std::filesystem::create_directory(home.file("videos"));
  const char* oldHome = std::getenv("HOME");
  // The value is copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved = oldHome ? oldHome : "";
  setenv("HOME", home.path().c_str(), 1);
  const ProcessResult r = runAnalyzer({"~/videos/none.mp4", knownCamera()});
  setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(r.out, "File Path " + home.file("videos/none.mp4") + "\nError file not found\n");
  // The two messages are the video's path and the missing-file error, as in MissingVideo.
  EXPECT_EQ(runLogMessages(home.file("videos")).size(), 2u);
}

TEST(CommandLine, BareFileNameLogsIntoTheCurrentFolder) {
  TempDir cwd;
  const ProcessResult r = runAnalyzer({"none.mp4", knownCamera()}, cwd.path());
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(runLogMessages(cwd.path()),
            (std::vector<std::string>{"Video file path none.mp4", "Error file not found"}));
}

TEST(CommandLine, MissingOutputFolderStillExitsZeroWithoutARunLog) {
  TempDir dir;
  // The file exists but holds no video, so the run gets past the existence check and fails at
  // reading.
  writeFile(dir.file("v.mp4"), "not a video");
  const ProcessResult r =
      runAnalyzer({dir.file("v.mp4"), knownCamera(), "1.0", dir.file("absent")});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_FALSE(fileExists(dir.file("absent")));
  // "Error during reading frame" and its newline make 27 characters, so only the end of the output
  // is compared.
  EXPECT_EQ(r.out.substr(r.out.size() - 27), "Error during reading frame\n");
}

TEST(CommandLine, RunLogGrowsAcrossRuns) {
  TempDir out;
  writeFile(out.file("AlgorithmLog.txt"), "earlier line\n");
  // Neither 1 nor 2 is a known camera, so each run adds one line; with the earlier line that makes
  // three.
  runAnalyzer({out.file("x.mp4"), "1"});
  runAnalyzer({out.file("x.mp4"), "2"});
  const std::string log = readFile(out.file("AlgorithmLog.txt"));
  EXPECT_EQ(log.substr(0, 13), "earlier line\n");
  const auto lines = splitLines(log);
  ASSERT_EQ(lines.size(), 3u);
  // dd/MM/YYYY HH:mm:ss, then the message
  EXPECT_EQ(lines[1].size(), 20u + 30u);
  EXPECT_EQ(lines[1][2], '/');
  EXPECT_EQ(lines[1][5], '/');
  EXPECT_EQ(lines[1][10], ' ');
  EXPECT_EQ(lines[1][13], ':');
  EXPECT_EQ(lines[1][19], ' ');
}

namespace {

constexpr char kTaskset[] = "/usr/bin/taskset";
constexpr double kRunDeadlineSeconds = 120;

}  // namespace

// Pinned to N CPUs, a run starts the decoder's N threads and, past one CPU,
// the worker beside its own: no more than N + 2 threads at any time (on
// one CPU the decoder and the measures run on the run's thread).
TEST(CommandLine, ThreadsFollowTheCpusTheRunMayUse) {
  // A complete run needs 701 frames; 720 leaves some to spare.
  const std::string video = testPatternVideo("threads-320x240.mp4", "320x240", 720,
                                             Pattern::MidGrey, {"-c:v", "libx264", "-bf", "3"});
  const struct {
    const char* cores;
    int cpus;
  } cases[] = {{"0", 1}, {"0-2", 3}};
  // The range 0-2 includes both ends, hence three CPUs. The bounds below are then 1 to 3 threads
  // for the first case and 3 to 5 for the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cores);
    TempDir out;
    Child run(kTaskset,
              {"-c", c.cores, MOTION_ANALYZER_PATH, video, knownCamera(), "2.0", out.path()});
    // The threads can only be counted while the child is alive, so the sampling comes before the
    // wait.
    const int most = mostThreadsOf(run);
    const Outcome ended = run.wait(kRunDeadlineSeconds);
    ASSERT_TRUE(ended.exited && ended.status == 0) << ended.err;
    EXPECT_NE(ended.out.find("END"), std::string::npos) << ended.out;
    EXPECT_LE(most, c.cpus + 2);
    // The lower bound guards the upper one, which a sampling that missed the decoder's threads
    // would pass without proving anything.
    EXPECT_GE(most, c.cpus) << "the sampling saw the decoder's threads";
  }
}
