// Entry of the program: checks the command line, answers the version and help options,
// chooses the output folder, and reports how the analysis run ended on
// standard output and in the run log. The exit status is 0 on every path;
// the host reads the outcome from the lines and files.

#include "AnalyzeImage.h"
#include "RunLog.h"
#include "host/Console.h"
#include "host/Format.h"
#include "host/Paths.h"
#include "host/Text.h"

#include <string>

namespace {

const char kDefaultHostVersion[] = "1.0.0";
const char kCurrentFolder[] = ".";

bool isVersionOption(const std::string& arg) { return arg == "-version" || arg == "-v"; }

// Only these exact words: any other text, "-H" or "-help" too, stays a video path.
bool isHelpOption(const std::string& arg) { return arg == "-h" || arg == "--help"; }

const char kUsage[] =
    "Usage: motion-analyzer VIDEO CAMERA_ID [HOST_VERSION] [OUTPUT_FOLDER]\n"
    "       motion-analyzer -v | -version\n"
    "       motion-analyzer -h | --help\n"
    "\n"
    "Measures the motion in one test video and writes its test results.\n"
    "\n"
    "  VIDEO          path of the video (~ and ~user are expanded)\n"
    "  CAMERA_ID      312 or 119: the calibration of the camera\n"
    "  HOST_VERSION   stored in the results as App_Version (default 1.0.0)\n"
    "  OUTPUT_FOLDER  receives every file of the run (default: the video's folder)\n"
    "\n"
    "Output files, in OUTPUT_FOLDER:\n"
    "  AlgorithmLog.txt  run log, appended across runs\n"
    "  NAME.txt          signal dump: the 80 motion values (NAME.mp4 gives NAME.txt)\n"
    "  Tests.xml         history, UTF-16: one Result record appended per run\n"
    "  results.json      the latest run's result\n"
    "\n"
    "Standard output shows START, progress fractions and END, or an Error line.\n"
    "Exit status: 0 on every outcome; read the outcome from standard output and\n"
    "the files. See motion-analyzer(1).\n";

bool isKnownCamera(const std::string& id) { return id == "312" || id == "119"; }

// The video's folder, or the current folder for a bare file name (an empty
// folder would put every file at the file-system root).
std::string defaultOutputFolder(const std::string& videoPath) {
  if (videoPath.find('/') == std::string::npos) return kCurrentFolder;
  return host::deletingLastPathComponent(videoPath);
}

// The last line of a run that got as far as START.
const char* closingLine(Outcome outcome) {
  if (outcome == Outcome::SaveFailed) return "Error could not save results\n";
  return isTestResult(outcome) ? "END\n" : "Error during reading frame\n";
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
  if (isHelpOption(first)) {
    host::printOut(kUsage);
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
  // A line feed in a name must not forge protocol lines or log entries.
  const std::string shownPath = host::escapeControl(videoPath);
  handlefile(host::format("Video file path %s\n", shownPath.c_str()), outputFolder);
  host::printOut(host::format("File Path %s\n", shownPath.c_str()));
  if (!host::exists(videoPath)) {
    report("Error file not found\n", outputFolder);
    return 0;
  }
  handlefile("START\n", outputFolder);
  host::printOut("\nSTART\n");
  report(closingLine(AnalyzeImage(videoPath, hostVersion, outputFolder, cameraId)), outputFolder);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  host::keepRunningWhenOutputCloses();
  return run(argc, argv);
}
