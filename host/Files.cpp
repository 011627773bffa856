#include "Files.h"

#include "Paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace host {
namespace {

constexpr mode_t kFileMode = 0644;

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool closeChecked(int fd) { return ::close(fd) == 0; }

bool writeDirect(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return false;
  const bool written = writeAll(fd, bytes);
  return closeChecked(fd) && written;
}

bool writeAtomic(const std::string& path, const std::string& bytes) {
  const std::string folder = deletingLastPathComponent(path);
  std::string pattern = (path.find('/') == std::string::npos ? std::string(".") : folder) + "/." +
                        lastPathComponent(path) + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // mkstemp creates the file 0600; the result files are shared like any other.
  fchmod(fd, kFileMode);
  const bool written = writeAll(fd, bytes) && fsync(fd) == 0;
  const bool closed = closeChecked(fd);
  if (!written || !closed || ::rename(name.data(), path.c_str()) != 0) {
    ::unlink(name.data());
    return false;
  }
  return true;
}

}  // namespace

UpdateFile::UpdateFile(const std::string& path)
    : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}

UpdateFile::~UpdateFile() { close(); }

std::uint64_t UpdateFile::seekToEnd() {
  if (fd_ < 0) return 0;
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  return end < 0 ? 0 : static_cast<std::uint64_t>(end);
}

bool UpdateFile::seek(std::uint64_t offset) {
  return fd_ >= 0 && ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool UpdateFile::write(const std::string& bytes) { return fd_ >= 0 && writeAll(fd_, bytes); }

void UpdateFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool appendToFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return false;
  // One write call: O_APPEND makes the seek to the end and the write one step.
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  const bool closed = closeChecked(fd);
  return closed && n == static_cast<ssize_t>(bytes.size());
}

bool writeWholeFile(const std::string& path, const std::string& bytes, WriteMode mode) {
  return mode == WriteMode::Atomic ? writeAtomic(path, bytes) : writeDirect(path, bytes);
}

bool createEmptyFile(const std::string& path) { return writeDirect(path, std::string()); }

bool readTail(const std::string& path, std::size_t count, std::string& tail) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (ok) {
    const off_t size = info.st_size;
    const off_t from = size > static_cast<off_t>(count) ? size - static_cast<off_t>(count) : 0;
    tail.assign(static_cast<size_t>(size - from), '\0');
    ok = pread(fd, &tail[0], tail.size(), from) == static_cast<ssize_t>(tail.size());
  }
  ::close(fd);
  return ok;
}

bool renameNoReplace(const std::string& from, const std::string& to) {
  // link + unlink never replaces an existing name, unlike rename.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  return ::unlink(from.c_str()) == 0;
}

FolderLock::FolderLock(const std::string& folder)
    : fd_(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_ < 0) return;
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace host
