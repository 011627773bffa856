// motion-report's pages: texts escaped and links encoded, and the batch's
// page with every run and the totals of their outcomes and verdicts.
#include "BatchReport.h"
#include "Html.h"
#include "RunReport.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

TEST(ReportHtml, TextsAreEscapedAndLinksEncoded) {
  const struct {
    const char* text;
    const char* html;
  } cases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a&b \"c\" 'd'", "a&amp;b &quot;c&quot; &#39;d&#39;"},
      {"bad\xff byte", "bad\xEF\xBF\xBD byte"},
      {"line\nfeed\x01",
       "line\xEF\xBF\xBD"
       "feed\xEF\xBF\xBD"},
      {"\xC3\xA9t\xC3\xA9.mp4", "\xC3\xA9t\xC3\xA9.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(report::escapeHtml(c.text), c.html) << c.text;
  EXPECT_EQ(report::linkTo("a b#?%\"<.mp4", "a b.html"), "a%20b%23%3F%25%22%3C.mp4/a%20b.html");
  EXPECT_EQ(report::reportFileName("/v/test.mp4"), "test.mp4.html");
  EXPECT_EQ(report::reportFileName("mp4_run.mp4"), "mp4_run.mp4.html");
  EXPECT_EQ(report::reportFileName("clip.avi"), "clip.avi.html");
}

// Every run is in the page; past the first page the rows start hidden, and
// every text is escaped.
TEST(ReportHtml, BatchPageHoldsEveryRunAndShowsTheFirstPage) {
  report::BatchTable table;
  table.columns = {"Folder", "Outcome", "MSC"};
  const int runs = report::kPageRows + 7;
  for (int i = 0; i < runs; ++i) {
    table.rows.push_back({"v<" + std::to_string(i) + ">.mp4", "END", "1.0"});
    table.links.push_back(i == 0 ? report::linkTo("v<0>.mp4", "v<0>.html") : "");
  }
  const std::string html = report::batchReportHtml("/r<oot>", table, "");
  size_t shown = 0, hidden = 0;
  for (size_t at = html.find("<tr>"); at != std::string::npos; at = html.find("<tr>", at + 1))
    ++shown;
  for (size_t at = html.find("<tr hidden>"); at != std::string::npos;
       at = html.find("<tr hidden>", at + 1))
    ++hidden;
  EXPECT_EQ(hidden, 7u);
  EXPECT_GE(shown, static_cast<size_t>(report::kPageRows));
  EXPECT_NE(html.find("<a href=\"v%3C0%3E.mp4/v%3C0%3E.html\">v&lt;0&gt;.mp4</a>"),
            std::string::npos);
  EXPECT_EQ(html.find("<oot>"), std::string::npos);
  EXPECT_EQ(html.find("v<1>"), std::string::npos);
  EXPECT_NE(html.find("No run saved measures"), std::string::npos);
}

TEST(ReportHtml, BatchTotalsCountOutcomesAndVerdicts) {
  report::BatchTable table;
  table.columns = {"Folder", "Outcome", "QC", "IsUnableToTest"};
  table.rows = {{"a", "END", "true", "false"},
                {"b", "END", "false", "true"},
                {"c", "Error could not open video path", "true", "false"},
                {"d", "not started", "", ""},
                {"e", "not started"}};
  const report::BatchTotals t = report::batchTotals(table);
  EXPECT_EQ(t.runs, 5);
  EXPECT_EQ(t.completed, 2);
  EXPECT_EQ(t.qcFailed, 1);
  EXPECT_EQ(t.unableToTest, 1);
  const std::map<std::string, int> failed = {{"Error could not open video path", 1},
                                             {"not started", 2}};
  EXPECT_EQ(t.failedByOutcome, failed);
}

// Only a batch with a strip gets thumbnails, their box and a policy that lets
// it show pictures beside it; one without (older batches, failed runs and
// programs' runs alone) keeps the page it had. A link is escaped as an
// attribute whatever a caller passes.
TEST(ReportHtml, OnlyABatchWithStripsShowsThumbnails) {
  const struct {
    const char* what;
    std::vector<std::string> frames;
    size_t thumbnails;
  } cases[] = {
      {"no strips listed", {}, 0},
      {"runs without a strip", {"", ""}, 0},
      {"a run with one", {"a%20b.mp4/frames.png", ""}, 1},
      {"a link of markup", {"\"><script>x</script>", "c/frames.png"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    report::BatchTable table;
    table.columns = {"Folder", "Outcome"};
    table.rows = {{"a b.mp4", "END"}, {"c", "Error could not open video path"}};
    table.frames = c.frames;
    const std::string html = report::batchReportHtml("/root", table, "");
    const bool shown = c.thumbnails > 0;
    size_t thumbnails = 0;
    for (size_t at = html.find("<img class=\"frames\""); at != std::string::npos;
         at = html.find("<img class=\"frames\"", at + 1))
      ++thumbnails;
    EXPECT_EQ(thumbnails, c.thumbnails);
    EXPECT_EQ(html.find("img-src data:;") != std::string::npos, !shown);
    EXPECT_EQ(html.find("img-src data: 'self';") != std::string::npos, shown);
    EXPECT_EQ(html.find("data-group=\"frames\"") != std::string::npos, shown);
    EXPECT_EQ(html.find("<script>x"), std::string::npos);
    for (const std::string& link : c.frames) {
      if (link.empty()) continue;
      EXPECT_NE(html.find("src=\"" + report::escapeHtml(link) + "\""), std::string::npos);
    }
  }
}
