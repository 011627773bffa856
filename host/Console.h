// The two streams of the process: standard output carries the host protocol
// (progress and status lines, read by the host as they come, so every line is
// flushed at once); standard error carries the diagnostic log.
#pragma once

#include <functional>
#include <string>

namespace host {

// Writes the text to standard output and flushes it.
void printOut(const std::string& text);
// Writes one diagnostic line: on standard error, or to the sink of the
// DiagnosticScope open on this thread.
void diagLog(const std::string& message);

// Writes the line and a line feed on standard error, whatever scope is open.
void printErrLine(const std::string& line);

// While it lives, this thread's diagnostic lines go to the sink, without
// their line feed; an empty sink makes them silent. Runs on several threads
// each keep their own.
class DiagnosticScope {
 public:
  using Sink = std::function<void(const std::string& line)>;
  explicit DiagnosticScope(Sink sink);
  ~DiagnosticScope();
  DiagnosticScope(const DiagnosticScope&) = delete;
  DiagnosticScope& operator=(const DiagnosticScope&) = delete;

 private:
  friend void diagLog(const std::string& message);
  Sink sink_;
  DiagnosticScope* outer_;
};
// A host may close its end of either stream before the run ends: the run must
// still finish and save its results, so a write to a closed pipe fails
// quietly instead of ending the process (SIGPIPE is ignored).
void keepRunningWhenOutputCloses();

}  // namespace host
