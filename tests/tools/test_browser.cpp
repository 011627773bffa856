// The batch's report.html and each run's page, opened in a real browser
// (headless Chromium): they render with no console message, the table holds
// every run and sorts and filters when its header is clicked and its outcome
// chosen, the charts are pictures the browser decodes, each row's link opens
// its run's page, and texts planted in a video name and a host version are
// shown, never run.
#include "support/Browser.h"
#include "support/Daemons.h"
#include "support/TestSupport.h"

#include "BatchReport.h"
#include "BatchTrend.h"
#include "FrameStrip.h"
#include "Trend.h"
#include "app/OutcomeLines.h"
#include "app/ResultFields.h"
#include "host/Clock.h"
#include "tools/batch-job/Records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

using Json = nlohmann::json;

// A name and a host version that would run script or leave the text if
// they reached the page unescaped (a file name cannot hold a slash).
const char kHostileVideo[] =
    "x<script>document.title='pwned'<\\script><img src=x onerror=\"document.title='pwned'\">.avi";
const char kHostileVersion[] = "1.0</title><script>document.title='pwned'</script>";

// Rising videos of different time constants give different MSCs; a file of
// noise gives a run that ends with an error.
const std::map<std::string, double> kRisingVideos = {
    {"fast.avi", 30.0}, {"slow.avi", 90.0}, {kHostileVideo, 60.0}};
const char kBrokenVideo[] = "broken.avi";
constexpr int kRuns = 4;

// Drives the batch report from a page beside it: clicks headers, picks an
// outcome, reads the rows back, then opens the first completed row's link
// and the failed row's. One line per check, in the pre element.
const char kHarness[] = R"(<!DOCTYPE html><html><body><pre id="result"></pre><script>
var lines = [];
function finish() { document.getElementById("result").textContent = lines.join("\n"); }
function open(src, then) {
  var frame = document.createElement("iframe");
  frame.onload = function () {
    try { then(frame.contentDocument); } catch (e) { lines.push("error " + e); }
    finish();
  };
  frame.src = src;
  document.body.appendChild(frame);
}
open("report.html", function (d) {
  var heads = d.querySelectorAll("#runs thead th");
  function column(name) {
    for (var i = 0; i < heads.length; i++) if (heads[i].textContent === name) return i;
    return -1;
  }
  function shown(c) {
    var out = [];
    d.querySelectorAll("#runs tbody tr").forEach(function (r) {
      if (!r.hidden) out.push(r.cells[c].textContent);
    });
    return out.join("|");
  }
  function choose(outcome) {
    var select = d.getElementById("outcome");
    select.value = outcome;
    select.dispatchEvent(new Event("change"));
  }
  var folder = column("Folder"), msc = column("MSC");
  var trend = d.getElementById("trend");
  lines.push("trend " + trend.naturalWidth + "x" + trend.naturalHeight);
  heads[msc].click(); lines.push("msc-up " + shown(folder));
  heads[msc].click(); lines.push("msc-down " + shown(folder));
  heads[folder].click(); lines.push("folder-up " + shown(folder));
  choose("END");
  lines.push("only-END " + shown(folder) + " " + d.getElementById("shown").textContent + " of " +
             d.getElementById("matching").textContent);
  choose(""); lines.push("all " + shown(folder));
  lines.push("title " + d.title);
  var outcome = column("Outcome"), completed = null, failed = null;
  d.querySelectorAll("#runs tbody tr").forEach(function (r) {
    var link = r.cells[folder].querySelector("a");
    if (!link) return;
    if (r.cells[outcome].textContent === "END") completed = completed || link;
    else failed = failed || link;
  });
  open(completed.getAttribute("href"), function (run) {
    var chart = run.getElementById("chart");
    lines.push("run-chart " + chart.naturalWidth + "x" + chart.naturalHeight);
    lines.push("run-title " + run.title);
  });
  open(failed.getAttribute("href"), function (run) {
    lines.push("failed-run " + run.querySelector("td.fail").textContent + " " +
               (run.getElementById("chart") ? "chart" : "no chart"));
  });
});
</script></body></html>
)";

// Drives a batch report through its controls from a page beside it. CASES
// is replaced by a JSON object: "set", a list of control settings (key to
// value) each applied from a cleared filter; "fragments", fragments to open
// the page with. Every setting's fragment is opened again afterwards. The
// result, as JSON in the pre element: the page's state after each setting
// ("set") and each opening ("opened"), and its layout and trend figures.
const char kControlHarness[] = R"js(<!DOCTYPE html><html><body><pre id="result"></pre><script>
var cases = CASES;
var out = { set: [], opened: [] };
function finish() { document.getElementById("result").textContent = JSON.stringify(out); }
function open(src, then) {
  var frame = document.createElement("iframe");
  frame.style.width = "1280px";
  frame.style.height = "600px";
  frame.onload = function () {
    try { then(frame.contentDocument, frame.contentWindow); } catch (e) { out.error = String(e); finish(); }
  };
  frame.src = src;
  document.body.appendChild(frame);
}
function numbers(list, name) {
  return Array.prototype.map.call(list, function (e) { return Number(e.getAttribute(name)); });
}
function state(d, w) {
  var counts = {}, controls = {};
  d.querySelectorAll("select.filter").forEach(function (s) {
    controls[s.getAttribute("data-key")] = s.value;
    counts[s.getAttribute("data-key")] = {};
    Array.prototype.forEach.call(s.options, function (o) {
      var t = o.textContent;
      counts[s.getAttribute("data-key")][o.value] = Number(t.slice(t.lastIndexOf("(") + 1, -1));
    });
  });
  controls.q = d.getElementById("search").value;
  var rows = [];
  d.querySelectorAll("#runs tbody tr").forEach(function (r) { if (!r.hidden) rows.push(r.cells[0].textContent); });
  return { rows: rows, matching: Number(d.getElementById("matching").textContent),
           shown: Number(d.getElementById("shown").textContent), fragment: w.location.hash,
           counts: counts, controls: controls, title: d.title,
           scripts: d.querySelectorAll("script").length, images: d.querySelectorAll("img:not(.frames)").length,
           thumbnails: d.querySelectorAll("img.frames").length };
}
function apply(d, settings) {
  d.querySelectorAll("select.filter").forEach(function (s) {
    s.value = settings[s.getAttribute("data-key")] || "";
    s.dispatchEvent(new Event("change"));
  });
  var search = d.getElementById("search");
  search.value = settings.q || "";
  search.dispatchEvent(new Event("input"));
}
function hiddenColumns(d) {
  var names = [];
  d.querySelectorAll("#runs thead th").forEach(function (h) { if (h.offsetWidth === 0) names.push(h.textContent); });
  return names;
}
function layout(d) {
  var scroll = d.querySelector(".scroll"), table = d.getElementById("runs");
  var widths = {};
  d.querySelectorAll("#runs thead th").forEach(function (h) { widths[h.textContent] = h.offsetWidth; });
  var result = { hidden: hiddenColumns(d), widths: widths, tableWidth: table.offsetWidth, boxWidth: scroll.clientWidth,
                 pageWidth: d.documentElement.scrollWidth, viewWidth: d.documentElement.clientWidth };
  var box = d.querySelector("input.group[data-group=versions]");
  box.click();
  result.hiddenWithVersions = hiddenColumns(d);
  box.click();
  scroll.scrollTop = scroll.scrollHeight;
  var top = scroll.getBoundingClientRect().top;
  result.scrolled = scroll.scrollTop;
  result.headerOffset = d.querySelector("#runs thead th").getBoundingClientRect().top - top;
  result.firstRowOffset = d.querySelector("#runs tbody tr").getBoundingClientRect().top - top;
  scroll.scrollTop = 0;
  return result;
}
function trend(d) {
  return { image: d.getElementById("trend") !== null,
           aggregate: d.getElementById("trend-aggregate") !== null,
           medianLines: d.querySelectorAll("#trend-aggregate polyline.median").length,
           median: numbers(d.querySelectorAll("#trend-aggregate rect.band"), "data-median"),
           p10: numbers(d.querySelectorAll("#trend-aggregate rect.band"), "data-p10"),
           p90: numbers(d.querySelectorAll("#trend-aggregate rect.band"), "data-p90"),
           failures: numbers(d.querySelectorAll("#trend-aggregate rect.failures"), "data-count"),
           histogram: numbers(d.querySelectorAll("#msc-histogram rect.bar"), "data-count"),
           bands: numbers(d.querySelectorAll("#msc-histogram rect[data-score]"), "data-score") };
}
function reopen(fragments, i) {
  if (i === fragments.length) { finish(); return; }
  open("report.html" + fragments[i], function (d, w) {
    out.opened.push(state(d, w));
    reopen(fragments, i + 1);
  });
}
open("report.html", function (d, w) {
  out.layout = layout(d);
  out.trend = trend(d);
  cases.set.forEach(function (settings) { apply(d, settings); out.set.push(state(d, w)); });
  apply(d, {});
  out.cleared = state(d, w);
  reopen(cases.fragments.concat(out.set.map(function (s) { return s.fragment; })), 0);
});
</script></body></html>
)js";

std::string unescaped(std::string text) {
  const std::pair<const char*, const char*> references[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& r : references) {
    for (size_t at = text.find(r.first); at != std::string::npos; at = text.find(r.first, at + 1)) {
      text.replace(at, std::string(r.first).size(), r.second);
    }
  }
  return text;
}

// The harness's lines by their first word.
std::map<std::string, std::string> resultsOf(const std::string& dom) {
  const std::string open = "<pre id=\"result\">";
  const size_t from = dom.find(open), to = dom.find("</pre>");
  std::map<std::string, std::string> results;
  if (from == std::string::npos || to == std::string::npos) return results;
  for (const std::string& line :
       splitLines(unescaped(dom.substr(from + open.size(), to - from - open.size())))) {
    const size_t space = line.find(' ');
    results[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return results;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : "|") + p;
  return text;
}

void expectCleanRun(const BrowserRun& run, const std::string& what) {
  EXPECT_TRUE(run.exited) << what << "\n" << run.log;
  EXPECT_EQ(run.console, std::vector<std::string>{}) << what;
  EXPECT_EQ(run.leftOver, 0) << what << ": browser processes left running";
}

// The control harness's result: its JSON, read back from the page.
Json controlResults(const std::string& dir, const Json& cases, const std::string& what) {
  std::string script = cases.dump();
  for (size_t at = script.find("</"); at != std::string::npos; at = script.find("</", at))
    script.insert(at + 1, "\\");
  std::string page = kControlHarness;
  page.replace(page.find("CASES"), std::strlen("CASES"), script);
  writeFile(dir + "/controls.html", page);
  const BrowserRun run = dumpDom(fileUrl(dir + "/controls.html"));
  expectCleanRun(run, what);
  const std::string open = "<pre id=\"result\">";
  const size_t from = run.dom.find(open), to = run.dom.find("</pre>");
  if (from == std::string::npos || to == std::string::npos) return Json();
  const Json result = Json::parse(
      unescaped(run.dom.substr(from + open.size(), to - from - open.size())), nullptr, false);
  EXPECT_FALSE(result.is_discarded() || result.contains("error"))
      << what << ": " << run.dom.substr(from, to - from);
  return result.is_discarded() ? Json() : result;
}

// Percent-encoded as a fragment's value.
std::string encoded(const std::string& text) {
  std::string out;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", u);
    out += std::isalnum(u) != 0 ? std::string(1, c) : std::string(hex);
  }
  return out;
}

// A run of a made-up batch, by the summary's columns it fills.
struct MadeRun {
  std::string folder, outcome, camera, qc, unable, score, fileName, msc, startedAt;
};

// The summary's columns in its order: folder, outcome, results, provenance.
std::vector<std::string> summaryColumns() {
  std::vector<std::string> columns = {report::kFolderColumn, report::kOutcomeColumn};
  for (int p = 0; p < static_cast<int>(kResultFieldCount); ++p)
    columns.push_back(jsonField(p).jsonKey);
  for (size_t p = 0; p < batch::kSummaryProvenanceColumns; ++p)
    columns.push_back(batch::kProvenanceMembers[p]);
  return columns;
}

report::BatchTable tableOf(const std::vector<MadeRun>& runs) {
  report::BatchTable table;
  table.columns = summaryColumns();
  const auto at = [&](const char* name) {
    return static_cast<size_t>(std::find(table.columns.begin(), table.columns.end(), name) -
                               table.columns.begin());
  };
  for (const MadeRun& run : runs) {
    std::vector<std::string> row(table.columns.size());
    const std::pair<const char*, const std::string*> cells[] = {
        {report::kFolderColumn, &run.folder},
        {report::kOutcomeColumn, &run.outcome},
        {resultField(Field::CameraId).jsonKey, &run.camera},
        {resultField(Field::QC).jsonKey, &run.qc},
        {resultField(Field::IsUnableToTest).jsonKey, &run.unable},
        {resultField(Field::Score).jsonKey, &run.score},
        {resultField(Field::FileName).jsonKey, &run.fileName},
        {resultField(Field::MSC).jsonKey, &run.msc},
        {batch::kStartedAt, &run.startedAt}};
    for (const auto& [name, value] : cells) row[at(name)] = *value;
    table.rows.push_back(row);
    table.links.push_back("");
  }
  return table;
}

const char kFailedOutcome[] = "Error could not open video path";

// One batch of four runs (three completed, one failed), as motion-batch's
// jobs and summary leave it.
class BatchReportInBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string root = dir_->file("root");
    for (const auto& video : kRisingVideos) writeRisingVideo(dir_->file(video.first), video.second);
    writeFile(dir_->file(kBrokenVideo), std::string(4096, 'x'));
    std::vector<std::string> videos = {kBrokenVideo};
    for (const auto& video : kRisingVideos) videos.push_back(video.first);
    for (const std::string& video : videos) {
      runProgram(MOTION_BATCH_JOB_PATH,
                 {"run", root + "/" + video, dir_->file(video), knownCamera(), kHostileVersion});
    }
    runProgram(MOTION_BATCH_JOB_PATH, {"summary", root});
    writeFile(root + "/harness.html", kHarness);
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string root() { return dir_->file("root"); }
  void SetUp() override {
    if (browserPath().empty()) GTEST_SKIP() << "chromium is not installed";
  }

  // The summary's rows: folder and MSC, in the summary's order.
  static std::vector<std::pair<std::string, std::string>> folderAndMsc() {
    const auto rows = parseCsv(readFile(root() + "/summary.csv"));
    const size_t msc = std::find(rows[0].begin(), rows[0].end(), "MSC") - rows[0].begin();
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t r = 1; r < rows.size(); ++r) out.push_back({rows[r][0], rows[r][msc]});
    return out;
  }
  static TempDir* dir_;
};

TempDir* BatchReportInBrowser::dir_ = nullptr;

}  // namespace

TEST_F(BatchReportInBrowser, EveryPageRendersWithItsChartAndNoConsoleMessage) {
  const BrowserRun batch = dumpDom(fileUrl(root() + "/report.html"));
  expectCleanRun(batch, "report.html");
  const std::string body =
      batch.dom.substr(batch.dom.find("<tbody>", batch.dom.find("id=\"runs\"")));
  EXPECT_EQ(count(body.substr(0, body.find("</tbody>")), "<tr>"), static_cast<size_t>(kRuns));
  EXPECT_NE(batch.dom.find("id=\"trend\""), std::string::npos);
  EXPECT_NE(batch.dom.find("src=\"data:image/png;base64,iVBOR"), std::string::npos);
  for (const auto& video : kRisingVideos) {
    const BrowserRun run =
        dumpDom(fileUrl(root() + "/" + video.first + "/" + video.first + ".html"));
    expectCleanRun(run, video.first);
    EXPECT_NE(run.dom.find("id=\"chart\""), std::string::npos) << video.first;
    EXPECT_NE(run.dom.find("id=\"frames\""), std::string::npos) << video.first;
    // A run's page shows its strip embedded, and may fetch nothing.
    EXPECT_NE(run.dom.find("img-src data:;"), std::string::npos) << video.first;
    EXPECT_NE(run.dom.find("src=\"data:image/png;base64,iVBOR"), std::string::npos) << video.first;
  }
}

// The print style sheet keeps a run's page to one sheet: the PDF's page
// tree counts one page.
TEST_F(BatchReportInBrowser, ARunsPagePrintsOnOnePage) {
  TempDir out;
  const std::string video = kRisingVideos.begin()->first;
  const BrowserRun run =
      printToPdf(fileUrl(root() + "/" + video + "/" + video + ".html"), out.file("run.pdf"));
  EXPECT_TRUE(run.exited) << run.log;
  EXPECT_EQ(run.leftOver, 0);
  const std::string pdf = readFile(out.file("run.pdf"));
  ASSERT_EQ(pdf.rfind("%PDF-", 0), 0u);
  const size_t count = pdf.find("/Count ");
  ASSERT_NE(count, std::string::npos);
  EXPECT_EQ(std::atoi(pdf.c_str() + count + std::strlen("/Count ")), 1);
}

TEST_F(BatchReportInBrowser, TableSortsByAClickedColumnAndFiltersByOutcome) {
  const BrowserRun run = dumpDom(fileUrl(root() + "/harness.html"));
  expectCleanRun(run, "harness");
  const auto results = resultsOf(run.dom);
  ASSERT_EQ(results.count("error"), 0u) << results.at("error");

  // Numbers as numbers, an empty cell below every number; ties keep their order.
  auto rows = folderAndMsc();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRuns));
  const auto key = [](const std::pair<std::string, std::string>& r) {
    return r.second.empty() ? -1e300 : std::stod(r.second);
  };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const auto& a, const auto& b) { return key(a) < key(b); });
  std::vector<std::string> up, down, byName, completed;
  for (const auto& r : rows) up.push_back(r.first);
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const auto& a, const auto& b) { return key(a) > key(b); });
  for (const auto& r : rows) down.push_back(r.first);
  for (const auto& r : folderAndMsc()) byName.push_back(r.first);
  std::sort(byName.begin(), byName.end());
  for (const std::string& f : byName) {
    if (f != kBrokenVideo) completed.push_back(f);
  }
  EXPECT_EQ(up.front(), kBrokenVideo);
  EXPECT_EQ(results.at("msc-up"), joined(up));
  EXPECT_EQ(results.at("msc-down"), joined(down));
  EXPECT_EQ(results.at("folder-up"), joined(byName));
  EXPECT_EQ(results.at("only-END"), joined(completed) + " " + std::to_string(kRuns - 1) + " of " +
                                        std::to_string(kRuns - 1));
  EXPECT_EQ(results.at("all"), joined(byName));
  EXPECT_EQ(results.at("trend"), "1200x700");
  EXPECT_EQ(results.at("run-chart"), "1200x700");
  EXPECT_EQ(results.at("run-title").rfind("Run report: ", 0), 0u) << results.at("run-title");
  EXPECT_EQ(results.at("failed-run"), "open-failed no chart");
}

TEST_F(BatchReportInBrowser, TextsFromNamesAndRecordsAreShownNeverRun) {
  const std::string folder = root() + "/" + kHostileVideo;
  const std::string page = folder + "/" + kHostileVideo + ".html";
  const std::pair<std::string, std::string> pages[] = {
      {root() + "/report.html", "Batch report: " + root()},
      {page, std::string("Run report: ") + kHostileVideo}};
  for (const auto& [path, title] : pages) {
    const std::string url = fileUrl(path);
    const BrowserRun run = dumpDom(url);
    expectCleanRun(run, url);
    // A script that ran would have set the title.
    const size_t from = run.dom.find("<title>") + std::strlen("<title>");
    EXPECT_EQ(unescaped(run.dom.substr(from, run.dom.find("</title>") - from)), title);
    EXPECT_EQ(run.dom.find("<script>document.title"), std::string::npos) << url;
    EXPECT_EQ(run.dom.find("<img src=\"x\""), std::string::npos) << url;
    EXPECT_NE(unescaped(run.dom).find(kHostileVideo), std::string::npos) << url;
  }
  const BrowserRun runPage = dumpDom(fileUrl(page));
  EXPECT_NE(unescaped(runPage.dom).find(kHostileVersion), std::string::npos);

  // The search and the fragment take such texts as text too: typed, or in
  // a link's fragment, encoded or not.
  const std::string planted = "<script>document.title='pwned'</script>";
  const std::string quoted = "\"><img src=x onerror=\"document.title='pwned'\">";
  const Json cases = {
      {"set", Json::array({Json{{"q", "<script>"}}, Json{{"q", quoted}}})},
      {"fragments", Json::array({"#q=" + encoded(planted), "#camera=" + encoded(quoted),
                                 "#q=" + planted, "#" + quoted})}};
  const Json result = controlResults(root(), cases, "texts in the controls");
  ASSERT_EQ(result.value("opened", Json::array()).size(), 6u);
  for (const char* list : {"set", "opened"}) {
    for (const Json& state : result.value(list, Json::array())) {
      EXPECT_EQ(state.value("title", ""), "Batch report: " + root()) << state.value("fragment", "");
      EXPECT_EQ(state.value("scripts", 0), 1) << state.value("fragment", "");
      EXPECT_EQ(state.value("images", 0), 1)
          << "only the trend chart: " << state.value("fragment", "");
      EXPECT_EQ(state.value("thumbnails", 0), kRuns - 1)
          << "a frame strip of each completed run: " << state.value("fragment", "");
    }
  }
  EXPECT_EQ(result["set"][0].value("rows", Json()), Json::array({kHostileVideo}));
  EXPECT_EQ(result["set"][1].value("matching", -1), 0);
  EXPECT_EQ(result["opened"][0]["controls"].value("q", ""), planted);
  EXPECT_EQ(result["opened"][1]["controls"].value("camera", "?"), "");
  EXPECT_EQ(result["opened"][2]["controls"].value("q", ""), planted);
  EXPECT_EQ(result["opened"][4]["rows"], result["set"][0]["rows"]);
}

// With the versions and the run's provenance hidden, the table of real
// runs, a long file name among them, fits a 1,280 pixel wide window.
TEST_F(BatchReportInBrowser, TheTableFitsA1280PixelWindow) {
  const Json layout =
      controlResults(root(), {{"set", Json::array()}, {"fragments", Json::array()}}, "width")
          .value("layout", Json::object());
  ASSERT_GT(layout.value("boxWidth", 0), 0);
  EXPECT_LE(layout.value("tableWidth", 1e9), layout.value("boxWidth", 0))
      << layout["widths"].dump();
  EXPECT_LE(layout.value("pageWidth", 1e9), layout.value("viewWidth", 0));
}

namespace {

using Settings = std::map<std::string, std::string>;
const char* const kFilterKeys[] = {"outcome", "qc", "unable", "camera", "score"};
const char kSearchKey[] = "q";

// A camera ID that would end the option's value and run script if it
// reached the page or the fragment unescaped.
const char kHostileCamera[] = "7\"><script>document.title='pwned'</script>&amp;'";

// Two dozen runs whose outcome, QC, camera, score and names vary out of step;
// a failed run fills no result column.
std::vector<MadeRun> mixedRuns() {
  const char* const cameras[] = {"312", "119", kHostileCamera};
  const char* const scores[] = {"0", "40", ">90"};
  std::vector<MadeRun> runs;
  for (int i = 0; i < 24; ++i) {
    MadeRun r;
    r.folder = "run-" + std::to_string(100 + i) + ".mp4";
    r.fileName = "Take-" + std::to_string(i) + ".avi";
    const bool failed = i % 6 == 5;
    r.outcome = failed ? kFailedOutcome : kEndLine;
    if (!failed) {
      r.camera = cameras[i % 3];
      r.qc = i % 4 == 1 ? "false" : "true";
      r.unable = i % 5 == 2 ? "true" : "false";
      r.score = scores[i / 8];
      r.msc = std::to_string(0.1 * i);
    }
    runs.push_back(r);
  }
  return runs;
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string valueOf(const MadeRun& r, const std::string& key) {
  const std::map<std::string, const std::string*> values = {{"outcome", &r.outcome},
                                                            {"qc", &r.qc},
                                                            {"unable", &r.unable},
                                                            {"camera", &r.camera},
                                                            {"score", &r.score}};
  return *values.at(key);
}

// Whether a run passes the settings, the one filter named by except aside.
bool passes(const MadeRun& r, const Settings& settings, const std::string& except = "") {
  for (const auto& [key, wanted] : settings) {
    if (key == kSearchKey) {
      if (lowered(r.folder + "\n" + r.fileName).find(lowered(wanted)) == std::string::npos)
        return false;
    } else if (key != except && !wanted.empty() && valueOf(r, key) != wanted) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> passing(const std::vector<MadeRun>& runs, const Settings& settings) {
  std::vector<std::string> folders;
  for (const MadeRun& r : runs) {
    if (passes(r, settings)) folders.push_back(r.folder);
  }
  return folders;
}

// Each filter's choices, counted over the runs the other filters and the
// search let through; "" is "all".
std::map<std::string, std::map<std::string, int>> choiceCounts(const std::vector<MadeRun>& runs,
                                                               const Settings& settings) {
  std::map<std::string, std::map<std::string, int>> counts;
  for (const char* key : kFilterKeys) {
    auto& choices = counts[key];
    choices[""] = 0;
    for (const MadeRun& r : runs) {
      if (!valueOf(r, key).empty()) choices[valueOf(r, key)] += 0;
      if (!passes(r, settings, key)) continue;
      ++choices[""];
      if (!valueOf(r, key).empty()) ++choices[valueOf(r, key)];
    }
  }
  return counts;
}

void expectState(const Json& state, const std::vector<MadeRun>& runs, const Settings& settings,
                 const std::string& what) {
  const std::vector<std::string> folders = passing(runs, settings);
  EXPECT_EQ(state.value("rows", std::vector<std::string>{}), folders) << what;
  EXPECT_EQ(state.value("matching", -1), static_cast<int>(folders.size())) << what;
  EXPECT_EQ(state.value("shown", -1), static_cast<int>(folders.size())) << what;
  EXPECT_EQ((state.value("counts", std::map<std::string, std::map<std::string, int>>{})),
            choiceCounts(runs, settings))
      << what;
  EXPECT_EQ(state.value("title", "").rfind("Batch report: ", 0), 0u)
      << what << ": " << state.value("title", "");
  EXPECT_EQ(state.value("scripts", 0), 1) << what;
  for (const char* key : kFilterKeys) {
    const auto it = settings.find(key);
    EXPECT_EQ(state["controls"].value(key, "?"), it == settings.end() ? "" : it->second)
        << what << " " << key;
  }
}

class MadeBatchInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (browserPath().empty()) GTEST_SKIP() << "chromium is not installed";
  }
  TempDir dir_;
};

}  // namespace

// Each filter alone and together narrows the rows and recounts the other
// filters' choices; the filter goes into the fragment, and opening the page
// with that fragment restores it; a value no run has filters nothing.
TEST_F(MadeBatchInBrowser, FiltersNarrowTheRowsRecountAndLiveInTheFragment) {
  const std::vector<MadeRun> runs = mixedRuns();
  writeFile(dir_.file("report.html"), report::batchReportHtml(dir_.path(), tableOf(runs), ""));
  const std::vector<Settings> settings = {
      {{"outcome", kEndLine}},
      {{"outcome", kFailedOutcome}},
      {{"qc", "false"}},
      {{"unable", "true"}},
      {{"camera", "119"}},
      {{"camera", kHostileCamera}},
      {{"score", ">90"}},
      {{"q", "RUN-11"}},
      {{"q", "take-2"}},
      {{"q", "no such run"}},
      {{"camera", "312"}, {"qc", "true"}, {"q", "run-1"}},
      {{"score", "40"}, {"unable", "false"}, {"outcome", kEndLine}},
  };
  const std::pair<std::string, Settings> fragments[] = {
      {"#camera=999", {}},
      {"#qc=false&q=RUN-10", {{"qc", "false"}, {"q", "RUN-10"}}},
      {"#score=%3E90&camera=" + encoded(kHostileCamera),
       {{"score", ">90"}, {"camera", kHostileCamera}}},
  };
  Json cases = {{"set", Json::array()}, {"fragments", Json::array()}};
  for (const Settings& s : settings) cases["set"].push_back(s);
  for (const auto& f : fragments) cases["fragments"].push_back(f.first);
  const Json result = controlResults(dir_.path(), cases, "filters");
  ASSERT_EQ(result.value("set", Json::array()).size(), settings.size());
  ASSERT_EQ(result.value("opened", Json::array()).size(), std::size(fragments) + settings.size());
  for (size_t i = 0; i < settings.size(); ++i) {
    const std::string what = "setting " + Json(settings[i]).dump();
    expectState(result["set"][i], runs, settings[i], what);
    const std::string fragment = result["set"][i].value("fragment", "");
    EXPECT_EQ(fragment.rfind("#", 0), 0u) << what << ": " << fragment;
    expectState(result["opened"][std::size(fragments) + i], runs, settings[i],
                what + " reopened as " + fragment);
  }
  for (size_t i = 0; i < std::size(fragments); ++i) {
    expectState(result["opened"][i], runs, fragments[i].second, "opened " + fragments[i].first);
  }
  expectState(result["cleared"], runs, {}, "cleared");
  EXPECT_EQ(result["cleared"].value("fragment", "?"), "");
}

namespace {

constexpr double kBatchStart = 1714521600;  // 2024-05-01T00:00:00Z, a whole day
constexpr int kRunsPerBin = 101;            // ranks 10, 50 and 90 fall on runs

// Runs in bins of the width at the given bin numbers: in bin b, MSCs
// 10 b + 0 .. 10 b + 100 spread over the bin, and b + 1 failed runs without
// one. Rows interleave the bins, so only the start times can sort them.
std::vector<MadeRun> binnedRuns(double width, const std::vector<int>& bins) {
  std::vector<MadeRun> runs;
  for (int j = 0; j < kRunsPerBin; ++j) {
    for (int b : bins) {
      MadeRun r;
      r.folder = "run-" + std::to_string(b) + "-" + std::to_string(j) + ".mp4";
      r.outcome = kEndLine;
      r.msc = std::to_string(10 * b + j);
      const double at = kBatchStart + b * width + j * (width * 0.9 / kRunsPerBin);
      r.startedAt = host::utcTimestamp(static_cast<std::time_t>(at));
      runs.push_back(r);
      if (j > b) continue;
      r.folder = "failed-" + std::to_string(b) + "-" + std::to_string(j) + ".mp4";
      r.outcome = kFailedOutcome;
      r.msc.clear();
      runs.push_back(r);
    }
  }
  return runs;
}

// A trend chart as the batch draws it below the threshold.
std::string dotsPng(const std::vector<MadeRun>& runs) {
  report::TrendData data;
  for (size_t i = 0; i < runs.size(); ++i) {
    report::TrendPoint p;
    p.position = static_cast<int>(i) + 1;
    p.camera = "312";
    p.msc = runs[i].msc.empty() ? 0 : std::stod(runs[i].msc);
    data.points.push_back(p);
  }
  std::string png, error;
  EXPECT_TRUE(report::drawTrendPng(data, png, error)) << error;
  return png;
}

}  // namespace

// Up to 500 runs the trend is the chart of every run; above, per hour or
// per day (by the span) the median and the 10th-90th percentile band of
// MSC, the failures counted, empty bins left empty, and the histogram of
// every MSC beside the score bands.
TEST_F(MadeBatchInBrowser, ATrendOfManyRunsIsDrawnPerBinAndOfFewRunsAsDots) {
  const struct {
    const char* what;
    double width;
    std::vector<int> bins;
    size_t keepRuns;  // the first rows kept; 0 for all
  } cases[] = {
      {"hours", report::kSecondsPerHour, {0, 1, 2, 3, 4}, 0},
      {"days, with empty days between", report::kSecondsPerDay, {0, 2, 4, 6, 8}, 0},
      {"at the threshold", report::kSecondsPerHour, {0, 1, 2, 3, 4}, report::kAggregateRuns},
  };
  for (const auto& c : cases) {
    std::vector<MadeRun> runs = binnedRuns(c.width, c.bins);
    if (c.keepRuns > 0) runs.resize(c.keepRuns);
    TempDir dir;
    writeFile(dir.file("report.html"),
              report::batchReportHtml(dir.path(), tableOf(runs), dotsPng(runs)));
    const Json trend =
        controlResults(dir.path(), {{"set", Json::array()}, {"fragments", Json::array()}}, c.what)
            .value("trend", Json::object());
    if (c.keepRuns > 0) {
      EXPECT_TRUE(trend.value("image", false)) << c.what;
      EXPECT_FALSE(trend.value("aggregate", true)) << c.what;
      continue;
    }
    ASSERT_TRUE(trend.value("aggregate", false)) << c.what;
    EXPECT_FALSE(trend.value("image", true)) << c.what;
    std::vector<double> median, p10, p90;
    std::vector<int> failures(static_cast<size_t>(c.bins.back() + 1), 0);
    for (int b : c.bins) {
      median.push_back(10 * b + 50);
      p10.push_back(10 * b + 10);
      p90.push_back(10 * b + 90);
      failures[static_cast<size_t>(b)] = b + 1;
    }
    EXPECT_EQ(trend.value("median", std::vector<double>{}), median) << c.what;
    EXPECT_EQ(trend.value("p10", std::vector<double>{}), p10) << c.what;
    EXPECT_EQ(trend.value("p90", std::vector<double>{}), p90) << c.what;
    EXPECT_EQ(trend.value("failures", std::vector<int>{}), failures) << c.what;
    // The median line breaks where a bin holds no run.
    int lines = 0;
    for (size_t i = 0; i < c.bins.size(); ++i) lines += i == 0 || c.bins[i] != c.bins[i - 1] + 1;
    EXPECT_EQ(trend.value("medianLines", 0), lines) << c.what;
    const std::vector<int> histogram = trend.value("histogram", std::vector<int>{});
    EXPECT_EQ(histogram.size(), static_cast<size_t>(report::kHistogramBins)) << c.what;
    int counted = 0;
    for (int n : histogram) counted += n;
    EXPECT_EQ(counted, static_cast<int>(c.bins.size()) * kRunsPerBin) << c.what;
    EXPECT_FALSE(trend.value("bands", std::vector<int>{}).empty()) << c.what;
  }
}

// The versions and the run's provenance start hidden and come back with
// their box; the header stays at the top of the table's box as it scrolls.
TEST_F(MadeBatchInBrowser, ColumnGroupsHideAndTheHeaderStaysInView) {
  const std::vector<MadeRun> runs = binnedRuns(report::kSecondsPerHour, {0, 1, 2, 3, 4, 5});
  writeFile(dir_.file("report.html"), report::batchReportHtml(dir_.path(), tableOf(runs), ""));
  const Json layout =
      controlResults(dir_.path(), {{"set", Json::array()}, {"fragments", Json::array()}}, "layout")
          .value("layout", Json::object());
  // The summary's provenance columns, and with them the versions.
  std::vector<std::string> provenance(batch::kProvenanceMembers,
                                      batch::kProvenanceMembers + batch::kSummaryProvenanceColumns);
  std::sort(provenance.begin(), provenance.end());
  std::vector<std::string> hidden = {resultField(Field::AppVersion).jsonKey,
                                     resultField(Field::AlgVersion).jsonKey};
  hidden.insert(hidden.end(), provenance.begin(), provenance.end());
  std::sort(hidden.begin(), hidden.end());
  const auto sorted = [&](const char* name) {
    std::vector<std::string> names = layout.value(name, std::vector<std::string>{});
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(sorted("hidden"), hidden);
  EXPECT_EQ(sorted("hiddenWithVersions"), provenance);
  const double scrolled = layout.value("scrolled", 0.0);
  EXPECT_GT(scrolled, 0);
  EXPECT_NEAR(layout.value("headerOffset", 1e9), 0, 1);
  EXPECT_LT(layout.value("firstRowOffset", 0.0), -scrolled / 2);
}

namespace {

// Opens report.html beside it at a 1,280 pixel width, waits (a frame
// loaded after another keeps the page from being done) until every
// thumbnail and a picture planted in the report from FOREIGN have loaded or
// failed, and the same picture in this page, which has no policy. The
// result, as JSON in the pre element: per row its folder and its
// thumbnail's source and width as decoded (0: none loaded), the planted
// picture's width in the report and here; the thumbnails given a source,
// and after "show all" that and the ones loaded.
const char kThumbnailHarness[] = R"js(<!DOCTYPE html><html><body><pre id="result"></pre><script>
var foreign = "FOREIGN", ticks = 0, out = {};
function finish() { document.getElementById("result").textContent = JSON.stringify(out); }
function later(then) {
  var frame = document.createElement("iframe");
  frame.onload = then;
  frame.src = "tick.html?" + ticks++;
  document.body.appendChild(frame);
}
function settled(images) {
  return Array.prototype.every.call(images, function (i) { return i.complete; });
}
function count(d, selector, loaded) {
  return Array.prototype.filter.call(d.querySelectorAll(selector), function (i) {
    return !loaded || i.naturalWidth > 0;
  }).length;
}
function waitFor(d, then) {
  (function wait() {
    if ((!settled(d.querySelectorAll("img")) || !here.complete) && ticks < 2000) { later(wait); return; }
    then();
  })();
}
var here = new Image();
here.src = foreign;
document.body.appendChild(here);
var frame = document.createElement("iframe");
frame.style.width = "1280px";
frame.style.height = "800px";
frame.onload = function () {
  var d = frame.contentDocument;
  var planted = d.createElement("img");
  planted.src = foreign;
  d.body.appendChild(planted);
  waitFor(d, function () {
    out.rows = Array.prototype.map.call(d.querySelectorAll("#runs tbody tr"), function (r) {
      var thumb = r.cells[0].querySelector("img");
      return { folder: r.cells[0].textContent, src: thumb ? thumb.getAttribute("src") : "",
               width: thumb ? thumb.naturalWidth : 0,
               link: thumb ? thumb.parentNode.getAttribute("href") : "" };
    });
    out.planted = planted.naturalWidth;
    out.here = here.naturalWidth;
    out.policy = d.querySelector("meta[http-equiv]").getAttribute("content");
    out.sourced = count(d, "img.frames[src]");
    d.getElementById("all").click();
    // The sources are given once the click's changes are observed.
    later(function () {
      waitFor(d, function () {
        out.sourcedAfterAll = count(d, "img.frames[src]");
        out.loadedAfterAll = count(d, "img.frames", true);
        finish();
      });
    });
  });
};
frame.src = "report.html";
document.body.appendChild(frame);
</script></body></html>
)js";

// Folder names that a link must encode, whole, to reach their folder.
const struct {
  const char* folder;
  const char* link;
} kStripFolders[] = {
    {"plain.mp4", "plain.mp4/frames.png"},
    {"two words.mp4", "two%20words.mp4/frames.png"},
    {"#hash?query.mp4", "%23hash%3Fquery.mp4/frames.png"},
    {"100% done.mp4", "100%25%20done.mp4/frames.png"},
    {"quo\"te's <b>&amp;.mp4", "quo%22te%27s%20%3Cb%3E%26amp%3B.mp4/frames.png"},
    {"caf\xC3\xA9.mp4", "caf%C3%A9.mp4/frames.png"},
};
const char kStriplessFolder[] = "failed.mp4";

std::string stripPng() {
  report::StripFrames frames;
  frames.reference = {32, 24, std::vector<unsigned char>(32 * 24, 90)};
  frames.first = frames.reference;
  frames.last = {32, 24, std::vector<unsigned char>(32 * 24, 160)};
  frames.samples = 1;
  std::string png, error;
  EXPECT_TRUE(report::frameStripPng(frames, png, error)) << error;
  return png;
}

// A batch root of runs with strips and one without, its report, the harness
// and, apart, the picture a page of another origin would show.
class ThumbnailsInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (browserPath().empty()) GTEST_SKIP() << "chromium is not installed";
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
    const std::string png = stripPng();
    table_.columns = {report::kFolderColumn, report::kOutcomeColumn};
    for (const auto& f : kStripFolders) {
      std::filesystem::create_directories(dir_.file("root/" + std::string(f.folder)));
      writeFile(dir_.file("root/" + std::string(f.folder) + "/frames.png"), png);
      addRow(f.folder, true);
    }
    std::filesystem::create_directories(dir_.file(std::string("root/") + kStriplessFolder));
    addRow(kStriplessFolder, false);
    std::filesystem::create_directories(dir_.file("elsewhere"));
    writeFile(dir_.file("elsewhere/foreign.png"), png);
    writeFile(dir_.file("root/tick.html"), "<!DOCTYPE html><title>tick</title>\n");
  }
  std::string root() const { return dir_.file("root"); }
  void addRow(const std::string& folder, bool strip) {
    table_.rows.push_back({folder, strip ? kEndLine : kFailedOutcome});
    table_.frames.push_back(strip ? report::linkTo(folder, "frames.png") : "");
  }

  // A server of the folder on a port of its own: an origin of its own.
  int serve(const std::string& folder) {
    const int port = freeLoopbackPort();
    daemons_.start(
        "http " + folder, kPython,
        {"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", folder});
    EXPECT_TRUE(waitUntil([&] { return acceptsOnLoopback(port); }, kServerSeconds))
        << daemons_.log("http " + folder);
    return port;
  }

  // The harness's result at that URL, planting the picture from foreign.
  Json thumbnails(const std::string& harnessUrl, const std::string& foreign) {
    writeFile(dir_.file("root/report.html"), report::batchReportHtml(root(), table_, ""));
    std::string page = kThumbnailHarness;
    page.replace(page.find("FOREIGN"), std::strlen("FOREIGN"), foreign);
    writeFile(dir_.file("root/harness.html"), page);
    const BrowserRun run = dumpDom(harnessUrl);
    EXPECT_TRUE(run.exited) << run.log;
    EXPECT_EQ(run.leftOver, 0);
    // The policy's refusal of the planted picture is all the page says.
    for (const std::string& line : run.console) {
      EXPECT_NE(line.find("Content Security Policy"), std::string::npos) << line;
      EXPECT_NE(line.find(foreign), std::string::npos) << line;
    }
    const std::string open = "<pre id=\"result\">";
    const size_t from = run.dom.find(open), to = run.dom.find("</pre>");
    if (from == std::string::npos || to == std::string::npos) return Json();
    const Json result = Json::parse(
        unescaped(run.dom.substr(from + open.size(), to - from - open.size())), nullptr, false);
    return result.is_discarded() ? Json() : result;
  }

  static constexpr char kPython[] = "/usr/bin/python3";
  static constexpr double kServerSeconds = 10;
  TempDir dir_;
  Daemons daemons_;
  report::BatchTable table_;
};

}  // namespace

// Each run's thumbnail links and loads its own strip, whatever its folder
// is named, from a report opened as a file and one served over http; a run
// without a strip has no picture; a picture from another origin, planted in
// the report, is refused though the same picture loads in a page without
// the report's policy.
TEST_F(ThumbnailsInBrowser, EachRunShowsItsOwnStripAndNothingForeignLoads) {
  const int foreignPort = serve(dir_.file("elsewhere"));
  const int ownPort = serve(root());
  const std::string foreign = "http://127.0.0.1:" + std::to_string(foreignPort) + "/foreign.png";
  const std::pair<std::string, std::string> openings[] = {
      {"as a file", fileUrl(root() + "/harness.html")},
      {"over http", "http://127.0.0.1:" + std::to_string(ownPort) + "/harness.html"}};
  const int stripWidth = report::stripLayout(32, 24).width;
  for (const auto& [how, url] : openings) {
    SCOPED_TRACE(how);
    const Json result = thumbnails(url, foreign);
    const Json rows = result.value("rows", Json::array());
    ASSERT_EQ(rows.size(), std::size(kStripFolders) + 1) << result.dump();
    for (size_t i = 0; i < std::size(kStripFolders); ++i) {
      SCOPED_TRACE(kStripFolders[i].folder);
      EXPECT_EQ(rows[i].value("folder", ""), kStripFolders[i].folder);
      EXPECT_EQ(rows[i].value("src", ""), kStripFolders[i].link);
      EXPECT_EQ(rows[i].value("link", ""), kStripFolders[i].link);
      EXPECT_EQ(rows[i].value("width", 0), stripWidth);
    }
    EXPECT_EQ(rows.back().value("folder", ""), kStriplessFolder);
    EXPECT_EQ(rows.back().value("src", "?"), "");
    EXPECT_GT(result.value("here", 0), 0) << "the foreign picture is there to be had";
    EXPECT_EQ(result.value("planted", -1), 0) << "the report refuses it";
    EXPECT_NE(result.value("policy", "").find("img-src data: 'self';"), std::string::npos);
  }
}

// Past the first page a thumbnail gets its source only once its row is
// shown, so a browser that loads every picture at once still reads only
// the strips of the rows shown; "show all" loads the rest.
TEST_F(ThumbnailsInBrowser, RowsPastTheFirstPageLoadTheirStripOnceShown) {
  const size_t rows = report::kPageRows + 5;
  while (table_.rows.size() < rows) addRow(kStripFolders[0].folder, true);
  const Json result = thumbnails(fileUrl(root() + "/harness.html"), kStripFolders[0].link);
  const int strips = static_cast<int>(rows) - 1;
  EXPECT_EQ(result.value("sourced", -1), report::kPageRows - 1) << "the stripless run is shown";
  EXPECT_EQ(result.value("sourcedAfterAll", -1), strips);
  EXPECT_EQ(result.value("loadedAfterAll", -1), strips);
}
