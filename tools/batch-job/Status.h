// How far a batch has got, from its run folders alone: the fan-out adds
// whether its Slurm tasks are still queued, which only squeue knows.
#pragma once

#include <string>
#include <vector>

namespace batch {

// Prints "P pending, R running, F finished, X failed" for the folders: a
// folder whose lock is held is running; one whose run ended with a final
// line finished; any other failed, but pending while the batch's tasks are
// queued (or the local batch that wrote batch-videos still runs) and it was
// not tried since they were submitted (slurm-jobs or batch-videos last
// written).
int printStatus(const std::string& root, const std::vector<std::string>& folders, bool queued,
                bool outcomes = false);

}  // namespace batch
