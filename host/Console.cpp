/*
 * Writes and flushes text on the two standard streams, and routes diagnostics through a per-thread
 * chain of scopes. Opening a scope makes it current and closing it restores the outer one, so
 * scopes must end in reverse order.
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
}

DiagnosticScope::DiagnosticScope(Sink sink) : sink_(std::move(sink)), outer_(currentScope) {
  currentScope = this;
}

DiagnosticScope::~DiagnosticScope() { currentScope = outer_; }

void diagLog(const std::string& message) {
  // Messages may end in their own line feed; the log adds one only when missing.
  std::string line = message;
  if (!line.empty() && line.back() == '\n') line.pop_back();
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
  // The scope ends first: while it is open, diagLog would push each line back into lines_ during
  // the loop instead of passing it outwards.
  scope_.reset();
  for (const std::string& line : lines_) diagLog(line);
}

void keepRunningOnFailedWrites() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace host
