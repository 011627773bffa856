// The signal dump: the smoothed motion series as text, one "%f," line per
// value, named after the video ("test.mp4" gives "test.txt").
#pragma once

#include <string>

// The dump's name without its "txt": the movie file name with every "mp4"
// removed. Files drawn from the dump (the report's chart) take the same stem.
std::string signalDumpStem(const std::string& movieFileName);

void saveAsFileAction(const double* series, int count, const std::string& movieFileName,
                      const std::string& outputFolder);
