// One way of running a batch's jobs: locally, over ssh logins, on Slurm...
// The batch itself (options, the checks of ROOT, the resume decisions, the
// summary) is the same for all; an engine submits the runs it is given and
// waits for them or returns, says how far its jobs have got, and cancels
// what this batch left of them. Engines.cpp lists them: a new one is a file
// of its own and one line there.
#pragma once

#include "Options.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace batch {

// A video to run and the folder it runs into.
struct Run {
  std::string video, folder;
};

// A run's values as its engine passes them to the job: the run's own, or
// what stands for them on the engine's command line (parallel's input slots).
struct RunValues {
  std::string folder, video, camera, hostVersion, analyzer;
  std::string cpuSlot;  // the share of the CPUs the run takes; empty: none given
};

// What every job of the batch is given.
struct Plan {
  std::string root;  // absolute, without a trailing "/"
  std::string camera, hostVersion;
  bool force = false;                // run again, keeping each folder's history and run log
  std::string maxFramePixels;        // empty: the library's own limit
  std::string analyzer;              // the program run in place of the library; empty: none
  std::string job;                   // the job program, by its absolute path
  std::vector<Run> runs;             // the runs to start, in the order given
  std::vector<std::string> folders;  // every folder of the batch, run or not
  std::string allFolders;            // a file of them, NUL-separated
  std::string scratch;               // a private folder of this batch's, removed at its end
  int threadsPerRun = 0;             // each run's share of this machine's CPUs; 0: its own count

  // The arguments of "motion-batch-job run": the options, "--", the values.
  std::vector<std::string> runArguments(const RunValues& values) const;
};

// Where --status stands beside the folders' own count.
struct QueueState {
  bool queued = false;             // tasks of the batch's are still waiting or running
  std::vector<std::string> lines;  // printed after the count
};

// A tool the engine needs, and the Debian package that has it.
struct Tool {
  std::string program, package;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Whether the tools are there; false names the missing one.
  virtual bool hasTools(Tool& missing) const = 0;
  // With --resume, before anything runs: this batch's jobs that an earlier
  // run of it left queued or running are cancelled and gone.
  virtual void cancelOwnJobs(const std::string& /*root*/, const std::string& /*job*/) {}
  // Starts the runs and waits for them (nothing returned: the summary
  // follows), or returns the exit status the batch ends with at once.
  virtual std::optional<int> run(const Plan& plan) = 0;
};

// The state of jobs a batch in ROOT left with a scheduler, for --status.
using StateFunction = QueueState (*)(const std::string& root, const std::string& job);

// One engine of the table: its name, whether the options choose it (the
// first chosen one runs the batch), which options it refuses (the usage
// error, or empty; its own defaults filled in), how it is made from the
// options then, and what it tells --status (nullptr: nothing, its runs are
// known by their folders alone).
struct EngineEntry {
  const char* name;
  bool (*chosen)(const Options& options);
  std::string (*refusal)(Options& options);
  std::unique_ptr<Engine> (*make)(const Options& options);
  StateFunction state;
};

// Every engine, in the order they are tried.
const std::vector<const EngineEntry*>& engines();

}  // namespace batch
