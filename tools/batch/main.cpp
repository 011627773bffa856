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
#include "Process.h"
#include "RootFiles.h"
#include "Scratch.h"

#include "host/Console.h"
#include "host/Paths.h"
#include "motion_analyzer.h"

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
// The run's own streams, beside the signal dump the analyzer names after
// the video.
const char* const kRunStreams[] = {kStdoutName, kStderrName};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The working folder as the shell has it (PWD), when it is this one.
std::string workingFolder() {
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

std::string absolute(const std::string& path) {
  return !path.empty() && path[0] == '/' ? path : host::joinPath(workingFolder(), path);
}

// ROOT absolute and without a trailing "/", as Slurm reports a job's
// working folder, by which the batch knows its jobs.
std::string rootPath(const std::string& given) {
  std::string path = absolute(given);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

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
  if (run({{job, "summary", "--", root}}).status != 0) return kBatchNotStarted;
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

// Each video's absolute path and folder. Refuses up front two videos of one
// name and names the batch keeps in ROOT.
std::vector<Run> planRuns(const std::string& root, const std::vector<std::string>& videos) {
  std::vector<Run> runs;
  std::set<std::string> seen;
  for (const std::string& video : videos) {
    const std::string name = video.substr(video.rfind('/') + 1);
    if (name.empty()) failUsage(video + " names no file");
    if (isReserved(name))
      failUsage("a video may not be named " + name + ": motion-batch keeps that name in ROOT");
    const std::string dump = dumpOf(name);
    if (std::find(std::begin(kRunStreams), std::end(kRunStreams), dump) != std::end(kRunStreams)) {
      failUsage("a video may not be named " + name + ": its signal dump would be its run's " +
                dump);
    }
    if (!seen.insert(name).second)
      failUsage("two videos are named " + name + ": run them in separate batches");
    runs.push_back({absolute(video), host::joinPath(root, name)});
  }
  return runs;
}

// A new batch may not mix with the runs of another in ROOT; a resumed one
// must be the batch that was started there. A batch.json that is no
// batch's record is refused, left as it is.
void checkRoot(const Plan& plan, Options::Mode mode, const std::vector<Run>& all) {
  std::vector<std::string> held;
  for (const Run& r : all) {
    if (exists(r.folder)) held.push_back(r.folder.substr(r.folder.rfind('/') + 1));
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

int runBatch(Options& options) {
  const EngineEntry& entry = chosenEngine(options);
  const std::string why = entry.refusal(options);
  if (!why.empty()) failUsage(why);
  const std::vector<std::string>& operands = options.operands;
  if (operands.size() < kLeastOperands)
    failUsage("ROOT, CAMERA_ID and at least one VIDEO are needed");
  Plan plan;
  plan.job = requireJob();
  const std::unique_ptr<Engine> engine = entry.make(options);
  Tool missing;
  if (!engine->hasTools(missing)) missingTool(missing.program, missing.package);
  plan.root = rootPath(operands[0]);
  plan.camera = operands[1];
  plan.hostVersion = options.hostVersion;
  plan.force = options.mode == Options::Mode::Force;
  plan.maxFramePixels = options.maxFramePixels;
  plan.analyzer = environment(kAnalyzerVariable);
  checkCamera(plan.job, plan.camera);
  const std::vector<Run> all = planRuns(plan.root, {operands.begin() + 2, operands.end()});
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
  plan.runs = selectRuns(plan, options.mode, all);
  if (!plan.runs.empty()) {
    const std::optional<int> ended = engine->run(plan);
    if (ended) return *ended;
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
