// Entry of the program: checks the command line, answers the version and
// help options, chooses the output folder, runs the analysis through the
// library and prints the host protocol on standard output: the library
// writes the files, the program the lines. The exit status is 0 on every
// path; the host reads the outcome from the lines and files.

#include "Cameras.h"
#include "Outcome.h"
#include "RunConstants.h"
#include "host/Console.h"
#include "host/Format.h"
#include "host/Paths.h"
#include "host/Text.h"
#include "motion_analyzer.h"

#include <opencv2/core.hpp>

#include <string>

namespace {

const char kCurrentFolder[] = ".";
// cv::setNumThreads: OpenCV's own loops on the calling thread.
constexpr int kSequentialOpenCv = 1;

bool isVersionOption(const std::string& arg) { return arg == "-version" || arg == "-v"; }

// Only these exact words: any other text, "-H" or "-help" too, stays a video path.
bool isHelpOption(const std::string& arg) { return arg == "-h" || arg == "--help"; }

const char kUsageFormat[] =
    "Usage: motion-analyzer VIDEO CAMERA_ID [HOST_VERSION] [OUTPUT_FOLDER]\n"
    "       motion-analyzer -v | -version\n"
    "       motion-analyzer -h | --help\n"
    "\n"
    "Measures the motion in one test video and writes its test results.\n"
    "\n"
    "  VIDEO          path of the video (~ and ~user are expanded)\n"
    "  CAMERA_ID      %s: the calibration of the camera\n"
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

// The video's folder, or the current folder for a bare file name (an empty
// folder would put every file at the file-system root).
std::string defaultOutputFolder(const std::string& videoPath) {
  if (videoPath.find('/') == std::string::npos) return kCurrentFolder;
  return host::deletingLastPathComponent(videoPath);
}

void printDiagnostic(const char* line, void*) { host::printErrLine(line); }

int printProgress(int, float fraction, void*) {
  host::printOut(host::format("%f\n", static_cast<double>(fraction)));
  return 0;
}

// The lines after the run's own progress lines.
void printEnd(Outcome outcome, const ma_result& result) {
  switch (outcome) {
    case Outcome::WrongCamera:
      return host::printOut("Error wrong camera ID entered.\n");
    case Outcome::VideoNotFound:
      return host::printOut("Error file not found\n");
    case Outcome::OpenFailed:
      host::printOut("Error could not open video path\n");
      break;
    default:
      break;
  }
  // After the final measures, whether or not the record could be saved (a
  // saturation stop comes before any sample is stored).
  const bool measured =
      outcome == Outcome::Completed ||
      (outcome == Outcome::SaveFailed && result.series_count == run::kSeriesCapacity);
  if (measured) host::printOut("1.0\n");
  host::printOut(closingLine(outcome));
}

int runProgram(int argc, char** argv) {
  if (argc < 2) {
    host::printOut("Error No argument enter\n");
    return 0;
  }
  // Without one the library takes its default host version.
  const char* hostVersion = argc >= 4 ? argv[3] : nullptr;
  const std::string first = argv[1];
  if (isVersionOption(first)) {
    host::printOut(host::format("%s\n", ma_version()));
    return 0;
  }
  if (isHelpOption(first)) {
    host::printOut(host::format(kUsageFormat, cameras::knownIds().c_str()));
    return 0;
  }
  // The camera ID is not read when it is missing: that is a wrong one.
  const char* cameraId = argc >= 3 ? argv[2] : nullptr;
  const std::string videoPath = host::expandTilde(first);
  const std::string outputFolder = argc >= 5 ? argv[4] : defaultOutputFolder(videoPath);
  if (cameraId != nullptr && cameras::find(cameraId) != nullptr) {
    // A line feed in a name must not forge protocol lines.
    host::printOut(host::format("File Path %s\n", host::escapeControl(videoPath).c_str()));
    if (host::exists(videoPath)) host::printOut("\nSTART\n");
  }
  const ma_request request{first.c_str(), cameraId, hostVersion, outputFolder.c_str(),
                           printDiagnostic};
  ma_result result;
  const auto outcome = static_cast<Outcome>(ma_analyze(&request, printProgress, nullptr, &result));
  printEnd(outcome, result);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  host::keepRunningOnFailedWrites();
  // The library's worker converts frames on its own: OpenCV's pool, once
  // started, keeps its threads spinning between the short conversions, on
  // the cores the decoder needs.
  cv::setNumThreads(kSequentialOpenCv);
  return runProgram(argc, argv);
}
