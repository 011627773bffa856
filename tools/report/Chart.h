// The PNG chart of one run: the 80 motion values against their loop frames,
// the refitted two-exponential curve, the shaded tail window, and the run's
// measures and QC verdict beside them.
#pragma once

#include "Bounds.h"
#include "Refit.h"
#include "RunSummary.h"

#include <cstddef>
#include <string>
#include <vector>

namespace report {

constexpr int kChartWidth = 1200;
constexpr int kChartHeight = 700;
// The right edge of the panel beside the chart, as a share of the width:
// PLplot clips the panel's text there.
constexpr double kPanelRight = 0.99;
// The plot's left and right edges, as shares of the width.
constexpr double kPlotLeft = 0.09, kPlotRight = 0.68;
// The title is centred over the plot, nearer the page's left edge than its
// right: it has twice that distance. The widest characters (a W, an em dash)
// take 20 pixels at the chart's text size; 21 keeps a margin. Two lines fit
// above the plot.
constexpr double kTitleCentre = (kPlotLeft + kPlotRight) / 2;
constexpr int kWidestCharPixels = 21;
constexpr std::size_t kTitleColumns =
    static_cast<std::size_t>(2 * kTitleCentre * kChartWidth) / kWidestCharPixels;
constexpr std::size_t kTitleLines = 2;
// The last 20 values: the tail that the tail mean, slope and FSCR use
// (Chart.cpp holds it to the run's own).
constexpr int kTailLength = 20;

struct ChartInput {
  std::string title;
  std::vector<double> series;
  Refit fit;
  // Null when the folder's results.json belongs to another video.
  const RunSummary* summary = nullptr;
  std::vector<std::string> notes;
};

// "pass", or why the test failed QC.
std::string qcVerdict(const RunSummary& summary);

// The lines written beside the chart, in order.
std::vector<std::string> measureLines(const RunSummary* summary, const Refit& fit);

// A note cut into lines of at most columns characters (code points of
// valid UTF-8), at spaces where it can be and inside a word longer than a
// line where it cannot. Nothing for an empty note.
std::vector<std::string> wrapText(const std::string& text, std::size_t columns);

// The chart's title in at most maxLines lines of at most columns code points
// (as wrapText cuts them): where the whole title does not fit, its middle
// gives way to an ellipsis, so that its start and its end both stay.
std::vector<std::string> titleLines(const std::string& title, std::size_t columns,
                                    std::size_t maxLines);

// The value axis: its values are shown in units of 10^exponent (a multiple
// of three, 0 below a thousand), and its label names the unit with that
// factor (in PLplot's superscript escapes).
struct ValueAxis {
  int exponent;
  std::string label;
};
ValueAxis valueAxis(const AxisRange& range);

// False, with the reason in error, when the PNG could not be drawn or
// written (path "-" is standard output).
bool drawChart(const std::string& path, const ChartInput& input, std::string& error);
// The PNG's bytes.
bool drawChartPng(const ChartInput& input, std::string& png, std::string& error);

}  // namespace report
