// One run made readable: the chart of its signal dump and, in an HTML page
// of its own, the chart with the run's measures, verdict, versions, video
// and time, for a lab to file or print.
#pragma once

#include "Chart.h"
#include "RunSummary.h"

#include <string>

namespace report {

// What the chart and the page of a run are drawn from.
struct RunInput {
  std::string folder, video;
  RunSummary summary;
  bool haveSummary = false;  // results.json read (it may be of another video)
  ChartInput chart;
  // A run that stopped before it wrote its dump (loadFailedRun): how it
  // ended, from the job's outcome.json and the run's closing line, and its
  // run log.
  bool failed = false;
  std::string outcome, reason, closingLine, runLog;
  // The run's frame strip (FrameStrip.h), shown under the chart; "" for none.
  std::string framesPng;
  // The video itself, when the caller has it: its facts fill the page
  // where no provenance.json names it.
  std::string videoPath;
};

// Reads the folder's results.json and the video's dump (the video named in
// results.json unless videoArgument is given) and refits it. False, with
// the reason, when there is no chart to draw.
bool loadRun(const std::string& folder, const std::string* videoArgument, RunInput& run,
             std::string& error);

// The folder's frame strip, when it has one (read by loadRun).
std::string readFrameStrip(const std::string& folder);

// For --html where loadRun found no dump: true when the folder holds a run
// that failed (outcome.json names an outcome that gives no result, or the
// run's stdout.txt closes on an error) and no dump at all; its page then
// shows the outcome, the reason, the run log and what the record holds.
bool loadFailedRun(const std::string& folder, const std::string* videoArgument, RunInput& run);

// The page's name in the folder: the video's file name with ".html"
// ("test.mp4" gives "test.mp4.html"); a browser goes by the extension.
std::string reportFileName(const std::string& videoFileName);

// The page's whole text: everything it shows comes from the folder (and
// from the video, when it lies there and no provenance.json names it).
bool runReportHtml(const RunInput& run, std::string& html, std::string& error);

// Writes the page to path ("-" for standard output).
bool writeRunReport(const RunInput& run, const std::string& path, std::string& error);

}  // namespace report
