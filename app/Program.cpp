// The program: answers the version and help options, chooses the
// output folder and runs the analysis through the library, printing on
// standard output each line of the host protocol that the library hands
// it. The library writes the files and says the lines; the program derives
// none of them. The exit status is 0 on every path; the host reads the
// outcome from the lines and files.

#include "Program.h"

#include "host/Console.h"
#include "host/Format.h"
#include "motion_analyzer.h"

#include <string>

namespace {

// OpenCV's own loops on the calling thread: the library's worker converts
// frames on its own, and OpenCV's pool, once started, keeps its threads
// spinning between the short conversions, on the cores the decoder needs.
constexpr int kSequentialOpenCv = 1;
const char kNoArgumentLine[] = "Error No argument enter\n";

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

void printDiagnostic(const char* line, void*) { host::printErrLine(line); }

void printLine(const char* line, void*) { host::printOut(host::format("%s\n", line)); }

std::string defaultOutputFolder(const char* videoPath) {
  std::string folder(ma_default_output_folder(videoPath, nullptr, 0), '\0');
  // The terminating NUL goes into the string's own spare byte.
  ma_default_output_folder(videoPath, folder.data(), folder.size() + 1);
  return folder;
}

void analyze(int argc, char** argv) {
  // Without one the library takes its default host version; a missing
  // camera ID is a wrong one.
  const char* hostVersion = argc >= 4 ? argv[3] : nullptr;
  const char* cameraId = argc >= 3 ? argv[2] : nullptr;
  const std::string outputFolder = argc >= 5 ? argv[4] : defaultOutputFolder(argv[1]);
  const ma_request request{argv[1], cameraId, hostVersion, outputFolder.c_str(), printDiagnostic};
  ma_run* run = ma_run_new(&request);
  // Said only when the run cannot even be set up (no memory for its handle).
  if (run == nullptr) return host::printOut(std::string(ma_closing_line(MA_FAILED)) + "\n");
  ma_run_set_line_fn(run, printLine);
  ma_result result;
  ma_run_execute(run, nullptr, nullptr, &result);
  ma_run_free(run);
}

int runProgram(int argc, char** argv) {
  if (argc < 2) {
    host::printOut(kNoArgumentLine);
    return 0;
  }
  const std::string first = argv[1];
  if (isVersionOption(first)) {
    host::printOut(host::format("%s\n", ma_version()));
  } else if (isHelpOption(first)) {
    host::printOut(host::format(kUsageFormat, ma_camera_ids()));
  } else {
    analyze(argc, argv);
  }
  return 0;
}

}  // namespace

int programMain(int argc, char** argv) {
  host::keepRunningOnFailedWrites();
  ma_set_opencv_threads(kSequentialOpenCv);
  ma_route_ffmpeg_log();
  return runProgram(argc, argv);
}
