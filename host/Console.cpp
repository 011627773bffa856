#include "Console.h"

#include <csignal>
#include <cstdio>

namespace host {

void printOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void diagLog(const std::string& message) {
  // Messages may end in their own line feed; the log adds one only when missing.
  std::string line = message;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void keepRunningWhenOutputCloses() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace host
