// The runs through GNU parallel, for the engines that use it (this machine,
// ssh logins): every value reaches the job as an argument read from a file,
// and parallel is given the job program and its arguments as separate words
// (-q), which it quotes for the local or the remote shell itself.
#pragma once

#include "Engine.h"

namespace batch {

// The options of a batch that runs through parallel: those of Slurm alone
// are refused.
std::string parallelRefusal(const Options& options);
bool hasParallel(Tool& missing);

// Runs every run of the plan with parallel and the options given for it
// (--jobs, --sshlogin ...); on a terminal, with a progress line. SIGINT or
// SIGTERM meanwhile stops parallel, which stops the runs under way and
// starts no other, and the batch goes on to its summary.
void runWithParallel(const Plan& plan, const std::vector<std::string>& parallelOptions);
// The signal that stopped the runs; 0 when none did.
int stoppedBy();

// The progress line's text: "312/2406 done, 2 failed, about 6 min left;"
// and the videos under way; the time left once a run has ended (negative:
// not known yet).
std::string progressText(size_t done, size_t total, size_t failed, double secondsLeft,
                         const std::vector<std::string>& running);

}  // namespace batch
