// motion-report: a readable chart of one run from its output folder, the
// folder's whole history as CSV, or the trend of many runs.

#include "Chart.h"
#include "History.h"
#include "OutputFiles.h"
#include "Refit.h"
#include "RunSummary.h"
#include "SignalSeries.h"
#include "Trend.h"

#include <iostream>
#include <string>

namespace {

constexpr int kExitOk = 0, kExitRefused = 1, kExitUsage = 2;

const char kUsage[] =
    "Usage: motion-report OUTPUT_FOLDER [VIDEO_FILE_NAME]\n"
    "       motion-report --history OUTPUT_FOLDER\n"
    "       motion-report --trend SOURCE OUT.png\n"
    "\n"
    "Draws NAME.png in OUTPUT_FOLDER from the signal dump and results.json of a\n"
    "motion-analyzer run: the 80 motion values, the refitted curve, the tail\n"
    "window, the measures and the QC verdict. The video is the one named in\n"
    "results.json unless VIDEO_FILE_NAME is given.\n"
    "\n"
    "--history writes the folder's Tests.xml as CSV on standard output; a\n"
    "damaged record is reported on standard error and the others exported.\n"
    "\n"
    "--trend draws OUT.png: MSC and score of every record against its position,\n"
    "one series per camera ID, QC-failed and unable-to-test records marked, the\n"
    "score bands shaded. SOURCE is an output folder (its Tests.xml) or a\n"
    "motion-batch summary.csv (its columns found by name; rows of runs that\n"
    "saved nothing are skipped with a note on standard error).\n"
    "\n"
    "Tests.xml is read as it was when its size was noted under a shared lock;\n"
    "the lock is released before any output, so a record being written is never\n"
    "read half done and a waiting reader holds up no run. The dump, results.json,\n"
    "Tests.xml and summary.csv must be regular files (links are not followed);\n"
    "a dump over 64 KiB is refused.\n"
    "\n"
    "Exit status: 0 done, 1 input refused, chart not written or records left\n"
    "out, 2 wrong usage.\n";

int refuse(const std::string& why) {
  std::cerr << "motion-report: " << why << '\n';
  return kExitRefused;
}

// The measures belong to the folder's latest run; for another video's dump
// they are left off the chart rather than shown against the wrong curve.
const report::RunSummary* summaryFor(const report::RunSummary& summary, bool found,
                                     const std::string& video, report::ChartInput& input) {
  if (!found) {
    input.notes.push_back(std::string("No ") + kResultFile + ": measures not shown");
    return nullptr;
  }
  if (summary.fileName != video) {
    input.notes.push_back(std::string(kResultFile) + " is of " + summary.fileName);
    input.notes.push_back("measures not shown");
    std::cerr << "motion-report: " << kResultFile << " belongs to " << summary.fileName
              << "; the chart shows no measures\n";
    return nullptr;
  }
  return &summary;
}

int chart(const std::string& folder, const std::string* videoArgument) {
  report::RunSummary summary;
  std::string error;
  const bool found = report::readRunSummary(folder + "/" + kResultFile, summary, error);
  if (!found && videoArgument == nullptr) return refuse(error);
  const std::string video = videoArgument != nullptr ? *videoArgument : summary.fileName;
  const std::string dumpPath = folder + "/" + report::dumpFileName(video);
  const report::SeriesRead series = report::readSignalDump(dumpPath);
  if (!series.ok) return refuse(series.error);

  report::ChartInput input;
  input.series = series.values;
  input.fit = report::refitSeries(series.values);
  input.summary = summaryFor(summary, found, video, input);
  input.title = "Motion series of " + video +
                (input.summary != nullptr ? ", camera " + summary.cameraId : std::string());
  const std::string pngPath = folder + "/" + report::chartFileName(video);
  if (!report::drawChart(pngPath, input, error)) return refuse(error);
  std::cout << pngPath << std::endl;
  return kExitOk;
}

int trend(const std::string& source, const std::string& pngPath) {
  report::TrendData data;
  std::string error;
  if (!report::readTrendSource(source, data, std::cerr, error)) return refuse(error);
  if (!report::drawTrendChart(pngPath, data, error)) return refuse(error);
  std::cout << pngPath << std::endl;
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string first = argc >= 2 ? argv[1] : "";
  if (first == "-h" || first == "--help") {
    std::cout << kUsage << std::flush;
    return kExitOk;
  }
  if (first == "--history") {
    if (argc == 3) return report::exportHistory(argv[2], std::cout, std::cerr);
  } else if (first == "--trend") {
    if (argc == 4) return trend(argv[2], argv[3]);
  } else if (argc == 2 || argc == 3) {
    const std::string video = argc == 3 ? argv[2] : "";
    return chart(first, argc == 3 ? &video : nullptr);
  }
  std::cerr << kUsage;
  return kExitUsage;
}
