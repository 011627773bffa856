#include "InputFile.h"

#include "Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace host {

namespace {

std::string described(const std::string& path, const std::string& what) {
  return what.empty() ? path : what + " " + path;
}

// Why the file could not be opened, from the errno the file layer left.
std::string openError(const std::string& name, int error) {
  if (error == ELOOP) return name + " is a symbolic link; it is not followed";
  if (error == EINVAL) return name + " is not a regular file";
  return "cannot read " + name + ": " + std::strerror(error);
}

// The rest of an open file, refused when it holds more than maxBytes.
bool readOpened(InputFile& file, const std::string& name, std::size_t maxBytes, std::string& bytes,
                std::string& error) {
  const std::string tooLarge = name + " holds more than " + std::to_string(maxBytes) + " bytes";
  if (file.size() > maxBytes) {
    error = tooLarge;
    return false;
  }
  // Room for one byte more than the file held tells one that grew meanwhile.
  bytes.assign(static_cast<std::size_t>(file.size()) + 1, '\0');
  std::size_t done = 0;
  while (done <= maxBytes) {
    if (done == bytes.size()) bytes.resize(std::min(2 * done, maxBytes + 1));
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

}  // namespace

InputFile::~InputFile() { close(); }

bool InputFile::open(const std::string& path, std::string& error, const std::string& what) {
  return openFile(path, false, error, what);
}

bool InputFile::openSnapshot(const std::string& path, std::size_t tailBytes, std::string& error) {
  return openFile(path, true, error, "") && noteSnapshot(tailBytes, error);
}

// The file layer opens without following a link or blocking, refuses what is
// not a regular file, and, for a snapshot, takes a shared lock on the file a
// writer changes under an exclusive one.
bool InputFile::openFile(const std::string& path, bool snapshot, std::string& error,
                         const std::string& what) {
  const std::string name = described(path, what);
  close();
  std::string why;
  LockOpen opened = LockOpen::Locked;
  if (!snapshot) {
    fd_ = openRegularFile(path, O_RDONLY);
    if (fd_ < 0) opened = LockOpen::OpenFailed;
  } else {
    opened = openLocked(path, O_RDONLY, LockMode::Shared, fd_, &why);
  }
  switch (opened) {
    case LockOpen::Locked:
      break;
    case LockOpen::OpenFailed: {
      const int err = errno;  // kept for the caller: ENOENT tells a missing file
      error = openError(name, err);
      errno = err;
      return false;
    }
    case LockOpen::TimedOut:
    case LockOpen::LockFailed:
      error = "cannot lock " + name + ": " + why;
      return false;
    case LockOpen::KeptReplaced:
      error = name + " was replaced again and again while it was being locked";
      return false;
  }
  struct stat info {};
  if (fstat(fd_, &info) != 0) {
    error = "cannot read " + name + ": " + std::strerror(errno);
    close();
    return false;
  }
  size_ = static_cast<std::uint64_t>(info.st_size);
  name_ = name;
  return true;
}

// Still under the lock the open took: the bytes a writer may rewrite are
// copied now, and everything before them stays as it is until we are done.
bool InputFile::noteSnapshot(std::size_t tailBytes, std::string& error) {
  snapshot_ = true;
  stableEnd_ = size_ > tailBytes ? size_ - tailBytes : 0;
  tail_.assign(static_cast<std::size_t>(size_ - stableEnd_), '\0');
  const ssize_t n =
      tail_.empty() ? 0 : pread(fd_, &tail_[0], tail_.size(), static_cast<off_t>(stableEnd_));
  const int readError = errno;
  // Released before a byte is handed on, so a reader whose output waits
  // never holds up a writer. The descriptor stays open: a history renamed
  // aside meanwhile is still read whole through it.
  flock(fd_, LOCK_UN);
  if (n != static_cast<ssize_t>(tail_.size())) {
    error = "cannot read " + name_ + ": " +
            (n < 0 ? std::strerror(readError) : "it was cut short while it was locked");
    close();
    return false;
  }
  return true;
}

long InputFile::read(char* into, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(fd_, into, capacity);
    if (n >= 0) offset_ += static_cast<std::uint64_t>(n);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

bool InputFile::readInPieces(const Feed& feed, bool& stopped, std::string& error) {
  stopped = false;
  if (!readStable(feed, stopped, error)) return false;
  if (!stopped && !tail_.empty()) stopped = !feed(tail_.data(), tail_.size());
  return true;
}

// To the end of the file, or of a snapshot's stable part.
bool InputFile::readStable(const Feed& feed, bool& stopped, std::string& error) {
  std::vector<char> piece(kReadPieceBytes);
  for (;;) {
    const std::size_t want =
        snapshot_
            ? static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), stableEnd_ - offset_))
            : piece.size();
    if (want == 0) return true;
    const long n = read(piece.data(), want);
    if (n < 0) {
      error = "cannot read " + name_ + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) {
      if (snapshot_) error = name_ + " was cut short while it was read";
      return !snapshot_;
    }
    if (!feed(piece.data(), static_cast<std::size_t>(n))) {
      stopped = true;
      return true;
    }
  }
}

void InputFile::close() {
  if (fd_ >= 0) ::close(fd_);  // closing releases any lock
  fd_ = -1;
  size_ = offset_ = stableEnd_ = 0;
  snapshot_ = false;
  tail_.clear();
}

Content readSmallFile(const std::string& path, std::size_t maxBytes, std::string& bytes,
                      std::string* error, const std::string& what) {
  bytes.clear();
  std::string why;
  InputFile file;
  if (!file.open(path, why, what)) {
    const bool missing = errno == ENOENT;
    if (error != nullptr) *error = why;
    return missing ? Content::Missing : Content::Unreadable;
  }
  const bool read = readOpened(file, described(path, what), maxBytes, bytes, why);
  if (!read) {
    bytes.clear();
    if (error != nullptr) *error = why;
  }
  return read ? Content::Read : Content::Unreadable;
}

bool readTail(const std::string& path, std::size_t count, std::string& tail) {
  tail.clear();
  const int fd = openRegularFile(path, O_RDONLY);
  if (fd < 0) return false;
  const bool read = readTailOf(fd, count, tail);
  ::close(fd);
  return read;
}

std::string lastLine(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t feed = text.rfind('\n');
  return feed == std::string::npos ? text : text.substr(feed + 1);
}

}  // namespace host
