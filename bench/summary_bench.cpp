// The summary figure: `motion-batch --summary` over a root of many finished
// run folders, each holding the stdout.txt, results.json and
// provenance.json a batch leaves (generated once, synthetically: the
// summary reads those files only). Prints the median wall time and the
// folders per second. With --browser, then the median time headless
// Chromium takes to load the batch's report.html and dump its DOM, against
// the same for an empty page (the browser's start).
//
//   summary-bench --batch PATH --job PATH --folders N --runs R [--browser HEADLESS] ROOT

#include "BenchSupport.h"

#include "app/ResultFields.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    std::snprintf(provenance, sizeof provenance, kProvenanceFormat, i, i,
                  minutes / kMinutesPerHour, minutes % kMinutesPerHour, i % kSecondsPerMinute);
    writeText(dir + "/provenance.json", provenance);
  }
  writeText(o.root + "/" + kComplete, "");
}

// Median wall time of the browser dumping the page's DOM.
double dumpDomWall(const Options& o, const std::string& page) {
  std::vector<double> walls;
  for (int round = 0; round < o.runs; ++round) {
    int status = 0;
    const Sample s = runChild({o.browser, "--dump-dom", "file://" + page},
                              {"/dev/null", o.root + "/../dump-dom.out", o.root + "/../dump-dom.err"},
                              status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      fail("the browser failed on " + page + ": " + readFile(o.root + "/../dump-dom.err"));
    walls.push_back(s.wall);
  }
  return median(walls);
}

void browserFigure(const Options& o) {
  const std::string report = std::filesystem::absolute(o.root + "/report.html").string();
  const std::string empty = std::filesystem::absolute(o.root + "/../empty.html").string();
  writeText(empty, kEmptyPage);
  const double reportWall = dumpDomWall(o, report);
  const auto dumped = std::filesystem::file_size(o.root + "/../dump-dom.out");
  const double emptyWall = dumpDomWall(o, empty);
  std::printf("chromium --headless --dump-dom of report.html (%d rows, %.1f MB): %.3f s; "
              "of an empty page: %.3f s\n",
              o.folders, static_cast<double>(std::filesystem::file_size(report)) / 1e6, reportWall,
              emptyWall);
  std::printf("DOM dumped: %.1f MB\n", static_cast<double>(dumped) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseArgs(argc, argv);
  generate(o);
  const std::string loadBefore = loadAverage();
  std::vector<double> walls;
  for (int round = 0; round < o.runs; ++round) {
    int status = 0;
    const Sample s = runChild({o.batch, "--summary", o.root},
                              {"/dev/null", o.root + "/../summary-bench.out",
                               o.root + "/../summary-bench.err"},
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
