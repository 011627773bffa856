/*
 * Writes text to the process streams, flushing after each write, and routes diagnostic lines per
 * thread. Two thread-local pointers name the innermost open scopes; a constructor links itself in
 * front and its destructor restores the outer one, so scopes must end on their own thread, in
 * reverse order. With no scope open, lines go to standard error and causes are dropped.
 */
#include "Console.h"

#include <csignal>
#include <cstdio>

namespace host {

void printOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

namespace {
thread_local DiagnosticScope* currentScope = nullptr;
thread_local CauseScope* currentCauses = nullptr;

std::string withoutLineFeed(const std::string& message) {
  return !message.empty() && message.back() == '\n' ? message.substr(0, message.size() - 1)
                                                    : message;
}
}  // namespace

CauseScope::CauseScope() : outer_(currentCauses) { currentCauses = this; }
CauseScope::~CauseScope() { currentCauses = outer_; }

void noteCause(const std::string& cause) {
  // The first cause wins: "a\n" and then "b" leaves "a". An empty cause leaves the place free for
  // the next.
  if (currentCauses == nullptr || !currentCauses->first_.empty()) return;
  try {
    currentCauses->first_ = withoutLineFeed(cause);
  } catch (...) {
    // Without memory for the cause the run's line still goes out.
  }
}

void diagCause(const std::string& message) {
  noteCause(message);
  diagLog(message);
}

DiagnosticScope::DiagnosticScope(Sink sink) : sink_(std::move(sink)), outer_(currentScope) {
  currentScope = this;
}

DiagnosticScope::~DiagnosticScope() { currentScope = outer_; }

void diagLog(const std::string& message) {
  // Messages may end in their own line feed; the log adds one only when missing.
  const std::string line = withoutLineFeed(message);
  if (currentScope == nullptr) return printErrLine(line);
  if (currentScope->sink_) currentScope->sink_(line);
}

void printErrLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

DeferredDiagnostics::DeferredDiagnostics() {
  scope_.emplace([this](const std::string& line) { lines_.push_back(line); });
}

DeferredDiagnostics::~DeferredDiagnostics() {
  // The scope must close first: while it is open, diagLog would push each line back into lines_
  // during the loop instead of passing it outward.
  scope_.reset();
  for (const std::string& line : lines_) diagLog(line);
}

void keepRunningOnFailedWrites() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace host
