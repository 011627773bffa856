// The run's signal dump read back: the name the analyzer gives it and the 80
// values it holds, refused whole when it is not a completed run's dump.
#pragma once

#include "motion_analyzer.h"

#include <string>
#include <vector>

namespace report {

// Values in the dump of a completed run, one per sample.
constexpr int kSeriesLength = MA_SERIES_CAPACITY;

// The dump's file name for a video, as the run names it (signalDumpName). A
// path is reduced to its file name first.
std::string dumpFileName(const std::string& videoFileName);

// The path of the dump of a video in folder. The result files name a video
// whose name is not UTF-8 with U+FFFD in place of each invalid sequence (and
// of each character XML cannot hold), while the run named the dump by the
// name's own bytes: for such a name, the one entry of the folder that reads
// as the dump's name once made valid the same way is the dump. False, with
// the reason, when more than one does; with none, the path is the name as
// given, so that reading it says what is missing.
bool findSignalDump(const std::string& folder, const std::string& videoFileName, std::string& path,
                    std::string& error);

// The chart's file name: the dump's stem, "png" in place of its extension.
std::string chartFileName(const std::string& videoFileName);

struct SeriesRead {
  bool ok = false;
  std::vector<double> values;
  std::string error;  // why the file was refused, naming it
};

// Reads one "%f," value per line; anything else, a value no run writes
// (beyond kLargestRunValue), or a count other than kSeriesLength, refuses the
// file.
SeriesRead readSignalDump(const std::string& path);

}  // namespace report
