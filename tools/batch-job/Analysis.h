// One analysis of one video into its folder: in-process through the
// library's C interface, or by a program named in its place (the analyzer's
// command line), with the protocol lines on one descriptor and the
// diagnostic lines on another, as the program prints them.
#pragma once

#include "FrameStrip.h"
#include "RunFolder.h"

#include "motion_analyzer.h"

#include <string>

namespace batch {

// The run writes into the folder through its descriptor: the library and a
// program get its descriptor path, a program inherits the descriptor.
// A job's share of the machine: the library run's decoder threads, and for
// a program, that many CPUs of the job slot's (from 1); 0: the run's own.
struct CpuShare {
  int threads = 0;
  int slot = 0;
};

struct AnalysisRequest {
  const RunFolder& folder;
  std::string video, camera, hostVersion;
  std::string program;           // empty: the library, in-process
  long long maxFramePixels = 0;  // in-process only; 0: the library's default
  CpuShare cpus;
  // In-process only: receives the frames the run measures.
  report::StripFrames* frames = nullptr;
};

// How the run ended: a program's outcome is read back from its last line and
// its run log, with no reason (only the library marks its causes).
struct RunEnd {
  bool started = false;
  ma_outcome outcome = MA_FAILED;
  std::string reason;  // ma_run_reason
};

// lockFd: the folder's lock, which a program inherits, so that a run that
// outlives the job still holds its folder.
RunEnd runAnalysis(const AnalysisRequest& request, int outFd, int errFd, int lockFd);

// The algorithm version that would run: the library's, or what the program
// answers to -v (asked once).
std::string analyzerVersion(const std::string& program);

}  // namespace batch
