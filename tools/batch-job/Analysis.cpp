#include "Analysis.h"

#include "host/Cpus.h"

#include "Outcomes.h"
#include "RootFiles.h"

#include "motion_analyzer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <vector>

namespace batch {
namespace {

constexpr int kExecFailed = 127;  // as a shell reports a program it could not run
const char kVersionOption[] = "-v";
constexpr size_t kReadChunk = 4096;
const char kLineFeed = '\n';

void writeAll(int fd, const char* text, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, text + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk: the run goes on, as the program's would
    done += static_cast<size_t>(n);
  }
}

void writeAll(int fd, const std::string& text) { writeAll(fd, text.data(), text.size()); }

struct Streams {
  int out, err;
  const RunFolder& folder;
};

void onLine(const char* line, void* user) {
  writeAll(static_cast<Streams*>(user)->out, std::string(line) + kLineFeed);
}

// Its files are named as the user knows the folder, not by its descriptor.
void onDiagnostic(const char* line, void* user) {
  const Streams& streams = *static_cast<Streams*>(user);
  writeAll(streams.err, streams.folder.shownText(line) + kLineFeed);
}

// While it lives, standard error is the run's: what the decoder's libraries
// print there goes to stderr.txt, as it does from the program.
class StandardErrorTo {
 public:
  // The duplicate keeps the earlier standard error open for the destructor to put back;
  // close-on-exec keeps it out of executed programs.
  explicit StandardErrorTo(int fd) : saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) {
    ::dup2(fd, STDERR_FILENO);
  }
  ~StandardErrorTo() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StandardErrorTo(const StandardErrorTo&) = delete;
  StandardErrorTo& operator=(const StandardErrorTo&) = delete;

 private:
  int saved_;
};

RunEnd runInProcess(const AnalysisRequest& r, int outFd, int errFd) {
  Streams streams{outFd, errFd, r.folder};
  const StandardErrorTo redirected(errFd);
  const ma_request request{r.video.c_str(), r.camera.c_str(), r.hostVersion.c_str(),
                           r.folder.path().c_str(), onDiagnostic};
  ma_run* run = ma_run_new(&request);
  if (run == nullptr) return {};
  ma_run_set_line_fn(run, onLine);
  ma_run_set_max_frame_pixels(run, r.maxFramePixels);
  ma_run_set_threads(run, r.cpus.threads);
  if (r.frames != nullptr) ma_run_set_frame_fn(run, &report::StripFrames::receive, r.frames);
  ma_result result;
  const int outcome = ma_run_execute(run, nullptr, &streams, &result);
  // Its files named as in stderr.txt, not by the descriptor.
  RunEnd end{true, static_cast<ma_outcome>(outcome), r.folder.shownText(ma_run_reason(run))};
  ma_run_free(run);
  return end;
}

// A program to start, its argument vector made before the fork: the child
// of a process with other threads (the job hashes the video on one) may not
// allocate, for another thread may have held the allocator's lock.
struct Exec {
  explicit Exec(const std::vector<std::string>& args) : args(args), failed(args[0] + ": ") {
    for (const std::string& a : this->args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
  }
  Exec(const Exec&) = delete;
  Exec& operator=(const Exec&) = delete;
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::string failed;  // the start of the line told when it cannot start
};

[[noreturn]] void execProgram(const Exec& e) {
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGXFSZ, SIG_DFL);
  ::execvp(e.argv[0], e.argv.data());
  const char* why = std::strerror(errno);
  writeAll(STDERR_FILENO, e.failed.data(), e.failed.size());
  writeAll(STDERR_FILENO, why, std::strlen(why));
  writeAll(STDERR_FILENO, &kLineFeed, 1);
  ::_exit(kExecFailed);
}

// The child's exit status, -1 when it could not be started or waited for.
// It inherits the descriptors to keep, and runs on its share of the CPUs.
int runChild(const std::vector<std::string>& args, int outFd, int errFd,
             std::initializer_list<int> keepFds, const CpuShare& cpus = {}) {
  const std::optional<cpu_set_t> share = host::cpuShare(cpus.threads, cpus.slot);
  const Exec program(args);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::dup2(outFd, STDOUT_FILENO) < 0 || ::dup2(errFd, STDERR_FILENO) < 0) ::_exit(kExecFailed);
    if (share) ::sched_setaffinity(0, sizeof *share, &*share);
    for (int fd : keepFds) {
      if (fd >= 0) ::fcntl(fd, F_SETFD, 0);
    }
    execProgram(program);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// What a program prints on standard output, its line feeds at the end cut.
std::optional<std::string> outputOf(const std::vector<std::string>& args) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  const Exec program(args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    execProgram(program);
  }
  ::close(pipeFds[1]);
  std::string text;
  char chunk[kReadChunk];
  for (ssize_t n; (n = ::read(pipeFds[0], chunk, sizeof chunk)) != 0;) {
    if (n > 0) text.append(chunk, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(pipeFds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0 || status != 0) return std::nullopt;
  while (!text.empty() && text.back() == kLineFeed) text.pop_back();
  return text;
}

// A program's outcome, from what it left in the folder.
ma_outcome outcomeLeftIn(const RunFolder& folder) {
  std::string line, runLog;
  if (!lastLine(folder.file(kStdoutName), line)) return MA_FAILED;
  tailOf(folder.file(ma_output_file_name(MA_FILE_RUN_LOG)), runLog);
  return programOutcome(line, runLog);
}

}  // namespace

RunEnd runAnalysis(const AnalysisRequest& r, int outFd, int errFd, int lockFd) {
  if (r.program.empty()) return runInProcess(r, outFd, errFd);
  const int status = runChild({r.program, r.video, r.camera, r.hostVersion, r.folder.path()}, outFd,
                              errFd, {lockFd, r.folder.fd()}, r.cpus);
  if (status < 0) return {};
  return {true, outcomeLeftIn(r.folder), ""};
}

std::string analyzerVersion(const std::string& program) {
  if (program.empty()) return ma_version();
  // Kept from the first call for the life of the process, which must therefore keep to one
  // program. A failed query is kept as an empty text.
  static const std::string version = outputOf({program, kVersionOption}).value_or("");
  return version;
}

}  // namespace batch
