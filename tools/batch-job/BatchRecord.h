// The batch's own files in ROOT: batch.json (its camera ID and host
// version) and slurm-jobs (the job IDs of its Slurm arrays).
#pragma once

#include "BatchProtocol.h"

#include <string>

namespace batch {

// Exit statuses: kBatchSame, kBatchDiffers or kBatchInvalid (BatchProtocol.h).
int checkBatch(const std::string& root, const std::string& camera, const std::string& hostVersion);
int writeBatch(const std::string& root, const std::string& camera, const std::string& hostVersion);

// Appends each line of standard input to the file at once, as it comes.
int appendLines(const std::string& path);
// The job IDs slurm-jobs holds, one a line.
int printArrayIds(const std::string& root);

}  // namespace batch
