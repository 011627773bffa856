// The run log "AlgorithmLog.txt": one timestamped line per entry, appended
// across runs, never rewritten.
#pragma once

#include <string>

inline constexpr char kRunLogFile[] = "AlgorithmLog.txt";

// Appends "<timestamp> <message>" to the run log in the folder. A failure
// (missing folder, no permission) loses the entry silently: the run goes on.
void handlefile(const std::string& message, const std::string& folder);
