// The trend chart: MSC above, score below, both against the position of the
// record, one colour per camera, the score bands shaded behind the MSC.
#include "Bounds.h"
#include "Chart.h"
#include "Levmarq.h"
#include "PngPage.h"
#include "Trend.h"
#include "host/Format.h"

#include <plplot.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace report {

namespace {

// Colour map 0: the fixed colours, then one per series, then a failed run's.
enum Colour { kBackground, kInk, kGrid, kBandEven, kBandOdd, kFixedColours };
constexpr Rgb kFixedPalette[kFixedColours] = {
    {255, 255, 255}, {30, 30, 30}, {215, 215, 215}, {246, 246, 250}, {226, 232, 244}};
constexpr int kRunFailedInk = kFixedColours + kSeriesColourCount;
constexpr int kColourCount = kRunFailedInk + 1;

// Areas, as fractions of the page.
// Right of the plots, the band labels, in the margin where no grid line runs.
constexpr double kPlotLeft = kTrendPlotLeft, kPlotRight = kTrendPlotRight;
constexpr double kMscBottom = 0.50, kMscTop = 0.90, kScoreBottom = 0.10, kScoreTop = 0.42;
constexpr double kPanelLeft = 0.79, kPanelRight = 0.99;
constexpr double kHeadroom = 1.08;      // space above the highest MSC
constexpr double kScoreMargin = 5.0;    // score units below 0 and above the top
constexpr double kLabelledBand = 0.05;  // bands thinner than this share go unlabelled
constexpr double kLabelGap = 0.6;       // from the plot's edge, in character heights
constexpr double kLineGap = 0.05;       // between panel lines, in panel heights
constexpr double kCountsTop = 0.30;     // first counts line, in panel heights
constexpr double kTextScale = 0.8;
constexpr double kLegendTextScale = 0.7;
constexpr double kLabelScale = 0.7;
constexpr double kLegendBoxScale = 0.8;

// Glyphs: a filled dot passed QC, a ring failed it, a cross could not test;
// an open square (in its own colour, whatever the camera, in the lane of its
// own) is a run that gave no result.
const char kPassGlyph[] = "#(850)";
const char kFailGlyph[] = "#(840)";
const char kUnableGlyph[] = "#(846)";
const char kRunFailedGlyph[] = "#(841)";
const char kMscLabel[] = "MSC";
const char kScoreLabel[] = "Score";
const char kFailedLaneLabel[] = "failed";
constexpr double kFailedLaneMiddle = 0.5;  // in the lane's height

// The marks of measured points come before the failed run's.
enum Mark { kPass, kFail, kUnable, kRunFailed, kMarkCount };
const char* const kGlyphs[kMarkCount] = {kPassGlyph, kFailGlyph, kUnableGlyph, kRunFailedGlyph};
// The dot is a smaller glyph than the ring and the cross.
constexpr double kGlyphScales[kMarkCount] = {1.8, 0.9, 0.9, 0.9};

Mark markOf(const TrendPoint& p) {
  if (p.runFailed) return kRunFailed;
  if (p.unableToTest) return kUnable;
  return p.qcFailed ? kFail : kPass;
}

// A time axis of a single moment still spans this, and every one has this
// share of its span as room at each end.
constexpr double kShortestTimeSpan = 10;
constexpr double kTimeMargin = 0.03;
constexpr int kMostTimeTicks = 8;
constexpr double kMinute = 60, kHour = 3600, kDay = 86400;
const TimeTicks kTimeSteps[] = {{1, "%H:%M:%S"},
                                {2, "%H:%M:%S"},
                                {5, "%H:%M:%S"},
                                {10, "%H:%M:%S"},
                                {30, "%H:%M:%S"},
                                {kMinute, "%H:%M"},
                                {5 * kMinute, "%H:%M"},
                                {15 * kMinute, "%H:%M"},
                                {kHour, "%m-%d %H:%M"},
                                {3 * kHour, "%m-%d %H:%M"},
                                {6 * kHour, "%m-%d %H:%M"},
                                {kDay, "%Y-%m-%d"},
                                {7 * kDay, "%Y-%m-%d"},
                                {30 * kDay, "%Y-%m-%d"},
                                {365 * kDay, "%Y"}};

double xOf(const TrendData& data, const TrendPoint& p) {
  return data.timeAxis ? p.time : p.position;
}

AxisRange xRange(const TrendData& data) {
  if (!data.timeAxis) {
    int last = 1;
    for (const TrendPoint& p : data.points) last = std::max(last, p.position);
    // Half a place of room at each end: 12 records give 0.5 to 12.5.
    return {0.5, last + 0.5};
  }
  double first = data.points.front().time, last = first;
  for (const TrendPoint& p : data.points) {
    first = std::min(first, p.time);
    last = std::max(last, p.time);
  }
  const double middle = (first + last) / 2;
  // Times from 0 to 100 give half = 100 * 0.53 = 53 around 50, so -3 to 103; a single moment gets
  // an axis of 10.6 seconds.
  const double half = std::max(last - first, kShortestTimeSpan) * (0.5 + kTimeMargin);
  return {middle - half, middle + half};
}

// The bottom axis: plain numbers, or times with round steps.
double xStep(const TrendData& data, const AxisRange& x) {
  if (!data.timeAxis) return 0;
  const TimeTicks ticks = timeTicks(x.high - x.low);
  // The format is PLplot state that the time labels read, so this has to run before the panel's
  // plbox calls.
  pltimefmt(ticks.format);
  return ticks.step;
}

// A failed run's record holds no measure: it does not stretch the range.
AxisRange mscRange(const TrendData& data) {
  double low = 0, high = 1;
  for (const TrendPoint& p : data.points) {
    if (p.runFailed) continue;
    low = std::min(low, p.msc);
    high = std::max(high, p.msc);
  }
  return drawableRange(low, high * kHeadroom);
}

// Draws every measured point of the series with its glyph, one call per
// group; failed runs stand in their lane instead.
void drawPoints(const TrendData& data, const std::vector<std::string>& cameras, bool score) {
  for (size_t s = 0; s < cameras.size(); ++s) {
    for (int mark = 0; mark < kRunFailed; ++mark) {
      plcol0(kFixedColours + static_cast<int>(s % kSeriesColourCount));
      plschr(0, kTextScale * kGlyphScales[mark]);
      std::vector<double> xs, ys;
      for (const TrendPoint& p : data.points) {
        if (p.camera != cameras[s] || markOf(p) != mark) continue;
        xs.push_back(xOf(data, p));
        ys.push_back(score ? p.score : p.msc);
      }
      if (!xs.empty()) plstring(static_cast<PLINT>(xs.size()), xs.data(), ys.data(), kGlyphs[mark]);
    }
  }
  plschr(0, kTextScale);
}

// Each score's MSC interval, shaded in turn and labelled where it is tall
// enough to read.
void drawBands(const AxisRange& x, const AxisRange& y) {
  const std::vector<ScoreBand> bands = ScoreBands();
  const double infinity = std::numeric_limits<double>::infinity();
  // There is one interval more than there are bands: interval 0 lies below the first edge and has
  // score 0, and interval i starts at the edge of bands[i - 1]. The infinities leave the outer
  // ends to the axis limits.
  for (size_t i = 0; i <= bands.size(); ++i) {
    const double from = std::max(y.low, i == 0 ? -infinity : bands[i - 1].lowestMsc);
    const double to = std::min(y.high, i == bands.size() ? infinity : bands[i].lowestMsc);
    if (!(from < to)) continue;
    PLFLT xs[] = {x.low, x.high, x.high, x.low};
    PLFLT ys[] = {from, from, to, to};
    plcol0(i % 2 == 0 ? kBandEven : kBandOdd);
    plfill(4, xs, ys);
    // Such a band is shaded but not labelled: on an axis 4 high, this drops the text of bands
    // under 0.2.
    if ((to - from) / (y.high - y.low) < kLabelledBand) continue;
    const int score = i == 0 ? 0 : bands[i - 1].score;
    plcol0(kInk);
    plschr(0, kTextScale * kLabelScale);
    // The place is a share of the right edge's height, not an MSC, so the band's middle is scaled
    // by the axis.
    plmtex("rv", kLabelGap, ((from + to) / 2 - y.low) / (y.high - y.low), 0,
           host::format("score %d", score).c_str());
    plschr(0, kTextScale);
  }
}

void drawMscPanel(const TrendData& data, const std::vector<std::string>& cameras) {
  const AxisRange x = xRange(data), y = mscRange(data);
  const double step = xStep(data, x);
  // No n: the time or position numbers stand under the score plot, which has the same x range. The
  // d makes PLplot treat the axis as time.
  const char* xAxis = data.timeAxis ? "bcstd" : "bcst";
  plvpor(kPlotLeft, kPlotRight, kMscBottom, kMscTop);
  plwind(x.low, x.high, y.low, y.high);
  // The filled bands would hide what was drawn before them, so they come first, then the grid, the
  // points and last the frame.
  drawBands(x, y);
  plcol0(kGrid);
  plbox(data.timeAxis ? "gd" : "g", step, 0, "g", 0, 0);
  drawPoints(data, cameras, false);
  plcol0(kInk);
  plbox(xAxis, step, 0, "bcnstv", 0, 0);
  pllab("", kMscLabel, plotText("Trend of MSC and score: " + data.source).c_str());
}

void drawScorePanel(const TrendData& data, const std::vector<std::string>& cameras) {
  const AxisRange x = xRange(data);
  const double xTick = xStep(data, x);
  const std::vector<ScoreBand> bands = ScoreBands();
  // The grid step is the lowest band's score, so the lines meet the scores of a scale with even
  // steps from 0.
  const double step = bands.front().score, top = bands.back().score;
  plvpor(kPlotLeft, kPlotRight, kScoreBottom, kScoreTop);
  plwind(x.low, x.high, -kScoreMargin, top + kScoreMargin);
  plcol0(kGrid);
  plbox(data.timeAxis ? "gd" : "g", xTick, 0, "g", step, 0);
  drawPoints(data, cameras, true);
  plcol0(kInk);
  plbox(data.timeAxis ? "bcnstd" : "bcnst", xTick, 0, "bcnstv", step, 0);
  pllab(plotText(data.positionLabel).c_str(), kScoreLabel, "");
}

bool anyRunFailed(const TrendData& data) {
  return std::any_of(data.points.begin(), data.points.end(),
                     [](const TrendPoint& p) { return p.runFailed; });
}

// The failed runs at their place on the x axis, in a lane of their own
// between the plots: outside both, so no band or scale holds them.
void drawFailedLane(const TrendData& data) {
  if (!anyRunFailed(data)) return;
  const AxisRange x = xRange(data);
  std::vector<double> xs, ys;
  for (const TrendPoint& p : data.points) {
    if (!p.runFailed) continue;
    xs.push_back(xOf(data, p));
    ys.push_back(kFailedLaneMiddle);
  }
  plvpor(kPlotLeft, kPlotRight, kFailedLaneBottom, kFailedLaneTop);
  plwind(x.low, x.high, 0, 1);
  plcol0(kGrid);
  plbox("bc", 0, 0, "bc", 0, 0);
  plcol0(kRunFailedInk);
  plschr(0, kTextScale * kGlyphScales[kRunFailed]);
  plstring(static_cast<PLINT>(xs.size()), xs.data(), ys.data(), kGlyphs[kRunFailed]);
  plschr(0, kTextScale * kLabelScale);
  plmtex("lv", kLabelGap, kFailedLaneMiddle, 1, kFailedLaneLabel);
  plschr(0, kTextScale);
}

struct LegendEntry {
  std::string text;
  int colour;
  Mark mark;
  bool box;  // a shaded box in place of the glyph
};

std::vector<LegendEntry> legendEntries(const std::vector<std::string>& cameras, bool runsFailed) {
  std::vector<LegendEntry> entries;
  for (size_t s = 0; s < cameras.size(); ++s) {
    entries.push_back({"camera " + cameras[s],
                       kFixedColours + static_cast<int>(s % kSeriesColourCount), kPass, false});
  }
  entries.push_back({"QC failed", kInk, kFail, false});
  entries.push_back({"unable to test", kInk, kUnable, false});
  if (runsFailed) entries.push_back({"run failed (no result)", kRunFailedInk, kRunFailed, false});
  entries.push_back({"score band", kBandOdd, kPass, true});
  return entries;
}

void drawLegend(const std::vector<std::string>& cameras, bool runsFailed) {
  const std::vector<LegendEntry> entries = legendEntries(cameras, runsFailed);
  const size_t n = entries.size();
  std::vector<std::string> texts;
  std::vector<const char*> textPointers, symbols;
  std::vector<PLINT> opts, textColours(n, kInk), boxColours, symbolColours, zeros(n, 0), ones(n, 1);
  std::vector<PLFLT> boxScales, unit(n, 1.0), none(n, 0.0), symbolScales;
  for (const LegendEntry& e : entries) {
    texts.push_back(plotText(e.text));
    opts.push_back(e.box ? PL_LEGEND_COLOR_BOX : PL_LEGEND_SYMBOL);
    boxColours.push_back(e.box ? e.colour : 0);
    boxScales.push_back(e.box ? kLegendBoxScale : 0.0);
    symbolColours.push_back(e.colour);
    symbolScales.push_back(kGlyphScales[e.mark]);
    symbols.push_back(e.box ? "" : kGlyphs[e.mark]);
  }
  for (const std::string& t : texts) textPointers.push_back(t.c_str());
  PLFLT width = 0, height = 0;
  pllegend(&width, &height, PL_LEGEND_BACKGROUND | PL_LEGEND_BOUNDING_BOX,
           PL_POSITION_TOP | PL_POSITION_LEFT | PL_POSITION_INSIDE, 0.0, 0.0, 0.1, kBackground,
           kInk, 1, 0, 0, static_cast<PLINT>(n), opts.data(), 1.0, kLegendTextScale, 2.0, 0.0,
           textColours.data(), textPointers.data(), boxColours.data(), zeros.data(),
           boxScales.data(), unit.data(), zeros.data(), ones.data(), none.data(),
           symbolColours.data(), symbolScales.data(), ones.data(), symbols.data());
}

void drawCounts(const TrendData& data) {
  int failed = 0, unable = 0, runsFailed = 0;
  for (const TrendPoint& p : data.points) {
    failed += markOf(p) == kFail;
    unable += markOf(p) == kUnable;
    runsFailed += markOf(p) == kRunFailed;
  }
  std::vector<std::string> lines = {host::format("records: %zu", data.points.size()),
                                    host::format("QC failed: %d", failed),
                                    host::format("unable to test: %d", unable)};
  if (runsFailed > 0) lines.push_back(host::format("runs failed: %d", runsFailed));
  double y = kCountsTop;
  plcol0(kInk);
  for (const std::string& line : lines) {
    plptex(0.0, y, 1.0, 0.0, 0.0, line.c_str());
    y -= kLineGap;
  }
}

void drawSidePanel(const TrendData& data, const std::vector<std::string>& cameras) {
  plvpor(kPanelLeft, kPanelRight, kScoreBottom, kMscTop);
  plwind(0, 1, 0, 1);
  drawLegend(cameras, anyRunFailed(data));
  drawCounts(data);
}

}  // namespace

std::vector<std::string> trendLegend(const TrendData& data) {
  std::vector<std::string> texts;
  for (const LegendEntry& e : legendEntries(cameraSeries(data.points), anyRunFailed(data)))
    texts.push_back(e.text);
  return texts;
}

TimeTicks timeTicks(double span) {
  for (const TimeTicks& t : kTimeSteps) {
    // An hour, 3600 seconds, would need 12 ticks at five minutes but 4 at fifteen, so the step is
    // 900.
    if (span / t.step <= kMostTimeTicks) return t;
  }
  // Spans of more than 8 * 365 days end here and get more than eight ticks.
  return kTimeSteps[sizeof kTimeSteps / sizeof kTimeSteps[0] - 1];
}

bool drawTrendChart(const std::string& path, const TrendData& data, std::string& error) {
  std::string png;
  // The image is complete in memory before path is used, so a failed drawing writes no file.
  if (!drawTrendPng(data, png, error)) return false;
  return writeOutput(path, png, "the chart", error);
}

bool drawTrendPng(const TrendData& data, std::string& png, std::string& error) {
  if (data.points.empty()) {
    error = data.source + " holds no record with measures";
    return false;
  }
  Rgb palette[kColourCount];
  std::copy(kFixedPalette, kFixedPalette + kFixedColours, palette);
  for (int s = 0; s < kSeriesColourCount; ++s) palette[kFixedColours + s] = seriesColour(s);
  palette[kRunFailedInk] = kFailedRunColour;
  PngPage page;
  if (!page.begin(kChartWidth, kChartHeight, palette, kColourCount, error)) return false;
  plschr(0, kTextScale);
  const std::vector<std::string> cameras = cameraSeries(data.points);
  drawMscPanel(data, cameras);
  drawScorePanel(data, cameras);
  drawFailedLane(data);
  drawSidePanel(data, cameras);
  return page.finishBytes(png, error);
}

}  // namespace report
