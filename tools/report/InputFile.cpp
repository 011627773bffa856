#include "InputFile.h"

#include "host/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace report {

namespace {

constexpr std::size_t kPieceBytes = 64 * 1024;

std::string described(const std::string& path, const std::string& what) {
  return what.empty() ? path : what + " " + path;
}

// Why the file could not be opened, from the errno the file layer left.
std::string openError(const std::string& name, int error) {
  if (error == ELOOP) return name + " is a symbolic link; it is not followed";
  if (error == EINVAL) return name + " is not a regular file";
  return "cannot read " + name;
}

}  // namespace

InputFile::~InputFile() { close(); }

// The file layer opens without following a link or blocking, refuses what is
// not a regular file, and, for a history, holds a shared lock on the file a
// writer appends to under an exclusive one.
bool InputFile::open(const std::string& path, Lock lock, std::string& error,
                     const std::string& what) {
  const std::string name = described(path, what);
  close();
  std::string why;
  host::LockOpen opened = host::LockOpen::Locked;
  if (lock == Lock::None) {
    fd_ = host::openRegularFile(path, O_RDONLY);
    if (fd_ < 0) opened = host::LockOpen::OpenFailed;
  } else {
    opened = host::openLocked(path, O_RDONLY, host::LockMode::Shared, fd_, &why);
  }
  switch (opened) {
    case host::LockOpen::Locked:
      break;
    case host::LockOpen::OpenFailed:
      error = openError(name, errno);
      return false;
    case host::LockOpen::TimedOut:
    case host::LockOpen::LockFailed:
      error = "cannot lock " + name + ": " + why;
      return false;
    case host::LockOpen::KeptReplaced:
      error = name + " was replaced again and again while it was being locked";
      return false;
  }
  struct stat info {};
  if (fstat(fd_, &info) != 0) {
    close();
    error = "cannot read " + name;
    return false;
  }
  size_ = static_cast<std::uint64_t>(info.st_size);
  name_ = name;
  return true;
}

long InputFile::read(char* into, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(fd_, into, capacity);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

bool InputFile::readInPieces(const Feed& feed, bool& stopped, std::string& error) {
  std::vector<char> piece(kPieceBytes);
  stopped = false;
  for (;;) {
    const long n = read(piece.data(), piece.size());
    if (n < 0) {
      error = "cannot read " + name_ + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    if (!feed(piece.data(), static_cast<std::size_t>(n))) {
      stopped = true;
      return true;
    }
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
