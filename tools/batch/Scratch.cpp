/*
 * Makes one temporary folder on first use and writes files whole, there or in a folder the caller
 * names. Two routes remove the temporary folder: an exit handler walks the tree, while a signal
 * handler works from fixed arrays filled beforehand. writeScratchFile ends the program on failure;
 * writeOwnFile returns an empty string, and its caller has to remove the file.
 */
#include "Scratch.h"

#include "BatchProtocol.h"
#include "Options.h"

#include "host/Paths.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace batch {
namespace {

const char kTemplate[] = "motion-batch.XXXXXX";
const char kTemporaryFolder[] = "/tmp";
const char kUniqueEnd[] = "XXXXXX";

std::string made;

// The folder's files by name, for a signal that ends the batch: its handler
// may only unlink them one by one (async-signal-safe), never walk the tree.
constexpr int kMaxFiles = 16;
char files[kMaxFiles][PATH_MAX];
char folder[PATH_MAX];
volatile sig_atomic_t fileCount = 0;
const int kEndingSignals[] = {SIGHUP, SIGINT, SIGTERM};

void removeScratch() {
  std::error_code ignored;
  if (!made.empty()) std::filesystem::remove_all(made, ignored);
}

// The signal stays blocked while its handler runs, so the raised one arrives on return and ends
// the process by the default action, letting the parent see which signal it was.
void removeOnSignal(int signal) {
  for (int i = 0; i < fileCount; ++i) ::unlink(files[i]);
  ::rmdir(folder);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

bool copied(char* to, const std::string& from) {
  // The NUL needs a place too: at most PATH_MAX - 1 characters fit.
  if (from.size() >= PATH_MAX) return false;
  std::memcpy(to, from.c_str(), from.size() + 1);
  return true;
}

void remember(const std::string& path) {
  for (int i = 0; i < fileCount; ++i) {
    if (path == files[i]) return;
  }
  // The count grows only after the copy, so a signal in between never meets a half-written path.
  if (fileCount < kMaxFiles && copied(files[fileCount], path)) fileCount = fileCount + 1;
}

void removeOnEndingSignals() {
  if (!copied(folder, made)) return;
  struct sigaction action {};
  action.sa_handler = removeOnSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : kEndingSignals) ::sigaction(signal, &action, nullptr);
}

bool writeAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal that interrupts the write before any byte went out is no failure; a short write
    // continues from done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

const std::string& scratchFolder() {
  if (!made.empty()) return made;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      host::joinPath(tmp != nullptr && *tmp != '\0' ? tmp : kTemporaryFolder, kTemplate);
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  if (::mkdtemp(path.data()) == nullptr) {
    say(pattern + ": " + std::strerror(errno));
    std::exit(kBatchNotStarted);
  }
  made = path.data();
  std::atexit(removeScratch);
  removeOnEndingSignals();
  return made;
}

void writeScratchFile(const std::string& path, const std::string& bytes) {
  // Before the file exists, so that a signal just after its creation still finds it listed.
  remember(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  const bool written = fd >= 0 && writeAll(fd, bytes);
  // Saved here because close may change errno.
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (written) return;
  say(path + ": " + std::strerror(error));
  std::exit(kBatchNotStarted);
}

std::string writeOwnFile(const std::string& folder, const std::string& prefix,
                         const std::string& bytes) {
  std::string pattern = host::joinPath(folder, prefix + kUniqueEnd);
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  const bool written = fd >= 0 && writeAll(fd, bytes);
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (written) return path.data();
  // No partly written file is left behind.
  if (fd >= 0) ::unlink(path.data());
  say(pattern + ": " + std::strerror(error));
  return "";
}

}  // namespace batch
