#include "Job.h"

#include "Analysis.h"
#include "FolderLock.h"
#include "Records.h"
#include "RootFiles.h"
#include "RunReport.h"
#include "SignalSeries.h"

#include "host/Console.h"
#include "host/Files.h"
#include "host/Paths.h"
#include "host/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <vector>

namespace batch {
namespace {

const char kBatchPrefix[] = "motion-batch: ";
enum class State { Kept, Changed, RunAgain };

bool isFinalRun(const std::string& folder) {
  std::string line;
  return lastLine(joinPath(folder, kStdoutName), line) && isFinalLine(line);
}

// Same bytes, a new time (copied, touched): recorded, so that they are not
// hashed again next time.
void rememberTime(const std::string& folder, Record record, const std::string& modified) {
  record[kVideoModified] = modified;
  std::string why;
  if (!writeRecord(joinPath(folder, kProvenanceName), record, why)) complain(why);
}

bool sameAlgorithm(const std::string& folder, const std::string& program) {
  const auto results = readRecord(joinPath(folder, kResultsName));
  if (!results) return false;
  const auto version = results->find("Alg_Version");
  return version != results->end() && version->is_string() && !version->get<std::string>().empty() &&
         *version == analyzerVersion(program);
}

// The folder's finished run against the video now; facts gets the video's
// facts (and hash, when one was taken).
State stateOf(const std::string& folder, const std::string& video, const std::string& program,
              VideoFacts& facts) {
  if (!isFinalRun(folder)) return State::RunAgain;
  const auto record = readRecord(joinPath(folder, kProvenanceName));
  if (!record) return State::RunAgain;
  const std::string sha = memberText(*record, kVideoSha256);
  if (sha.empty() || memberText(*record, kFinishedAt).empty()) return State::RunAgain;
  facts = VideoFacts::of(video);
  if (facts.bytes != memberText(*record, kVideoBytes) ||
      facts.modified != memberText(*record, kVideoModified)) {
    facts.hash(video);
    if (facts.sha256 != sha) return State::Changed;
    rememberTime(folder, *record, facts.modified);
  }
  return sameAlgorithm(folder, program) ? State::Kept : State::RunAgain;
}

// Everything of an earlier run goes; the lock stays, it is held. Links are
// removed, never followed.
void clearFolder(const std::string& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().filename() != kLockName) std::filesystem::remove_all(entry.path(), error);
  }
}

void removeResults(const std::string& folder) {
  for (const char* name : {kResultsName, kProvenanceName}) ::unlink(joinPath(folder, name).c_str());
}

// A run stream, created or emptied; -1 with a message when it is no regular file.
int openStream(const std::string& folder, const char* name) {
  const std::string path = joinPath(folder, name);
  std::string why;
  // Read and write: a FIFO then opens at once and is refused as no regular file.
  const int fd = host::openRegularFile(path, O_RDWR | O_CREAT, &why);
  if (fd >= 0 && ::ftruncate(fd, 0) == 0) return fd;
  if (fd >= 0) ::close(fd);
  complain(host::escapeControl(path) + ": " + (fd >= 0 ? std::strerror(errno) : why));
  return -1;
}

Ended judged(Ended ended, const std::string& folder) {
  if (ended != Ended::ProgramEnded) return ended;
  return isFinalRun(folder) ? Ended::ResultStands : Ended::RunAgain;
}

Ended analyse(const JobRequest& r, int lockFd) {
  const int out = openStream(r.folder, kStdoutName);
  const int err = out < 0 ? -1 : openStream(r.folder, kStderrName);
  Ended ended = Ended::NotStarted;
  if (err >= 0) {
    ended = runAnalysis({r.folder, r.video, r.camera, r.hostVersion, r.program}, out, err, lockFd);
  }
  for (int fd : {out, err}) {
    if (fd >= 0) ::close(fd);
  }
  return judged(ended, r.folder);
}

// The run's own report beside its results, for the batch report to link;
// a run that left no chart (no dump: it stopped before its final measures)
// gets none. Any other page that cannot be written is said, naming why.
void writeRunPage(const std::string& folder, const std::string& video) {
  report::RunInput run;
  std::string error;
  if (report::loadRun(folder, nullptr, run, error)) {
    if (run.chart.summary == nullptr) {
      error = std::string(kResultsName) + " names another video, " + run.summary.fileName;
    } else if (report::writeRunReport(run, joinPath(folder, report::reportFileName(run.video)),
                                      error)) {
      return;
    }
  } else if (!host::exists(joinPath(folder, report::dumpFileName(video)))) {
    return;
  }
  complain("no run page for " + host::escapeControl(video) + ": " + host::escapeControl(error));
}

int statusOf(Ended ended) {
  if (ended == Ended::ResultStands) return kJobResultStands;
  return ended == Ended::NotStarted ? kJobNotStarted : kJobRunAgain;
}

bool prepareFolder(const JobRequest& r, FolderLock& lock) {
  std::error_code error;
  std::filesystem::create_directories(r.folder, error);
  std::string why;
  if (!lock.take(r.folder, "", why)) {
    complain(why);
    return false;
  }
  return true;
}

}  // namespace

int runJob(const JobRequest& r) {
  FolderLock lock;
  if (!prepareFolder(r, lock)) return kJobNotStarted;
  RunFacts run{r.video, r.camera, r.hostVersion, "", "", {}};
  if (r.force) {
    removeResults(r.folder);
  } else if (stateOf(r.folder, r.video, r.program, run.facts) == State::Kept) {
    return kJobResultStands;
  } else {
    clearFolder(r.folder);
  }
  run.startedAt = utcNow();
  run.facts.refresh(r.video);
  run.facts.hash(r.video);
  const Ended ended = analyse(r, lock.fd());
  run.finishedAt = utcNow();
  std::string why;
  if (!writeRecord(joinPath(r.folder, kProvenanceName), provenanceOf(run), why)) {
    complain(why);
    return kJobNotStarted;
  }
  writeRunPage(r.folder, r.video);
  return statusOf(ended);
}

namespace {

bool isFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Under the folder's lock, so that a run going on there ends first.
bool runsAgain(const std::string& folder, const std::string& video, const std::string& program) {
  if (!isFolder(folder)) return true;
  FolderLock lock;
  std::string why;
  const std::string waiting = kBatchPrefix + std::string("waiting for the run going on in ") +
                              host::escapeControl(folder);
  if (!lock.take(folder, waiting, why)) return true;  // the job says why
  VideoFacts facts;
  const State state = stateOf(folder, video, program, facts);
  if (state == State::Changed) {
    host::printErrLine(kBatchPrefix + host::escapeControl(video) +
                       " changed since its run: running it again");
  }
  return state != State::Kept;
}

}  // namespace

int selectRuns(const std::string& videosFile, const std::string& foldersFile,
               const std::string& program) {
  std::vector<std::string> videos, folders;
  if (!readRecords(videosFile, videos) || !readRecords(foldersFile, folders) ||
      videos.size() != folders.size()) {
    complain("the lists of videos and folders cannot be read");
    return kJobNotStarted;
  }
  for (size_t i = 0; i < videos.size(); ++i) {
    if (runsAgain(folders[i], videos[i], program)) std::cout << i << '\n';
  }
  std::cout.flush();
  return std::cout ? kJobResultStands : kJobNotStarted;
}

}  // namespace batch
