// The built program as a child process under the test's control: started
// without waiting, its standard output captured to a file or read line by
// line from a pipe, killed at a chosen moment, and waited for with a
// deadline that only guards against a hang.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

enum class Stdout { File, Pipe };

// How a child ended. A child still running at the deadline is killed and
// reported as hung.
struct Outcome {
  bool exited = false;  // ended by exit(), with status
  int status = -1;
  int signal = 0;  // the signal that ended it, if one did
  bool hung = false;
  std::string out, err;
};

class Child {
 public:
  // Starts the program with the arguments; standard input is /dev/null.
  // Extra "NAME=value" entries are added to the environment.
  Child(const std::string& program, const std::vector<std::string>& args,
        Stdout mode = Stdout::File, const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of a piped standard output, without its line feed; false
  // at the end of the stream or when nothing came before the deadline.
  bool readLine(std::string& line, double timeoutSeconds);
  // Closes the test's end of the pipe, as a host that stops listening does.
  void closeStdout();
  void kill(int signal);
  Outcome wait(double timeoutSeconds);

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
  bool piped_ = false;
  std::string pending_;   // piped bytes read but not yet returned as lines
  std::string received_;  // every piped byte, for the outcome
  std::string outPath_, errPath_;
  bool reaped_ = false;
};

// The built program's path.
std::string analyzerPath();

// Runs body in a forked process whose files cannot grow past limit bytes
// (RLIMIT_FSIZE, with SIGXFSZ ignored): writes past it fail as on a full
// disk. Returns body's result, or -1 when the process did not exit.
int withFileSizeLimit(std::size_t limit, const std::function<int()>& body);

// The threads a process has now, but for any named except; 0 once it has
// ended (a zombie's are gone).
int threadsOf(pid_t pid, const std::string& except = "");

// The most threads the child had at once, sampled until it ends.
int mostThreadsOf(const Child& child);

}  // namespace testing_support
