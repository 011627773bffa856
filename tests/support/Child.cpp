/*
 * Starts programs as child processes, feeds their output back to the tests and ends them under a
 * time limit. Standard output goes either to a temporary file or through a pipe that can be read
 * line by line while the child runs; standard error goes to a file. Reading from the pipe fills
 * two buffers, one consumed line by line and one that keeps everything for the final outcome. Once
 * the child has been reaped, no signal is sent to its pid any more. The remaining functions run a
 * body under a file size limit and count a process's threads.
 */
#include "support/Child.h"

#include "support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace testing_support {
namespace {

constexpr auto kPollStep = std::chrono::milliseconds(2);

// The pid keeps test processes running at the same time apart, and the serial separates the calls
// within one process.
std::string uniqueStreamPath(const char* stream) {
  static int serial = 0;
  return (std::filesystem::temp_directory_path() /
          ("ma-child-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + "." + stream))
      .string();
}

[[noreturn]] void execChild(const std::vector<std::string>& argvText,
                            const std::vector<std::string>& env) {
  std::vector<char*> argv;
  for (const auto& a : argvText) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // putenv keeps the pointer instead of copying the text, so env must live until execv, as it does
  // here. Entries have the form NAME=value.
  for (const auto& entry : env) putenv(const_cast<char*>(entry.c_str()));
  execv(argv[0], argv.data());
  _exit(127);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string analyzerPath() { return MOTION_ANALYZER_PATH; }

Child::Child(const std::string& program, const std::vector<std::string>& args, Stdout mode,
             const std::vector<std::string>& env)
    : outPath_(uniqueStreamPath("out")), errPath_(uniqueStreamPath("err")) {
  std::vector<std::string> argvText = {program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  int fds[2] = {-1, -1};
  // Close-on-exec keeps the original pipe ends out of the started program; the copy dup2 makes on
  // standard output does not inherit the flag and stays open.
  if (mode == Stdout::Pipe && pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    stdinFromNothingInChild();
    if (mode == Stdout::Pipe) {
      if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
    } else {
      redirectInChild(outPath_, STDOUT_FILENO);
    }
    redirectInChild(errPath_, STDERR_FILENO);
    execChild(argvText, env);
  }
  // The parent gives up its write end, or reads would never report end of file after the child is
  // gone.
  if (mode == Stdout::Pipe) {
    ::close(fds[1]);
    pipe_ = fds[0];
    piped_ = true;
  }
}

Child::~Child() {
  // A child nobody waited for is killed and reaped here, so that no running process or zombie
  // outlives the object.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  closeStdout();
  std::remove(outPath_.c_str());
  std::remove(errPath_.c_str());
}

bool Child::readLine(std::string& line, double timeoutSeconds) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // A line already buffered is returned even when the time is up or the pipe is closed. Text
    // without a final newline stays in pending_ and yields false.
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    const double left = timeoutSeconds - secondsSince(start);
    if (pipe_ < 0 || left <= 0) return false;
    pollfd p{pipe_, POLLIN, 0};
    // The added millisecond keeps a short remainder from being cut to a zero timeout: 0.0004 s
    // left gives 0 + 1 = 1 ms.
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(pipe_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
    received_.append(buffer, static_cast<size_t>(n));
  }
}

void Child::closeStdout() {
  if (pipe_ >= 0) ::close(pipe_);
  pipe_ = -1;
}

void Child::kill(int signal) {
  // After reaping, the system may hand the pid to another process, so the signal is withheld. A
  // child that has ended but is not yet reaped ignores it, and wait still reports its own exit.
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

Outcome Child::wait(double timeoutSeconds) {
  Outcome outcome;
  if (pid_ <= 0) return outcome;
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  // The pipe is drained meanwhile, so a child never blocks on a full pipe.
  std::string ignored;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (secondsSince(start) > timeoutSeconds) {
      outcome.hung = true;
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    if (pipe_ >= 0) {
      // Each call waits only a few milliseconds, so this also paces the loop; the lines dropped
      // here remain in received_.
      readLine(ignored, 0.002);
    } else {
      std::this_thread::sleep_for(kPollStep);
    }
  }
  reaped_ = true;
  // Collects what was still in the pipe when the child ended. It stops at end of file or after
  // 0.05 s without a full line, so a descendant holding the pipe open silently cannot block it.
  while (pipe_ >= 0 && readLine(ignored, 0.05)) {
  }
  // A child may exit between the deadline and the kill, so a hung run is excluded even if its
  // status shows a normal exit.
  outcome.exited = !outcome.hung && WIFEXITED(status);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  outcome.out = piped_ ? received_ : readFile(outPath_);
  outcome.err = readFile(errPath_);
  return outcome;
}

// The limit is set in a forked child because it would otherwise stay on the test process. Only the
// low eight bits of the body's result come back; -1 means the fork failed or the child did not
// exit by itself.
int withFileSizeLimit(std::size_t limit, const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    // With the signal ignored, a write past the limit fails with an error the body can see,
    // instead of killing the process.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit cap{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (setrlimit(RLIMIT_FSIZE, &cap) != 0) _exit(126);
    _exit(body());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int threadsOf(pid_t pid, const std::string& except) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string stat = readFile(proc + "/stat");
  // The command name stands in parentheses and may itself contain ")", so the state is looked up
  // after the last one. A zombie, state Z, counts as having no threads.
  const size_t end = stat.rfind(')');
  if (end == std::string::npos || stat.compare(end + 1, 3, " Z ") == 0) return 0;
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator it(proc + "/task", error), last; !error && it != last;
       it.increment(error)) {
    count += except.empty() || readFile(it->path().string() + "/comm") != except + "\n";
  }
  return count;
}

int mostThreadsOf(const Child& child) {
  constexpr int kSampleMicroseconds = 2000;
  int most = 0;
  // Sampling ends when the child is a zombie or gone, so a peak shorter than the pause between
  // samples can be missed.
  for (int now; (now = threadsOf(child.pid())) > 0; usleep(kSampleMicroseconds)) {
    most = std::max(most, now);
  }
  return most;
}

}  // namespace testing_support
