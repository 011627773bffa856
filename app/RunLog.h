// The run log kRunLogFile: one timestamped line per entry, appended across
// runs, never rewritten.
#pragma once

#include "OutputFiles.h"

#include <string>

// Appends "<timestamp> <message>" to the run log in the folder. A failure
// (missing folder, no permission) loses the entry silently: the run goes on.
void handlefile(const std::string& message, const std::string& folder);
