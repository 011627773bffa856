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
  std::string camera;
  double msc = 0;
  int score = 0;
  bool qcFailed = false;
  bool unableToTest = false;
};

struct TrendData {
  std::string source;
  std::string positionLabel;  // what the position counts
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
std::vector<std::string> cameraSeries(const std::vector<TrendPoint>& points);

// The colour of the n-th series (from 0); they repeat past the last.
constexpr int kSeriesColourCount = 8;
Rgb seriesColour(int series);

// False, with the reason, when the chart could not be drawn or written.
bool drawTrendChart(const std::string& path, const TrendData& data, std::string& error);

}  // namespace report
