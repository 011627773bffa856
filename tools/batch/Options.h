// motion-batch's command line: GNU conventions as getopt_long gives them
// (long options or a unique beginning of one, options among the operands,
// "--" ending them), every value checked as it is taken.
#pragma once

#include <string>
#include <vector>

namespace batch {

inline constexpr char kDefaultHostVersion[] = "1.0.0";  // what the analyzer assumes without one
// Slurm's share of one run: the analysis is single-threaded but for the
// decoder, and a 1080p run peaks at about 220 MB (the benchmarks). Short
// runs are bundled, as a task of one short video costs the scheduler more
// than its run (measured on the test cluster, see the README).
// The videos --recursive takes from a folder by default: by file name.
inline constexpr char kDefaultInclude[] = "*.mp4,*.avi,*.mov,*.mkv";
inline constexpr char kDefaultVideosPerTask[] = "4", kDefaultCpusPerTask[] = "1",
                      kDefaultMem[] = "1G";

struct Options {
  enum class Action { Batch, Summary, Status };
  enum class Mode { New, Resume, Force };
  Action action = Action::Batch;
  std::string actionRoot;               // of --summary and --status
  bool outcomes = false;                // --status tells the outcomes too
  std::string jobs;                     // -j as given; empty: parallel's default, Slurm's none
  std::vector<std::string> sshOptions;  // "--sshlogin" or "--sshloginfile" and its value
  std::string hostVersion = kDefaultHostVersion;
  std::string maxFramePixels;  // digits; empty: the library's own limit
  bool slurm = false;
  bool wait = true;
  Mode mode = Mode::New;
  std::string videosPerTask, cpusPerTask, mem;  // empty: not given
  std::vector<std::string> slurmOptions;        // for sbatch, --partition among them
  std::vector<std::string> filesFrom;           // lists of videos; "-" standard input
  bool nullSeparated = false;                   // -0: the lists' paths end with NUL
  bool recursive = false;                       // a folder given is searched for videos
  std::string include = kDefaultInclude;        // their names' globs, comma-separated
  bool includeGiven = false;
  std::vector<std::string> operands;
};

// The options and operands; --help and --version are answered, and wrong
// usage refused (exit status 2), here.
Options parseOptions(int argc, char** argv);

// A message on standard error, in the program's name.
void say(const std::string& message);
// Wrong usage: the reason (when there is one), a usage line, exit status 2.
[[noreturn]] void failUsage(const std::string& why);
// A refusal that is no usage error: the message alone, exit status 2.
[[noreturn]] void refuse(const std::string& why);
// A tool that is not installed: exit status 1.
[[noreturn]] void missingTool(const std::string& tool, const std::string& package);

// Whether the text is a positive number, or a size as sbatch takes it.
bool isPositive(const std::string& text);

}  // namespace batch
