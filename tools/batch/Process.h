// Child processes of the batch, started with fork/exec (posix_spawn) from an
// argument vector: no shell ever reads a command line the batch composes.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace batch {

// The exit status a shell gives a program it could not start.
inline constexpr int kNotRun = 127;

struct Command {
  Command(std::vector<std::string> words, std::string in = "", bool output = false,
          bool silent = false)
      : argv(std::move(words)), input(std::move(in)), takeOutput(output), quiet(silent) {}
  std::vector<std::string> argv;  // argv[0] a path, or a name looked up on PATH
  std::string input;              // standard input; without it, the batch's own
  bool takeOutput;                // standard output into Finished::out
  bool quiet;                     // standard error to /dev/null
};

struct Finished {
  int status = kNotRun;  // the exit status; 128 + N for signal N
  std::string out;
};

Finished run(const Command& command);

// A child whose standard output the caller reads line by line.
struct Reader {
  pid_t pid = -1;
  int fd = -1;
};
Reader startReading(const std::vector<std::string>& argv);
// A child with the batch's own streams, and its exit status once it ends.
pid_t startProgram(const std::vector<std::string>& argv);
int waitProgram(pid_t pid);
// Its next line, without the line feed; false at the end of its output.
bool nextLine(Reader& reader, std::string& buffer, std::string& line);
int finish(Reader& reader);

// A child's output as a shell's $(...) takes it: without the line feeds
// that end it; and line by line.
std::string trimmed(std::string text);
std::vector<std::string> linesOf(const std::string& text);
// Values as NUL-terminated records, as the job and GNU parallel --null read them.
std::string records(const std::vector<std::string>& values);

// The program as `command -v` finds it: a name with a "/" when it can be
// run, else the first executable of that name on PATH; "" when none.
std::string findProgram(const std::string& name);

}  // namespace batch
