/*
 * Turns motion-batch's argument line into one Options value in three passes. takeAll first has
 * getopt_long read the whole line into a list of keys and values and sets the operands aside;
 * takeOption then applies that list in the order given, checking some values on the way;
 * parseOptions last checks the combinations that depend on more than one option. Help, version and
 * refusals end the process from inside these passes, so a caller that gets an Options back has a
 * line that passed them. Numbers stay text: their form is checked, but they are not converted.
 */
#include "Options.h"

#include "BatchProtocol.h"

#include "motion_analyzer.h"
#include "host/Console.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace batch {
namespace {

const char kUsageLine[] = "Usage: motion-batch [OPTION]... ROOT CAMERA_ID VIDEO...";
const char kUsageTry[] = "Try 'motion-batch --help' for more information.";
// A size as sbatch takes it: a positive number, then one of these units or none.
const char kSizeUnits[] = "KMGT";

// The synopsis, also the start of --help.
const char kSynopsis[] =
    R"TEXT(Usage: motion-batch [-j JOBS] [--sshlogin LOGIN]... [--host-version VERSION]
                    [--max-frame-pixels N] [--resume | --force] [--] ROOT CAMERA_ID VIDEO...
       motion-batch [OPTION]... --files-from FILE [-0] ROOT CAMERA_ID [VIDEO...]
       motion-batch [OPTION]... --recursive [--include GLOB] ROOT CAMERA_ID FOLDER...
       motion-batch [OPTION]... --resume ROOT
       motion-batch --slurm [--no-wait] [--partition P] [--slurm-option OPT]...
                    [-j JOBS] [--videos-per-task N] [--cpus-per-task N]
                    [--mem SIZE] [--host-version VERSION] [--resume | --force]
                    [--] ROOT CAMERA_ID VIDEO...
       motion-batch --status ROOT
       motion-batch --summary ROOT
       motion-batch --help | --version

)TEXT";

// --help after the synopsis, with the defaults filled in.
std::string helpText() {
  // The first piece must be a std::string, as two literals or arrays cannot be joined with +. The
  // short raw literals between the defaults hold just the closing parenthesis. The frame limit
  // further down is plain text with no constant behind it, so it has to be edited by hand if the
  // limit changes.
  return std::string(kSynopsis) +
         R"TEXT(Analyses every VIDEO, JOBS at a time (default: one per core),
each into ROOT/<video file name>/, with the runs done and the videos under
way on a terminal. Then writes ROOT/summary.csv: one row per run with its
folder, its outcome (the last line it printed), the members of its
results.json and its provenance (video path, size and SHA-256, start and end
time, host), and a note on any of those files that could not be read. A
CAMERA_ID that no calibration knows is refused before any run.

  -j, --jobs JOBS          runs at once (on each machine; with --slurm, tasks
                           at once, default no limit)
  -S, --sshlogin LOGIN     run on this machine too (GNU parallel syntax,
                           ":" is this one); motion-batch-job must be
                           installed there by the same path, and ROOT and
                           the videos reachable by the same paths
      --sshloginfile FILE  machines listed in a file
      --slurm              submit Slurm job arrays and wait for them, with a
                           line each time a run ends; ROOT and the videos
                           must be reachable from the nodes by the same paths
      --no-wait            with --slurm: submit the arrays and a summary job
                           that runs once they have ended, print the job IDs
                           and return
      --videos-per-task N  videos run one after the other by each array task
                           (default )TEXT" +
         kDefaultVideosPerTask + R"TEXT())TEXT" +
         R"TEXT(
      --cpus-per-task N    CPUs of each task (default )TEXT" +
         kDefaultCpusPerTask + R"TEXT())TEXT" +
         R"TEXT(
      --mem SIZE           memory of each task, as sbatch takes it (default )TEXT" +
         kDefaultMem + R"TEXT())TEXT" +
         R"TEXT(
      --partition P        the Slurm partition
      --slurm-option OPT   passed to sbatch (repeatable), e.g. --time=10
      --files-from FILE    the videos listed in FILE too, one path a line ("-":
                           standard input)
  -0, --null               the paths of --files-from end with a NUL byte
  -r, --recursive          a FOLDER given runs every video below it, each into
                           ROOT/<its path below FOLDER>/, in byte order
      --include GLOB       with --recursive, the file names taken, as
                           comma-separated globs (default )TEXT" +
         kDefaultInclude + R"TEXT()
      --host-version TEXT  passed to every run (default )TEXT" +
         kDefaultHostVersion + R"TEXT())TEXT" +
         R"TEXT(
      --max-frame-pixels N a video with larger frames (width x height) does
                           not open (default 33177600, 7680 x 4320)
      --resume             continue the batch in ROOT: finished runs of the
                           same video bytes stay (an outcome of the video
                           itself), the others run again; with ROOT alone,
                           the batch's own videos, camera ID and host version
      --force              run every video again, keeping each folder's
                           history and run log
      --status ROOT        how many of the batch's runs are pending, running,
                           finished and failed
      --outcomes           with --status, a line more: how many runs ended
                           with each outcome (completed, open-failed, ...)
      --summary ROOT       only (re)write ROOT/summary.csv from its folders
  -h, --help               this text
      --version            the version

MOTION_BATCH_JOB names the job program (default: motion-batch-job on PATH),
which runs the analysis in-process; MOTION_ANALYZER names a program to run
in its place.
Text cells of the summary that begin with =, +, -, @, tab or carriage return
get a leading ' so that a spreadsheet shows them as text.
Exit status: 0 when every run started (whatever it measured), 1 when a run
could not be started or the summary not written (summary.csv no regular
file), 2 on wrong usage, an unknown camera ID, a folder, FIFO or device as
a video, a ROOT that holds another batch, or a batch.json that is no
batch's record; 128 + N for a batch stopped by signal N (SIGINT, SIGTERM),
which stops the runs under way, writes the summary and says in one line how
many finished, were stopped and never started.
)TEXT";
}

// The options, in the order getopt lists them when one is ambiguous.
enum Key {
  // A key with a short form has that letter as its value, so -j and --jobs both come back from
  // getopt_long as 'j' and share one case in takeOption.
  kHelp = 'h',
  kJobs = 'j',
  kSshLogin = 'S',
  // Keys without a short form count up from 256, above the value of any single character, so they
  // cannot collide with a short option or with getopt's '?'.
  kVersion = 256,
  kSshLoginFile,
  kHostVersion,
  kMaxFramePixels,
  kResume,
  kForce,
  kSlurm,
  kPartition,
  kSlurmOption,
  kNoWait,
  kVideosPerTask,
  kCpusPerTask,
  kMem,
  kSummary,
  kStatus,
  kOutcomes,
  kFilesFrom,
  kNull = '0',
  kRecursive = 'r',
  // Without a value of its own this would follow 'r' and become 's', in the range of the letters;
  // it continues the numbers above 255 instead. A new key that is only long needs a number past
  // this one.
  kInclude = kFilesFrom + 1
};
// A colon marks a letter that takes a value, here j and S. It has to agree with required_argument
// in the table below, or the short and the long form would read the line differently.
const char kShortOptions[] = "hj:S:0r";
// The null flag pointers make getopt_long return the key itself. An exact name wins over a longer
// one that starts the same, so --slurm is not ambiguous beside --slurm-option, but --re is
// refused, as it begins both --resume and --recursive. The row of zeros ends the table for
// getopt_long and for longName.
const struct option kLongOptions[] = {
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"jobs", required_argument, nullptr, kJobs},
    {"sshlogin", required_argument, nullptr, kSshLogin},
    {"sshloginfile", required_argument, nullptr, kSshLoginFile},
    {"host-version", required_argument, nullptr, kHostVersion},
    {"max-frame-pixels", required_argument, nullptr, kMaxFramePixels},
    {"resume", no_argument, nullptr, kResume},
    {"force", no_argument, nullptr, kForce},
    {"slurm", no_argument, nullptr, kSlurm},
    {"partition", required_argument, nullptr, kPartition},
    {"slurm-option", required_argument, nullptr, kSlurmOption},
    {"no-wait", no_argument, nullptr, kNoWait},
    {"videos-per-task", required_argument, nullptr, kVideosPerTask},
    {"cpus-per-task", required_argument, nullptr, kCpusPerTask},
    {"mem", required_argument, nullptr, kMem},
    {"summary", required_argument, nullptr, kSummary},
    {"status", required_argument, nullptr, kStatus},
    {"outcomes", no_argument, nullptr, kOutcomes},
    {"files-from", required_argument, nullptr, kFilesFrom},
    {"null", no_argument, nullptr, kNull},
    {"recursive", no_argument, nullptr, kRecursive},
    {"include", required_argument, nullptr, kInclude},
    {nullptr, 0, nullptr, 0},
};

// An option as getopt found it: its key and value, and its long name.
struct Taken {
  int key;
  // Empty for an option that takes no value, and also for an empty value such as --mem=; the key
  // tells which it is.
  std::string value;
};

// Searches the option table, so messages and the words put into sshOptions follow a renamed option
// by themselves. A key that is not in the table gives "".
std::string longName(int key) {
  for (const struct option* o = kLongOptions; o->name != nullptr; ++o) {
    if (o->val == key) return std::string("--") + o->name;
  }
  return "";
}

// Why a file cannot be read, in the system's words; "" when it can.
std::string fileError(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  // errno is read before another call can change it.
  if (file == nullptr) return std::strerror(errno);
  std::fclose(file);
  return "";
}

// Every option first, so that a wrong one anywhere is refused before any
// is acted on (as getopt(1) checks the whole line before the script reads it).
std::vector<Taken> takeAll(int argc, char** argv, std::vector<std::string>& operands) {
  // getopt_long moves operands behind the options as it goes. It does so in this copy of the
  // pointers, so the caller's argv keeps its order. argc must be at least 1, as the first element
  // is replaced below.
  std::vector<char*> args(argv, argv + argc);
  std::string name = kBatchProgramName;  // getopt names the program by argv[0]
  args[0] = name.data();
  args.push_back(nullptr);
  std::vector<Taken> taken;
  opterr = 1;
  for (int key;
       (key = getopt_long(argc, args.data(), kShortOptions, kLongOptions, nullptr)) != -1;) {
    // getopt has already printed what is wrong, since opterr is set, so the reason passed is empty
    // and only the usage lines follow.
    if (key == '?' || key == ':') failUsage("");
    taken.push_back({key, optarg != nullptr ? optarg : ""});
  }
  // After the loop optind is the index of the first operand in the reordered copy. For "-r ROOT
  // --force CAM" the copy ends as -r, --force, ROOT, CAM with optind 3, which leaves ROOT and CAM.
  // The null pointer added at the end is not taken.
  operands.assign(args.begin() + optind, args.begin() + argc);
  return taken;
}

// Being noreturn, it lets the kVersion case in takeOption stand without a break.
[[noreturn]] void printVersion() {
  host::printOut(std::string(kBatchProgramName) + " " + ma_version() + "\n");
  std::exit(0);
}

// Works only while the mode is still New, so a second --resume or --force is refused whichever of
// the two came first, even when it repeats the same one.
void setMode(Options& o, Options::Mode mode) {
  if (o.mode != Options::Mode::New) failUsage("--resume and --force exclude each other");
  o.mode = mode;
}

// A positive number and, after it, a unit or none.
bool isSize(const std::string& text) {
  // Only the last character may be a unit: "500M" is checked as "500", while "1GB" fails because
  // its B is no unit and no digit. A lone "G" leaves an empty number, which isPositive refuses.
  const bool unit = !text.empty() && std::strchr(kSizeUnits, text.back()) != nullptr;
  return isPositive(unit ? text.substr(0, text.size() - 1) : text);
}

// Comma-separated globs, none of them empty.
bool hasGlob(const std::string& text) {
  return !text.empty() && text.front() != ',' && text.back() != ',' &&
         text.find(",,") == std::string::npos;
}

// Hands the value back so that a case can check and store it in one statement. The text in what
// completes the message, as in "--mem takes a size such as 1G or 500M".
std::string checked(const std::string& value, bool (*valid)(const std::string&), int key,
                    const char* what) {
  if (!valid(value)) failUsage(longName(key) + " takes " + what);
  return value;
}

// Options are applied from left to right, so a repeated single value such as --mem keeps the last
// one, while lists such as --slurm-option grow. "--help --mem x" prints the help and exits before
// the bad size is looked at; the other way round the size is refused.
void takeOption(Options& o, const Taken& t) {
  switch (t.key) {
    case kHelp:
      host::printOut(helpText());
      std::exit(0);
    case kVersion:
      printVersion();
    case kSummary:
    case kStatus:
      // The action starts as Batch, so the first of the two options passes and a second one is
      // refused.
      if (o.action != Options::Action::Batch)
        failUsage("--summary and --status exclude each other");
      o.action = t.key == kSummary ? Options::Action::Summary : Options::Action::Status;
      o.actionRoot = t.value;
      break;
    case kJobs:
      o.jobs = t.value;
      break;
    case kSshLogin:
      o.sshOptions.insert(o.sshOptions.end(), {longName(kSshLogin), t.value});
      break;
    case kSshLoginFile: {
      // The file is tried here so that an unreadable one ends the program while the command line
      // is being read. The line itself is well formed, so refuse is used, which prints no usage
      // text.
      const std::string why = fileError(t.value);
      if (!why.empty()) refuse(t.value + ": " + why);
      o.sshOptions.insert(o.sshOptions.end(), {longName(kSshLoginFile), t.value});
      break;
    }
    case kHostVersion:
      o.hostVersion = t.value;
      break;
    case kMaxFramePixels:
      o.maxFramePixels = checked(t.value, isPositive, t.key, "a number of pixels");
      break;
    case kSlurm:
      o.slurm = true;
      break;
    case kNoWait:
      o.wait = false;
      break;
    case kVideosPerTask:
      o.videosPerTask = checked(t.value, isPositive, t.key, "a number of videos");
      break;
    case kCpusPerTask:
      o.cpusPerTask = checked(t.value, isPositive, t.key, "a number of CPUs");
      break;
    case kMem:
      o.mem = checked(t.value, isSize, t.key, "a size such as 1G or 500M");
      break;
    case kPartition:
      // Kept as one word in the same list as --slurm-option, so the order given on the line is
      // preserved. parallelRefusal also relies on this list being empty when neither option was
      // used.
      o.slurmOptions.push_back("--partition=" + t.value);
      break;
    case kSlurmOption:
      o.slurmOptions.push_back(t.value);
      break;
    case kOutcomes:
      o.outcomes = true;
      break;
    case kFilesFrom:
      o.filesFrom.push_back(t.value);
      break;
    case kNull:
      o.nullSeparated = true;
      break;
    case kRecursive:
      o.recursive = true;
      break;
    case kInclude:
      o.include = checked(t.value, hasGlob, t.key, "comma-separated globs such as *.mp4");
      // include has a default and is not empty even when the option is absent, so parseOptions
      // needs this flag to tell whether it was given.
      o.includeGiven = true;
      break;
    case kResume:
      setMode(o, Options::Mode::Resume);
      break;
    case kForce:
      setMode(o, Options::Mode::Force);
      break;
    default:
      // The switch is on an int, so a key added to the enum without a case here ends up in this
      // branch and its option is silently ignored.
      break;
  }
}

}  // namespace

void say(const std::string& message) { host::printErrLine(kBatchPrefix + message); }

void failUsage(const std::string& why) {
  // takeAll passes an empty reason when getopt has already reported the error; the usage lines and
  // the exit status are the same either way.
  if (!why.empty()) say(why);
  host::printErrLine(kUsageLine);
  host::printErrLine(kUsageTry);
  std::exit(kUsageStatus);
}

void refuse(const std::string& why) {
  say(why);
  std::exit(kBatchRefused);
}

void missingTool(const std::string& tool, const std::string& package) {
  say(tool + " is missing (apt-get install " + package + ")");
  std::exit(kBatchNotStarted);
}

bool isPositive(const std::string& text) {
  // The first character may not be 0, which refuses "0" and also "007"; signs and spaces fail the
  // digit test. The length is not limited, so code that converts such a text has to handle a
  // number too large for its type.
  return !text.empty() && text[0] != '0' &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  // takeAll fills o.operands and reads the whole line before the first takeOption call, so an
  // unknown option after --help is still refused.
  for (const Taken& t : takeAll(argc, argv, o.operands)) takeOption(o, t);
  // These checks wait until the options are all applied, because an option may come before the one
  // it needs, as in "--outcomes --status ROOT".
  if (o.outcomes && o.action != Options::Action::Status) failUsage("--outcomes goes with --status");
  if (o.nullSeparated && o.filesFrom.empty()) failUsage("--null goes with --files-from");
  if (o.includeGiven && !o.recursive) failUsage("--include goes with --recursive");
  // ROOT is the value of --summary or --status itself and is already in actionRoot, so an operand
  // left over here is one too many.
  if (o.action != Options::Action::Batch && !o.operands.empty()) {
    failUsage(longName(o.action == Options::Action::Summary ? kSummary : kStatus) +
              " takes ROOT alone");
  }
  return o;
}

}  // namespace batch
