// The summary figure: `motion-batch --summary` over a root of many finished
// run folders, each holding the stdout.txt, results.json and
// provenance.json a batch leaves (generated once, synthetically: the
// summary reads those files only). Prints the median wall time and the
// folders per second. With --browser, then the median time headless
// Chromium takes to load the batch's report.html and dump its DOM, against
// the same for an empty page (the browser's start); and, timed by the page
// itself, the report's load and first layout and its slowest filter,
// against their targets.
//
//   summary-bench --batch PATH --job PATH --folders N --runs R [--browser HEADLESS] ROOT

#include "BenchSupport.h"

#include "app/ResultFields.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace bench;

constexpr int kMinRuns = 1;
const char kComplete[] = ".complete";  // marks a root whose folders are all written
const char kStdout[] = "File Path /videos/clip.mp4\n\nSTART\n0.083333\n0.091667\n1.0\nEND\n";
const char kProvenanceFormat[] =
    "{\n  \"VideoPath\": \"/videos/clip-%d.mp4\",\n  \"VideoBytes\": 1843210,\n"
    "  \"VideoSHA256\": \"%064d\",\n  \"StartedAt\": \"2024-05-01T%02d:%02d:%02dZ\",\n"
    "  \"FinishedAt\": \"2024-05-01T10:00:04Z\",\n  \"Host\": \"node1\",\n"
    "  \"VideoModified\": \"1714557600.000000000\",\n  \"CameraID\": \"312\",\n"
    "  \"HostVersion\": \"1.0.0\"\n}\n";
// A representative value of each kind of result field.
const char kTextValue[] = "\"312\"", kMeasureValue[] = "762167.375000", kScoreValue[] = "40",
           kFlagValue[] = "true";

constexpr int kSecondsPerMinute = 60, kMinutesPerHour = 60;
const char kEmptyPage[] = "<!DOCTYPE html><title>empty</title>\n";

// Loads report.html in a frame of a 1,280 pixel screen, then applies
// filters one after the other, each timed to the end of the layout it
// causes (reading offsetHeight forces it). Writes "load MS", "filter MS"
// per filter and "width TABLE BOX" into the pre element.
const char kMeasurePage[] = R"js(<!DOCTYPE html><html><body><pre id="result"></pre><script>
var frame = document.createElement("iframe");
frame.style.width = "1280px";
frame.style.height = "800px";
var lines = [];
var filters = [["search", "clip-12"], ["score", "40"], ["search", ""], ["score", ""], ["outcome", "END"],
               ["outcome", ""]];
var start = performance.now();
frame.onload = function () {
  var d = frame.contentDocument;
  d.body.offsetHeight;
  lines.push("load " + (performance.now() - start));
  filters.forEach(function (f) {
    var control = d.getElementById(f[0]), begun = performance.now();
    control.value = f[1];
    control.dispatchEvent(new Event(control.tagName === "SELECT" ? "change" : "input"));
    d.body.offsetHeight;
    lines.push("filter " + (performance.now() - begun));
  });
  lines.push("width " + d.getElementById("runs").offsetWidth + " " + d.querySelector(".scroll").clientWidth);
  document.getElementById("result").textContent = lines.join("\n");
};
frame.src = "report.html";
document.body.appendChild(frame);
</script></body></html>
)js";
const char kMeasureName[] = "measure.html";
constexpr double kLoadTargetSeconds = 2.0, kFilterTargetSeconds = 0.2,
                 kMillisecondsPerSecond = 1000;

struct Options {
  std::string batch, job, root, browser;
  int folders = 0, runs = kMinRuns;
};

Options parseArgs(int argc, char** argv) {
  Options o;
  const OptionTable table{{{"--batch", into(o.batch)},
                           {"--job", into(o.job)},
                           {"--folders", into(o.folders)},
                           {"--browser", into(o.browser)},
                           {"--runs", into(o.runs)}},
                          {}};
  parseOptions(argc, argv, table, into(o.root));
  if (o.batch.empty() || o.job.empty() || o.root.empty() || o.folders < 1 || o.runs < kMinRuns)
    fail("--batch, --job, --folders (at least 1), --runs and ROOT are needed");
  return o;
}

const char* valueOf(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text:
      return kTextValue;
    case FieldKind::Measure:
      return kMeasureValue;
    case FieldKind::Score:
      return kScoreValue;
    default:
      return kFlagValue;
  }
}

// results.json as the analyzer writes it: one line, the field table's order.
std::string resultsJson() {
  std::string json = "{";
  for (int position = 0; position < static_cast<int>(kResultFieldCount); ++position) {
    const ResultField& f = jsonField(position);
    json += std::string(position == 0 ? "" : ",") + "\"" + f.jsonKey + "\":" + valueOf(f.kind);
  }
  return json + "}";
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) fail("cannot write " + path);
}

void generate(const Options& o) {
  if (std::filesystem::exists(o.root + "/" + kComplete)) return;
  std::filesystem::remove_all(o.root);
  const std::string results = resultsJson();
  char provenance[sizeof kProvenanceFormat + 3 * 64];
  for (int i = 0; i < o.folders; ++i) {
    const std::string dir = o.root + "/clip-" + std::to_string(i) + ".mp4";
    std::filesystem::create_directories(dir);
    writeText(dir + "/stdout.txt", kStdout);
    writeText(dir + "/results.json", results);
    // A run a second, so the trend has a time axis to draw.
    const int minutes = i / kSecondsPerMinute;
    std::snprintf(provenance, sizeof provenance, kProvenanceFormat, i, i, minutes / kMinutesPerHour,
                  minutes % kMinutesPerHour, i % kSecondsPerMinute);
    writeText(dir + "/provenance.json", provenance);
  }
  writeText(o.root + "/" + kComplete, "");
}

// Median wall time of the browser dumping the page's DOM.
double dumpDomWall(const Options& o, const std::string& page) {
  std::vector<double> walls;
  for (int round = 0; round < o.runs; ++round) {
    int status = 0;
    const Sample s =
        runChild({o.browser, "--dump-dom", "file://" + page},
                 {"/dev/null", o.root + "/../dump-dom.out", o.root + "/../dump-dom.err"}, status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      fail("the browser failed on " + page + ": " + readFile(o.root + "/../dump-dom.err"));
    walls.push_back(s.wall);
  }
  return median(walls);
}

// The figures the measuring page wrote: the load, the slowest filter, and
// the table's and its box's widths.
struct PageFigures {
  double load = 0, filter = 0;
  int tableWidth = 0, boxWidth = 0;
};

PageFigures pageFigures(const std::string& dom) {
  const std::string open = "<pre id=\"result\">";
  const size_t from = dom.find(open), to = dom.find("</pre>");
  if (from == std::string::npos || to == std::string::npos)
    fail("the measuring page wrote no figures");
  std::istringstream lines(dom.substr(from + open.size(), to - from - open.size()));
  PageFigures figures;
  std::string word;
  bool loaded = false;
  while (lines >> word) {
    double value = 0;
    if (word == "width") {
      lines >> figures.tableWidth >> figures.boxWidth;
      continue;
    }
    if (!(lines >> value)) fail("the measuring page wrote " + word + " without a number");
    if (word == "load") {
      figures.load = value / kMillisecondsPerSecond;
      loaded = true;
    }
    if (word == "filter") figures.filter = std::max(figures.filter, value / kMillisecondsPerSecond);
  }
  if (!loaded)
    fail("the report did not load in the measuring page: " + dom.substr(from, to - from));
  return figures;
}

// Medians over the rounds of the page's own timings.
PageFigures measuredInPage(const Options& o) {
  const std::string page = std::filesystem::absolute(o.root + "/" + kMeasureName).string();
  writeText(page, kMeasurePage);
  std::vector<double> loads, filters;
  PageFigures last;
  for (int round = 0; round < o.runs; ++round) {
    int status = 0;
    runChild({o.browser, "--allow-file-access-from-files", "--dump-dom", "file://" + page},
             {"/dev/null", o.root + "/../measure.out", o.root + "/../measure.err"}, status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      fail("the browser failed on " + page + ": " + readFile(o.root + "/../measure.err"));
    last = pageFigures(readFile(o.root + "/../measure.out"));
    loads.push_back(last.load);
    filters.push_back(last.filter);
  }
  last.load = median(loads);
  last.filter = median(filters);
  return last;
}

const char* verdict(double seconds, double target) { return seconds < target ? "within" : "OVER"; }

void browserFigure(const Options& o) {
  const std::string report = std::filesystem::absolute(o.root + "/report.html").string();
  const std::string empty = std::filesystem::absolute(o.root + "/../empty.html").string();
  writeText(empty, kEmptyPage);
  const double reportWall = dumpDomWall(o, report);
  const auto dumped = std::filesystem::file_size(o.root + "/../dump-dom.out");
  const double emptyWall = dumpDomWall(o, empty);
  std::printf(
      "chromium --headless --dump-dom of report.html (%d rows, %.1f MB): %.3f s; "
      "of an empty page: %.3f s\n",
      o.folders, static_cast<double>(std::filesystem::file_size(report)) / 1e6, reportWall,
      emptyWall);
  std::printf("DOM dumped: %.1f MB\n", static_cast<double>(dumped) / 1e6);
  const PageFigures f = measuredInPage(o);
  std::printf(
      "report.html in the page's own timing (median of %d rounds): load and first layout %.3f s "
      "(target under %.1f s: %s); slowest filter %.3f s (target under %.1f s: %s)\n",
      o.runs, f.load, kLoadTargetSeconds, verdict(f.load, kLoadTargetSeconds), f.filter,
      kFilterTargetSeconds, verdict(f.filter, kFilterTargetSeconds));
  std::printf("table at a 1280 px window: %d px wide in a %d px box\n", f.tableWidth, f.boxWidth);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseArgs(argc, argv);
  generate(o);
  const std::string loadBefore = loadAverage();
  std::vector<double> walls;
  for (int round = 0; round < o.runs; ++round) {
    int status = 0;
    const Sample s =
        runChild({o.batch, "--summary", o.root},
                 {"/dev/null", o.root + "/../summary-bench.out", o.root + "/../summary-bench.err"},
                 status, {"MOTION_BATCH_JOB=" + o.job});
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      fail("motion-batch --summary failed: " + readFile(o.root + "/../summary-bench.err"));
    walls.push_back(s.wall);
  }
  const double wall = median(walls);
  std::printf("motion-batch --summary benchmark: %ld cores, %s; %d folders; median of %d rounds\n",
              sysconf(_SC_NPROCESSORS_ONLN), cpuModel().c_str(), o.folders, o.runs);
  std::printf("load average (1 min) %s before, %s after\n", loadBefore.c_str(),
              loadAverage().c_str());
  std::printf("wall %.3f s, %.0f folders/s\n", wall, o.folders / wall);
  if (!o.browser.empty()) browserFigure(o);
  return 0;
}
