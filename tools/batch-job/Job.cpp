#include "Job.h"

#include "Analysis.h"
#include "FolderLock.h"
#include "Outcomes.h"
#include "Records.h"
#include "RootFiles.h"
#include "RunFolder.h"
#include "FrameStrip.h"
#include "RunReport.h"
#include "SignalSeries.h"

#include "host/Console.h"
#include "host/Files.h"
#include "host/Paths.h"
#include "host/Text.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>
#include <thread>
#include <vector>

namespace batch {
namespace {

enum class State { Kept, Changed, RunAgain };

// A folder's run against the video now; damage names a file of the run
// that could not be read.
struct Judged {
  State state = State::RunAgain;
  std::string damage;
};

bool writeInFolder(const RunFolder& folder, const char* name, const Record& record) {
  std::string why;
  if (writeRecord(folder.file(name), record, why)) return true;
  complain(folder.shownText(why));
  return false;
}

// Same bytes, a new time (copied, touched): recorded, so that they are not
// hashed again next time.
void rememberTime(const RunFolder& folder, Record record, const std::string& modified) {
  record[kVideoModified] = modified;
  writeInFolder(folder, kProvenanceName, record);
}

// A run that saved no record (a video not found) has no version to compare.
bool sameAlgorithm(const RunFolder& folder, const std::string& program,
                   const FolderOutcome& outcome, std::string& damage) {
  const auto results = readRecord(folder.file(kResultsName), &damage);
  if (!results) return damage.empty() && !outcome.needsResults;
  const auto version = results->find("Alg_Version");
  return version != results->end() && version->is_string() &&
         !version->get<std::string>().empty() && *version == analyzerVersion(program);
}

// The folder's finished run against the video now; facts gets the video's
// facts (and hash, when one was taken).
Judged stateOf(const RunFolder& folder, const std::string& video, const std::string& program,
               VideoFacts& facts) {
  Judged judged;
  const FolderOutcome outcome = folderOutcome(folder.path());
  judged.damage = outcome.damage;
  if (!outcome.stands) return judged;
  const auto record = readRecord(folder.file(kProvenanceName), &judged.damage);
  if (!record || memberText(*record, kFinishedAt).empty()) return judged;
  const std::string sha = memberText(*record, kVideoSha256);
  facts = VideoFacts::of(video);
  // Bytes never hashed (a video unreadable then) cannot be compared; no
  // bytes then and now (a video still missing) are the same.
  if (sha.empty() && !facts.bytes.empty()) return judged;
  if (facts.bytes != memberText(*record, kVideoBytes) ||
      facts.modified != memberText(*record, kVideoModified)) {
    facts.hash(video);
    if (facts.sha256 != sha) {
      judged.state = State::Changed;
      return judged;
    }
    rememberTime(folder, *record, facts.modified);
  }
  judged.state =
      sameAlgorithm(folder, program, outcome, judged.damage) ? State::Kept : State::RunAgain;
  return judged;
}

void removeResults(const RunFolder& folder) {
  for (const char* name : {kResultsName, kProvenanceName, kOutcomeName, kFramesName}) {
    ::unlink(folder.file(name).c_str());
  }
}

// A run stream, created or emptied; -1 with a message when it is no regular file.
int openStream(const RunFolder& folder, const char* name) {
  const std::string path = folder.file(name);
  std::string why;
  // Read and write: a FIFO then opens at once and is refused as no regular file.
  const int fd = host::openRegularFile(path, O_RDWR | O_CREAT, &why);
  if (fd >= 0 && ::ftruncate(fd, 0) == 0) return fd;
  if (fd >= 0) ::close(fd);
  complain(folder.shownText(path + ": " + (fd >= 0 ? std::strerror(errno) : why)));
  return -1;
}

RunEnd analyse(const JobRequest& r, const RunFolder& folder, int lockFd,
               report::StripFrames& frames) {
  const int out = openStream(folder, kStdoutName);
  const int err = out < 0 ? -1 : openStream(folder, kStderrName);
  RunEnd ended;
  if (err >= 0) {
    ended = runAnalysis(
        {folder, r.video, r.camera, r.hostVersion, r.program, r.maxFramePixels, r.cpus, &frames},
        out, err, lockFd);
  }
  for (int fd : {out, err}) {
    if (fd >= 0) ::close(fd);
  }
  return ended;
}

// The strip of what the run measured, for its page; a run that gave no
// frames (a program's, one that stopped before its first sample) has none.
void writeFrameStrip(const RunFolder& folder, const report::StripFrames& frames) {
  if (!frames.complete()) return;
  std::string png, why;
  if (report::frameStripPng(frames, png, why) && replaceFile(folder.file(kFramesName), png, why))
    return;
  complain(folder.shownText("no frame strip: " + why));
}

bool writePage(const RunFolder& folder, const report::RunInput& run, std::string& error) {
  return report::writeRunReport(run, folder.file(report::reportFileName(run.video).c_str()), error);
}

// The run's own report beside its results, for the batch report to link: a
// run that left no chart (no dump: it stopped before its final measures)
// gets the page of a failed run, as motion-report --html writes it, when it
// failed (a saturated run gave its result and has no page). Any other page
// that cannot be written is said, naming why.
void writeRunPage(const RunFolder& folder, const std::string& video) {
  report::RunInput run;
  std::string error;
  if (report::loadRun(folder.path(), nullptr, run, error)) {
    if (run.chart.summary == nullptr) {
      error = std::string(kResultsName) + " names another video, " + run.summary.fileName;
    } else if (writePage(folder, run, error)) {
      return;
    }
  } else if (!host::exists(folder.file(report::dumpFileName(video).c_str()))) {
    if (!report::loadFailedRun(folder.path(), nullptr, run) || writePage(folder, run, error)) {
      return;
    }
  }
  complain(folder.shownText("no run page for " + host::escapeControl(video) + ": " +
                            host::escapeControl(error)));
}

// The video's SHA-256 taken on a thread of its own while the run decodes
// it (its bytes then come once from the disk into the page cache both
// read), on the caller's thread when no thread can be had; done when the
// object ends.
class HashWhileRunning {
 public:
  HashWhileRunning(VideoFacts& facts, const std::string& video) : facts_(facts), video_(video) {
    try {
      thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), kHashThreadName);
        facts_.hash(video_);
      });
    } catch (const std::system_error&) {
      facts_.hash(video_);
    }
  }
  ~HashWhileRunning() {
    if (thread_.joinable()) thread_.join();
  }
  HashWhileRunning(const HashWhileRunning&) = delete;
  HashWhileRunning& operator=(const HashWhileRunning&) = delete;

 private:
  VideoFacts& facts_;
  const std::string& video_;
  std::thread thread_;
};

RunEnd hashAndAnalyse(const JobRequest& r, const RunFolder& folder, int lockFd, VideoFacts& facts,
                      report::StripFrames& frames) {
  const HashWhileRunning hashing(facts, r.video);
  return analyse(r, folder, lockFd, frames);
}

int statusOf(const RunEnd& ended) {
  if (!ended.started) return kJobNotStarted;
  return runsAgain(ended.outcome) ? kJobRunAgain : kJobResultStands;
}

// The folder, made when missing and held by its descriptor, and its lock.
bool prepareFolder(const JobRequest& r, RunFolder& folder, FolderLock& lock) {
  std::string why;
  if (folder.open(r.folder, true, why) != RunFolder::Opened::Yes || !lock.take(folder, "", why)) {
    complain(why);
    return false;
  }
  return true;
}

}  // namespace

int runJob(const JobRequest& r) {
  RunFolder folder;
  FolderLock lock;
  if (!prepareFolder(r, folder, lock)) return kJobNotStarted;
  ProvenanceFacts run{r.video, r.camera, r.hostVersion, "", "", {}};
  if (r.force) {
    removeResults(folder);
  } else if (stateOf(folder, r.video, r.program, run.facts).state == State::Kept) {
    return kJobResultStands;
  } else {
    folder.clear(kLockName);  // everything of an earlier run; the lock is held
  }
  run.startedAt = utcNow();
  run.facts.refresh(r.video);
  report::StripFrames frames;
  const RunEnd ended = hashAndAnalyse(r, folder, lock.fd(), run.facts, frames);
  run.finishedAt = utcNow();
  // The outcome first: a folder whose provenance is missing runs again.
  if (ended.started &&
      !writeInFolder(folder, kOutcomeName, outcomeRecord(ended.outcome, ended.reason))) {
    return kJobNotStarted;
  }
  if (!writeInFolder(folder, kProvenanceName, provenanceOf(run))) return kJobNotStarted;
  writeFrameStrip(folder, frames);
  writeRunPage(folder, r.video);
  return statusOf(ended);
}

namespace {

// Under the folder's lock, so that a run going on there ends first. A
// folder that is missing or refused runs again: the job makes it, or says
// why it cannot.
bool needsRun(const std::string& path, const std::string& video, const std::string& program) {
  RunFolder folder;
  FolderLock lock;
  std::string why;
  const std::string waiting =
      kBatchPrefix + std::string("waiting for the run going on in ") + host::escapeControl(path);
  if (folder.open(path, false, why) != RunFolder::Opened::Yes || !lock.take(folder, waiting, why)) {
    return true;
  }
  VideoFacts facts;
  const Judged judged = stateOf(folder, video, program, facts);
  if (judged.state == State::Changed) {
    host::printErrLine(kBatchPrefix + host::escapeControl(video) +
                       " changed since its run: running it again");
  } else if (!judged.damage.empty()) {
    host::printErrLine(kBatchPrefix + folder.shownText(judged.damage) + ": running it again");
  }
  return judged.state != State::Kept;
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
    if (needsRun(folders[i], videos[i], program)) std::cout << i << '\n';
  }
  std::cout.flush();
  return std::cout ? kJobResultStands : kJobNotStarted;
}

}  // namespace batch
