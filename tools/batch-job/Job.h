// The per-video job and the batch's resume decisions over its folders.
#pragma once

#include "Analysis.h"

#include "BatchProtocol.h"

#include <string>

namespace batch {

struct JobRequest {
  std::string folder, video, camera, hostVersion;
  std::string program;           // empty: the library, in-process
  bool force = false;            // run again, keeping the history and run log
  long long maxFramePixels = 0;  // the library's limit on a frame; 0: its default
  CpuShare cpus;                 // the job's share of the machine
};

// One video: without force, a finished run of the same bytes stays and
// anything else in the folder is cleared before the run from scratch.
int runJob(const JobRequest& request);

// The indexes (one a line on standard output) of the videos a resumed
// batch runs again: every one but those whose folder holds a finished run
// of their current bytes by this algorithm version. A run still going on
// in a folder is waited for; a video whose bytes changed is named.
int selectRuns(const std::string& videosFile, const std::string& foldersFile,
               const std::string& program);

}  // namespace batch
