/*
 * Starts child programs, moves bytes through pipes to and from them, and turns the way they end
 * into one status number. run does it all in one call: it feeds input, collects output and waits.
 * startReading, nextLine and finish split the same work for output that is read while the child
 * runs, and must be called in that order; startProgram and waitProgram do without pipes. A few
 * helpers for text, records and program lookup follow.
 */
#include "Process.h"

#include "host/Paths.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace batch {
namespace {

// A child killed by a signal is reported as a shell does it: SIGTERM, 15, gives 143.
constexpr int kSignalBase = 128;
constexpr size_t kReadChunk = 4096;
const char kNullDevice[] = "/dev/null";

// The pointers lead into words, which must stay alive and unchanged while the result is used. The
// null pointer at the end is what the spawn call stops at.
std::vector<char*> argvOf(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int statusOf(int waited) {
  if (WIFEXITED(waited)) return WEXITSTATUS(waited);
  if (WIFSIGNALED(waited)) return kSignalBase + WTERMSIG(waited);
  return kNotRun;
}

int waitFor(pid_t pid) {
  int waited = 0;
  while (::waitpid(pid, &waited, 0) < 0) {
    // A signal handler can interrupt the wait while the child still runs, so only other errors
    // give up.
    if (errno != EINTR) return kNotRun;
  }
  return statusOf(waited);
}

// The pipe ends a child gets and the batch keeps; -1 where none.
struct Pipes {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  // Closes what is still open on each way out of a function. An end that is closed earlier or
  // handed on must be set to -1 first, or its number would be closed twice.
  ~Pipes() {
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

pid_t spawn(const std::vector<std::string>& words, Pipes& pipes, bool quiet) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipes are opened close-on-exec, but the copies made by dup2 are not, so the child keeps
  // only its standard streams. A stream without a pipe is inherited from the batch.
  if (pipes.in[0] >= 0) posix_spawn_file_actions_adddup2(&actions, pipes.in[0], STDIN_FILENO);
  if (pipes.out[1] >= 0) posix_spawn_file_actions_adddup2(&actions, pipes.out[1], STDOUT_FILENO);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, kNullDevice, O_WRONLY, 0);
  std::vector<char*> argv = argvOf(words);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

bool readAll(int fd, std::string& bytes) {
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    bytes.append(chunk, static_cast<size_t>(n));
  }
}

void writeAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void closeEnd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool isExecutable(const std::string& path) {
  struct stat info {};
  // Folders can pass the X_OK test too, so the file type is checked first.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Finished run(const Command& command) {
  Pipes pipes;
  Finished finished;
  const bool feeds = !command.input.empty();
  if ((feeds && ::pipe2(pipes.in, O_CLOEXEC) != 0) ||
      (command.takeOutput && ::pipe2(pipes.out, O_CLOEXEC) != 0))
    return finished;
  const pid_t pid = spawn(command.argv, pipes, command.quiet);
  // The batch must drop its copies of the child's ends: while it held the writing end of the
  // output, readAll would never see the end of the file.
  closeEnd(pipes.in[0]);
  closeEnd(pipes.out[1]);
  if (pid < 0) return finished;
  if (feeds) {
    // A child that ends before it has read its input must not end the
    // batch: the write fails instead, for the moment of it.
    struct sigaction ignore {
    }, saved{};
    // Set after the spawn, so the child does not inherit the ignored signal.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);
    writeAll(pipes.in[1], command.input);
    // Closing this end tells the child that its input is complete.
    closeEnd(pipes.in[1]);
    ::sigaction(SIGPIPE, &saved, nullptr);
  }
  // Read to the end before waiting, as a child blocked on a full pipe would never exit.
  if (command.takeOutput) readAll(pipes.out[0], finished.out);
  finished.status = waitFor(pid);
  return finished;
}

Reader startReading(const std::vector<std::string>& argv) {
  Pipes pipes;
  Reader reader;
  if (::pipe2(pipes.out, O_CLOEXEC) != 0) return reader;
  reader.pid = spawn(argv, pipes, false);
  if (reader.pid < 0) return reader;
  reader.fd = pipes.out[0];
  // The descriptor now belongs to the Reader; -1 keeps the destructor from closing it.
  pipes.out[0] = -1;
  return reader;
}

pid_t startProgram(const std::vector<std::string>& argv) {
  Pipes none;
  return spawn(argv, none, false);
}

int waitProgram(pid_t pid) { return pid < 0 ? kNotRun : waitFor(pid); }

// The caller keeps buffer between calls, as one read may bring several lines or part of one. Text
// after the last newline stays in buffer and is not returned as a line.
bool nextLine(Reader& reader, std::string& buffer, std::string& line) {
  for (;;) {
    const size_t feed = buffer.find('\n');
    if (feed != std::string::npos) {
      line = buffer.substr(0, feed);
      buffer.erase(0, feed + 1);
      return true;
    }
    char chunk[kReadChunk];
    const ssize_t n = reader.fd < 0 ? 0 : ::read(reader.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

int finish(Reader& reader) {
  // Closed before the wait, so a child still writing gets an error or SIGPIPE instead of blocking
  // on a full pipe.
  closeEnd(reader.fd);
  return reader.pid < 0 ? kNotRun : waitFor(reader.pid);
}

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string records(const std::vector<std::string>& values) {
  std::string bytes;
  // The NUL is added as a character, since the literal "\0" would append nothing. "ab" and "c"
  // become five bytes.
  for (const std::string& v : values) bytes += v + '\0';
  return bytes;
}

std::string findProgram(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return isExecutable(name) ? name : "";
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "";
  // The <= lets an empty last entry count as the current folder: for "/bin:" the second round
  // starts at 5, the length, and tries ".".
  for (size_t from = 0; from <= folders.size();) {
    const size_t end = std::min(folders.find(':', from), folders.size());
    const std::string folder = end == from ? "." : folders.substr(from, end - from);
    const std::string candidate = host::joinPath(folder, name);
    if (isExecutable(candidate)) return candidate;
    from = end + 1;
  }
  return "";
}

}  // namespace batch
