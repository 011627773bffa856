// The signal dump: the smoothed motion series as text, one "%f," line per
// value, named after the video ("test.mp4" gives "test.txt").
#pragma once

#include <string>

void saveAsFileAction(const double* series, int count, const std::string& movieFileName,
                      const std::string& outputFolder);
