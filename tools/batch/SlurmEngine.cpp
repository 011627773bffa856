// Slurm job arrays (sbatch, squeue, scancel): each array no larger than the
// cluster's MaxArraySize, waiting for the one before, its tasks running
// --videos-per-task videos each. A task is the fixed script installed with
// the package (slurm-task.sh), given the job program, a list of runs that
// the batch wrote into ROOT and, from Slurm, its index; no script text is
// made from the batch's values. ROOT and the videos must be reachable from
// the nodes by the same paths.
#include "BatchProtocol.h"
#include "Engine.h"
#include "Process.h"
#include "Scratch.h"
#include "TaskList.h"

#include "host/Console.h"
#include "host/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

namespace batch {
namespace {

const char kSbatch[] = "sbatch", kSqueue[] = "squeue", kScancel[] = "scancel",
           kScontrol[] = "scontrol";
const char kSlurmPackage[] = "slurm-client";
const char kMaxArraySizeKey[] = "MaxArraySize";
constexpr size_t kDefaultMaxArraySize = 1001;          // Slurm's own
constexpr auto kCancelPoll = std::chrono::seconds(1);  // until a cancelled array is gone
constexpr auto kStatusPoll = std::chrono::seconds(2);  // how often a waiting batch looks
// The tasks' output in slurm-logs, as Slurm expands these names.
const char kArrayLog[] = "%A_%a.out", kSummaryLog[] = "summary-%j.out";
const char kPattern = '%';
// sbatch --parsable prints "ID" or "ID;cluster".
const char kClusterSeparator = ';';
const char kSummaryTaskId[] = "N/A";  // squeue's task of a job that is no array
const char kPending[] = "PENDING";
const char kMemPerPrefix[] = "--mem-per-";  // sbatch refuses --mem beside these
constexpr mode_t kListsMode = 0700;
// The task script: installed with the package, or beside the program in the
// build tree.
const char kTaskScriptName[] = "slurm-task.sh";
const char kTaskScriptPackage[] = "motion-analyzer";
const char kTaskScriptInstalled[] = MA_SLURM_TASK_FROM_BIN;
const char kOwnExecutable[] = "/proc/self/exe";
// The task script's two kinds of task.
const char kRunTaskWord[] = "run-task", kSummaryWord[] = "summary";

bool isDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

std::string userName() {
  const struct passwd* user = ::getpwuid(::geteuid());
  return user != nullptr ? user->pw_name : std::to_string(::geteuid());
}

std::string doubledPercents(const std::string& path) {
  std::string out;
  for (char c : path) {
    out += c;
    if (c == kPattern) out += c;
  }
  return out;
}

bool isFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The task script's path; "" when it is not there.
std::string taskScript() {
  std::string self(PATH_MAX, '\0');
  const ssize_t n = ::readlink(kOwnExecutable, self.data(), self.size());
  self.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const std::string folder = self.substr(0, self.rfind('/') + 1);
  for (const std::string& candidate : {folder + kTaskScriptInstalled, folder + kTaskScriptName}) {
    if (isFile(candidate)) return candidate;
  }
  return "";
}

// The cluster's largest array (task IDs 0 .. MaxArraySize-1).
size_t maxArraySize() {
  const Finished config = run({{kScontrol, "show", "config"}, "", true, true});
  for (const std::string& line : linesOf(config.out)) {
    std::istringstream words(line);
    std::string key, equals, value;
    if (words >> key >> equals >> value && key == kMaxArraySizeKey && isDigits(value) &&
        value.size() < std::to_string(SIZE_MAX).size() && std::stoull(value) > 0)
      return std::stoull(value);
  }
  return kDefaultMaxArraySize;
}

// A job of the batch's that Slurm still has: "N/A" as its task for the
// summary job.
struct QueuedJob {
  std::string id, task, state;
  bool isTask() const { return !task.empty() && std::isdigit(static_cast<unsigned char>(task[0])); }
};

// This batch's jobs that Slurm still has: this user's, under the batch's
// name, working in ROOT, of the IDs given. Nothing when squeue does not answer.
std::optional<std::vector<QueuedJob>> queuedJobs(const std::string& root,
                                                 const std::vector<std::string>& ids) {
  const Finished answer =
      run({{kSqueue, "-h", "-r", "-u", userName(), "-n", kSlurmJobName, "-o", "%F %K %T %Z"},
           "",
           true,
           true});
  if (answer.status != 0) return std::nullopt;
  const std::set<std::string> ours(ids.begin(), ids.end());
  std::vector<QueuedJob> jobs;
  for (const std::string& line : linesOf(answer.out)) {
    std::istringstream words(line);
    QueuedJob job;
    std::string folder;
    words >> job.id >> job.task >> job.state >> std::ws;
    std::getline(words, folder);
    while (!folder.empty() && (folder.back() == ' ' || folder.back() == '\t')) folder.pop_back();
    if (!job.id.empty() && ours.count(job.id) != 0 && folder == root) jobs.push_back(job);
  }
  return jobs;
}

// Whether any array task of the jobs is still queued or running; true too
// when squeue does not answer, so that nothing is taken for ended.
bool tasksQueued(const std::string& root, const std::vector<std::string>& ids) {
  const auto jobs = queuedJobs(root, ids);
  return !jobs ||
         std::any_of(jobs->begin(), jobs->end(), [](const QueuedJob& j) { return j.isTask(); });
}

std::vector<std::string> arrayIds(const std::string& root, const std::string& job) {
  return linesOf(run({{job, "array-ids", root}, "", true}).out);
}

class SlurmEngine : public Engine {
 public:
  explicit SlurmEngine(const Options& o)
      : jobs_(o.jobs),
        cpusPerTask_(o.cpusPerTask),
        mem_(o.mem),
        slurmOptions_(o.slurmOptions),
        perTask_(std::stoull(o.videosPerTask)),
        wait_(o.wait) {}

  bool hasTools(Tool& missing) const override {
    if (findProgram(kSbatch).empty()) {
      missing = {kSbatch, kSlurmPackage};
      return false;
    }
    if (taskScript().empty()) {
      missing = {kTaskScriptName, kTaskScriptPackage};
      return false;
    }
    return true;
  }

  void cancelOwnJobs(const std::string& root, const std::string& job) override;
  std::optional<int> run(const Plan& plan) override;

 private:
  std::vector<std::string> taskOptions() const;
  std::optional<std::string> submit(const Plan& plan, const char* log,
                                    std::vector<std::string> args) const;
  bool submitArrays(const Plan& plan);
  std::string writeList(const Plan& plan, size_t from, size_t count) const;
  void waitForArrays(const Plan& plan) const;
  int submitSummary(const Plan& plan, int status) const;

  const std::string jobs_, cpusPerTask_, mem_;
  const std::vector<std::string> slurmOptions_;
  const size_t perTask_;
  const bool wait_;
  std::string script_;              // the task script, found when the batch runs
  std::vector<std::string> ids_;    // of the arrays submitted
  std::vector<std::string> lists_;  // of their runs, in ROOT
};

// The defaults that fit one run, then --slurm-option, which sbatch lets
// override them.
std::vector<std::string> SlurmEngine::taskOptions() const {
  std::vector<std::string> options = {"--cpus-per-task=" + cpusPerTask_};
  const bool memPer =
      std::any_of(slurmOptions_.begin(), slurmOptions_.end(),
                  [](const std::string& o) { return o.rfind(kMemPerPrefix, 0) == 0; });
  if (!memPer) options.push_back("--mem=" + mem_);
  options.insert(options.end(), slurmOptions_.begin(), slurmOptions_.end());
  return options;
}

// Submits one job of the batch; its ID, and into ROOT at once, for a later
// --resume. In --output, Slurm expands "%": a "%" of ROOT's own is doubled.
std::optional<std::string> SlurmEngine::submit(const Plan& plan, const char* log,
                                               std::vector<std::string> args) const {
  std::vector<std::string> argv = {
      kSbatch, "--parsable", std::string("--job-name=") + kSlurmJobName, "--chdir=" + plan.root,
      "--output=" +
          host::joinPath(host::joinPath(doubledPercents(plan.root), kSlurmLogsName), log)};
  argv.insert(argv.end(), args.begin(), args.end());
  const Finished answer = batch::run({argv, "", true});
  if (answer.status != 0) return std::nullopt;
  const std::string id = trimmed(answer.out);
  batch::run({{plan.job, "append", host::joinPath(plan.root, kSlurmJobsName)}, id + "\n"});
  return id.substr(0, id.find(kClusterSeparator));
}

std::string listsFolder(const std::string& root) {
  return host::joinPath(host::joinPath(root, kSlurmLogsName), kSlurmListsName);
}

// The list of an array's runs, from..from+count-1 of the plan, in ROOT where
// the nodes see it.
std::string SlurmEngine::writeList(const Plan& plan, size_t from, size_t count) const {
  TaskList list;
  list.perTask = perTask_;
  for (size_t i = from; i < from + count; ++i) {
    const Run& r = plan.runs[i];
    list.runs.push_back(
        plan.runArguments({r.folder, r.video, plan.camera, plan.hostVersion, plan.analyzer, ""}));
  }
  return writeOwnFile(listsFolder(plan.root), "array-", taskListBytes(list));
}

// The runs as arrays of at most MaxArraySize tasks; each array waits for the
// one before (afterany), so that -j holds across them. Every run's folder is
// made first, so that --status counts the runs not yet begun.
bool SlurmEngine::submitArrays(const Plan& plan) {
  const size_t max = maxArraySize() * perTask_, total = plan.runs.size();
  const std::string throttle = jobs_.empty() ? "" : "%" + jobs_;
  const std::vector<std::string> options = taskOptions();
  // Made here, one by one: a command line of every folder would outgrow
  // ARG_MAX on a large batch.
  std::error_code ignored;
  std::filesystem::create_directories(host::joinPath(plan.root, kSlurmLogsName), ignored);
  for (const Run& r : plan.runs) std::filesystem::create_directories(r.folder, ignored);
  ::mkdir(listsFolder(plan.root).c_str(), kListsMode);
  std::vector<std::string> after;
  for (size_t from = 0; from < total; from += max) {
    const size_t count = std::min(total - from, max), tasks = (count + perTask_ - 1) / perTask_;
    const std::string list = writeList(plan, from, count);
    if (list.empty()) return false;
    std::vector<std::string> args = {"--array=0-" + std::to_string(tasks - 1) + throttle};
    args.insert(args.end(), after.begin(), after.end());
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {script_, plan.job, kRunTaskWord, list});
    const auto id = submit(plan, kArrayLog, args);
    if (!id) {
      ::unlink(list.c_str());
      return false;
    }
    ids_.push_back(*id);
    lists_.push_back(list);
    after = {"--dependency=afterany:" + *id};
    say("job array " + *id + " submitted: runs " + std::to_string(from + 1) + " to " +
        std::to_string(from + count) + " of " + std::to_string(total) + " in " +
        std::to_string(tasks) + " task" + (tasks == 1 ? "" : "s"));
  }
  return true;
}

// The folders' tally (motion-batch-job status) every few seconds, a line
// each time it changes, until no task of the arrays is left.
void SlurmEngine::waitForArrays(const Plan& plan) const {
  std::string last;
  for (bool queued = true; queued;) {
    queued = tasksQueued(plan.root, ids_);
    std::vector<std::string> argv = {plan.job, "status"};
    if (queued) argv.push_back("--queued");
    argv.insert(argv.end(), {"--folders", plan.allFolders, plan.root});
    const Finished counted = batch::run({argv, "", true});
    const std::string line = counted.status == 0 ? trimmed(counted.out) : last;
    if (line != last) say(line);
    last = line;
    if (queued) std::this_thread::sleep_for(kStatusPoll);
  }
}

// --no-wait: a summary job that runs once every array has ended, however
// they ended; the job IDs on standard output, the arrays' first.
int SlurmEngine::submitSummary(const Plan& plan, int status) const {
  std::string after = "--dependency=afterany";
  for (const std::string& id : ids_) after += ":" + id;
  const std::string list = writeOwnFile(listsFolder(plan.root), "folders-", records(plan.folders));
  if (list.empty()) std::exit(kBatchNotStarted);
  std::vector<std::string> args = {after};
  args.insert(args.end(), slurmOptions_.begin(), slurmOptions_.end());
  args.insert(args.end(), {script_, plan.job, kSummaryWord, list, plan.root});
  const auto id = submit(plan, kSummaryLog, args);
  if (!id) std::exit(kBatchNotStarted);
  say("summary job " + *id + " submitted: it writes " + host::joinPath(plan.root, kSummaryName) +
      " once the arrays have ended");
  say(std::string(kSlurmJobName) + " --status " + plan.root + " tells how far the batch has got");
  for (const std::string& array : ids_) host::printOut(array + "\n");
  host::printOut(*id + "\n");
  return status;
}

void SlurmEngine::cancelOwnJobs(const std::string& root, const std::string& job) {
  const std::string user = userName();
  std::vector<std::string> ids;
  for (const std::string& id : arrayIds(root, job)) {
    const Finished jobs =
        batch::run({{kSqueue, "-h", "-j", id, "-o", "%F %u %j %Z"}, "", true, true});
    const std::string ours = id + " " + user + " " + kSlurmJobName + " " + root;
    const auto lines = linesOf(jobs.out);
    if (std::find(lines.begin(), lines.end(), ours) != lines.end()) ids.push_back(id);
  }
  if (ids.empty()) return;
  std::vector<std::string> cancel = {kScancel};
  cancel.insert(cancel.end(), ids.begin(), ids.end());
  batch::run({cancel, "", false, true});
  for (;;) {
    const auto queued = linesOf(batch::run({{kSqueue, "-h", "-o", "%F"}, "", true, true}).out);
    const bool left = std::any_of(queued.begin(), queued.end(), [&](const std::string& id) {
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    });
    if (!left) return;
    std::this_thread::sleep_for(kCancelPoll);
  }
}

std::optional<int> SlurmEngine::run(const Plan& plan) {
  script_ = taskScript();
  const int status = submitArrays(plan) ? 0 : kBatchNotStarted;
  if (ids_.empty()) {
    // Nothing went in: the folders made for it are left as they were.
    for (const Run& r : plan.runs) ::rmdir(r.folder.c_str());
    return std::nullopt;
  }
  if (wait_) {
    waitForArrays(plan);
    // Read by no task any more: ROOT is left as the runs and their logs.
    for (const std::string& list : lists_) ::unlink(list.c_str());
    ::rmdir(listsFolder(plan.root).c_str());
    return std::nullopt;
  }
  return submitSummary(plan, status);
}

bool chosen(const Options& options) { return options.slurm; }

// Ssh logins and a -j that is no count of tasks are refused; the settings
// of a task get their defaults.
std::string refusal(Options& o) {
  if (!o.sshOptions.empty()) return "--slurm runs no ssh logins";
  if (!o.jobs.empty() && !isPositive(o.jobs)) return "with --slurm, -j takes a number of tasks";
  for (auto [value, fallback] :
       {std::pair{&o.videosPerTask, kDefaultVideosPerTask},
        std::pair{&o.cpusPerTask, kDefaultCpusPerTask}, std::pair{&o.mem, kDefaultMem}}) {
    if (value->empty()) *value = fallback;
  }
  return "";
}
std::unique_ptr<Engine> make(const Options& options) {
  return std::make_unique<SlurmEngine>(options);
}

// --status: the batch's jobs that squeue still shows, the array tasks
// pending and running and the summary job's state.
QueueState state(const std::string& root, const std::string& job) {
  QueueState s;
  if (findProgram(kSqueue).empty()) return s;
  s.queued = true;
  const std::vector<std::string> ids = arrayIds(root, job);
  std::vector<QueuedJob> jobs;
  if (!ids.empty()) {
    const auto answered = queuedJobs(root, ids);
    if (!answered) {
      say("squeue did not answer: the runs not yet tried are counted as pending");
      return s;
    }
    jobs = *answered;
  }
  size_t pending = 0, running = 0;
  std::string summary;
  for (const QueuedJob& j : jobs) {
    if (j.isTask()) (j.state == kPending ? pending : running) += 1;
    if (j.task == kSummaryTaskId && summary.empty())
      summary = "; summary job " + j.id + " " + j.state;
  }
  s.queued = pending + running > 0;
  if (!jobs.empty()) {
    s.lines.push_back("Slurm: " + std::to_string(pending) + " tasks pending, " +
                      std::to_string(running) + " running" + summary);
  }
  return s;
}

}  // namespace

extern const EngineEntry kSlurmEngine = {"slurm", chosen, refusal, make, state};

}  // namespace batch
