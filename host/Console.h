// The two streams of the process: standard output carries the host protocol
// (progress and status lines, read by the host as they come, so every line is
// flushed at once); standard error carries the diagnostic log.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace host {

// Writes the text to standard output and flushes it.
void printOut(const std::string& text);
// Writes one diagnostic line: on standard error, or to the sink of the
// DiagnosticScope open on this thread.
void diagLog(const std::string& message);

// Writes one diagnostic line as diagLog does and, where a CauseScope is open
// on this thread and holds no cause yet, keeps it as the run's cause: a line
// that tells why the run could not go on (an FFmpeg error, an errno text, a
// shortage), never a trace line that every run writes.
void diagCause(const std::string& message);
// Keeps a cause that the library does not write itself (a line FFmpeg
// printed, a text an FFmpeg call returned), as diagCause would.
void noteCause(const std::string& cause);

// While it lives, the first cause this thread tells is kept; the scope
// nests, an inner one keeping its own.
class CauseScope {
 public:
  CauseScope();
  ~CauseScope();
  CauseScope(const CauseScope&) = delete;
  CauseScope& operator=(const CauseScope&) = delete;
  const std::string& first() const { return first_; }

 private:
  friend void noteCause(const std::string& cause);
  std::string first_;
  CauseScope* outer_;
};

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

// While it lives, this thread's diagnostic lines are kept back, and they are
// delivered in order when it ends: lines written while a lock is held reach
// the sink only after the lock is released, so a sink that starts another
// run into the same folder cannot wait on that lock.
class DeferredDiagnostics {
 public:
  DeferredDiagnostics();
  ~DeferredDiagnostics();
  DeferredDiagnostics(const DeferredDiagnostics&) = delete;
  DeferredDiagnostics& operator=(const DeferredDiagnostics&) = delete;

 private:
  std::vector<std::string> lines_;
  std::optional<DiagnosticScope> scope_;
};

// A host may close its end of either stream before the run ends, and a
// file-size limit may stop a write: the run must still finish, cut off what
// it could not write whole and report it, so such writes fail with an error
// instead of ending the process (SIGPIPE and SIGXFSZ are ignored).
void keepRunningOnFailedWrites();

}  // namespace host
