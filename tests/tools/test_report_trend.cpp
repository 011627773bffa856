// motion-report's trend chart of many runs: the scores and columns read
// from a summary.csv or a folder's history, the time axis, the score
// bands and their labels, failed runs apart from the measures, and the
// sources it refuses.
#include "Chart.h"
#include "Levmarq.h"
#include "Trend.h"
#include "support/TestSupport.h"
#include "tools/ReportTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

using namespace testing_support;
using namespace report_testing;

namespace {

// Pixels of exactly this colour: the centres of a series' dots.
size_t pixelsOf(const Png& png, report::Rgb colour) {
  size_t count = 0;
  for (size_t i = 0; i + 2 < png.rgb.size(); i += 3) {
    count += png.rgb[i] == colour.r && png.rgb[i + 1] == colour.g && png.rgb[i + 2] == colour.b;
  }
  return count;
}

size_t inkedPixels(const Png& png) {
  size_t inked = 0;
  for (size_t i = 0; i + 2 < png.rgb.size(); i += 3) {
    inked += png.rgb[i] != 0xFF || png.rgb[i + 1] != 0xFF || png.rgb[i + 2] != 0xFF;
  }
  return inked;
}

// A full-sized chart far from blank, showing both cameras' series.
void expectTrendPicture(const std::string& path) {
  const Png png = readPng(path);
  ASSERT_TRUE(png.ok) << path;
  EXPECT_EQ(png.width, report::kChartWidth);
  EXPECT_EQ(png.height, report::kChartHeight);
  EXPECT_GT(inkedPixels(png), png.rgb.size() / 3 / 10);
  EXPECT_GT(pixelsOf(png, report::seriesColour(0)), 0u) << "first camera's series";
  EXPECT_GT(pixelsOf(png, report::seriesColour(1)), 0u) << "second camera's series";
}

// The columns another helper appends; the reader must not care.
const char kLaterColumns[] = ",VideoPath,VideoBytes,VideoSHA256,StartedAt,FinishedAt,Host";

}  // namespace

TEST(ScoreBands, EdgesAreWhereTheScaleSteps) {
  const std::vector<ScoreBand> bands = ScoreBands();
  ASSERT_EQ(bands.size(), 9u);
  double previous = 0;
  for (size_t i = 0; i < bands.size(); ++i) {
    const ScoreBand& b = bands[i];
    EXPECT_EQ(b.score, static_cast<int>(i + 1) * 10);
    EXPECT_GT(b.lowestMsc, previous);
    EXPECT_EQ(CalcTalvoScore(b.lowestMsc), b.score) << b.lowestMsc;
    EXPECT_EQ(CalcTalvoScore(std::nextafter(b.lowestMsc, 0.0)), b.score - 10) << b.lowestMsc;
    previous = b.lowestMsc;
  }
}

TEST(TrendRead, ScoresAsTheResultFilesWriteThem) {
  const struct {
    const char* text;
    int score;  // -1: refused
  } cases[] = {{"0", 0}, {"30", 30}, {"80", 80},  {">90", 90}, {"90", 90},
               {"", -1}, {"x", -1},  {"3.5", -1}, {"-10", -1}, {"95", -1}};
  for (const auto& c : cases) {
    int score = -1;
    EXPECT_EQ(report::parseScore(c.text, score), c.score >= 0) << c.text;
    if (c.score >= 0) {
      EXPECT_EQ(score, c.score) << c.text;
    }
  }
}

TEST(TrendRead, SummaryColumnsAreFoundByName) {
  TempDir dir;
  const std::string extra = ",\"/v/a,b.mp4\",12,\"ab\"\"c\",\"t0\",\"t1\",\"two\nlines\"";
  writeFile(dir.file("summary.csv"),
            std::string(kSummaryHeader) + kLaterColumns + "\r\n" +
                summaryRow("a.mp4", "312", "23.900488", "30", "true", "false") + extra + "\r\n" +
                "\"b.mp4\",\"not started\",,,,,,,,,,,,,,,\n" +
                summaryRow("c.mp4", "119", "95.5", "90", "false", "true") + extra + "\n");
  report::TrendData data;
  std::ostringstream notes;
  std::string error;
  ASSERT_TRUE(report::readTrendSource(dir.file("summary.csv"), data, notes, error)) << error;
  ASSERT_EQ(data.points.size(), 2u);
  const report::TrendPoint& a = data.points[0];
  const report::TrendPoint& c = data.points[1];
  EXPECT_EQ(a.position, 1);
  EXPECT_EQ(a.camera, "312");
  EXPECT_EQ(a.msc, 23.900488);
  EXPECT_EQ(a.score, 30);
  EXPECT_FALSE(a.qcFailed || a.unableToTest);
  EXPECT_EQ(c.position, 3);
  EXPECT_EQ(c.camera, "119");
  EXPECT_EQ(c.score, 90);
  EXPECT_TRUE(c.qcFailed && c.unableToTest);
  EXPECT_EQ(notes.str(), "motion-report: summary.csv row 2 skipped: the run saved no results\n");
}

// The x axis is time when every row drawn has its run's start, the row
// number otherwise (a history stores no times at all).
TEST(TrendRead, StartTimesOfASummaryBecomeTheAxis) {
  const std::string header = std::string(kSummaryHeader) + ",StartedAt";
  const std::string a = summaryRow("a.mp4", "312", "1.0", "0", "true", "false");
  const std::string b = summaryRow("b.mp4", "312", "2.0", "0", "true", "false");
  const struct {
    std::string text;
    bool timeAxis;
    const char* label;
  } cases[] = {
      {header + "\n" + a + ",\"2026-01-02T03:04:05Z\"\n" + b + ",\"2026-01-02T03:05:05Z\"\n", true,
       "Start of the run (UTC)"},
      {header + "\n" + a + ",\"2026-01-02T03:04:05Z\"\n" + b + ",\n", false,
       "Row number in summary.csv"},
      {header + "\n" + a + ",\"yesterday\"\n", false, "Row number in summary.csv"},
      {std::string(kSummaryHeader) + "\n" + a + "\n", false, "Row number in summary.csv"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    writeFile(dir.file("summary.csv"), c.text);
    report::TrendData data;
    std::ostringstream notes;
    std::string error;
    ASSERT_TRUE(report::readTrendSource(dir.file("summary.csv"), data, notes, error)) << error;
    EXPECT_EQ(data.timeAxis, c.timeAxis) << c.text;
    EXPECT_EQ(data.positionLabel, c.label) << c.text;
    if (c.timeAxis) {
      EXPECT_EQ(data.points[0].time, 1767323045.0);
      EXPECT_EQ(data.points[1].time, 1767323105.0);
    }
    ASSERT_TRUE(report::drawTrendChart(dir.file("t.png"), data, error)) << error;
    const Png png = readPng(dir.file("t.png"));
    EXPECT_EQ(png.width, report::kChartWidth) << c.text;
  }
  report::TrendData history;
  std::ostringstream notes;
  std::string error;
  TempDir folder;
  writeRisingVideo(folder.file("v.avi"));
  runAnalyzer({folder.file("v.avi"), knownCamera(), "1.0", folder.path()});
  ASSERT_TRUE(report::readTrendSource(folder.path(), history, notes, error)) << error;
  EXPECT_FALSE(history.timeAxis);
}

// The score bands' labels stand right of the MSC plot: nothing drawn
// across the page (a grid line or a band, a long run of one colour other
// than the background's) may cross the strip they are written in, while
// the labels themselves put ink there.
TEST(TrendChart, BandLabelsStandWhereNoGridLineRuns) {
  constexpr int kLongRun = 20;
  // The strip between the plot's right edge (0.72) and the legend (0.79),
  // over the MSC panel (0.50 to 0.90 of the height, from the bottom).
  const int left = static_cast<int>(0.725 * report::kChartWidth);
  const int right = static_cast<int>(0.785 * report::kChartWidth);
  const int top = static_cast<int>(0.11 * report::kChartHeight);
  const int bottom = static_cast<int>(0.49 * report::kChartHeight);
  report::TrendData data;
  data.source = "bands";
  data.positionLabel = "Record";
  for (int i = 1; i <= 10; ++i)
    data.points.push_back({i, 0, false, "312", 4.0 * i, 10, false, false});
  TempDir dir;
  std::string error;
  ASSERT_TRUE(report::drawTrendChart(dir.file("t.png"), data, error)) << error;
  const Png png = readPng(dir.file("t.png"));
  ASSERT_TRUE(png.ok);
  int longestRun = 0, ink = 0;
  for (int y = top; y < bottom; ++y) {
    int run = 0;
    const unsigned char* last = nullptr;
    for (int x = left; x < right; ++x) {
      const unsigned char* p = &png.rgb[3 * (static_cast<size_t>(y) * png.width + x)];
      const bool background = p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF;
      const bool same = last != nullptr && std::equal(p, p + 3, last);
      run = background ? 0 : (same ? run + 1 : 1);
      last = p;
      longestRun = std::max(longestRun, run);
      ink += p[0] < 128 && p[1] < 128 && p[2] < 128;
    }
  }
  EXPECT_LT(longestRun, kLongRun);
  EXPECT_GT(ink, 0) << "no band label in the strip";
}

TEST(TrendChart, TimeTicksAreRoundStepsAtMostEightToTheAxis) {
  const struct {
    double span, step;
    const char* format;
  } cases[] = {{8, 1, "%H:%M:%S"},
               {30, 5, "%H:%M:%S"},
               {200, 30, "%H:%M:%S"},
               {400, 60, "%H:%M"},
               {7200, 900, "%H:%M"},
               {86400, 3 * 3600.0, "%m-%d %H:%M"},
               {30 * 86400.0, 7 * 86400.0, "%Y-%m-%d"}};
  for (const auto& c : cases) {
    const report::TimeTicks t = report::timeTicks(c.span);
    EXPECT_EQ(t.step, c.step) << c.span;
    EXPECT_STREQ(t.format, c.format) << c.span;
    EXPECT_LE(c.span / t.step, 8) << c.span;
  }
}

TEST(TrendRead, SourceThatIsNeitherIsRefused) {
  TempDir dir;
  writeFile(dir.file("notes.txt"), "just some text\n");
  writeFile(dir.file("empty.csv"), "");
  std::string header = kSummaryHeader;
  header.replace(header.find(",MSC,"), 5, ",");
  writeFile(dir.file("no-msc.csv"), header + "\n");
  ASSERT_EQ(mkfifo(dir.file("fifo.csv").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(dir.file("empty-folder").c_str(), 0755), 0);
  const struct {
    const char* source;
    const char* message;
  } cases[] = {
      {"notes.txt", "is neither an output folder nor a summary.csv: it has no column Camera_ID"},
      {"empty.csv", "is neither an output folder nor a summary.csv: it is empty"},
      {"no-msc.csv", "is neither an output folder nor a summary.csv: it has no column MSC"},
      {"fifo.csv", "is neither an output folder nor a summary.csv: "},
      {"missing", "is neither an output folder nor a summary.csv: cannot read"},
      {"empty-folder", "cannot read "},
  };
  for (const auto& c : cases) {
    const Outcome r = runReportWithDeadline({"--trend", dir.file(c.source), dir.file("t.png")});
    ASSERT_FALSE(r.hung) << c.source;
    EXPECT_EQ(r.status, 1) << c.source;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.source << ": " << r.err;
    EXPECT_FALSE(fileExists(dir.file("t.png"))) << c.source;
  }
}

TEST(TrendChart, FromAFolderAndFromASummary) {
  TempDir dir;
  writeRisingVideo(dir.file("rise.avi"));
  for (const char* camera : {"312", "119", "312", "119"}) {
    runAnalyzer({dir.file("rise.avi"), camera, "1.0", dir.path()});
  }
  Outcome r = runReportWithDeadline({"--trend", dir.path(), dir.file("folder.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, dir.file("folder.png") + "\n");
  expectTrendPicture(dir.file("folder.png"));

  writeFile(dir.file("summary.csv"),
            std::string(kSummaryHeader) + "\n" +
                summaryRow("a", "312", "23.9", "30", "true", "false") + "\n" +
                summaryRow("b", "119", "8.5", "10", "false", "false") + "\n" +
                summaryRow("c", "119", "70.0", "70", "true", "true") + "\n");
  r = runReportWithDeadline({"--trend", dir.file("summary.csv"), dir.file("summary.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  expectTrendPicture(dir.file("summary.png"));
}

namespace {

// Near the colour: the middle of a thin anti-aliased stroke.
constexpr int kStrokeTolerance = 40;
bool nearColour(const Png& png, int x, int y, report::Rgb c) {
  const unsigned char* p = &png.rgb[3 * (static_cast<size_t>(y) * png.width + x)];
  return std::abs(p[0] - c.r) <= kStrokeTolerance && std::abs(p[1] - c.g) <= kStrokeTolerance &&
         std::abs(p[2] - c.b) <= kStrokeTolerance;
}

struct Box {
  double left, right, bottom, top;  // fractions of the page, from its left and its bottom
};

// Pixels near the colour inside the box.
size_t pixelsNear(const Png& png, report::Rgb c, const Box& box) {
  size_t n = 0;
  for (int y = static_cast<int>((1 - box.top) * png.height);
       y < static_cast<int>((1 - box.bottom) * png.height); ++y) {
    for (int x = static_cast<int>(box.left * png.width);
         x < static_cast<int>(box.right * png.width); ++x) {
      n += nearColour(png, x, y, c);
    }
  }
  return n;
}

std::string pngOf(const report::TrendData& data) {
  std::string png, error;
  EXPECT_TRUE(report::drawTrendPng(data, png, error)) << error;
  return png;
}

}  // namespace

// A failed run's record holds the defaults it was left with: the chart
// draws it in the lane between the plots at its row, named in the legend,
// and whatever its record holds moves nothing in the plots, their range or
// their bands.
TEST(TrendChart, FailedRunsStandInTheirLaneOutsideThePlots) {
  report::TrendData data;
  data.source = "failed";
  data.positionLabel = "Record";
  const int rows = 8;
  const std::vector<int> failedRows = {3, 6};
  for (int i = 1; i <= rows; ++i) {
    const bool failed = std::find(failedRows.begin(), failedRows.end(), i) != failedRows.end();
    // The failed runs are all of a camera that gave no result.
    data.points.push_back({i, 0, false, failed ? "119" : "312", failed ? 0.0 : 20.0 + i,
                           failed ? 0 : 30, false, false, failed});
  }
  const std::string drawn = pngOf(data);
  // Other defaults in the failed runs' records change nothing.
  report::TrendData other = data;
  for (report::TrendPoint& p : other.points) {
    if (p.runFailed) {
      p.msc = 400;
      p.score = 80;
      p.qcFailed = true;
    }
  }
  EXPECT_TRUE(pngOf(other) == drawn) << "a failed run's record moved the plots";

  TempDir dir;
  writeFile(dir.file("t.png"), drawn);
  const Png png = readPng(dir.file("t.png"));
  ASSERT_TRUE(png.ok);
  const report::Rgb failedInk = report::kFailedRunColour;
  // The x axis runs from half a row before the first to half after the last.
  const auto xOfRow = [&](int row) {
    return report::kTrendPlotLeft +
           (row - 0.5) / rows * (report::kTrendPlotRight - report::kTrendPlotLeft);
  };
  const double halfMarker = 0.01;
  for (int row = 1; row <= rows; ++row) {
    const bool failed = std::find(failedRows.begin(), failedRows.end(), row) != failedRows.end();
    const Box marker = {xOfRow(row) - halfMarker, xOfRow(row) + halfMarker,
                        report::kFailedLaneBottom, report::kFailedLaneTop};
    EXPECT_EQ(pixelsNear(png, failedInk, marker) > 0, failed) << "row " << row;
  }
  const Box plotsAbove = {report::kTrendPlotLeft, report::kTrendPlotRight,
                          report::kFailedLaneTop + 0.005, 1};
  const Box plotsBelow = {report::kTrendPlotLeft, report::kTrendPlotRight, 0,
                          report::kFailedLaneBottom - 0.005};
  EXPECT_EQ(pixelsNear(png, failedInk, plotsAbove), 0u) << "a failed run in the MSC plot";
  EXPECT_EQ(pixelsNear(png, failedInk, plotsBelow), 0u) << "a failed run in the score plot";

  const auto named = [](const report::TrendData& d, const std::string& entry) {
    const std::vector<std::string> legend = report::trendLegend(d);
    return std::count(legend.begin(), legend.end(), entry);
  };
  const char kFailedEntry[] = "run failed (no result)";
  EXPECT_EQ(named(data, kFailedEntry), 1);
  EXPECT_EQ(named(data, "camera 312"), 1);
  EXPECT_EQ(named(data, "camera 119"), 0) << "a series with no point drawn";
  report::TrendData completed = data;
  completed.points.erase(std::remove_if(completed.points.begin(), completed.points.end(),
                                        [](const report::TrendPoint& p) { return p.runFailed; }),
                         completed.points.end());
  EXPECT_EQ(named(completed, kFailedEntry), 0);
  // Without a failed run there is no lane: nothing of its colour at all.
  writeFile(dir.file("c.png"), pngOf(completed));
  const Png plain = readPng(dir.file("c.png"));
  EXPECT_EQ(pixelsNear(plain, failedInk, {0, 1, 0, 1}), 0u);
}
