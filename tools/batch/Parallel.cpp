#include "Parallel.h"

#include "BatchProtocol.h"
#include "Process.h"
#include "Scratch.h"

#include "host/Paths.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <queue>
#include <sstream>

namespace batch {
namespace {

const char kParallel[] = "parallel";
const char kParallelPackage[] = "parallel";
const char kParallelBanner[] = "GNU parallel";
// The progress line: at least this wide, and this wide when the terminal
// tells no size.
constexpr int kMinWidth = 20, kDefaultWidth = 80;
// The lines "started N" and "ended N STATUS" around each job on a terminal,
// N its sequence number ($0) and STATUS the job's: a fixed text of the
// batch's own words, the job and its arguments following it as separate
// words.
const std::string kProgressScript =
    std::string("echo ") + kStartedWord + " \"$0\"; \"$@\"; echo " + kEndedWord + " \"$0\" \"$?\"";
const char kSequence[] = "{#}";
const char kJobSlot[] = "{%}";
const char kClearLine[] = "\r\033[K";
const char kShownForControl = '?';
// The time left in the largest unit of which it is at least this many.
constexpr double kUnitsShown = 2;
struct TimeUnit {
  double seconds;
  const char* name;
};
const TimeUnit kTimeUnits[] = {{3600, "h"}, {60, "min"}, {1, "s"}};
const int kStoppingSignals[] = {SIGINT, SIGTERM};

// The signal that stopped the batch, and parallel's pid for the handler to
// pass it on to (parallel stops the runs under way and starts no other).
volatile sig_atomic_t stopSignal = 0;
volatile pid_t parallelPid = -1;

void stopParallel(int signal) {
  stopSignal = signal;
  if (parallelPid > 0) ::kill(parallelPid, SIGTERM);
}

void stopOnSignals() {
  struct sigaction action {};
  action.sa_handler = stopParallel;
  sigemptyset(&action.sa_mask);
  for (int signal : kStoppingSignals) ::sigaction(signal, &action, nullptr);
}

// The child just started is the one to stop; a signal that came first stops it at once.
void watch(pid_t pid) {
  parallelPid = pid;
  if (stopSignal != 0 && pid > 0) ::kill(pid, SIGTERM);
}

// The median of the durations so far, kept in two heaps: the lower half's
// largest on top of one, the upper half's smallest on top of the other.
class RunningMedian {
 public:
  void add(double value) {
    if (lower_.empty() || value <= lower_.top()) {
      lower_.push(value);
    } else {
      upper_.push(value);
    }
    if (lower_.size() > upper_.size() + 1) {
      upper_.push(lower_.top());
      lower_.pop();
    } else if (upper_.size() > lower_.size()) {
      lower_.push(upper_.top());
      upper_.pop();
    }
  }
  bool empty() const { return lower_.empty(); }
  double value() const {
    return lower_.size() > upper_.size() ? lower_.top() : (lower_.top() + upper_.top()) / 2;
  }

 private:
  std::priority_queue<double> lower_;
  std::priority_queue<double, std::vector<double>, std::greater<double>> upper_;
};

std::string timeLeft(double seconds) {
  for (const TimeUnit& unit : kTimeUnits) {
    if (seconds >= kUnitsShown * unit.seconds || &unit == &kTimeUnits[std::size(kTimeUnits) - 1]) {
      const long count = std::max(1L, std::lround(seconds / unit.seconds));
      return "about " + std::to_string(count) + " " + unit.name + " left";
    }
  }
  return "";
}

// The input, a group of values a run: {1} the job program, {2} the folder,
// {3} the video, {4} the camera, {5} the host version, {6} the program in
// place of the library. One file read -N values at a time: linked inputs
// (::::+), one a value, cost parallel three times the time a job.
enum Input {
  kJobInput,
  kFolderInput,
  kVideoInput,
  kCameraInput,
  kHostVersionInput,
  kAnalyzerInput
};
const char kInputName[] = "runs";

std::string slot(int input) { return "{" + std::to_string(input + 1) + "}"; }

// The values a run takes from the input.
size_t valuesPerRun(const Plan& plan) {
  return plan.analyzer.empty() ? kAnalyzerInput : kAnalyzerInput + 1;
}

// The job's command as separate words, its values drawn from the inputs.
std::vector<std::string> jobWords(const Plan& plan) {
  std::vector<std::string> words = {slot(kJobInput), "run"};
  // GNU parallel's job slot, from 1, picks which share of the CPUs a run takes.
  const std::vector<std::string> args =
      plan.runArguments({slot(kFolderInput), slot(kVideoInput), slot(kCameraInput),
                         slot(kHostVersionInput), slot(kAnalyzerInput), kJobSlot});
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// The input file, each run's values in the order of Input; its path.
std::string writeInput(const Plan& plan) {
  std::vector<std::string> values;
  values.reserve(plan.runs.size() * valuesPerRun(plan));
  for (const Run& r : plan.runs) {
    values.insert(values.end(), {plan.job, r.folder, r.video, plan.camera, plan.hostVersion});
    if (!plan.analyzer.empty()) values.push_back(plan.analyzer);
  }
  const std::string path = host::joinPath(plan.scratch, kInputName);
  writeScratchFile(path, records(values));
  return path;
}

int terminalWidth() {
  struct winsize size {};
  const int width = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
  return width >= kMinWidth ? width : kDefaultWidth;
}

// The line shown: control characters as "?", cut to the terminal's width
// less one, never inside a UTF-8 character.
std::string shown(std::string line, int width) {
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = kShownForControl;
  }
  size_t cut = static_cast<size_t>(width - 1);
  if (line.size() <= cut) return line;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return line.substr(0, cut);
}

using Clock = std::chrono::steady_clock;

// What the progress line tells, updated from each "started" and "ended" line.
struct Progress {
  std::map<size_t, Clock::time_point> running;  // by sequence number, from 1
  size_t done = 0, failed = 0, mostAtOnce = 1;
  RunningMedian median;

  // The time left: the runs not done, the median run's time each, as many
  // at once as have run at once so far.
  double secondsLeft(size_t total) const {
    if (median.empty()) return -1;
    return median.value() * static_cast<double>(total - done) / static_cast<double>(mostAtOnce);
  }
};

// Reads the "started N" and "ended N STATUS" lines and keeps one line on
// standard error up to date: runs done out of total, those that failed (a
// status of the job's but "its result stands"), the time left and the
// videos under way.
void showProgress(Reader& reader, const Plan& plan) {
  const int width = terminalWidth();
  const size_t total = plan.runs.size();
  Progress p;
  std::string buffer, line;
  while (nextLine(reader, buffer, line)) {
    std::istringstream words(line);
    std::string word;
    size_t n = 0;
    int status = kJobResultStands;
    if (!(words >> word >> n) || n == 0 || n > total) continue;
    if (word == kStartedWord) {
      p.running[n] = Clock::now();
      p.mostAtOnce = std::max(p.mostAtOnce, p.running.size());
    } else if (word == kEndedWord) {
      const auto started = p.running.find(n);
      if (started != p.running.end()) {
        p.median.add(std::chrono::duration<double>(Clock::now() - started->second).count());
        p.running.erase(started);
      }
      ++p.done;
      if (words >> status && status != kJobResultStands) ++p.failed;
    } else {
      continue;
    }
    std::vector<std::string> names;
    for (const auto& [number, since] : p.running)
      names.push_back(
          plan.runs[number - 1].video.substr(plan.runs[number - 1].video.rfind('/') + 1));
    std::cerr << kClearLine
              << shown(progressText(p.done, total, p.failed, p.secondsLeft(total), names), width)
              << std::flush;
  }
  std::cerr << '\n' << std::flush;
}

}  // namespace

std::string parallelRefusal(const Options& o) {
  if (!o.slurmOptions.empty() || !o.wait || !o.videosPerTask.empty() || !o.cpusPerTask.empty() ||
      !o.mem.empty())
    return "--partition, --slurm-option, --no-wait, --videos-per-task, --cpus-per-task and --mem "
           "go with --slurm";
  return "";
}

bool hasParallel(Tool& missing) {
  const Finished version = run({{kParallel, "--version"}, "", true, true});
  if (version.out.find(kParallelBanner) != std::string::npos) return true;
  missing = {kParallelBanner, kParallelPackage};
  return false;
}

std::string progressText(size_t done, size_t total, size_t failed, double secondsLeft,
                         const std::vector<std::string>& running) {
  std::string text = std::to_string(done) + "/" + std::to_string(total) + " done, " +
                     std::to_string(failed) + " failed";
  if (secondsLeft >= 0 && done < total) text += ", " + timeLeft(secondsLeft);
  if (!running.empty()) text += ";";
  for (const std::string& name : running) text += " " + name;
  return text;
}

int stoppedBy() { return stopSignal; }

void runWithParallel(const Plan& plan, const std::vector<std::string>& parallelOptions) {
  const bool onTerminal = ::isatty(STDERR_FILENO) != 0;
  std::vector<std::string> argv = {kParallel, "-q", "--null", "-N",
                                   std::to_string(valuesPerRun(plan))};
  if (onTerminal) argv.push_back("--line-buffer");
  argv.insert(argv.end(), parallelOptions.begin(), parallelOptions.end());
  if (onTerminal) argv.insert(argv.end(), {"sh", "-c", kProgressScript, kSequence});
  const std::vector<std::string> words = jobWords(plan);
  argv.insert(argv.end(), words.begin(), words.end());
  argv.insert(argv.end(), {"::::", writeInput(plan)});
  stopOnSignals();
  // Whatever its status: the summary tells which runs did not start.
  if (!onTerminal) {
    const pid_t pid = startProgram(argv);
    watch(pid);
    waitProgram(pid);
    parallelPid = -1;
    return;
  }
  Reader reader = startReading(argv);
  watch(reader.pid);
  showProgress(reader, plan);
  finish(reader);
  parallelPid = -1;
}

}  // namespace batch
