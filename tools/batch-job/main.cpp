// motion-batch-job: the part of motion-batch that runs where a video is
// analysed (this machine, an ssh login, a Slurm node) and that touches the
// files in ROOT: the job of one video, the resume decisions over the
// folders, the summary, and the batch's own records. motion-batch, the
// fan-out, runs it with arguments only.

#include "BatchRecord.h"
#include "Job.h"
#include "RootFiles.h"
#include "Summary.h"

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

constexpr int kUsageStatus = 2;
// OpenCV's own loops on the calling thread, as the analyzer keeps them (its
// pool would spin on the cores the decoder needs).
constexpr int kSequentialOpenCv = 1;
const char kAnalyzerVariable[] = "MOTION_ANALYZER";

const char kUsage[] =
    "Usage: motion-batch-job run [--force] [--analyzer PROGRAM] FOLDER VIDEO CAMERA_ID HOST_VERSION\n"
    "       motion-batch-job select [--analyzer PROGRAM] VIDEOS_FILE FOLDERS_FILE\n"
    "       motion-batch-job summary [--started] [--folders FILE] ROOT\n"
    "       motion-batch-job batch-check ROOT CAMERA_ID HOST_VERSION\n"
    "       motion-batch-job batch-write ROOT CAMERA_ID HOST_VERSION\n"
    "       motion-batch-job append FILE\n"
    "       motion-batch-job array-ids ROOT\n"
    "\n"
    "The job and the summary of motion-batch; see motion-batch-job(1).\n";

// The command's options (each flag, or option with its value) and operands.
struct Args {
  std::map<std::string, std::string> options;
  std::vector<std::string> operands;
  bool has(const std::string& option) const { return options.count(option) != 0; }
};

// Options with a value; any other option is a flag.
const char* const kValueOptions[] = {"--analyzer", "--folders"};

bool takesValue(const std::string& option) {
  for (const char* o : kValueOptions) {
    if (option == o) return true;
  }
  return false;
}

bool parseArgs(int argc, char** argv, const std::vector<std::string>& allowed, Args& args) {
  int i = 2;
  for (; i < argc && std::string(argv[i]).rfind("--", 0) == 0; ++i) {
    const std::string option = argv[i];
    if (option == "--") {
      ++i;
      break;
    }
    if (std::find(allowed.begin(), allowed.end(), option) == allowed.end()) return false;
    if (takesValue(option) && ++i >= argc) return false;
    args.options[option] = takesValue(option) ? argv[i] : "";
  }
  args.operands.assign(argv + i, argv + argc);
  return true;
}

// The program that runs in place of the library, if any.
std::string programOf(const Args& args) {
  if (args.has("--analyzer")) return args.options.at("--analyzer");
  const char* program = std::getenv(kAnalyzerVariable);
  return program != nullptr ? program : "";
}

int run(const Args& a) {
  const auto& o = a.operands;
  return runJob({o[0], o[1], o[2], o[3], programOf(a), a.has("--force")});
}

int select(const Args& a) { return selectRuns(a.operands[0], a.operands[1], programOf(a)); }

int summary(const Args& a) {
  const std::string& root = a.operands[0];
  std::vector<std::string> folders;
  if (!a.has("--folders")) {
    folders = runFolders(root);
  } else if (!readRecords(a.options.at("--folders"), folders)) {
    complain("the list of folders cannot be read");
    return kSummaryFailed;
  }
  return writeSummary(root, folders, a.has("--started"));
}

struct Command {
  std::vector<std::string> options;
  size_t operands;
  std::function<int(const Args&)> run;
};

const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"run", {{"--force", "--analyzer"}, 4, run}},
      {"select", {{"--analyzer"}, 2, select}},
      {"summary", {{"--started", "--folders"}, 1, summary}},
      {"batch-check",
       {{}, 3, [](const Args& a) { return checkBatch(a.operands[0], a.operands[1], a.operands[2]); }}},
      {"batch-write",
       {{}, 3, [](const Args& a) { return writeBatch(a.operands[0], a.operands[1], a.operands[2]); }}},
      {"append", {{}, 1, [](const Args& a) { return appendLines(a.operands[0]); }}},
      {"array-ids", {{}, 1, [](const Args& a) { return printArrayIds(a.operands[0]); }}},
  };
  return table;
}

int usage(std::ostream& out, int status) {
  out << kUsage;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  host::keepRunningOnFailedWrites();
  ma_set_opencv_threads(kSequentialOpenCv);
  if (argc >= 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
    return usage(std::cout, 0);
  }
  const auto command = argc >= 2 ? commands().find(argv[1]) : commands().end();
  Args args;
  if (command == commands().end() || !parseArgs(argc, argv, command->second.options, args) ||
      args.operands.size() != command->second.operands) {
    return usage(std::cerr, kUsageStatus);
  }
  return command->second.run(args);
}
