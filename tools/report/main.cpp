// motion-report: a readable chart of one run from its output folder, its
// HTML report, the folder's whole history as CSV, or the trend of many runs.

#include "Chart.h"
#include "History.h"
#include "OutputFiles.h"
#include "PngPage.h"
#include "RunReport.h"
#include "SignalSeries.h"
#include "Trend.h"
#include "VideoFrames.h"
#include "Version.h"
#include "host/Paths.h"

#include <getopt.h>

#include <iostream>
#include <string>
#include <vector>

namespace {

// Turns the command line into one Command, checks it as a whole, then runs a single mode: chart or
// page of one run, history export, or trend. The mode functions do no parsing; they rely on main
// having checked the operand count and option combinations. They report failure as a bool with an
// error text, which refuse() prints and turns into an exit status. Wrong usage has its own status,
// so a script can tell it from input that was refused.
constexpr int kExitOk = 0, kExitRefused = 1, kExitUsage = 2;

// Printed to standard error by usageError() and to standard output by --help.
const char kSynopsis[] =
    "Usage: motion-report [-o OUT.png] OUTPUT_FOLDER [VIDEO_FILE_NAME]\n"
    "       motion-report --html [-o OUT.html] [--frames VIDEO] OUTPUT_FOLDER\n"
    "                     [VIDEO_FILE_NAME]\n"
    "       motion-report --history OUTPUT_FOLDER\n"
    "       motion-report --trend SOURCE OUT.png | --trend [-o OUT.png] SOURCE\n"
    "       motion-report --help | --version\n";

// Starts with a blank line because it is printed straight after kSynopsis.
const char kHelp[] =
    "\n"
    "Draws NAME.png in OUTPUT_FOLDER from the signal dump and results.json of a\n"
    "motion-analyzer run: the 80 motion values, the refitted curve, the tail\n"
    "window, the measures and the QC verdict. The video is the one named in\n"
    "results.json unless VIDEO_FILE_NAME is given.\n"
    "\n"
    "--html writes NAME.html in OUTPUT_FOLDER instead: one self-contained page\n"
    "with the chart, the measures and their units, the score and its band, QC,\n"
    "the versions, the video's name, size and SHA-256 and the time of the run,\n"
    "made to print on one page. It shows the folder's frames.png under the chart.\n"
    "\n"
    "--frames VIDEO, with --html, analyses VIDEO (the run's video) once more to\n"
    "draw frames.png in OUTPUT_FOLDER: its reference frame, first and last sample\n"
    "and their difference as a heat map. That run writes no file of its own; the\n"
    "page then gives VIDEO's path, size and SHA-256 where no provenance.json does.\n"
    "\n"
    "--history writes the folder's Tests.xml as CSV on standard output; a\n"
    "damaged record is reported on standard error and the others exported.\n"
    "\n"
    "--trend draws OUT.png: MSC and score of every record, one series per\n"
    "camera ID, QC-failed and unable-to-test records marked, the score bands\n"
    "shaded. SOURCE is an output folder (its Tests.xml; x is the record\n"
    "number) or a motion-batch summary.csv (its columns found by name; x is\n"
    "the runs' StartedAt time, or the row number when a row has none).\n"
    "\n"
    "  -o, --output=PATH   write the chart or the page to PATH; - is standard\n"
    "                      output (the path is printed otherwise)\n"
    "      --help          show this help and exit\n"
    "      --version       show the version and exit\n"
    "  --                  ends the options (for a folder named -x)\n"
    "\n"
    "Tests.xml is read as it was when its size was noted under a shared lock;\n"
    "the lock is released before any output, so a record being written is never\n"
    "read half done and a waiting reader holds up no run. The dump, results.json,\n"
    "Tests.xml and summary.csv must be regular files (links are not followed);\n"
    "a dump over 64 KiB is refused.\n"
    "\n"
    "Exit status: 0 done, 1 input refused, output not written or records left\n"
    "out, 2 wrong usage.\n";

enum class Mode { Chart, Html, History, Trend };
// Numbered from 256, above any character code, so that a long option's value cannot equal that of
// a short one such as 'o' in main's switch.
enum OptionId {
  kHelpOption = 256,
  kVersionOption,
  kHtmlOption,
  kHistoryOption,
  kTrendOption,
  kFramesOption
};

// With a null flag pointer getopt_long returns the last field, so --output arrives as 'o' and
// shares the case of -o. The all-zero row ends the table and must stay last.
const option kOptions[] = {{"output", required_argument, nullptr, 'o'},
                           {"html", no_argument, nullptr, kHtmlOption},
                           {"history", no_argument, nullptr, kHistoryOption},
                           {"trend", no_argument, nullptr, kTrendOption},
                           {"frames", required_argument, nullptr, kFramesOption},
                           {"help", no_argument, nullptr, kHelpOption},
                           {"version", no_argument, nullptr, kVersionOption},
                           {nullptr, 0, nullptr, 0}};
const char kShortOptions[] = "o:h";

struct Command {
  Mode mode = Mode::Chart;
  // Counts occurrences, so main can refuse a second mode option although mode keeps just the last
  // one.
  int modes = 0;  // how many mode options were given
  // Kept apart from the text of output because it also changes which operands are allowed.
  bool outputGiven = false;
  std::string output;
  std::string framesVideo;  // --frames; "" for none
  std::vector<std::string> operands;
};

int refuse(const std::string& why) {
  std::cerr << "motion-report: " << why << '\n';
  return kExitRefused;
}

// An empty why means the reason has already been printed, as getopt does for an unknown option.
int usageError(const std::string& why) {
  if (!why.empty()) std::cerr << "motion-report: " << why << '\n';
  std::cerr << kSynopsis << "Try 'motion-report --help' for more information.\n";
  return kExitUsage;
}

// Prints where the output went, unless it went to standard output.
int written(const std::string& path) {
  // A path printed to standard output would end up inside the image or page written there.
  if (path != report::kStandardOutput) std::cout << path << std::endl;
  return kExitOk;
}

// --frames: the strip of the video, analysed here, into the folder, and the
// video's facts for the page.
bool addFrames(const Command& c, report::RunInput& run, std::string& error) {
  const std::string& video = c.framesVideo;
  // Compares the last path component: /data/a.mp4 fits a run whose video is a.mp4, whatever the
  // folder.
  if (host::lastPathComponent(video) != run.video) {
    error = video + " is not the run's video, " + run.video;
    return false;
  }
  std::string png;
  // The order matters: the strip is written only once it has been made, and either step leaves its
  // reason in error. Without a summary the camera id is empty; stripOfVideo replaces an id the
  // library does not know.
  if (!report::stripOfVideo(video, run.haveSummary ? run.summary.cameraId : "", png, error) ||
      !report::writeOutput(report::frameStripPath(run.folder), png, "the frame strip", error)) {
    return false;
  }
  // Set only after the write succeeded, so run never gets a new strip that the folder lacks.
  run.framesPng = png;
  run.videoPath = host::absolutePath(video);
  return true;
}

int chartOrPage(const Command& c) {
  const std::string& folder = c.operands[0];
  // Null when no name was given; otherwise it points into c, which outlives the calls below.
  const std::string* video = c.operands.size() == 2 ? &c.operands[1] : nullptr;
  report::RunInput run;
  std::string error;
  const bool html = c.mode == Mode::Html;
  // Only a page can show a failed run, so a chart stops at the first failure. The fallback takes
  // no error argument, so when it fails too, the reason from loadRun is the one reported.
  if (!report::loadRun(folder, video, run, error) &&
      !(html && report::loadFailedRun(folder, video, run))) {
    return refuse(error);
  }
  // The summary was read but not attached to the chart because it names another video. This is a
  // warning only: the output is still drawn, without measures.
  if (!run.failed && run.haveSummary && run.chart.summary == nullptr) {
    std::cerr << "motion-report: " << kResultFile << " belongs to " << run.summary.fileName
              << "; the " << (html ? "report" : "chart") << " shows no measures\n";
  }
  // Must come before the page is written, since it fills fields of run; a failure here leaves no
  // new page.
  if (!c.framesVideo.empty() && !addFrames(c, run, error)) return refuse(error);
  const std::string path = c.outputGiven
                               ? c.output
                               : host::joinPath(folder, html ? report::reportFileName(run.video)
                                                             : report::chartFileName(run.video));
  const bool done =
      html ? report::writeRunReport(run, path, error) : report::drawChart(path, run.chart, error);
  return done ? written(path) : refuse(error);
}

int trend(const Command& c) {
  report::TrendData data;
  std::string error;
  // Without -o the second operand is the output; operandsFit() has made sure that it exists.
  const std::string& path = c.outputGiven ? c.output : c.operands[1];
  if (!report::readTrendSource(c.operands[0], data, std::cerr, error)) return refuse(error);
  if (!report::drawTrendChart(path, data, error)) return refuse(error);
  return written(path);
}

// The operands each mode takes: at least, at most.
bool operandsFit(const Command& c) {
  const std::size_t n = c.operands.size();
  switch (c.mode) {
    case Mode::Chart:
    case Mode::Html:
      return n == 1 || n == 2;
    case Mode::History:
      // History goes to standard output, so -o is refused rather than ignored.
      return n == 1 && !c.outputGiven;
    case Mode::Trend:
      // The output path comes from one place: "--trend SOURCE OUT.png" has two operands, "--trend
      // -o OUT.png SOURCE" has one.
      return n == (c.outputGiven ? 1u : 2u);
  }
  return false;
}

void setMode(Command& c, Mode mode) {
  c.mode = mode;
  ++c.modes;
}

}  // namespace

int main(int argc, char** argv) {
  Command c;
  opterr = 1;  // getopt names an unknown option or a missing argument itself
  for (int id; (id = getopt_long(argc, argv, kShortOptions, kOptions, nullptr)) != -1;) {
    switch (id) {
      case 'o':
        c.outputGiven = true;
        c.output = optarg;
        break;
      case 'h':
      case kHelpOption:
        // Returns at once, so --help works even beside options that would be refused together.
        std::cout << kSynopsis << kHelp << std::flush;
        return kExitOk;
      case kVersionOption:
        std::cout << "motion-report " MA_ALGORITHM_VERSION "\n" << std::flush;
        return kExitOk;
      case kHtmlOption:
        setMode(c, Mode::Html);
        break;
      case kHistoryOption:
        setMode(c, Mode::History);
        break;
      case kTrendOption:
        setMode(c, Mode::Trend);
        break;
      case kFramesOption:
        c.framesVideo = optarg;
        break;
      // getopt has already named the bad option, so only the synopsis follows.
      default:
        return usageError("");
    }
  }
  // By default getopt_long moves operands behind the options, so from optind on only operands
  // remain, even for "FOLDER --html".
  c.operands.assign(argv + optind, argv + argc);
  // Checked after the loop, because options may come in any order: --frames may precede --html.
  // The operand check comes last since it depends on the final mode and on -o.
  if (c.modes > 1) return usageError("--html, --history and --trend exclude one another");
  if (!c.framesVideo.empty() && c.mode != Mode::Html) return usageError("--frames needs --html");
  if (!operandsFit(c))
    return usageError(c.operands.empty() ? "no folder or source given" : "wrong operands");
  switch (c.mode) {
    case Mode::History:
      // Returns the exit status itself; the CSV and the complaints go to separate streams.
      return report::exportHistory(c.operands[0], std::cout, std::cerr);
    case Mode::Trend:
      return trend(c);
    // Chart and Html share one path, which tells them apart by c.mode.
    default:
      return chartOrPage(c);
  }
}
