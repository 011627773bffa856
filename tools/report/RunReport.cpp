/*
 * Builds the HTML page of one run, mainly from the files in its folder. loadRun reads the record,
 * finds and refits the signal dump and gathers notes in a RunInput; for a run without a dump,
 * loadFailedRun fills the same structure with the outcome and logs and sets failed. runReportHtml
 * branches on that flag and joins fragments from the table builders, and writeRunReport sends the
 * text out. chart.summary is set only when results.json is of the shown video, so a charted page's
 * result tables and version rows hang on it, not on haveSummary.
 */
#include "RunReport.h"

#include "FrameStrip.h"
#include "Html.h"
#include "Levmarq.h"
#include "OutputFiles.h"
#include "PngPage.h"
#include "Refit.h"
#include "ResultFields.h"
#include "SignalSeries.h"
#include "Version.h"
#include "app/OutcomeLines.h"
#include "host/Clock.h"
#include "host/VideoFacts.h"
#include "host/Format.h"
#include "host/InputFile.h"
#include "host/Paths.h"
#include "host/Text.h"
#include "tools/batch-job/BatchProtocol.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace report {

namespace {

const char kReportExtension[] = ".html";
const char kNotKnown[] = "not known";
// A strip is a few hundred KiB at most; anything larger is no strip of ours.
constexpr std::size_t kMaxFramesBytes = std::size_t{4} << 20;

// The provenance members the page shows, as the job names them.
enum Provenance {
  kVideoPath,
  kVideoBytes,
  kVideoSha256,
  kStartedAt,
  kFinishedAt,
  kHost,
  kProvenanceCount
};
// Indexed by Provenance, so the order must match the enum; a member added there without a key here
// would leave a null pointer for textOf.
const char* const kProvenanceKeys[kProvenanceCount] = {batch::kVideoPath,   batch::kVideoBytes,
                                                       batch::kVideoSha256, batch::kStartedAt,
                                                       batch::kFinishedAt,  batch::kHost};

// Only a page with a strip has its rule: the others keep their bytes.
// In print the chart gives up some height to it, so the page still fits one sheet.
const char kFramesStyle[] = R"(img.frames { display: block; max-width: 100%; height: auto; }
@media print { img.chart { max-height: 75mm; } img.frames { max-height: 32mm; width: auto; } }
)";
const char kRunStyle[] = R"(
table.facts th { width: 14em; }
.verdict td { font-weight: bold; }
pre.runlog { white-space: pre-wrap; border: 1px solid #ddd; padding: 0.5em; }
)";

// The outcomes, as ma_outcome_name names them, that give a result.
const char* const kResultOutcomes[] = {"completed", "saturated"};
// The run log shown is its last this many bytes.
constexpr std::size_t kShownRunLogBytes = std::size_t{64} << 10;
const char kNoReason[] = "none given";

// A missing, oversized, unparsable or non-object file gives nullopt, so callers treat a damaged
// file like an absent one.
std::optional<nlohmann::json> readJson(const std::string& path) {
  std::string bytes;
  if (host::readSmallFile(path, kMaxResultsBytes, bytes) != host::Content::Read)
    return std::nullopt;
  try {
    nlohmann::json json = nlohmann::json::parse(bytes);
    if (json.is_object()) return json;
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

// A missing member and a null both give "", which the page builders take as not known. A number
// comes back as its JSON text, so 1234 gives "1234"; a string comes without the quotes dump would
// add.
std::string textOf(const nlohmann::json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->is_null() ? "" : it->dump();
}

// A value as results.json writes it: measures "%f", the score "%d".
std::string valueText(const nlohmann::json& value, FieldKind kind) {
  if (kind == FieldKind::Measure && value.is_number())
    return host::format("%f", value.get<double>());
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Both name and valueHtml go in as they are, so callers must escape text that comes from files
// before passing it. An empty cellClass leaves the attribute out.
std::string row(const std::string& name, const std::string& valueHtml, const char* cellClass = "") {
  return "<tr><th>" + name + "</th><td" +
         (*cellClass != '\0' ? std::string(" class=\"") + cellClass + "\"" : std::string()) + ">" +
         valueHtml + "</td></tr>\n";
}

// The MSC interval of a score, from the scale's own edges.
std::string bandOf(int score) {
  // Needs at least one band, in rising order of lowestMsc. Were the edges 0.5 for score 1 and 0.8
  // for score 2, score 1 would give "MSC 0.50 to below 0.80" and score 2 "MSC 0.80 and above"; a
  // score in no band keeps the starting values and would give "MSC below 0.50".
  const std::vector<ScoreBand> bands = ScoreBands();
  double from = -std::numeric_limits<double>::infinity(), to = bands.front().lowestMsc;
  for (size_t i = 0; i < bands.size(); ++i) {
    if (bands[i].score != score) continue;
    from = bands[i].lowestMsc;
    to = i + 1 < bands.size() ? bands[i + 1].lowestMsc : std::numeric_limits<double>::infinity();
  }
  if (from == -std::numeric_limits<double>::infinity()) return host::format("MSC below %.2f", to);
  if (to == std::numeric_limits<double>::infinity())
    return host::format("MSC %.2f and above", from);
  return host::format("MSC %.2f to below %.2f", from, to);
}

std::string verdictTable(const RunSummary& s) {
  std::string html = "<table class=\"facts verdict\">\n";
  html +=
      row(resultField(Field::Score).jsonKey,
          host::format("%d", s.score) + " <span class=\"band\">(" + bandOf(s.score) + ")</span>");
  html += row(resultField(Field::QC).jsonKey, s.qc ? "pass" : "fail", s.qc ? "pass" : "fail");
  html += row(resultField(Field::IsUnableToTest).jsonKey, s.unableToTest ? "yes" : "no",
              s.unableToTest ? "fail" : "pass");
  return html + "</table>\n";
}

std::string measuresTable(const nlohmann::json& results) {
  std::string html =
      "<table class=\"measures\">\n<tr><th>Measure</th><th>Value</th><th>Unit</th></tr>\n";
  // Every measure of the field table, in results.json's order, with its unit.
  for (std::size_t position = 0; position < kResultFieldCount; ++position) {
    const ResultField& f = jsonField(static_cast<int>(position));
    if (f.kind != FieldKind::Measure) continue;
    const auto it = results.find(f.jsonKey);
    // readRunSummary does not demand every field (SLOPE, for one, is passed over), so a record may
    // lack a measure; its row is then left out.
    if (it == results.end()) continue;
    html += "<tr><th>" + std::string(f.jsonKey) + "</th><td class=\"num\">" +
            escapeHtml(valueText(*it, f.kind)) + "</td><td>" + f.unit + "</td></tr>\n";
  }
  return html + "</table>\n";
}

// The video's facts and the run's time: the job's provenance of this video
// when the folder has one; else the video itself when it lies in the folder,
// and the time results.json was written.
struct PageFacts {
  std::string values[kProvenanceCount];
  std::string timeNote;
};

PageFacts factsOf(const RunInput& run) {
  PageFacts facts;
  const auto provenance = readJson(host::joinPath(run.folder, batch::kProvenanceName));
  // The job's provenance counts only when the last component of its path is this video:
  // "/data/a.mp4" serves "a.mp4", while one about another video is passed over. On a match every
  // fact comes from it and none is filled in from the video, so a member it lacks shows as not
  // known or loses its row.
  if (provenance &&
      host::lastPathComponent(textOf(*provenance, kProvenanceKeys[kVideoPath])) == run.video) {
    for (int p = 0; p < kProvenanceCount; ++p)
      facts.values[p] = textOf(*provenance, kProvenanceKeys[p]);
    return facts;
  }
  const std::string beside =
      run.videoPath.empty() ? host::joinPath(run.folder, run.video) : run.videoPath;
  host::VideoFacts video = host::VideoFacts::of(beside);
  video.hash(beside);
  // The path is shown only when a size was obtained, so the page does not name a place where no
  // video was found.
  if (!video.bytes.empty()) facts.values[kVideoPath] = beside;
  facts.values[kVideoBytes] = video.bytes;
  facts.values[kVideoSha256] = video.sha256;
  struct stat info {};
  // chart.summary is null when results.json is missing or another video's, or when the run failed;
  // the file's time then says nothing certain of this run, and the finish stays not known.
  if (run.chart.summary != nullptr &&
      ::stat(host::joinPath(run.folder, kResultFile).c_str(), &info) == 0) {
    facts.values[kFinishedAt] = host::utcTimestamp(info.st_mtime);
    facts.timeNote = std::string(" (when ") + kResultFile + " was written)";
  }
  return facts;
}

std::string known(const std::string& text) { return text.empty() ? kNotKnown : escapeHtml(text); }

std::string provenanceTable(const RunInput& run, const PageFacts& facts) {
  const RunSummary* s = run.chart.summary;
  std::string html = "<table class=\"facts provenance\">\n";
  html += row("Video", "<code>" + escapeHtml(run.video) + "</code>");
  html += row("Video path", "<code>" + known(facts.values[kVideoPath]) + "</code>");
  html += row("Video size", facts.values[kVideoBytes].empty()
                                ? kNotKnown
                                : escapeHtml(facts.values[kVideoBytes]) + " bytes");
  html += row("Video SHA-256", "<code>" + known(facts.values[kVideoSha256]) + "</code>");
  // Start time and host come only from the job's provenance, so without it these rows are dropped
  // rather than shown as not known.
  if (!facts.values[kStartedAt].empty())
    html += row("Run started (UTC)", escapeHtml(facts.values[kStartedAt]));
  html += row("Run finished (UTC)", known(facts.values[kFinishedAt]) + escapeHtml(facts.timeNote));
  if (!facts.values[kHost].empty()) html += row("Host", escapeHtml(facts.values[kHost]));
  if (s != nullptr) {
    html += row(std::string("Camera (") + resultField(Field::CameraId).jsonKey + ")",
                escapeHtml(s->cameraId));
    html += row(std::string("Host version (") + resultField(Field::AppVersion).jsonKey + ")",
                escapeHtml(s->appVersion));
    html += row(std::string("Algorithm version (") + resultField(Field::AlgVersion).jsonKey + ")",
                escapeHtml(s->algVersion));
  }
  html += row("Report", "motion-report " MA_ALGORITHM_VERSION);
  return html + "</table>\n";
}

// The strip at its own size, shrunk to the page's width where that is less.
std::string framesImage(const RunInput& run) {
  if (run.framesPng.empty()) return "";
  return "<img class=\"frames\" id=\"frames\" alt=\"" +
         escapeHtml("Reference frame, first and last sample and their difference of " + run.video) +
         "\" src=\"" + pngDataUri(run.framesPng) + "\">\n";
}

std::string notesOf(const RunInput& run) {
  std::string html;
  for (const std::string& note : run.chart.notes)
    html += "<p class=\"note\">" + escapeHtml(note) + "</p>\n";
  return html;
}

bool givesResult(const std::string& outcome) {
  for (const char* name : kResultOutcomes) {
    if (outcome == name) return true;
  }
  return false;
}

// The file's last bytes, up to limit; "" when it cannot be read.
std::string tailOfFile(const std::string& path, std::size_t limit) {
  std::string tail;
  return host::readTail(path, limit, tail) ? tail : "";
}

// The last line that holds anything: line feeds at the end are passed over.
std::string lastLineOf(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return host::lastLine(text);
}

// Each line escaped, the line feeds kept (escapeHtml marks them).
std::string escapedLines(const std::string& text) {
  std::string html;
  std::size_t from = 0;
  while (from < text.size()) {
    // find gives npos when the last line has no feed, and min turns that into the text's size;
    // otherwise end + 1 would wrap to 0 and the loop would not end. For "a\nb" the pieces are 0 to
    // 1 and 2 to 3, then from is 4 and the loop stops. The result ends in a feed even where the
    // text did not.
    const std::size_t end = std::min(text.find('\n', from), text.size());
    html += escapeHtml(text.substr(from, end - from)) + "\n";
    from = end + 1;
  }
  return html;
}

std::string failedRunHtml(const RunInput& run) {
  std::string html = "<h2>Outcome</h2>\n<table class=\"facts verdict\">\n";
  html += row("Outcome", known(run.outcome), "fail");
  html += row("Reason", run.reason.empty() ? kNoReason : escapeHtml(run.reason));
  html += row("Closing line", known(run.closingLine));
  html +=
      "</table>\n<p class=\"note\">No signal dump: the run stopped before its final "
      "measures, so there is no chart.</p>\n";
  // loadFailedRun clears haveSummary when the record is another video's, so what is printed here
  // is of this video.
  if (run.haveSummary) {
    html += "<h2>What the record holds</h2>\n" + verdictTable(run.summary) +
            measuresTable(run.summary.record);
  }
  html += std::string("<h2>Run log</h2>\n");
  html += run.runLog.empty() ? std::string("<p class=\"note\">No ") + kRunLogFile + ".</p>\n"
                             : "<pre class=\"runlog\">" + escapedLines(run.runLog) + "</pre>\n";
  return html;
}

}  // namespace

// Clears run first, so anything an earlier loadRun left is gone, and a videoPath the caller wants
// used must be set afterwards. The members are filled as the checks go, so run is meaningful only
// when this returns true.
bool loadFailedRun(const std::string& folder, const std::string* videoArgument, RunInput& run) {
  run = RunInput{};
  run.folder = folder;
  std::string error;
  run.haveSummary = readRunSummary(host::joinPath(folder, kResultFile), run.summary, error);
  const auto provenance = readJson(host::joinPath(folder, batch::kProvenanceName));
  // The name is sought in order of weight: the caller's argument, the record, then the job's
  // provenance, which may be all that a run stopped early left behind.
  if (videoArgument != nullptr) {
    run.video = *videoArgument;
  } else if (run.haveSummary) {
    run.video = run.summary.fileName;
  } else if (provenance) {
    run.video = host::lastPathComponent(textOf(*provenance, kProvenanceKeys[kVideoPath]));
  }
  std::string dumpPath;
  // The failed page is for a run without a dump: a file at the path findSignalDump gives makes the
  // answer no, whatever the outcome says.
  if (run.video.empty() || !findSignalDump(folder, run.video, dumpPath, error) ||
      host::exists(dumpPath)) {
    return false;
  }
  if (const auto outcome = readJson(host::joinPath(folder, batch::kOutcomeName))) {
    run.outcome = textOf(*outcome, batch::kOutcomeMember);
    run.reason = textOf(*outcome, batch::kReasonMember);
  }
  run.closingLine =
      lastLineOf(tailOfFile(host::joinPath(folder, batch::kStdoutName), kShownRunLogBytes));
  // A named outcome decides alone: "completed" is not failed whatever stdout holds. Without one
  // the closing line decides: anything other than kEndLine means failed, but an empty line proves
  // nothing and counts as not failed.
  run.failed = run.outcome.empty() ? !run.closingLine.empty() && run.closingLine != kEndLine
                                   : !givesResult(run.outcome);
  if (!run.failed) return false;
  run.runLog = tailOfFile(host::joinPath(folder, kRunLogFile), kShownRunLogBytes);
  if (run.haveSummary && run.summary.fileName != host::sanitizeForXml(run.video)) {
    run.haveSummary = false;  // another video's record
  }
  return true;
}

// Expects a fresh run: notes are appended and failed is not reset. chart.summary points at run's
// own summary member, so a copied or moved RunInput would still point into the one it came from.
bool loadRun(const std::string& folder, const std::string* videoArgument, RunInput& run,
             std::string& error) {
  run.folder = folder;
  run.haveSummary = readRunSummary(host::joinPath(folder, kResultFile), run.summary, error);
  // Without a record only the caller's argument can name the video; failing that, error already
  // holds readRunSummary's reason.
  if (!run.haveSummary && videoArgument == nullptr) return false;
  run.video = videoArgument != nullptr ? *videoArgument : run.summary.fileName;
  std::string dumpPath;
  if (!findSignalDump(folder, run.video, dumpPath, error)) return false;
  const SeriesRead series = readSignalDump(dumpPath);
  if (!series.ok) {
    error = series.error;
    return false;
  }
  // readRunSummary may have left a reason although the load went on without the record; success
  // hands back no error.
  error.clear();
  run.framesPng = readFrameStrip(folder);
  ChartInput& input = run.chart;
  input.series = series.values;
  input.fit = refitSeries(series.values);
  if (!run.haveSummary) {
    input.notes.push_back(std::string("No ") + kResultFile + ": measures not shown");
  } else if (run.summary.fileName != host::sanitizeForXml(run.video)) {
    // A name given in bytes that are not UTF-8 is recorded made valid.
    input.notes.push_back(std::string(kResultFile) + " is of " + run.summary.fileName);
    input.notes.push_back("measures not shown");
  } else {
    input.summary = &run.summary;
  }
  input.title = "Motion series of " + run.video +
                (input.summary != nullptr ? ", camera " + run.summary.cameraId : std::string());
  return true;
}

std::string readFrameStrip(const std::string& folder) {
  const std::string path = frameStripPath(folder);
  std::string png;
  return host::readSmallFile(path, kMaxFramesBytes, png) == host::Content::Read ? png : "";
}

std::string reportFileName(const std::string& videoFileName) {
  // Directories are dropped, so "in/test.mp4" gives "test.mp4.html".
  return host::lastPathComponent(videoFileName) + kReportExtension;
}

bool runReportHtml(const RunInput& run, std::string& html, std::string& error) {
  std::string png;
  // The chart is drawn before html is touched, so a failure leaves the caller's text as it was. A
  // failed run has no series to draw and skips this.
  if (!run.failed && !drawChartPng(run.chart, png, error)) return false;
  HtmlPage page;
  page.title = "Run report: " + run.video;
  page.style = kRunStyle;
  if (!run.framesPng.empty()) page.style += kFramesStyle;
  std::string& body = page.body;
  body = "<h1>Run report: <code>" + escapeHtml(run.video) + "</code></h1>\n";
  if (run.failed) {
    body += failedRunHtml(run);
    body += "<h2>Run</h2>\n" + provenanceTable(run, factsOf(run));
    html = htmlDocument(page);
    return true;
  }
  body += chartImage("chart", "Chart of the motion series of " + run.video, png);
  body += framesImage(run);
  body += notesOf(run);
  if (run.chart.summary != nullptr) {
    body += "<h2>Result</h2>\n" + verdictTable(*run.chart.summary);
    body += "<h2>Measures</h2>\n" + measuresTable(run.chart.summary->record);
  }
  body += "<h2>Run</h2>\n" + provenanceTable(run, factsOf(run));
  html = htmlDocument(page);
  return true;
}

bool writeRunReport(const RunInput& run, const std::string& path, std::string& error) {
  std::string html;
  // The page is built whole before anything is written, so a chart that cannot be drawn leaves a
  // file already at path alone.
  if (!runReportHtml(run, html, error)) return false;
  return writeOutput(path, html, "the report", error);
}

}  // namespace report
