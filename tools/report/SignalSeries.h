// The run's signal dump read back: the name the analyzer gives it and the 80
// values it holds, refused whole when it is not a completed run's dump.
#pragma once

#include "app/RunConstants.h"

#include <string>
#include <vector>

namespace report {

// Values in the dump of a completed run, one per sample.
constexpr int kSeriesLength = run::kSeriesCapacity;

// The dump's file name for a video, as the run names it (signalDumpName). A
// path is reduced to its file name first.
std::string dumpFileName(const std::string& videoFileName);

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
