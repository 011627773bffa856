// What the tests of motion-batch and its job program share: the batch run
// as a child and its summary read back, the fixture of three videos, the
// session a killed batch leaves, a stand-in for the analyzer that holds
// chosen runs, the job's outcome record, and videos named like commands.
#pragma once

#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace batch_testing {

// The summary's columns after the members of results.json.
inline const std::vector<std::string> kProvenanceKeys = {"VideoPath", "VideoBytes", "VideoSHA256",
                                                         "StartedAt", "FinishedAt", "Host"};
// The summary's last column: why a file of the run could not be read.
inline constexpr char kNoteColumn[] = "Note";
// Deadlines that only guard against a hang.
inline constexpr double kBatchSeconds = 240;

// The environment of a batch: the job program's path and the entries given.
std::vector<std::string> batchEnv(std::vector<std::string> env = {});

testing_support::ProcessResult runBatch(const std::vector<std::string>& args,
                                        const std::vector<std::string>& env = {});

// The summary's rows by folder, each cell by its column's name.
using SummaryRow = std::map<std::string, std::string>;
std::map<std::string, SummaryRow> summaryByFolder(const std::string& root);

nlohmann::ordered_json resultsOf(const std::string& folder);

size_t countOf(const std::vector<std::string>& lines, const std::string& line);

bool waitForFiles(const std::vector<std::string>& paths, double seconds);

// SIGKILL to every live process of the session, again until none is left:
// the whole batch, its jobs and their runs end at once, as in a power cut.
void killSession(pid_t session);

// A wrapper in place of the analyzer that holds chosen runs until the test
// kills the batch: "hold*" videos stop right after START (a run under way),
// "wait*" ones before the analyzer starts, "detach*" ones leave the batch's
// session to outlive it (as an ssh job can), and "nosave*" ones end as a run
// that could not save its record. Each held run leaves a mark (a detached
// one, its pid).
std::string writeHoldingAnalyzer(const testing_support::TempDir& dir);

// The job's outcome.json naming that outcome, and the outcome a folder's
// record names ("" when it names none).
std::string outcomeText(const std::string& name);
std::string outcomeOf(const std::string& folder);

// The batch over videos named like commands, from a working folder of
// its own: each runs under its own name, and no mark is left where a shell
// of any engine works (here, ROOT for Slurm, the home of an ssh login).
void expectShellTextNeverRuns(const testing_support::TempDir& videos, const std::string& root,
                              const std::vector<std::string>& options,
                              const std::vector<std::string>& env, bool onTerminal = false);

class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::writeRisingVideo(videos.file("a.avi"), 40.0);
    testing_support::writeRisingVideo(videos.file("b.avi"), 90.0, 60);
    testing_support::writeFile(videos.file("c.avi"), "not a video");
  }
  std::string root() const { return out.file("runs"); }
  std::vector<std::string> summary() const {
    return testing_support::splitLines(testing_support::readFile(root() + "/summary.csv"));
  }
  std::vector<std::string> batchArgs(std::vector<std::string> args,
                                     const std::vector<std::string>& names) const {
    for (const auto& n : names) args.push_back(videos.file(n));
    return args;
  }

  testing_support::TempDir videos, out;
};

}  // namespace batch_testing
