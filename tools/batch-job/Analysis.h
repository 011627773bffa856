// One analysis of one video into its folder: in-process through the
// library's C interface, or by a program named in its place (the analyzer's
// command line), with the protocol lines on one descriptor and the
// diagnostic lines on another, as the program prints them.
#pragma once

#include <string>

namespace batch {

struct AnalysisRequest {
  std::string folder, video, camera, hostVersion;
  std::string program;  // empty: the library, in-process
  long long maxFramePixels = 0;  // in-process only; 0: the library's default
};

// How the run ended; a program's run is judged by its last line.
enum class Ended { NotStarted, ResultStands, RunAgain, ProgramEnded };

// lockFd: the folder's lock, which a program inherits, so that a run that
// outlives the job still holds its folder.
Ended runAnalysis(const AnalysisRequest& request, int outFd, int errFd, int lockFd);

// The algorithm version that would run: the library's, or what the program
// answers to -v (asked once).
std::string analyzerVersion(const std::string& program);

// Whether a run's last protocol line means its result stands, so that a
// resumed batch keeps it: a test result, or a video that cannot be measured.
bool isFinalLine(const std::string& line);

}  // namespace batch
