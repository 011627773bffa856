// Faults of the host around a run: a standard output closed early, closed
// standard streams, and an output folder that is missing, a file, or full.
// Every run must still end with status 0 and leave no partial result file.
#include "Results.h"
#include "support/Child.h"
#include "support/ResultFiles.h"
#include "motion_analyzer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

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
    Child run(analyzerPath(), {video, knownCamera(), "1.0", out.path()}, Stdout::Pipe);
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
    Child child("/bin/sh", {"-c", "exec \"$0\" \"$@\" <&- >&- 2>&-", analyzerPath(), video,
                            knownCamera(), "1.0", out.path()});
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
    Child run(analyzerPath(), {video, knownCamera(), "1.0", dir.file(folder)});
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

// Empty once this process has a mount namespace of its own whose mounts stay
// in it; else the call that failed and its error (making / private fails
// where / is not a mount point: a chroot, some containers).
std::string privateMountNamespace() {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making / private: ") + std::strerror(errno);
  }
  return "";
}

// Why the helper skipped, beside its streams.
const char kSkipReason[] = "skipped";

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
  std::string refused = privateMountNamespace();
  if (refused.empty() && mount("tmpfs", full.c_str(), "tmpfs", 0, kTmpfsOptions) != 0) {
    refused = std::string("mounting a tmpfs: ") + std::strerror(errno);
  }
  if (!refused.empty()) {
    writeFile(after + "/" + kSkipReason, refused);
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
    execl(analyzerPath().c_str(), analyzerPath().c_str(), video.c_str(), knownCamera().c_str(),
          "current", full.c_str(), static_cast<char*>(nullptr));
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
  earlier.init("/videos/earlier.avi", "earlier", ma_version(), scratch.path(), knownCamera());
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

TEST(HostFaults, FullOutputFolderLeavesNoPartialResultAndTheEarlierOneWhole) {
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
    if (status == kSkipped) {
      GTEST_SKIP() << "no tmpfs can be mounted here: " << readFile(after.file(kSkipReason));
    }
    EXPECT_EQ(status, 0);
    // The record reached neither file; the earlier test's stays in both.
    EXPECT_EQ(splitLines(readFile(after.file("stdout"))).back(), "Error could not save results");
    EXPECT_NE(readFile(after.file("stderr")).find("Tests.xml could not be written"),
              std::string::npos);
    EXPECT_EQ(fileExists(after.file("results.json")), c.earlierFiles);
    if (c.earlierFiles) {
      EXPECT_EQ(readFile(after.file("results.json")), readFile(scratch.file("results.json")));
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

// ---- Every file call of the save failing in turn, and file systems without
// hard links: END only when the record is in both files, the error line only
// when it is in neither. The calls are made to fail by a preloaded library,
// which an AddressSanitizer build cannot have ahead of its runtime. ---------

namespace {

const char kEnd[] = "END";
const char kSaveFailed[] = "Error could not save results";
const char kProbeVersion[] = "probe";
const char* const kSaveCalls[] = {"seek", "read",   "write", "fsync", "close",
                                  "link", "rename", "flock", "open"};
// Far more uses of one call than a run makes in its folder.
constexpr int kMostUses = 80;
// Injected failures that must cost the record in each folder: the table
// reaches the save.
constexpr int kLeastFailedSaves = 5;

bool preloadable() {
#ifdef MA_SANITIZE_BUILD
  return false;
#else
  return true;
#endif
}

std::vector<std::string> faultEnv(const std::string& folder, const std::string& call, int nth,
                                  bool noLinks = false) {
  std::vector<std::string> env = {std::string("LD_PRELOAD=") + IO_FAULTS_PATH,
                                  "IO_FAULTS_DIR=" + folder};
  if (noLinks) env.push_back("IO_FAULTS_NO_LINKS=1");
  if (call.empty()) return env;
  env.push_back("IO_FAULTS_CALL=" + call);
  env.push_back("IO_FAULTS_NTH=" + std::to_string(nth));
  return env;
}

Outcome runInto(const std::string& video, const std::string& folder,
                const std::vector<std::string>& env, const char* version = kProbeVersion) {
  return Child(analyzerPath(), {video, knownCamera(), version, folder}, Stdout::File, env)
      .wait(kHangGuardSeconds);
}

// The bytes of a file; nothing when it is missing.
std::optional<std::string> bytesOf(const std::string& path) {
  if (!fileExists(path)) return std::nullopt;
  return readFile(path);
}

// What the two result files held before the run.
struct Before {
  std::string history;  // empty when there was none
  size_t records = 0;
  std::optional<std::string> json;
};

Before stateOf(const std::string& folder) {
  Before b;
  if (fileExists(folder + "/Tests.xml")) b.history = readFile(folder + "/Tests.xml");
  if (!b.history.empty()) b.records = readHistory(folder + "/Tests.xml").records.size();
  b.json = bytesOf(folder + "/results.json");
  return b;
}

// results.json holds the history's last record, or there is neither.
void expectJsonOfTheLastRecord(const std::string& folder) {
  const History h = readHistory(folder + "/Tests.xml");
  const auto json = readJson(folder + "/results.json");
  if (h.records.empty()) {
    EXPECT_FALSE(fileExists(folder + "/results.json")) << "results.json without a history";
    return;
  }
  ASSERT_TRUE(h.wellFormed);
  ASSERT_TRUE(json.has_value()) << "a history whose last record is in no results.json";
  expectJsonMatchesRecord(*json, h.records.back());
}

void expectHonestOutcome(const Outcome& o, const std::string& folder, const Before& before) {
  ASSERT_FALSE(o.hung);
  EXPECT_TRUE(o.exited) << "signal " << o.signal;
  const auto lines = splitLines(o.out);
  ASSERT_FALSE(lines.empty());
  const std::string last = lines.back();
  if (last == kEnd) {
    const History h = readHistory(folder + "/Tests.xml");
    ASSERT_TRUE(h.wellFormed);
    ASSERT_EQ(h.records.size(), before.records + 1);
    EXPECT_EQ(fieldOf(h.records.back(), "App-Version"), kProbeVersion);
    const auto json = readJson(folder + "/results.json");
    ASSERT_TRUE(json.has_value()) << "END without results.json";
    expectJsonMatchesRecord(*json, h.records.back());
  } else {
    ASSERT_EQ(last, kSaveFailed) << o.err;
    const std::string history =
        fileExists(folder + "/Tests.xml") ? readFile(folder + "/Tests.xml") : "";
    EXPECT_EQ(history, before.history) << "the history must be left as it was";
    EXPECT_EQ(bytesOf(folder + "/results.json"), before.json)
        << "results.json must be left as it was";
  }
  expectJsonOfTheLastRecord(folder);
  EXPECT_TRUE(temporaryFiles(folder).empty());
}

// An output folder holding an earlier test's files, copied for each case.
void copyFolder(const std::string& from, const std::string& to) {
  for (const auto& e : std::filesystem::directory_iterator(from)) {
    std::filesystem::copy_file(e.path(), to + "/" + e.path().filename().string());
  }
}

}  // namespace

// The output folders each call fails in: after an earlier test, a failed
// save must leave that test's record in both files.
struct FaultSetting {
  const char* name;
  bool earlier;
  bool noLinks;  // named temporaries, as on FAT
} const kFaultSettings[] = {
    {"into an empty folder", false, false},
    {"after an earlier test", true, false},
    {"after an earlier test, without hard links", true, true},
};

TEST(SaveFaults, EveryFailingCallOfTheSaveIsAnHonestOutcome) {
  if (!preloadable()) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer";
  TempDir dir, earlier;
  const std::string video = makeVideo(dir);
  ASSERT_EQ(splitLines(runInto(video, earlier.path(), {}, "earlier").out).back(), kEnd);
  for (const FaultSetting& setting : kFaultSettings) {
    int injected = 0, failedSaves = 0;
    for (const char* call : kSaveCalls) {
      for (int nth = 1; nth <= kMostUses; ++nth) {
        SCOPED_TRACE(std::string(call) + " #" + std::to_string(nth) + " " + setting.name);
        TempDir out;
        if (setting.earlier) copyFolder(earlier.path(), out.path());
        const Before before = stateOf(out.path());
        const Outcome o =
            runInto(video, out.path(), faultEnv(out.path(), call, nth, setting.noLinks));
        const std::string mark = "io-faults: " + std::string(call) + " " + std::to_string(nth);
        if (o.err.find(mark) == std::string::npos) break;  // no nth use of the call
        ++injected;
        failedSaves += splitLines(o.out).back() == kSaveFailed ? 1 : 0;
        expectHonestOutcome(o, out.path(), before);
      }
    }
    EXPECT_GT(injected, 30) << setting.name;
    EXPECT_GE(failedSaves, kLeastFailedSaves) << setting.name;
  }
}

// Runs at once into one folder, one of them failing to save: whichever saves
// first, a run that printed END keeps its record in both files, and the
// failing one takes back only its own.
TEST(SaveFaults, AFailedSaveAmongRunsAtOnceKeepsTheOthersRecords) {
  if (!preloadable()) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer";
  constexpr int kCompleting = 3;
  const struct {
    const char* call;
    int nth;
  } faults[] = {{"fsync", 3}, {"fsync", 4}, {"write", 7}, {"flock", 3}, {"open", 8}};
  int failedSaves = 0;
  TempDir dir;
  const std::string video = makeVideo(dir);
  for (const auto& f : faults) {
    SCOPED_TRACE(std::string(f.call) + " #" + std::to_string(f.nth));
    TempDir out;
    std::vector<std::unique_ptr<Child>> runs;
    for (int i = 0; i < kCompleting; ++i) {
      runs.push_back(std::make_unique<Child>(
          analyzerPath(), std::vector<std::string>{video, knownCamera(), "earlier", out.path()}));
    }
    Child failing(analyzerPath(), {video, knownCamera(), kProbeVersion, out.path()}, Stdout::File,
                  faultEnv(out.path(), f.call, f.nth));
    const Outcome o = failing.wait(kHangGuardSeconds);
    for (auto& run : runs) EXPECT_EQ(splitLines(run->wait(kHangGuardSeconds).out).back(), kEnd);
    const History h = readHistory(out.file("Tests.xml"));
    ASSERT_TRUE(h.wellFormed);
    const bool saved = splitLines(o.out).back() == kEnd;
    EXPECT_TRUE(saved || splitLines(o.out).back() == kSaveFailed) << o.out;
    failedSaves += saved ? 0 : 1;
    EXPECT_EQ(h.records.size(), static_cast<size_t>(kCompleting) + (saved ? 1 : 0));
    size_t probes = 0;
    for (const Record& r : h.records) probes += fieldOf(r, "App-Version") == kProbeVersion;
    EXPECT_EQ(probes, saved ? 1u : 0u);
    expectJsonOfTheLastRecord(out.path());
    EXPECT_TRUE(temporaryFiles(out.path()).empty());
  }
  EXPECT_GT(failedSaves, 0) << "no fault of the table cost the record";
}

namespace {

// Runs into the folder on a file system without hard links: a new history,
// a second record, runs at once, and a damaged history set aside.
void expectHistoriesWithoutHardLinks(const std::string& video, const std::string& folder,
                                     const std::vector<std::string>& env) {
  constexpr int kAtOnce = 4;
  for (int run = 0; run < 2; ++run) {
    const Before before = stateOf(folder);
    expectHonestOutcome(runInto(video, folder, env), folder, before);
    EXPECT_EQ(splitLines(runInto(video, folder, env).out).back(), kEnd);
  }
  EXPECT_EQ(readHistory(folder + "/Tests.xml").records.size(), 4u);
  writeFile(folder + "/Tests.xml", "not a history");
  EXPECT_EQ(splitLines(runInto(video, folder, env).out).back(), kEnd);
  EXPECT_EQ(readFile(folder + "/Tests.xml.damaged-1"), "not a history");
  // Several runs starting one history at once: one creates it, the others
  // wait for its bytes and append.
  std::filesystem::remove(folder + "/Tests.xml");
  std::vector<std::unique_ptr<Child>> runs;
  for (int i = 0; i < kAtOnce; ++i) {
    runs.push_back(std::make_unique<Child>(
        analyzerPath(), std::vector<std::string>{video, knownCamera(), kProbeVersion, folder},
        Stdout::File, env));
  }
  for (auto& run : runs) EXPECT_EQ(splitLines(run->wait(kHangGuardSeconds).out).back(), kEnd);
  const History h = readHistory(folder + "/Tests.xml");
  EXPECT_TRUE(h.wellFormed);
  EXPECT_EQ(h.records.size(), static_cast<size_t>(kAtOnce));
  EXPECT_TRUE(temporaryFiles(folder).empty());
}

}  // namespace

TEST(SaveFaults, HistoriesWithoutHardLinksOrUnnamedFiles) {
  if (!preloadable()) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer";
  TempDir dir, out;
  const std::string video = makeVideo(dir);
  std::vector<std::string> env = faultEnv(out.path(), "", 0);
  env.push_back("IO_FAULTS_NO_LINKS=1");
  expectHistoriesWithoutHardLinks(video, out.path(), env);
}

// The same on a real FAT file system, where the kernel has one: an image
// mounted through a loop device in this test's own mount namespace, so the
// mount goes away with the test.
TEST(SaveFaults, HistoriesOnAFatFileSystem) {
  const char kMkfs[] = "/usr/sbin/mkfs.vfat";
  constexpr size_t kImageBytes = 16 << 20;
  if (!fileExists(kMkfs)) GTEST_SKIP() << "no FAT tools here";
  TempDir dir, disk;
  const std::string video = makeVideo(dir);
  const std::string image = disk.file("fat.img"), mount = disk.file("mnt");
  std::filesystem::create_directory(mount);
  writeFile(image, std::string(kImageBytes, '\0'));
  ASSERT_EQ(runProgram(kMkfs, {image}).exitStatus, 0);
  const std::string refused = privateMountNamespace();
  if (!refused.empty()) GTEST_SKIP() << "no FAT file system can be mounted here: " << refused;
  const ProcessResult mounted =
      runProgram("/usr/bin/mount", {"-o", "loop", "-t", "vfat", image, mount});
  if (mounted.exitStatus != 0) {
    GTEST_SKIP() << "no FAT file system can be mounted here: " << mounted.err;
  }
  expectHistoriesWithoutHardLinks(video, mount, {});
  EXPECT_EQ(runProgram("/usr/bin/umount", {mount}).exitStatus, 0);
}

// A file-size limit stops the record's write part way: the run must go on,
// cut the record off and report the save as failed, the history whole.
TEST(SaveFaults, AFileSizeLimitCutsTheRecordOffCleanly) {
  constexpr int kEarlierRuns = 5;
  constexpr size_t kBlock = 512;  // the unit of the shell's ulimit -f
  TempDir dir, out;
  const std::string video = makeVideo(dir);
  for (int i = 0; i < kEarlierRuns; ++i) runInto(video, out.path(), {}, "earlier");
  const Before before = stateOf(out.path());
  ASSERT_EQ(before.records, static_cast<size_t>(kEarlierRuns));
  const size_t blocks = before.history.size() / kBlock + 1;
  const std::string limited = "ulimit -f " + std::to_string(blocks) + " && exec \"$0\" \"$@\"";
  const Outcome o = Child("/bin/sh", {"-c", limited, analyzerPath(), video, knownCamera(),
                                      kProbeVersion, out.path()})
                        .wait(kHangGuardSeconds);
  EXPECT_TRUE(o.exited) << "ended by signal " << o.signal;
  EXPECT_EQ(splitLines(o.out).back(), kSaveFailed);
  EXPECT_EQ(readFile(out.file("Tests.xml")), before.history);
  EXPECT_EQ(bytesOf(out.file("results.json")), before.json);
}

// Anyone who may read the history can hold a shared lock on it for ever:
// a writer waits a bounded time, then reports the save as failed.
TEST(SaveFaults, ALockHeldForEverIsWaitedForABoundedTime) {
  TempDir dir, out;
  const std::string video = makeVideo(dir);
  runInto(video, out.path(), {}, "earlier");
  const Before before = stateOf(out.path());
  // The shell takes the lock on a descriptor that sleep inherits: one process
  // holds it, and killing that pid ends the holder (flock FILE CMD would
  // leave its child holding the lock).
  Child holder("/bin/sh",
               {"-c", "exec 9<\"$0\" && flock -s 9 && exec sleep 1000", out.file("Tests.xml")});
  usleep(300 * 1000);
  const auto started = std::chrono::steady_clock::now();
  const Outcome o = runInto(video, out.path(), {});
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  holder.kill(SIGKILL);
  holder.wait(kHangGuardSeconds);
  EXPECT_EQ(splitLines(o.out).back(), kSaveFailed);
  EXPECT_NE(o.err.find("Tests.xml could not be written: its lock was not released within 30 s"),
            std::string::npos)
      << o.err;
  EXPECT_GE(waited, 30.0);
  EXPECT_EQ(readFile(out.file("Tests.xml")), before.history);
  EXPECT_EQ(bytesOf(out.file("results.json")), before.json);
}

// ---- FFmpeg short of a thread or of memory, which is no fault of the video:
// the run fails ("Error during reading frame", no record, the reason on the
// diagnostic log) in both builds, where a video that does not open would be
// "Error could not open video path" with its record saved. The shortage is
// made by a preloaded library, as the save's faults are. ---------------------

namespace {

const char kFaultMark[] = "decoder-faults: ";
const char kOpenFailed[] = "Error could not open video path";
const char kReadError[] = "Error during reading frame";

struct Shortage {
  const char* fault;   // DECODER_FAULT
  const char* told;    // what the preload says when it injects it
  const char* reason;  // on the diagnostic log
};
const char kNoThreadAtOpen[] = "the video could not be opened: Resource temporarily unavailable";
const char kNoMemoryAtOpen[] = "the video could not be opened: Cannot allocate memory";
const Shortage kOpenShortages[] = {
    {"threads", "threads", kNoThreadAtOpen},
    {"memory:avformat_open_input", "memory", kNoMemoryAtOpen},
    {"memory:avformat_find_stream_info", "memory", kNoMemoryAtOpen},
    {"memory:avcodec_open2", "memory", kNoMemoryAtOpen},
};
const char* const kBothBuilds[] = {MOTION_ANALYZER_PATH, MOTION_ANALYZER_REFERENCE_PATH};

// H.264: a decoder that starts threads of its own at the open.
std::string threadedVideo() {
  return testPatternVideo("shortage.mp4", "320x240", kFrames, Pattern::MidGrey,
                          {"-c:v", "libx264", "-bf", "3"});
}

Outcome runShort(const std::string& program, const std::string& video, const std::string& folder,
                 const std::string& fault) {
  const std::vector<std::string> env = {std::string("LD_PRELOAD=") + DECODER_FAULTS_PATH,
                                        "DECODER_FAULT=" + fault};
  return Child(program, {video, knownCamera(), kProbeVersion, folder}, Stdout::File, env)
      .wait(kHangGuardSeconds);
}

void expectFailedForWant(const Outcome& o, const std::string& folder, const char* reason) {
  ASSERT_FALSE(o.hung);
  EXPECT_TRUE(o.exited) << "signal " << o.signal;
  EXPECT_EQ(o.status, 0);
  const auto lines = splitLines(o.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kReadError);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), kOpenFailed), lines.end())
      << "a shortage taken for a video that does not open";
  EXPECT_NE(o.err.find(reason), std::string::npos) << o.err;
  EXPECT_FALSE(fileExists(folder + "/Tests.xml"));
  EXPECT_FALSE(fileExists(folder + "/results.json"));
  const auto log = runLogMessages(folder);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].rfind("Run failed after ", 0), 0u) << log[log.size() - 2];
  EXPECT_EQ(log.back(), kReadError);
}

}  // namespace

TEST(SaveFaults, AShortageAtTheOpenFailsTheRunInBothBuilds) {
  if (!preloadable()) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer";
  const std::string video = threadedVideo();
  for (const char* program : kBothBuilds) {
    for (const Shortage& s : kOpenShortages) {
      SCOPED_TRACE(std::string(program) + ", " + s.fault);
      TempDir out;
      const Outcome o = runShort(program, video, out.path(), s.fault);
      if (o.err.find(kFaultMark + std::string(s.told)) == std::string::npos) {
        ASSERT_EQ(std::string(s.told), "threads") << "no such fault was met: " << o.err;
        GTEST_SKIP() << "the decoder starts no threads of its own here (one CPU online)";
      }
      expectFailedForWant(o, out.path(), s.reason);
    }
  }
}

// A line of the decoder's log that cannot be kept, on whichever of the
// decoder's threads logged it: the run fails, where the exception once
// ended the process (exit 134).
TEST(SaveFaults, MemoryShortForALineOfTheDecoderLogFailsTheRun) {
  if (!preloadable()) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer";
  TempDir videos, out;
  const std::string video =
      damagedCopy(threadedVideo(), {0.35, 0.55, 0.75}, videos.file("damaged.mp4"));
  const Outcome o = runShort(analyzerPath(), video, out.path(), "log-line");
  ASSERT_NE(o.err.find(kFaultMark + std::string("log-line")), std::string::npos)
      << "the damaged video logged no line: " << o.err;
  expectFailedForWant(o, out.path(),
                      "a line of the decoder's log could not be kept: Cannot allocate memory");
}
