#include "Parallel.h"

#include "BatchProtocol.h"
#include "Process.h"
#include "Scratch.h"

#include "host/Paths.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <sstream>

namespace batch {
namespace {

const char kParallel[] = "parallel";
const char kParallelPackage[] = "parallel";
const char kParallelBanner[] = "GNU parallel";
// The progress line: at least this wide, and this wide when the terminal
// tells no size.
constexpr int kMinWidth = 20, kDefaultWidth = 80;
// The lines "started N" and "ended N" around each job on a terminal, N its
// sequence number ($0): a fixed text of the batch's own words, the job and
// its arguments following it as separate words.
const std::string kProgressScript =
    std::string("echo ") + kStartedWord + " \"$0\"; \"$@\"; echo " + kEndedWord + " \"$0\"";
const char kSequence[] = "{#}";
const char kClearLine[] = "\r\033[K";
const char kShownForControl = '?';

// The input files, one value a run each: {1} the job program, {2} the
// folder, {3} the video, {4} the camera, {5} the host version, {6} the
// program in place of the library.
enum Input {
  kJobInput,
  kFolderInput,
  kVideoInput,
  kCameraInput,
  kHostVersionInput,
  kAnalyzerInput
};
const char* const kInputNames[] = {"jobs",    "dirs",          "videos",
                                   "cameras", "host-versions", "analyzers"};

std::string slot(int input) { return "{" + std::to_string(input + 1) + "}"; }

std::string repeated(const std::string& value, size_t count) {
  return records(std::vector<std::string>(count, value));
}

// The job's command as separate words, its values drawn from the inputs.
std::vector<std::string> jobWords(const Plan& plan) {
  std::vector<std::string> words = {slot(kJobInput), "run"};
  if (plan.force) words.push_back("--force");
  if (!plan.maxFramePixels.empty())
    words.insert(words.end(), {"--max-frame-pixels", plan.maxFramePixels});
  if (!plan.analyzer.empty()) words.insert(words.end(), {"--analyzer", slot(kAnalyzerInput)});
  // GNU parallel's job slot, from 1, picks which share of the CPUs a run takes.
  if (plan.threadsPerRun > 0)
    words.insert(words.end(),
                 {"--threads", std::to_string(plan.threadsPerRun), "--cpu-slot", "{%}"});
  words.insert(words.end(), {"--", slot(kFolderInput), slot(kVideoInput), slot(kCameraInput),
                             slot(kHostVersionInput)});
  return words;
}

// The input sources, linked (::::+) so that the Nth job takes the Nth of each.
std::vector<std::string> writeInputs(const Plan& plan) {
  std::vector<std::string> folders, videos;
  for (const Run& r : plan.runs) {
    folders.push_back(r.folder);
    videos.push_back(r.video);
  }
  const size_t count = plan.runs.size();
  std::map<int, std::string> bytes = {{kJobInput, repeated(plan.job, count)},
                                      {kFolderInput, records(folders)},
                                      {kVideoInput, records(videos)},
                                      {kCameraInput, repeated(plan.camera, count)},
                                      {kHostVersionInput, repeated(plan.hostVersion, count)}};
  if (!plan.analyzer.empty()) bytes[kAnalyzerInput] = repeated(plan.analyzer, count);
  std::vector<std::string> sources;
  for (const auto& [input, content] : bytes) {
    const std::string path = host::joinPath(plan.scratch, kInputNames[input]);
    writeScratchFile(path, content);
    sources.insert(sources.end(), {sources.empty() ? "::::" : "::::+", path});
  }
  return sources;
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

// Reads the "started N" and "ended N" lines and keeps one line on standard
// error up to date: runs done out of total and the videos under way.
void showProgress(Reader& reader, const Plan& plan) {
  const int width = terminalWidth();
  std::map<size_t, std::string> running;  // by sequence number, from 1
  size_t done = 0;
  std::string buffer, line;
  while (nextLine(reader, buffer, line)) {
    std::istringstream words(line);
    std::string word;
    size_t n = 0;
    if (!(words >> word >> n) || n == 0 || n > plan.runs.size()) continue;
    if (word == kStartedWord) {
      running[n] = plan.runs[n - 1].video.substr(plan.runs[n - 1].video.rfind('/') + 1);
    } else if (word == kEndedWord) {
      running.erase(n);
      ++done;
    } else {
      continue;
    }
    std::string text = std::to_string(done) + "/" + std::to_string(plan.runs.size()) + " done";
    if (!running.empty()) text += ";";
    for (const auto& [number, name] : running) text += " " + name;
    std::cerr << kClearLine << shown(text, width) << std::flush;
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

void runWithParallel(const Plan& plan, const std::vector<std::string>& parallelOptions) {
  const bool onTerminal = ::isatty(STDERR_FILENO) != 0;
  std::vector<std::string> argv = {kParallel, "-q", "--null"};
  if (onTerminal) argv.push_back("--line-buffer");
  argv.insert(argv.end(), parallelOptions.begin(), parallelOptions.end());
  if (onTerminal) argv.insert(argv.end(), {"sh", "-c", kProgressScript, kSequence});
  const std::vector<std::string> words = jobWords(plan), sources = writeInputs(plan);
  argv.insert(argv.end(), words.begin(), words.end());
  argv.insert(argv.end(), sources.begin(), sources.end());
  if (!onTerminal) {
    run({argv});  // whatever its status: the summary tells which runs did not start
    return;
  }
  Reader reader = startReading(argv);
  showProgress(reader, plan);
  finish(reader);
}

}  // namespace batch
