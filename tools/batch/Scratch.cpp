#include "Scratch.h"

#include "BatchProtocol.h"
#include "Options.h"

#include <fcntl.h>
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

void removeScratch() {
  std::error_code ignored;
  if (!made.empty()) std::filesystem::remove_all(made, ignored);
}

bool writeAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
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
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : kTemporaryFolder) + "/" + kTemplate;
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  if (::mkdtemp(path.data()) == nullptr) {
    say(pattern + ": " + std::strerror(errno));
    std::exit(kBatchNotStarted);
  }
  made = path.data();
  std::atexit(removeScratch);
  return made;
}

void writeScratchFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  const bool written = fd >= 0 && writeAll(fd, bytes);
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (written) return;
  say(path + ": " + std::strerror(error));
  std::exit(kBatchNotStarted);
}

std::string writeOwnFile(const std::string& folder, const std::string& prefix,
                         const std::string& bytes) {
  std::string pattern = folder + "/" + prefix + kUniqueEnd;
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  const bool written = fd >= 0 && writeAll(fd, bytes);
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (written) return path.data();
  if (fd >= 0) ::unlink(path.data());
  say(pattern + ": " + std::strerror(error));
  return "";
}

}  // namespace batch
