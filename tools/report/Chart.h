// The PNG chart of one run: the 80 motion values against their loop frames,
// the refitted two-exponential curve, the shaded tail window, and the run's
// measures and QC verdict beside them.
#pragma once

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
// The last 20 values: the tail that the tail mean, slope and FSCR use.
constexpr int kTailLength = run::kTailLength;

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

// False, with the reason in error, when the PNG could not be drawn.
bool drawChart(const std::string& path, const ChartInput& input, std::string& error);

}  // namespace report
