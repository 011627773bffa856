// The trend of a camera or a method over many runs: MSC and score of every
// record of a folder's history, or of every row of a batch's summary.csv,
// against its position there, one series per camera ID.
#pragma once

#include "Rgb.h"

#include <ostream>
#include <string>
#include <vector>

namespace report {

struct TrendPoint {
  int position = 0;  // record number in the history, row number in the summary
  double time = 0;   // the run's start, seconds since 1970 UTC, when hasTime
  bool hasTime = false;
  std::string camera;
  double msc = 0;
  int score = 0;
  bool qcFailed = false;
  bool unableToTest = false;
  // A summary's run that gave no result (its Outcome not END): its record
  // holds the defaults it was left with, drawn apart from the measures.
  bool runFailed = false;
};

// The colour of a failed run's marker and its legend entry.
inline constexpr Rgb kFailedRunColour = {200, 30, 30};

// Where the trend chart draws, as fractions of the page from its left and
// its bottom: the plots' left and right edges, and the lane between the MSC
// and the score plot where failed runs stand (only when there is one), apart
// from the measures their records hold no value of.
inline constexpr double kTrendPlotLeft = 0.08, kTrendPlotRight = 0.72;
inline constexpr double kFailedLaneBottom = 0.435, kFailedLaneTop = 0.485;

struct TrendData {
  std::string source;
  std::string positionLabel;  // what the x axis shows
  // The x axis is the runs' start times: a summary whose StartedAt column
  // holds a time on every row drawn. Otherwise it is the position.
  bool timeAxis = false;
  std::vector<TrendPoint> points;
};

// A score as the result files write it: "0".."80", or ">90" for 90.
bool parseScore(const std::string& text, int& score);

// Reads an output folder's Tests.xml (as readHistoryFile does) or a
// summary.csv, its columns found by name. Every record or row left out (a
// damaged record, a run that saved nothing, an MSC no run writes) is noted
// on notes. False, with
// the reason, when the source is neither or cannot be read.
bool readTrendSource(const std::string& source, TrendData& data, std::ostream& notes,
                     std::string& error);

// Camera IDs in the order they first appear: the series, in legend order.
// A failed run draws no series' point, so its camera is none of them.
std::vector<std::string> cameraSeries(const std::vector<TrendPoint>& points);

// The colour of the n-th series (from 0); they repeat past the last.
constexpr int kSeriesColourCount = 8;
Rgb seriesColour(int series);

// The legend's entries as the chart names them, in its order.
std::vector<std::string> trendLegend(const TrendData& data);

// False, with the reason, when the chart could not be drawn or written
// (path "-" is standard output).
bool drawTrendChart(const std::string& path, const TrendData& data, std::string& error);
bool drawTrendPng(const TrendData& data, std::string& png, std::string& error);

// The time axis' tick step in seconds for a span of that many seconds, from a
// fixed list of round steps, and the strftime format of its labels.
struct TimeTicks {
  double step;
  const char* format;
};
TimeTicks timeTicks(double span);

}  // namespace report
