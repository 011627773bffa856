#include "Status.h"

#include "BatchRecord.h"
#include "Outcomes.h"
#include "RootFiles.h"
#include "RunFolder.h"

#include "host/Files.h"
#include "host/Paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <iterator>

namespace batch {
namespace {

constexpr int kPrinted = 0, kNotPrinted = 1;
const char kOutcomesPrefix[] = "outcomes: ", kNoOutcomes[] = "none";
// In the order of the line printed.
enum class RunState { Pending, Running, Finished, Failed };

// A job holds run.lock exclusively for its whole run; a shared lock that
// cannot be had at once means one is running. Nothing is created.
bool isLocked(const RunFolder& folder) {
  const int fd = host::openRegularFile(folder.file(kLockName), O_RDONLY);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

struct timespec modifiedAt(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {0, 0};
  return info.st_mtim;
}

bool notBefore(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

// Whether a job wrote the folder's streams since the reference time: a
// job of this submission has tried it.
bool triedSince(const RunFolder& folder, const struct timespec& since) {
  for (const char* name : {kStdoutName, kStderrName}) {
    const std::string path = folder.file(name);
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && notBefore(info.st_mtim, since)) return true;
  }
  return false;
}

// A folder that is missing has not been tried; one that is a link is no
// run of this batch.
RunState stateOf(const std::string& path, bool queued, const struct timespec& submitted) {
  RunFolder folder;
  std::string why;
  switch (folder.open(path, false, why)) {
    case RunFolder::Opened::Refused:
      return RunState::Failed;
    case RunFolder::Opened::Missing:
      return queued ? RunState::Pending : RunState::Failed;
    case RunFolder::Opened::Yes:
      break;
  }
  if (isLocked(folder)) return RunState::Running;
  if (folderOutcome(folder.path()).stands) return RunState::Finished;
  return queued && !triedSince(folder, submitted) ? RunState::Pending : RunState::Failed;
}

// The second line: how many runs ended with each outcome, by the library's
// names in its order; runs with none yet (pending, running, interrupted)
// are not counted.
std::string outcomesLine(const std::vector<std::string>& folders) {
  size_t counts[MA_FAILED + 1] = {};
  for (const std::string& path : folders) {
    RunFolder folder;
    std::string why;
    if (folder.open(path, false, why) != RunFolder::Opened::Yes || isLocked(folder)) continue;
    if (const auto outcome = outcomeNamed(outcomeWords(folder.path()).name)) ++counts[*outcome];
  }
  std::string line;
  for (int outcome = 0; outcome <= MA_FAILED; ++outcome) {
    if (counts[outcome] == 0) continue;
    line += std::string(line.empty() ? "" : ", ") + std::to_string(counts[outcome]) + ' ' +
            ma_outcome_name(outcome);
  }
  return kOutcomesPrefix + (line.empty() ? kNoOutcomes : line);
}

}  // namespace

int printStatus(const std::string& root, const std::vector<std::string>& folders, bool queued,
                bool outcomes) {
  // A local batch still running holds its list: its runs not begun are
  // pending, and so are those not tried since it started.
  const struct timespec jobs = modifiedAt(host::joinPath(root, kSlurmJobsName)),
                        listed = modifiedAt(host::joinPath(root, kVideosListName));
  const struct timespec submitted = notBefore(jobs, listed) ? jobs : listed;
  queued = queued || videosListLocked(root);
  size_t counts[std::size(kStateNames)] = {};
  for (const std::string& folder : folders) {
    ++counts[static_cast<size_t>(stateOf(folder, queued, submitted))];
  }
  for (size_t i = 0; i < std::size(kStateNames); ++i) {
    std::cout << (i == 0 ? "" : ", ") << counts[i] << ' ' << kStateNames[i];
  }
  std::cout << std::endl;
  if (outcomes) std::cout << outcomesLine(folders) << std::endl;
  return std::cout ? kPrinted : kNotPrinted;
}

}  // namespace batch
