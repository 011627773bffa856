#include "Chart.h"

#include "Bounds.h"
#include "PngPage.h"
#include "RunConstants.h"
#include "host/Format.h"
#include "host/Text.h"

#include <plplot.h>

#include <algorithm>
#include <cmath>
#include <sstream>

static_assert(report::kTailLength == run::kTailLength, "the chart's tail is the run's");

namespace report {

namespace {

// Colour map 0 indices (0 is the background).
enum Colour { kBackground, kInk, kSample, kCurve, kTail, kPass, kFail, kGrid, kColourCount };
constexpr Rgb kPalette[kColourCount] = {{255, 255, 255}, {30, 30, 30},    {31, 96, 180},
                                        {214, 80, 32},   {255, 226, 160}, {20, 130, 60},
                                        {200, 30, 30},   {215, 215, 215}};

// Plot and panel areas, as fractions of the page.
constexpr double kAreaBottom = 0.12, kAreaTop = 0.88;
constexpr double kPanelLeft = 0.72;
constexpr double kHeadroom = 1.08;  // space above the highest value
constexpr double kLineGap = 0.065;  // between panel lines, in panel heights
constexpr double kTextScale = 0.8;  // of PLplot's default character height
// Notes are set a little smaller than the measures and wrapped to this many
// characters: that many of the widest (an em dash, a W) still end inside the
// panel, where PLplot clips its text, and each fixed note keeps to one line.
constexpr double kNoteScale = 0.85;
constexpr std::size_t kNoteColumns = 18;
// The last title line stands where pllab puts the title; the one above it
// this far higher, both in character heights.
constexpr double kTitleDisplacement = 2.0, kTitleLineGap = 1.6;
constexpr double kSymbolScale = 0.7;
constexpr double kCurveWidth = 2.5;

// UTF-8 continuation bytes are 10xxxxxx.
constexpr unsigned char kContinuationMask = 0xC0, kContinuation = 0x80;

const char kSampleGlyph[] = "#(840)";  // a small circle
const char kEllipsis[] = "\u2026";
const char kXLabel[] = "Loop frame of the sample (0 = video frame 301)";
// The value axis is drawn in units of 10^exponent motion units, the
// exponent a multiple of three, so the label says the scale at the axis
// itself (PLplot's own factor sits in the page's corner).
const char kYLabelStart[] = "Smoothed motion value (";
const char kMotionUnits[] = "motion units)";
constexpr int kExponentStep = 3;

std::vector<double> sampleFrames(int count) {
  std::vector<double> frames;
  for (int i = 0; i < count; ++i) frames.push_back(static_cast<double>(i * kSampleStep));
  return frames;
}

void shadeTail(int count, double yLow, double yHigh) {
  const double half = kSampleStep / 2.0;
  const double left = (count - kTailLength) * kSampleStep - half;
  const double right = (count - 1) * kSampleStep + half;
  PLFLT xs[] = {left, right, right, left};
  PLFLT ys[] = {yLow, yLow, yHigh, yHigh};
  plcol0(kTail);
  plfill(4, xs, ys);
}

void drawLegend() {
  const PLINT opts[] = {PL_LEGEND_SYMBOL, PL_LEGEND_LINE, PL_LEGEND_COLOR_BOX};
  const char* texts[] = {"motion values", "refitted curve", "tail window (last 20)"};
  const PLINT textColours[] = {kInk, kInk, kInk};
  const PLINT boxColours[] = {0, 0, kTail}, boxPatterns[] = {0, 0, 0};
  const PLFLT boxScales[] = {0, 0, 0.8}, boxWidths[] = {0, 0, 1};
  const PLINT lineColours[] = {0, kCurve, 0}, lineStyles[] = {0, 1, 0};
  const PLFLT lineWidths[] = {0, kCurveWidth, 0};
  const PLINT symbolColours[] = {kSample, 0, 0}, symbolNumbers[] = {1, 0, 0};
  const PLFLT symbolScales[] = {kSymbolScale, 0, 0};
  const char* symbols[] = {kSampleGlyph, "", ""};
  PLFLT width = 0, height = 0;
  pllegend(&width, &height, PL_LEGEND_BACKGROUND | PL_LEGEND_BOUNDING_BOX,
           PL_POSITION_BOTTOM | PL_POSITION_LEFT | PL_POSITION_INSIDE, 0.0, 0.0, 0.1, kBackground,
           kInk, 1, 0, 0, 3, opts, 1.0, 0.9, 2.0, 0.0, textColours, texts, boxColours, boxPatterns,
           boxScales, boxWidths, lineColours, lineStyles, lineWidths, symbolColours, symbolScales,
           symbolNumbers, symbols);
}

// Drawn at every frame, so it reads as a curve. A fit that runs away is cut
// to the window here: PLplot is never handed a point far outside it.
void drawCurve(const Refit& fit, int lastFrame, const AxisRange& y, double scale) {
  const std::vector<double> curve = fittedCurve(fit, lastFrame);
  plcol0(kCurve);
  plwidth(kCurveWidth);
  for (CurvePiece& piece : curveInBand(curve, y.low, y.high)) {
    for (double& v : piece.y) v /= scale;
    plline(static_cast<PLINT>(piece.x.size()), piece.x.data(), piece.y.data());
  }
  plwidth(1);
}

// Lines from the bottom one up, each centred over the plot.
void drawTitle(const std::string& title) {
  const std::vector<std::string> lines = titleLines(title, kTitleColumns, kTitleLines);
  double displacement = kTitleDisplacement;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    plmtex("t", displacement, 0.5, 0.5, plotText(*line).c_str());
    displacement += kTitleLineGap;
  }
}

void drawSeries(const ChartInput& input) {
  const int count = static_cast<int>(input.series.size());
  const std::vector<double> frames = sampleFrames(count);
  const double lastFrame = frames.back();
  const double high = std::max(*std::max_element(input.series.begin(), input.series.end()), 1.0);
  const double low = std::min(*std::min_element(input.series.begin(), input.series.end()), 0.0);
  const AxisRange y = drawableRange(low, high * kHeadroom);
  const ValueAxis axis = valueAxis(y);
  const double scale = std::pow(10.0, axis.exponent);
  std::vector<double> scaled = input.series;
  for (double& v : scaled) v /= scale;
  plvpor(kPlotLeft, kPlotRight, kAreaBottom, kAreaTop);
  plwind(-kSampleStep, lastFrame + kSampleStep, y.low / scale, y.high / scale);
  shadeTail(count, y.low / scale, y.high / scale);
  plcol0(kGrid);
  plbox("g", 0, 0, "g", 0, 0);
  if (input.fit.usable) drawCurve(input.fit, static_cast<int>(lastFrame), y, scale);
  plcol0(kSample);
  plschr(0, kTextScale * kSymbolScale);
  plstring(count, frames.data(), scaled.data(), kSampleGlyph);
  plschr(0, kTextScale);
  plcol0(kInk);
  plbox("bcnst", 0, 0, "bcnstv", 0, 0);
  pllab(kXLabel, axis.label.c_str(), "");
  drawTitle(input.title);
}

bool startsCodePoint(char c) {
  return (static_cast<unsigned char>(c) & kContinuationMask) != kContinuation;
}

std::size_t codePoints(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), startsCodePoint));
}

// The words between spaces, each longer than columns cut into pieces of
// columns characters.
std::vector<std::string> wordsOf(const std::string& text, std::size_t columns) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    std::string piece;
    std::size_t length = 0;
    for (char c : word) {
      if (startsCodePoint(c)) {
        if (length == columns) {
          words.push_back(piece);
          piece.clear();
          length = 0;
        }
        ++length;
      }
      piece += c;
    }
    words.push_back(piece);
  }
  return words;
}

// Writes one panel line at height y; the next line's height.
double panelLine(const std::string& line, double y, int colour) {
  plcol0(colour);
  plptex(0.0, y, 1.0, 0.0, 0.0, plotText(line).c_str());
  return y - kLineGap;
}

int lineColour(const std::string& line) {
  if (line.rfind("QC: ", 0) != 0) return kInk;
  return line == "QC: pass" ? kPass : kFail;
}

void drawPanel(const ChartInput& input) {
  plvpor(kPanelLeft, kPanelRight, kAreaBottom, kAreaTop);
  plwind(0, 1, 0, 1);
  double y = 1.0 - kLineGap;
  for (const std::string& line : measureLines(input.summary, input.fit)) {
    y = panelLine(line, y, lineColour(line));
  }
  plschr(0, kTextScale * kNoteScale);
  for (const std::string& note : input.notes) {
    for (const std::string& line : wrapText(host::sanitizeForXml(note), kNoteColumns)) {
      y = panelLine(line, y, kInk);
    }
  }
  plschr(0, kTextScale);
  drawLegend();
}

}  // namespace

std::vector<std::string> wrapText(const std::string& text, std::size_t columns) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t lineLength = 0;
  for (const std::string& word : wordsOf(text, columns)) {
    const std::size_t length = codePoints(word);
    if (lineLength > 0 && lineLength + 1 + length > columns) {
      lines.push_back(line);
      line.clear();
      lineLength = 0;
    }
    line += (lineLength > 0 ? " " : "") + word;
    lineLength += (lineLength > 0 ? 1 : 0) + length;
  }
  if (lineLength > 0) lines.push_back(line);
  return lines;
}

namespace {

// The text cut to keep code points, its ends kept and an ellipsis between.
std::string shortenedInTheMiddle(const std::string& text, std::size_t keep) {
  const std::size_t head = keep / 2, tail = keep - head;
  const std::size_t total = codePoints(text);
  std::string start, end;
  std::size_t index = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (startsCodePoint(text[i])) ++index;
    if (index <= head) start += text[i];
    if (index > total - tail) end += text[i];
  }
  return start + kEllipsis + end;
}

}  // namespace

std::vector<std::string> titleLines(const std::string& title, std::size_t columns,
                                    std::size_t maxLines) {
  const std::string text = host::sanitizeForXml(title);
  std::vector<std::string> lines = wrapText(text, columns);
  for (std::size_t keep = codePoints(text); lines.size() > maxLines && keep > 0;) {
    lines = wrapText(shortenedInTheMiddle(text, --keep), columns);
  }
  return lines;
}

ValueAxis valueAxis(const AxisRange& range) {
  const double largest = std::max(std::fabs(range.low), std::fabs(range.high));
  int exponent = 0;
  if (largest >= std::pow(10.0, kExponentStep)) {
    exponent = static_cast<int>(std::floor(std::log10(largest))) / kExponentStep * kExponentStep;
  }
  ValueAxis axis{exponent, kYLabelStart};
  if (exponent != 0) axis.label += host::format("\u00D710#u%d#d ", exponent);
  axis.label += kMotionUnits;
  return axis;
}

std::string qcVerdict(const RunSummary& summary) {
  if (summary.unableToTest) return "fail, unable to test";
  return summary.qc ? "pass" : "fail";
}

std::vector<std::string> measureLines(const RunSummary* summary, const Refit& fit) {
  std::vector<std::string> lines;
  if (summary != nullptr) {
    lines.push_back(host::format("FSCR: %.3f", summary->fscr));
    lines.push_back(host::format("FVSCR: %.6f", summary->fvscr));
    lines.push_back(host::format("MSC: %.2f", summary->msc));
    lines.push_back(host::format("Score: %d", summary->score));
    lines.push_back(host::format("R-squared: %.6f", summary->rsqr));
  }
  lines.push_back(host::format("R-squared refitted: %.6f", fit.rsqr));
  if (summary != nullptr) lines.push_back("QC: " + qcVerdict(*summary));
  return lines;
}

bool drawChartPng(const ChartInput& input, std::string& png, std::string& error) {
  PngPage page;
  if (!page.begin(kChartWidth, kChartHeight, kPalette, kColourCount, error)) return false;
  plschr(0, kTextScale);
  drawSeries(input);
  drawPanel(input);
  return page.finishBytes(png, error);
}

bool drawChart(const std::string& path, const ChartInput& input, std::string& error) {
  std::string png;
  if (!drawChartPng(input, png, error)) {
    error += " for " + path;
    return false;
  }
  return writeOutput(path, png, "the chart", error);
}

}  // namespace report
