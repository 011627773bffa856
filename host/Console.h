// The two streams of the process: standard output carries the host protocol
// (progress and status lines, read by the host as they come, so every line is
// flushed at once); standard error carries the diagnostic log.
#pragma once

#include <string>

namespace host {

// Writes the text to standard output and flushes it.
void printOut(const std::string& text);
// Writes one diagnostic line on standard error.
void diagLog(const std::string& message);
// A host may close its end of either stream before the run ends: the run must
// still finish and save its results, so a write to a closed pipe fails
// quietly instead of ending the process (SIGPIPE is ignored).
void keepRunningWhenOutputCloses();

}  // namespace host
