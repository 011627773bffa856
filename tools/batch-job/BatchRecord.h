// The batch's own files in ROOT: batch.json (its camera ID and host
// version), slurm-jobs (the job IDs of its Slurm arrays) and batch-videos
// (its runs).
#pragma once

#include "BatchProtocol.h"

#include <string>
#include <vector>

namespace batch {

// Exit statuses: kBatchSame, kBatchDiffers or kBatchInvalid (BatchProtocol.h).
int checkBatch(const std::string& root, const std::string& camera, const std::string& hostVersion);
int writeBatch(const std::string& root, const std::string& camera, const std::string& hostVersion);

// Appends each line of standard input to the file at once, as it comes.
int appendLines(const std::string& path);
// The job IDs slurm-jobs holds, one a line.
int printArrayIds(const std::string& root);

// batch.json's camera ID and host version, each a NUL-ended record, for a
// batch resumed by its ROOT alone.
int printBatch(const std::string& root);

// A run of batch-videos: its folder below ROOT and its video.
struct ListedRun {
  std::string folder, video;
};
// Puts the list given (the records of batch-videos, from a file) in place.
int writeVideosList(const std::string& root, const std::string& from);
// Its records on standard output, as they are.
int printVideosList(const std::string& root);
// Its runs, but those whose folder would not stay below ROOT; false when
// ROOT holds none (or none that can be read).
bool readVideosList(const std::string& root, std::vector<ListedRun>& runs);
// Whether the batch that wrote it still runs (holds its lock).
bool videosListLocked(const std::string& root);

}  // namespace batch
