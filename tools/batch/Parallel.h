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
// (--jobs, --sshlogin ...); on a terminal, with a progress line.
void runWithParallel(const Plan& plan, const std::vector<std::string>& parallelOptions);

}  // namespace batch
