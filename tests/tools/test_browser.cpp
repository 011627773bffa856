// The batch's report.html and each run's page, opened in a real browser
// (headless Chromium): they render with no console message, the table holds
// every run and sorts and filters when its header is clicked and its outcome
// chosen, the charts are pictures the browser decodes, each row's link opens
// its run's page, and texts planted in a video name and a host version are
// shown, never run.
#include "support/Browser.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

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
// outcome, reads the rows back, then opens the first row's link. One line
// per check, in the pre element.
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
  var link = d.querySelector("#runs tbody a");
  open(link.getAttribute("href"), function (run) {
    var chart = run.getElementById("chart");
    lines.push("run-chart " + chart.naturalWidth + "x" + chart.naturalHeight);
    lines.push("run-title " + run.title);
  });
});
</script></body></html>
)";

// A file URL of an absolute path, every byte but letters, digits, '/' and
// "-._~" percent-encoded.
std::string fileUrl(const std::string& path) {
  std::string url = "file://";
  for (char c : path) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || std::strchr("/-._~", c) != nullptr) {
      url += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", u);
      url += hex;
    }
  }
  return url;
}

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
  for (const std::string& line : splitLines(unescaped(dom.substr(from + open.size(), to - from - open.size())))) {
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
                 {"run", root + "/" + video, dir_->file(video), "312", kHostileVersion});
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
  const std::string body = batch.dom.substr(batch.dom.find("<tbody>", batch.dom.find("id=\"runs\"")));
  EXPECT_EQ(count(body.substr(0, body.find("</tbody>")), "<tr>"), static_cast<size_t>(kRuns));
  EXPECT_NE(batch.dom.find("id=\"trend\""), std::string::npos);
  EXPECT_NE(batch.dom.find("src=\"data:image/png;base64,iVBOR"), std::string::npos);
  for (const auto& video : kRisingVideos) {
    const BrowserRun run = dumpDom(fileUrl(root() + "/" + video.first + "/" + video.first + ".html"));
    expectCleanRun(run, video.first);
    EXPECT_NE(run.dom.find("id=\"chart\""), std::string::npos) << video.first;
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
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  std::vector<std::string> up, down, byName, completed;
  for (const auto& r : rows) up.push_back(r.first);
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return key(a) > key(b); });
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
  EXPECT_EQ(results.at("only-END"),
            joined(completed) + " " + std::to_string(kRuns - 1) + " of " + std::to_string(kRuns - 1));
  EXPECT_EQ(results.at("all"), joined(byName));
  EXPECT_EQ(results.at("trend"), "1200x700");
  EXPECT_EQ(results.at("run-chart"), "1200x700");
  EXPECT_EQ(results.at("run-title").rfind("Run report: ", 0), 0u) << results.at("run-title");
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
}
