// The signal dump: the smoothed motion series as text, one "%f," line per
// value, named after the video by signalDumpName.
#pragma once

#include "OutputFiles.h"

#include <string>

void saveAsFileAction(const double* series, int count, const std::string& movieFileName,
                      const std::string& outputFolder);
