#include "InputFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace report {

namespace {

// A writer renames a damaged history aside and links a new one in; a reader
// that locked the old file opens the path again, a few times at most.
constexpr int kLockAttempts = 8;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string described(const std::string& path, const std::string& what) {
  return what.empty() ? path : what + " " + path;
}

std::string openError(const std::string& name, int error) {
  if (error == ELOOP) return name + " is a symbolic link; it is not followed";
  return "cannot read " + name;
}

bool lockShared(int fd) {
  while (flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

InputFile::~InputFile() { close(); }

bool InputFile::open(const std::string& path, Lock lock, std::string& error,
                     const std::string& what) {
  const std::string name = described(path, what);
  close();
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      error = openError(name, errno);
      return false;
    }
    struct stat opened {};
    if (fstat(fd_, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      close();
      error = name + " is not a regular file";
      return false;
    }
    size_ = static_cast<std::uint64_t>(opened.st_size);
    if (lock == Lock::None) return true;
    if (!lockShared(fd_)) {
      close();
      error = "cannot lock " + name + ": " + std::strerror(errno);
      return false;
    }
    struct stat named {};
    if (fstatat(AT_FDCWD, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(opened, named)) {
      return true;
    }
    close();
  }
  error = name + " was replaced again and again while it was being locked";
  return false;
}

long InputFile::read(char* into, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(fd_, into, capacity);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

void InputFile::close() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  fd_ = -1;
  size_ = 0;
}

bool readSmallFile(const std::string& path, const std::string& what, std::size_t maxBytes,
                   std::string& bytes, std::string& error) {
  InputFile file;
  if (!file.open(path, Lock::None, error, what)) return false;
  const std::string name = described(path, what);
  const std::string tooLarge = name + " holds more than " + std::to_string(maxBytes) + " bytes";
  if (file.size() > maxBytes) {
    error = tooLarge;
    return false;
  }
  // One byte more than allowed tells a file that grew meanwhile.
  bytes.assign(maxBytes + 1, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const long n = file.read(&bytes[done], bytes.size() - done);
    if (n < 0) {
      error = "cannot read " + name + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  if (done > maxBytes) {
    error = tooLarge;
    return false;
  }
  return true;
}

}  // namespace report
