// Entry of the program: checks the command line, answers the version option,
// chooses the output folder, and reports how the analysis run ended on
// standard output and in the run log. The exit status is 0 on every path;
// the host reads the outcome from the lines and files.

#include "AnalyzeImage.h"
#include "RunLog.h"
#include "host/Console.h"
#include "host/Format.h"
#include "host/Paths.h"

#include <string>

namespace {

const char kDefaultHostVersion[] = "1.0.0";
const char kCurrentFolder[] = ".";

bool isVersionOption(const std::string& arg) { return arg == "-version" || arg == "-v"; }

bool isKnownCamera(const std::string& id) { return id == "312" || id == "119"; }

// The video's folder, or the current folder for a bare file name (an empty
// folder would put every file at the file-system root).
std::string defaultOutputFolder(const std::string& videoPath) {
  if (videoPath.find('/') == std::string::npos) return kCurrentFolder;
  return host::deletingLastPathComponent(videoPath);
}

// Both the run log and standard output carry the message.
void report(const std::string& message, const std::string& folder) {
  handlefile(message, folder);
  host::printOut(message);
}

int run(int argc, char** argv) {
  if (argc < 2) {
    host::printOut("Error No argument enter\n");
    return 0;
  }
  const std::string hostVersion = argc >= 4 ? argv[3] : kDefaultHostVersion;
  const std::string first = argv[1];
  if (isVersionOption(first)) {
    host::printOut(host::format("%s\n", kAlgorithmVersion));
    return 0;
  }
  const bool hasCamera = argc >= 3;
  const std::string cameraId = hasCamera ? argv[2] : "";
  const std::string videoPath = host::expandTilde(first);
  const std::string outputFolder = argc >= 5 ? argv[4] : defaultOutputFolder(videoPath);
  if (!hasCamera || !isKnownCamera(cameraId)) {
    report("Error wrong camera ID entered.\n", outputFolder);
    return 0;
  }
  handlefile(host::format("Video file path %s\n", videoPath.c_str()), outputFolder);
  host::printOut(host::format("File Path %s\n", videoPath.c_str()));
  if (!host::exists(videoPath)) {
    report("Error file not found\n", outputFolder);
    return 0;
  }
  handlefile("START\n", outputFolder);
  host::printOut("\nSTART\n");
  const int result = AnalyzeImage(videoPath, hostVersion, outputFolder, cameraId);
  report(result == 1 ? "END\n" : "Error during reading frame\n", outputFolder);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
