// The batch's own files in ROOT: batch.json (its camera ID and host
// version) and slurm-jobs (the job IDs of its Slurm arrays).
#pragma once

#include <string>

namespace batch {

// Exit statuses: the same settings, other settings (printed as "camera C,
// host version H"), or a batch.json that is no batch's record.
inline constexpr int kBatchSame = 0, kBatchInvalid = 2, kBatchDiffers = 3;
int checkBatch(const std::string& root, const std::string& camera, const std::string& hostVersion);
int writeBatch(const std::string& root, const std::string& camera, const std::string& hostVersion);

// Appends each line of standard input to the file at once, as it comes.
int appendLines(const std::string& path);
// The job IDs slurm-jobs holds, one a line.
int printArrayIds(const std::string& root);

}  // namespace batch
