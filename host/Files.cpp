#include "Files.h"

#include "Paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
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

// umask can only be read by setting it; it is put back at once.
mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

bool writeDirect(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return false;
  const bool written = writeAll(fd, bytes);
  return closeChecked(fd) && written;
}

std::string folderOf(const std::string& path) {
  return path.find('/') == std::string::npos ? std::string(".") : deletingLastPathComponent(path);
}

// Temporary names are ".<target name>.XXXXXX" beside the target.
std::string temporaryPrefix(const std::string& path) {
  return folderOf(path) + "/." + lastPathComponent(path) + ".";
}

constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kSuffixLength = 6;
constexpr int kNameAttempts = 100;

bool randomSuffix(std::string& suffix) {
  unsigned char raw[kSuffixLength];
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return false;
  suffix.clear();
  for (unsigned char r : raw) suffix.push_back(kNameChars[r % (sizeof kNameChars - 1)]);
  return true;
}

// Gives the complete unnamed file a fresh name; linkat never replaces or
// follows an existing entry.
bool nameUnnamedFile(int fd, const std::string& prefix, std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  std::string suffix;
  for (int i = 0; i < kNameAttempts && randomSuffix(suffix); ++i) {
    name = prefix + suffix;
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool renameOver(const std::string& temporary, const std::string& path, bool complete) {
  if (complete && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

// An unnamed file (O_TMPFILE) goes away with a killed process: it is named
// only once complete, right before the rename, so a kill leaves nothing.
bool writeThroughUnnamedFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(folderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kFileMode);
  if (fd < 0) return false;
  std::string name;
  const bool named =
      writeAll(fd, bytes) && fsync(fd) == 0 && nameUnnamedFile(fd, temporaryPrefix(path), name);
  const bool closed = closeChecked(fd);
  return named && renameOver(name, path, closed);
}

// For file systems without unnamed files: a named one, created exclusively.
bool writeThroughNamedFile(const std::string& path, const std::string& bytes) {
  std::string pattern = temporaryPrefix(path) + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // mkstemp creates the file 0600; the result files are shared like any
  // other, with the mode a direct write would give them.
  fchmod(fd, kFileMode & ~currentUmask());
  const bool written = writeAll(fd, bytes) && fsync(fd) == 0;
  const bool closed = closeChecked(fd);
  return renameOver(name.data(), path, written && closed);
}

bool writeAtomic(const std::string& path, const std::string& bytes) {
  return writeThroughUnnamedFile(path, bytes) || writeThroughNamedFile(path, bytes);
}

}  // namespace

UpdateFile::UpdateFile(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}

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

bool UpdateFile::truncate(std::uint64_t size) {
  return fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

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

Replaced replaceOrEmpty(const std::string& path, const std::string& bytes) {
  if (writeAtomic(path, bytes)) return Replaced::Written;
  // On a full disk there may be no room for a second copy while the old
  // file's own space, freed by truncating it, still takes the new bytes.
  if (writeDirect(path, bytes)) return Replaced::Written;
  return createEmptyFile(path) ? Replaced::Emptied : Replaced::Failed;
}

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
    : fd_(::open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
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
