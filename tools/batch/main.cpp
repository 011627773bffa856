// motion-batch: runs motion-analyzer over many videos, one output folder per
// video under a root folder, through one of its engines (this machine and
// ssh logins with GNU parallel, Slurm job arrays), and gathers every run's
// results.json and provenance into one CSV. A batch that was interrupted is
// continued with --resume. The analyzer itself exits 0 on every outcome, so
// the batch fails only when a run could not be started at all. This is the
// fan-out only: the job of each video, the resume decisions over the
// folders, the summary and every file in ROOT are motion-batch-job's, run
// with arguments wherever a video runs.
#include "BatchProtocol.h"
#include "Engine.h"
#include "Options.h"
#include "Parallel.h"
#include "Process.h"
#include "RootFiles.h"
#include "Scratch.h"
#include "Videos.h"

#include "host/Console.h"
#include "host/Files.h"
#include "host/Paths.h"
#include "motion_analyzer.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sstream>

namespace batch {
namespace {

// The job program: MOTION_BATCH_JOB, or kJobProgramName on PATH; the path that
// remote logins and Slurm tasks run too.
const char kJobVariable[] = "MOTION_BATCH_JOB";
const char kJobPackage[] = "motion-analyzer, or name it in MOTION_BATCH_JOB";
constexpr size_t kLeastOperands = 3;  // ROOT CAMERA_ID VIDEO...
constexpr int kSignalBase = 128;      // the exit status of a batch ended by signal N
// The run's own streams, beside the signal dump the analyzer names after
// the video.
const char* const kRunStreams[] = {kStdoutName, kStderrName};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The working folder as the shell has it (PWD), when it is this one.
std::string findWorkingFolder() {
  const std::string pwd = environment("PWD");
  struct stat named {
  }, here{};
  if (!pwd.empty() && pwd[0] == '/' && ::stat(pwd.c_str(), &named) == 0 &&
      ::stat(".", &here) == 0 && named.st_dev == here.st_dev && named.st_ino == here.st_ino)
    return pwd;
  char* cwd = ::getcwd(nullptr, 0);
  const std::string folder = cwd != nullptr ? cwd : pwd;
  std::free(cwd);
  return folder;
}

// Found once: a batch of many videos takes it for each.
const std::string& workingFolder() {
  static const std::string folder = findWorkingFolder();
  return folder;
}

std::string absolute(const std::string& path) {
  return !path.empty() && path[0] == '/' ? path : host::joinPath(workingFolder(), path);
}

// ROOT absolute and without a trailing "/", as Slurm reports a job's
// working folder, by which the batch knows its jobs.
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string rootPath(const std::string& given) { return withoutTrailingSlash(absolute(given)); }

// Why a folder cannot be entered, in the system's words; "" when it can.
std::string folderError(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH);
  if (fd < 0) return std::strerror(errno);
  const bool enters = ::faccessat(fd, ".", X_OK, 0) == 0;
  const int error = errno;
  ::close(fd);
  return enters ? "" : std::strerror(error);
}

void requireFolder(const std::string& path) {
  const std::string why = folderError(path);
  if (!why.empty()) refuse(path + ": " + why);
}

std::string requireJob() {
  const std::string named =
      environment(kJobVariable).empty() ? kJobProgramName : environment(kJobVariable);
  const std::string found = findProgram(named);
  if (found.empty()) missingTool(named, kJobPackage);
  return absolute(found);
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool existsOrLink(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

int summaryOnly(const std::string& root) {
  const std::string job = requireJob();
  requireFolder(root);
  // The job names its files below ROOT as ROOT/NAME, however ROOT was given.
  if (run({{job, "summary", "--", withoutTrailingSlash(root)}}).status != 0)
    return kBatchNotStarted;
  host::printOut(host::joinPath(root, kSummaryName) + "\n");
  return 0;
}

// --status: the folders' tally, and what the engines' schedulers still hold.
int statusOnly(const std::string& given, bool outcomes) {
  const std::string job = requireJob();
  requireFolder(given);
  const std::string root = rootPath(given);
  bool queued = false;
  std::vector<std::string> lines;
  for (const EngineEntry* engine : engines()) {
    if (engine->state == nullptr) continue;
    const QueueState s = engine->state(root, job);
    queued = queued || s.queued;
    lines.insert(lines.end(), s.lines.begin(), s.lines.end());
  }
  std::vector<std::string> argv = {job, "status"};
  if (queued) argv.push_back("--queued");
  if (outcomes) argv.push_back("--outcomes");
  argv.push_back(root);
  // The tally's line names the root; the outcomes' line follows as it is.
  std::istringstream tally(trimmed(run({argv, "", true}).out));
  std::string line;
  std::getline(tally, line);
  host::printOut(root + ": " + line + "\n");
  while (std::getline(tally, line)) host::printOut(line + "\n");
  for (const std::string& line : lines) host::printOut(line + "\n");
  return 0;
}

// A camera ID that no calibration knows would only give every run the
// analyzer's "wrong camera ID": refused before anything is run.
void checkCamera(const std::string& job, const std::string& camera) {
  const Finished known = run({{job, "camera-check", "--", camera}, "", true});
  if (known.status == kCameraUnknown) {
    refuse("no calibration knows camera ID " + camera + " (known: " + trimmed(known.out) +
           "); nothing was run");
  }
  if (known.status != kCameraKnown) std::exit(kBatchNotStarted);
}

bool isReserved(const std::string& name) {
  return std::find(kReservedNames.begin(), kReservedNames.end(), name) != kReservedNames.end();
}

// By the library's own rule, which the run names it by.
std::string dumpOf(const std::string& name) {
  std::string dump(ma_signal_dump_name(name.c_str(), nullptr, 0), '\0');
  ma_signal_dump_name(name.c_str(), dump.data(), dump.size() + 1);
  return dump;
}

// A folder, a FIFO or a device is no video: refused before anything runs (a
// missing file runs, and its run tells it is not found).
void refuseNoFile(const std::string& video, bool recursive) {
  struct stat info {};
  if (::stat(video.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return;
  if (S_ISDIR(info.st_mode)) {
    refuse(video + " is a folder, not a video" +
           (recursive ? "" : ": --recursive runs the videos below it"));
  }
  const char* kind = S_ISFIFO(info.st_mode)                           ? "a FIFO"
                     : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? "a device"
                                                                      : "no regular file";
  refuse(video + " is " + kind + ", not a video");
}

// A run folder's path below ROOT stays below it, its first name none that
// the batch keeps in ROOT.
void checkBelow(const Candidate& c) {
  if (!staysBelow(c.below)) failUsage(c.video + " names no folder below ROOT");
  const size_t slash = c.below.find('/');
  if (slash != std::string::npos && isReserved(c.below.substr(0, slash))) {
    failUsage(c.video + " would run in ROOT/" + c.below.substr(0, slash) +
              "/: motion-batch keeps that name in ROOT");
  }
}

// A run folder inside another's would be cleared with it.
void checkNesting(const std::vector<Candidate>& candidates, const std::set<std::string>& seen) {
  for (const Candidate& c : candidates) {
    for (size_t slash = c.below.find('/'); slash != std::string::npos;
         slash = c.below.find('/', slash + 1)) {
      if (seen.count(c.below.substr(0, slash)) != 0) {
        failUsage(c.video + " would run inside the run folder ROOT/" + c.below.substr(0, slash) +
                  ": run them in separate batches");
      }
    }
  }
}

// Each video's absolute path and folder. Refuses up front a folder, FIFO or
// device as a video, two videos of one folder and names the batch keeps in
// ROOT.
std::vector<Run> planRuns(const std::string& root, const std::vector<Candidate>& candidates,
                          bool recursive) {
  std::vector<Run> runs;
  std::set<std::string> seen;
  for (const Candidate& c : candidates) {
    const std::string name = host::lastPathComponent(c.below);
    if (name.empty()) failUsage(c.video + " names no file");
    if (isReserved(name))
      failUsage("a video may not be named " + name + ": motion-batch keeps that name in ROOT");
    const std::string dump = dumpOf(name);
    if (std::find(std::begin(kRunStreams), std::end(kRunStreams), dump) != std::end(kRunStreams)) {
      failUsage("a video may not be named " + name + ": its signal dump would be its run's " +
                dump);
    }
    checkBelow(c);
    refuseNoFile(c.video, recursive);
    if (!seen.insert(c.below).second) {
      if (c.below == name)
        failUsage("two videos are named " + name + ": run them in separate batches");
      failUsage("two videos would run in ROOT/" + c.below + ": run them in separate batches");
    }
    runs.push_back({absolute(c.video), host::joinPath(root, c.below)});
  }
  checkNesting(candidates, seen);
  return runs;
}

// The list of runs ROOT keeps, as batch-videos holds it.
std::string videosList(const std::string& root, const std::vector<Run>& runs) {
  std::vector<std::string> values;
  for (const Run& r : runs)
    values.insert(values.end(), {r.folder.substr(root.size() + 1), r.video});
  return records(values);
}

// --resume ROOT: the batch's own camera ID, host version and videos, each
// checked again as if given (ROOT may be writable by others).
std::vector<Candidate> resumedVideos(const std::string& job, const std::string& root, Plan& plan) {
  requireFolder(root);
  const Finished shown = run({{job, "batch-show", root}, "", true});
  const std::vector<std::string> settings = splitOn(shown.out, '\0');
  if (shown.status != 0 || settings.size() < 2) std::exit(kBatchRefused);
  plan.camera = settings[0];
  plan.hostVersion = settings[1];
  const Finished listed = run({{job, "videos-read", root}, "", true});
  if (listed.status != 0) std::exit(kBatchRefused);
  std::vector<std::string> values = splitOn(listed.out, '\0');
  if (!values.empty() && values.back().empty()) values.pop_back();
  if (values.size() % 2 != 0) refuse(host::joinPath(root, kVideosListName) + " is damaged");
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < values.size(); i += 2) candidates.push_back({values[i + 1], values[i]});
  return candidates;
}

// Held while the batch runs, so that --status counts its runs not begun as
// pending; let go when the program ends.
void holdVideosList(const std::string& root) {
  const int fd = host::openRegularFile(host::joinPath(root, kVideosListName), O_RDONLY);
  if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);
}

// A new batch may not mix with the runs of another in ROOT; a resumed one
// must be the batch that was started there. A batch.json that is no
// batch's record is refused, left as it is.
void checkRoot(const Plan& plan, Options::Mode mode, const std::vector<Run>& all) {
  std::vector<std::string> held;
  for (const Run& r : all) {
    if (exists(r.folder)) held.push_back(r.folder.substr(plan.root.size() + 1));
  }
  if (mode == Options::Mode::New && !held.empty()) {
    refuse(plan.root + " already holds runs of " + std::to_string(held.size()) +
           " of these videos (" + held[0] +
           "...): --resume continues that batch, --force runs every video again");
  }
  if (mode != Options::Mode::Resume) return;
  if (!existsOrLink(host::joinPath(plan.root, kBatchName))) {
    if (!held.empty())
      refuse(plan.root + " holds runs that no batch started there: --force runs every video again");
    return;
  }
  const Finished was =
      run({{plan.job, "batch-check", plan.root, plan.camera, plan.hostVersion}, "", true});
  if (was.status == kBatchDiffers) {
    refuse("the batch in " + plan.root + " ran with " + trimmed(was.out) +
           ": --resume continues it with the same, --force runs again");
  }
  if (was.status != kBatchSame) std::exit(kBatchRefused);
}

// Runs a step that the batch cannot go on without; its failure is the batch's.
void mustRun(const Command& command) {
  const int status = run(command).status;
  if (status != 0) std::exit(status);
}

// The runs still to start: with --resume, a folder holding a finished run of
// the same bytes is left out, once the run going on in it (an earlier
// batch's) has ended.
std::vector<Run> selectRuns(const Plan& plan, Options::Mode mode, const std::vector<Run>& all) {
  if (mode != Options::Mode::Resume) return all;
  std::vector<std::string> videos;
  for (const Run& r : all) videos.push_back(r.video);
  const std::string videosFile = plan.scratch + "/all-videos";
  writeScratchFile(videosFile, records(videos));
  std::vector<std::string> argv = {plan.job, "select"};
  if (!plan.analyzer.empty()) argv.insert(argv.end(), {"--analyzer", plan.analyzer});
  argv.insert(argv.end(), {videosFile, plan.allFolders});
  const Finished picked = run({argv, "", true});
  if (picked.status != 0) std::exit(picked.status);
  std::vector<Run> runs;
  std::istringstream lines(picked.out);
  for (size_t index; lines >> index;) {
    if (index < all.size()) runs.push_back(all[index]);
  }
  return runs;
}

const EngineEntry& chosenEngine(const Options& options) {
  for (const EngineEntry* engine : engines()) {
    if (engine->chosen(options)) return *engine;
  }
  return *engines().back();
}

// The batch was stopped by a signal: one line for all its runs, the summary
// written all the same, and the signal's exit status.
int endInterrupted(const Plan& plan, int signal) {
  const Finished tally =
      run({{plan.job, "summary", "--tally", "--folders", plan.allFolders, plan.root}, "", true});
  std::istringstream counts(tally.out);
  size_t finished = 0, stopped = 0, notStarted = 0;
  if (tally.status == kSummaryWritten && counts >> finished >> stopped >> notStarted) {
    say("interrupted: " + std::to_string(finished) + " finished, " + std::to_string(stopped) +
        " running stopped, " + std::to_string(notStarted) + " not started; motion-batch --resume " +
        plan.root + " finishes them");
    host::printOut(host::joinPath(plan.root, kSummaryName) + "\n");
  }
  return kSignalBase + signal;
}

int runBatch(Options& options) {
  const EngineEntry& entry = chosenEngine(options);
  const std::string why = entry.refusal(options);
  if (!why.empty()) failUsage(why);
  const std::vector<std::string>& operands = options.operands;
  const bool resumeRoot = options.mode == Options::Mode::Resume && operands.size() == 1 &&
                          options.filesFrom.empty() && !options.recursive;
  if (!resumeRoot && (operands.size() < kRootAndCamera ||
                      (operands.size() < kLeastOperands && options.filesFrom.empty())))
    failUsage("ROOT, CAMERA_ID and at least one VIDEO are needed");
  Plan plan;
  plan.job = requireJob();
  const std::unique_ptr<Engine> engine = entry.make(options);
  Tool missing;
  if (!engine->hasTools(missing)) missingTool(missing.program, missing.package);
  plan.root = rootPath(operands[0]);
  std::vector<Candidate> candidates;
  if (resumeRoot) {
    candidates = resumedVideos(plan.job, plan.root, plan);
  } else {
    plan.camera = operands[1];
    plan.hostVersion = options.hostVersion;
  }
  plan.force = options.mode == Options::Mode::Force;
  plan.maxFramePixels = options.maxFramePixels;
  plan.analyzer = environment(kAnalyzerVariable);
  checkCamera(plan.job, plan.camera);
  if (!resumeRoot) candidates = givenVideos(options);
  if (candidates.empty()) failUsage("ROOT, CAMERA_ID and at least one VIDEO are needed");
  const std::vector<Run> all = planRuns(plan.root, candidates, options.recursive);
  checkRoot(plan, options.mode, all);
  mustRun({{"mkdir", "-p", "--", plan.root}});
  if (options.mode != Options::Mode::Resume || !exists(host::joinPath(plan.root, kBatchName))) {
    mustRun({{plan.job, "batch-write", plan.root, plan.camera, plan.hostVersion}});
  }
  if (options.mode == Options::Mode::Resume) engine->cancelOwnJobs(plan.root, plan.job);
  plan.scratch = scratchFolder();
  for (const Run& r : all) plan.folders.push_back(r.folder);
  plan.allFolders = plan.scratch + "/all-dirs";
  writeScratchFile(plan.allFolders, records(plan.folders));
  const std::string listFile = host::joinPath(plan.scratch, kVideosListName);
  writeScratchFile(listFile, videosList(plan.root, all));
  mustRun({{plan.job, "videos-write", plan.root, listFile}});
  holdVideosList(plan.root);
  plan.runs = selectRuns(plan, options.mode, all);
  if (!plan.runs.empty()) {
    const std::optional<int> ended = engine->run(plan);
    if (ended) return *ended;
    if (const int signal = stoppedBy()) return endInterrupted(plan, signal);
  }
  const int status =
      run({{plan.job, "summary", "--started", "--folders", plan.allFolders, plan.root}}).status;
  if (status != kSummaryWritten && status != kSummaryNotAllStarted) return kBatchNotStarted;
  host::printOut(host::joinPath(plan.root, kSummaryName) + "\n");
  return status == kSummaryWritten ? 0 : kBatchNotStarted;
}

}  // namespace
}  // namespace batch

int main(int argc, char** argv) {
  using namespace batch;
  Options options = parseOptions(argc, argv);
  switch (options.action) {
    case Options::Action::Summary:
      return summaryOnly(options.actionRoot);
    case Options::Action::Status:
      return statusOnly(options.actionRoot, options.outcomes);
    case Options::Action::Batch:
      break;
  }
  return runBatch(options);
}
