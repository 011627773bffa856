// Faults of the host around a run: a standard output closed early, closed
// standard streams, and an output folder that is missing, a file, or full.
// Every run must still end with status 0 and leave no partial result file.
#include "Results.h"
#include "support/Child.h"
#include "support/ResultFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

using namespace testing_support;

namespace {

constexpr double kHangGuardSeconds = 120;
constexpr int kFrames = 701;
constexpr int kSkipped = 77;  // exit code of the helper: no tmpfs can be mounted here
const char kTmpfsOptions[] = "size=256k";
constexpr size_t kPage = 4096;
constexpr size_t kRoomLeftInLastPage = 20;  // far less than one more record needs

std::string makeVideo(const TempDir& dir) {
  const std::string path = dir.file("clip.avi");
  writeLosslessVideo(path, kFrames, [](int f) {
    return greyFrame(20, 10, static_cast<unsigned char>(f <= 300 ? 100 : 100 + (f - 300) % 90));
  });
  return path;
}

void expectCompletedRunSaved(const std::string& folder, size_t records) {
  const History history = readHistory(folder + "/Tests.xml");
  ASSERT_TRUE(history.wellFormed);
  ASSERT_EQ(history.records.size(), records);
  const auto json = readJson(folder + "/results.json");
  ASSERT_TRUE(json.has_value());
  expectJsonMatchesRecord(*json, history.records.back());
  EXPECT_EQ(runLogMessages(folder).back(), "END");
  EXPECT_EQ(splitLines(readFile(folder + "/clip.avitxt")).size(), 80u);
}

}  // namespace

TEST(HostFaults, StandardOutputClosedEarlyDoesNotEndTheRun) {
  TempDir dir;
  const std::string video = makeVideo(dir);
  for (int linesRead : {0, 1, 40}) {
    TempDir out;
    Child run(analyzerPath(), {video, "312", "1.0", out.path()}, Stdout::Pipe);
    std::string line;
    for (int i = 0; i < linesRead; ++i) ASSERT_TRUE(run.readLine(line, kHangGuardSeconds));
    run.closeStdout();
    const Outcome result = run.wait(kHangGuardSeconds);
    EXPECT_TRUE(result.exited) << "after " << linesRead << " lines, signal " << result.signal;
    EXPECT_EQ(result.status, 0);
    expectCompletedRunSaved(out.path(), 1);
  }
}

TEST(HostFaults, ClosedStandardStreamsNeverReachTheResultFiles) {
  TempDir dir, out;
  const std::string video = makeVideo(dir);
  // With descriptors 0 to 2 closed, files the program opens get those numbers.
  for (int run = 0; run < 2; ++run) {
    Child child("/bin/sh", {"-c", "exec \"$0\" \"$@\" <&- >&- 2>&-", analyzerPath(), video, "312",
                            "1.0", out.path()});
    const Outcome result = child.wait(kHangGuardSeconds);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
  }
  expectCompletedRunSaved(out.path(), 2);
  expectWholeRunLogLines(out.path());
}

// Nothing can be saved there, so the run must not say END.
TEST(HostFaults, OutputFolderMissingOrAFileGetsNothing) {
  TempDir dir;
  const std::string video = makeVideo(dir);
  writeFile(dir.file("a-file"), "keep these bytes");
  const auto before = std::filesystem::directory_iterator(dir.path());
  const size_t entriesBefore = std::distance(before, std::filesystem::directory_iterator());
  for (const char* folder : {"absent", "a-file", "absent/deeper"}) {
    Child run(analyzerPath(), {video, "312", "1.0", dir.file(folder)});
    const Outcome result = run.wait(kHangGuardSeconds);
    EXPECT_TRUE(result.exited) << folder;
    EXPECT_EQ(result.status, 0);
    expectProtocolOutput(result.out);
    EXPECT_EQ(splitLines(result.out).back(), "Error could not save results") << folder;
    EXPECT_NE(result.err.find("Tests.xml could not be written"), std::string::npos) << folder;
  }
  EXPECT_EQ(readFile(dir.file("a-file")), "keep these bytes");
  EXPECT_FALSE(fileExists(dir.file("absent")));
  const size_t entriesAfter = std::distance(std::filesystem::directory_iterator(dir.path()),
                                            std::filesystem::directory_iterator());
  EXPECT_EQ(entriesAfter, entriesBefore);
}

// ---- A full output folder: a small tmpfs, filled up, in a mount namespace of
// a helper process, so the mount goes away with it. -------------------------------

namespace {

bool privateMountNamespace() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

void fillUp(const std::string& folder) {
  const int fd = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string page(kPage, 'f');
  while (fd >= 0 && ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
  }
  if (fd >= 0) ::close(fd);
}

// Runs in the helper: mount, stage the earlier files, fill, run the program
// with its streams in `after`, then copy what the folder holds into `after`.
int runIntoFullFolder(const std::string& full, const std::string& staged, const std::string& after,
                      const std::string& video) {
  if (!privateMountNamespace() || mount("tmpfs", full.c_str(), "tmpfs", 0, kTmpfsOptions) != 0) {
    return kSkipped;
  }
  for (const auto& e : std::filesystem::directory_iterator(staged)) {
    std::filesystem::copy_file(e.path(), full + "/" + e.path().filename().string());
  }
  fillUp(full);
  const pid_t child = fork();
  if (child == 0) {
    const int out = ::open((after + "/stdout").c_str(), O_WRONLY | O_CREAT, 0644);
    const int err = ::open((after + "/stderr").c_str(), O_WRONLY | O_CREAT, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execl(analyzerPath().c_str(), analyzerPath().c_str(), video.c_str(), "312", "current",
          full.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  std::filesystem::remove(full + "/filler");
  for (const auto& e : std::filesystem::directory_iterator(full)) {
    std::filesystem::copy_file(e.path(), after + "/" + e.path().filename().string());
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int inHelper(const std::function<int()>& body) {
  const pid_t helper = fork();
  if (helper == 0) _exit(body());
  int status = 0;
  waitpid(helper, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A one-record history padded with blanks so that its last page has almost
// no room left: the next record needs a page the full disk does not have.
std::string historyFillingItsLastPage(const TempDir& scratch) {
  Results earlier;
  earlier.init("/videos/earlier.avi", "earlier", "169.0.0.7", scratch.path(), "312");
  saveResTofiles(earlier);
  std::string bytes = readFile(scratch.file("Tests.xml"));
  const size_t wanted = kPage - kRoomLeftInLastPage;
  const size_t blanks = ((wanted + kPage - bytes.size() % kPage) % kPage) / 2;
  const size_t afterRoot = bytes.find(std::string("<\0R\0e\0s\0u\0l\0t\0s\0>\0\n\0", 20)) + 20;
  std::string padding;
  for (size_t i = 0; i < blanks; ++i) padding += std::string(" \0", 2);
  bytes.insert(afterRoot, padding);
  return bytes;
}

}  // namespace

TEST(HostFaults, FullOutputFolderLeavesNoPartialOrStaleResult) {
  TempDir dir, scratch;
  const std::string video = makeVideo(dir);
  const std::string history = historyFillingItsLastPage(scratch);
  // With earlier files, truncating them frees room for this run's; in an
  // empty full folder nothing fits.
  struct Case {
    const char* name;
    bool earlierFiles;
  } cases[] = {{"with an earlier test's files", true}, {"empty", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir full, staged, after;
    if (c.earlierFiles) {
      writeFile(staged.file("Tests.xml"), history);
      writeFile(staged.file("results.json"), readFile(scratch.file("results.json")));
      writeFile(staged.file("clip.avitxt"), "an earlier dump,\n");
    }
    const int status = inHelper(
        [&] { return runIntoFullFolder(full.path(), staged.path(), after.path(), video); });
    if (status == kSkipped) GTEST_SKIP() << "no tmpfs can be mounted here (needs CAP_SYS_ADMIN)";
    EXPECT_EQ(status, 0);
    // The record reached neither file, and no earlier result passes for this run's.
    EXPECT_EQ(splitLines(readFile(after.file("stdout"))).back(), "Error could not save results");
    EXPECT_NE(readFile(after.file("stderr")).find("Tests.xml could not be written"),
              std::string::npos);
    EXPECT_FALSE(fileExists(after.file("results.json")));
    if (c.earlierFiles) {
      EXPECT_EQ(splitLines(readFile(after.file("clip.avitxt"))).size(), 80u);
      EXPECT_EQ(readFile(after.file("Tests.xml")), history) << "history kept whole";
      EXPECT_TRUE(readHistory(after.file("Tests.xml")).wellFormed);
    } else {
      EXPECT_EQ(readFile(after.file("clip.avitxt")), "");
      EXPECT_FALSE(fileExists(after.file("Tests.xml")));
    }
    EXPECT_TRUE(temporaryFiles(after.path()).empty());
  }
}
