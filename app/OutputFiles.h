// The files of an output folder, by name: the run log, the XML history, the
// latest result and the signal dump, which is named after the video. The
// run, the report and the fuzz targets take the names from here alone; the
// batch job and the Python module from the C interface, which gives these.
#pragma once

#include <cstddef>
#include <string>

inline constexpr char kRunLogFile[] = "AlgorithmLog.txt";
inline constexpr char kHistoryFile[] = "Tests.xml";
inline constexpr char kResultFile[] = "results.json";

// The dump's name: the movie file name with every "mp4" removed, then "txt"
// ("test.mp4" gives "test.txt", "clip.avi" "clip.avitxt").
inline constexpr char kDumpDroppedText[] = "mp4";
inline constexpr char kDumpExtension[] = "txt";

// The name without its extension; files drawn from the dump (the report's
// chart) take the same stem.
inline std::string signalDumpStem(const std::string& movieFileName) {
  const std::string dropped = kDumpDroppedText;
  std::string stem;
  std::size_t from = 0;
  for (std::size_t at = movieFileName.find(dropped); at != std::string::npos;
       at = movieFileName.find(dropped, from)) {
    stem.append(movieFileName, from, at - from);
    from = at + dropped.size();
  }
  return stem.append(movieFileName, from, std::string::npos);
}

inline std::string signalDumpName(const std::string& movieFileName) {
  return signalDumpStem(movieFileName) + kDumpExtension;
}
