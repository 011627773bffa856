// motion-batch-job: the part of motion-batch that runs where a video is
// analysed (this machine, an ssh login, a Slurm node) and that touches the
// files in ROOT: the job of one video, the resume decisions over the
// folders, the summary, and the batch's own records. motion-batch, the
// fan-out, runs it with arguments only.

#include "BatchRecord.h"
#include "Job.h"
#include "RootFiles.h"
#include "Status.h"
#include "Summary.h"
#include "TaskList.h"

#include "motion_analyzer.h"
#include "host/Console.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace batch;

// OpenCV's own loops on the calling thread, as the analyzer keeps them (its
// pool would spin on the cores the decoder needs).
constexpr int kSequentialOpenCv = 1;

const char kUsage[] =
    "Usage: motion-batch-job run [--force] [--analyzer PROGRAM] [--max-frame-pixels N]\n"
    "                            [--threads N [--cpu-slot SLOT]]\n"
    "                            FOLDER VIDEO CAMERA_ID HOST_VERSION\n"
    "       motion-batch-job run-task LIST INDEX\n"
    "       motion-batch-job select [--analyzer PROGRAM] VIDEOS_FILE FOLDERS_FILE\n"
    "       motion-batch-job summary [--started | --tally] [--folders FILE] ROOT\n"
    "       motion-batch-job batch-check ROOT CAMERA_ID HOST_VERSION\n"
    "       motion-batch-job batch-write ROOT CAMERA_ID HOST_VERSION\n"
    "       motion-batch-job batch-show ROOT\n"
    "       motion-batch-job videos-write ROOT FILE\n"
    "       motion-batch-job videos-read ROOT\n"
    "       motion-batch-job append FILE\n"
    "       motion-batch-job array-ids ROOT\n"
    "       motion-batch-job camera-check CAMERA_ID\n"
    "       motion-batch-job status [--queued] [--folders FILE] ROOT\n"
    "       motion-batch-job status --outcomes [--queued] [--folders FILE] ROOT\n"
    "       motion-batch-job --help | --version\n"
    "\n"
    "The job and the summary of motion-batch; see motion-batch-job(1).\n";

// The command's options (each flag, or option with its value) and operands.
struct Args {
  std::map<std::string, std::string> options;
  std::vector<std::string> operands;
  bool has(const std::string& option) const { return options.count(option) != 0; }
};

// Options with a value; any other option is a flag.
const char* const kValueOptions[] = {"--analyzer", "--folders", "--max-frame-pixels", "--threads",
                                     "--cpu-slot"};
const char* const kHelpOptions[] = {"-h", "--help"};
const char kVersionOption[] = "--version";

bool takesValue(const std::string& option) {
  for (const char* o : kValueOptions) {
    if (option == o) return true;
  }
  return false;
}

// False, with the reason in the words getopt uses, when the command's
// options (the words after the command's name) are not its own.
bool parseArgs(const std::vector<std::string>& words, const std::vector<std::string>& allowed,
               Args& args, std::string& why) {
  size_t i = 0;
  for (; i < words.size() && words[i].rfind("--", 0) == 0; ++i) {
    const std::string& option = words[i];
    if (option == "--") {
      ++i;
      break;
    }
    if (std::find(allowed.begin(), allowed.end(), option) == allowed.end()) {
      why = "unrecognized option '" + option + "'";
      return false;
    }
    if (takesValue(option) && ++i >= words.size()) {
      why = "option '" + option + "' requires an argument";
      return false;
    }
    args.options[option] = takesValue(option) ? words[i] : "";
  }
  args.operands.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return true;
}

// The program that runs in place of the library, if any.
std::string programOf(const Args& args) {
  if (args.has("--analyzer")) return args.options.at("--analyzer");
  const char* program = std::getenv(kAnalyzerVariable);
  return program != nullptr ? program : "";
}

// The library's frame limit; 0 (its default) without the option.
long long maxFramePixelsOf(const Args& a) {
  return a.has("--max-frame-pixels") ? std::atoll(a.options.at("--max-frame-pixels").c_str()) : 0;
}

// A whole-number option's value; 0 (automatic) without it or for anything
// but a positive number.
int countOf(const Args& a, const char* option) {
  if (!a.has(option)) return 0;
  const int count = std::atoi(a.options.at(option).c_str());
  return count > 0 ? count : 0;
}

int run(const Args& a) {
  const auto& o = a.operands;
  return runJob({o[0],
                 o[1],
                 o[2],
                 o[3],
                 programOf(a),
                 a.has("--force"),
                 maxFramePixelsOf(a),
                 {countOf(a, "--threads"), countOf(a, "--cpu-slot")}});
}

int select(const Args& a) { return selectRuns(a.operands[0], a.operands[1], programOf(a)); }

// The folders --folders lists, else those the lister finds in ROOT.
bool foldersOf(const Args& a,
               const std::function<std::vector<std::string>(const std::string&)>& lister,
               std::vector<std::string>& folders) {
  if (!a.has("--folders")) {
    folders = lister(a.operands[0]);
    return true;
  }
  if (readRecords(a.options.at("--folders"), folders)) return true;
  complain(a.options.at("--folders") + ": the list of folders cannot be read");
  return false;
}

int summary(const Args& a) {
  std::vector<std::string> folders;
  if (!foldersOf(a, runFolders, folders)) return kSummaryFailed;
  const Unstarted unstarted = a.has("--tally")     ? Unstarted::Tally
                              : a.has("--started") ? Unstarted::Named
                                                   : Unstarted::Ignored;
  return writeSummary(a.operands[0], folders, unstarted);
}

int status(const Args& a) {
  std::vector<std::string> folders;
  if (!foldersOf(a, batchFolders, folders)) return kSummaryFailed;
  return printStatus(a.operands[0], folders, a.has("--queued"), a.has("--outcomes"));
}

// Whether a calibration knows the ID; the known ones printed when none does.
int checkCamera(const Args& a) {
  if (ma_camera_known(a.operands[0].c_str()) != 0) return kCameraKnown;
  std::cout << ma_camera_ids() << std::endl;
  return kCameraUnknown;
}

struct Command {
  std::vector<std::string> options;
  size_t operands;
  std::function<int(const Args&)> run;
};

int runTask(const Args& a);

const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"run", {{"--force", "--analyzer", "--max-frame-pixels", "--threads", "--cpu-slot"}, 4, run}},
      {"run-task", {{}, 2, runTask}},
      {"select", {{"--analyzer"}, 2, select}},
      {"summary", {{"--started", "--tally", "--folders"}, 1, summary}},
      {"batch-show", {{}, 1, [](const Args& a) { return printBatch(a.operands[0]); }}},
      {"videos-write",
       {{}, 2, [](const Args& a) { return writeVideosList(a.operands[0], a.operands[1]); }}},
      {"videos-read", {{}, 1, [](const Args& a) { return printVideosList(a.operands[0]); }}},
      {"batch-check",
       {{},
        3,
        [](const Args& a) { return checkBatch(a.operands[0], a.operands[1], a.operands[2]); }}},
      {"batch-write",
       {{},
        3,
        [](const Args& a) { return writeBatch(a.operands[0], a.operands[1], a.operands[2]); }}},
      {"append", {{}, 1, [](const Args& a) { return appendLines(a.operands[0]); }}},
      {"array-ids", {{}, 1, [](const Args& a) { return printArrayIds(a.operands[0]); }}},
      {"camera-check", {{}, 1, checkCamera}},
      {"status", {{"--queued", "--outcomes", "--folders"}, 1, status}},
  };
  return table;
}

int usage(std::ostream& out, int status) {
  out << kUsage;
  return status;
}

// A refused command line: what was wrong with it, then the usage.
int refuse(const std::string& why) {
  std::cerr << kJobProgramName << ": " << why << "\n";
  return usage(std::cerr, kUsageStatus);
}

// Why the operands do not fit the command, or "" when they do.
std::string operandsMismatch(const std::string& name, size_t wanted, size_t given) {
  if (wanted == given) return "";
  return name + " takes " + std::to_string(wanted) + (wanted == 1 ? " operand" : " operands") +
         ", not " + std::to_string(given);
}

// The command's words parsed and checked, then run; a refused command line
// gets the reason and the usage.
int runCommand(const std::string& name, const std::vector<std::string>& words) {
  const auto command = commands().find(name);
  if (command == commands().end()) return refuse("unknown command '" + name + "'");
  Args args;
  std::string why;
  if (!parseArgs(words, command->second.options, args, why)) return refuse(why);
  why = operandsMismatch(name, command->second.operands, args.operands.size());
  if (!why.empty()) return refuse(why);
  return command->second.run(args);
}

// A task index as Slurm gives it: digits only.
bool parseIndex(const std::string& text, size_t& index) {
  constexpr size_t kMaxDigits = 18;  // well inside size_t
  if (text.empty() || text.size() > kMaxDigits ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  index = std::stoull(text);
  return true;
}

// One task of a Slurm array: its runs of the list, one after the other, each
// as "run" with the arguments the list holds for it. The status is the last
// run's that did not stand, as a shell loop over them would keep it.
int runTask(const Args& a) {
  const std::string& path = a.operands[0];
  size_t index = 0;
  if (!parseIndex(a.operands[1], index)) {
    return refuse("run-task takes a task index, not '" + a.operands[1] + "'");
  }
  TaskList list;
  std::string why;
  if (!readTaskList(path, list, why)) {
    complain(path + ": " + why);
    return kJobNotStarted;
  }
  if (index >= list.tasks()) {
    complain(path + " holds no task " + a.operands[1] + " (it holds " +
             std::to_string(list.tasks()) + ")");
    return kJobNotStarted;
  }
  int status = kJobResultStands;
  const size_t first = index * list.perTask;
  for (size_t i = first; i < first + list.perTask && i < list.runs.size(); ++i) {
    const int ran = runCommand("run", list.runs[i]);
    if (ran != kJobResultStands) status = ran;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  host::keepRunningOnFailedWrites();
  ma_set_opencv_threads(kSequentialOpenCv);
  // As the program does: a run's FFmpeg error lines come to its diagnostics,
  // and the first tells its folder's outcome.json why the run failed.
  ma_route_ffmpeg_log();
  const std::string first = argc >= 2 ? argv[1] : "";
  if (std::find(std::begin(kHelpOptions), std::end(kHelpOptions), first) !=
      std::end(kHelpOptions)) {
    return usage(std::cout, 0);
  }
  if (first == kVersionOption) {
    std::cout << kJobProgramName << ' ' << ma_version() << std::endl;
    return 0;
  }
  if (argc < 2) return refuse("missing command");
  return runCommand(first, std::vector<std::string>(argv + 2, argv + argc));
}
