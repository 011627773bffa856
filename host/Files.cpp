#include "Files.h"

#include "Console.h"
#include "Format.h"
#include "Paths.h"
#include "Text.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

namespace host {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr int kSafeOpen = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Temporary names: this prefix and a random suffix of fixed length.
const char kTemporaryPrefix[] = ".motion-analyzer.";
constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kSuffixLength = 6;
constexpr int kNameAttempts = 100;
// A history moved aside while we waited for its lock is opened again; a
// name that keeps changing under us is given up.
constexpr int kLockAttempts = 100;
// A lock is tried again at this interval: flock itself cannot wait a bounded
// time without a signal, which a library must not use.
constexpr long kLockPollNanoseconds = 10L * 1000 * 1000;
// How long an empty file is taken for one whose creator is about to lock it.
constexpr auto kCreationGrace = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

void setWhy(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
}

std::string reasonOf(int err) {
  if (err == ELOOP) return "it is a symbolic link, left alone";
  if (err == ETIMEDOUT) {
    return format("its lock was not released within %d s: another process holds it",
                  kLockWaitSeconds);
  }
  return std::strerror(err);
}

const char kNotRegular[] = "it is not a regular file, left alone";

// close() reports a failed delayed write (NFS, a full disk) that write did not.
bool closeChecked(int fd) { return ::close(fd) == 0; }

// Synced, and the close of a second descriptor checked, while the first one
// (and any lock held through it) stays open.
bool flushChecked(int fd) {
  if (::fsync(fd) != 0) return false;
  const int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return second >= 0 && closeChecked(second);
}

// From the offset on, a new file's from its start.
bool writeAllAt(int fd, const std::string& bytes, off_t offset = 0) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The error numbers of a file system without hard links.
bool linksUnsupported(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL;
}

std::string folderOf(const std::string& path) {
  if (path.find('/') == std::string::npos) return ".";
  const std::string folder = deletingLastPathComponent(path);
  return folder.empty() ? "/" : folder;
}

void pauseBeforeRetry() {
  const timespec interval{0, kLockPollNanoseconds};
  nanosleep(&interval, nullptr);
}

Clock::time_point lockDeadline() { return Clock::now() + std::chrono::seconds(kLockWaitSeconds); }

// Waits for the lock until the deadline; ETIMEDOUT after it.
bool lockUntil(int fd, int how, Clock::time_point deadline) {
  while (flock(fd, how | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Clock::now() >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
    pauseBeforeRetry();
  }
  return true;
}

bool lockFile(int fd, int how = LOCK_EX) { return lockUntil(fd, how, lockDeadline()); }

bool isEmptyFile(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && info.st_size == 0;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name still leads to the open file (no link followed).
bool stillNamed(int fd, int folderFd, const std::string& name) {
  struct stat opened {
  }, named{};
  return fstat(fd, &opened) == 0 &&
         fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         sameFile(opened, named);
}

bool randomName(const std::string& folder, std::string& name) {
  unsigned char raw[kSuffixLength];
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return false;
  name = joinPath(folder, kTemporaryPrefix);
  for (unsigned char r : raw) name.push_back(kNameChars[r % (sizeof kNameChars - 1)]);
  return true;
}

// A named temporary file, for file systems without unnamed ones: created
// exclusively (with the mode a direct write gives, the umask applied), then
// locked, and made again should a cleaner have taken the name between the two.
int createNamedTemporary(const std::string& folder, std::string& name) {
  for (int i = 0; i < kNameAttempts && randomName(folder, name); ++i) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | kSafeOpen, kFileMode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    if (lockFile(fd) && stillNamed(fd, AT_FDCWD, name)) return fd;
    // Not locked: the name goes at once, not after a cleaner's wait; one a
    // cleaner took meanwhile is no longer ours to remove.
    if (stillNamed(fd, AT_FDCWD, name)) ::unlink(name.c_str());
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

bool writeDirect(const std::string& path, const std::string& bytes, std::string* why) {
  const int fd = openRegularFile(path, O_WRONLY | O_CREAT, why);
  if (fd < 0) return false;
  const bool written = ftruncate(fd, 0) == 0 && writeAllAt(fd, bytes) && fsync(fd) == 0;
  const int err = errno;
  const bool closed = closeChecked(fd);
  if (!(written && closed)) setWhy(why, reasonOf(written ? errno : err));
  return written && closed;
}

}  // namespace

int openRegularFile(const std::string& path, int flags, std::string* why) {
  const int fd = ::open(path.c_str(), flags | kSafeOpen, kFileMode);
  if (fd < 0) {
    const int err = errno;
    setWhy(why, reasonOf(err));
    errno = err;
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    setWhy(why, kNotRegular);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

bool readTailOf(int fd, std::size_t count, std::string& tail) {
  tail.clear();
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  off_t offset = size > count ? static_cast<off_t>(size - count) : 0;
  std::vector<char> piece(std::max<std::size_t>(1, std::min(count, kReadPieceBytes)));
  for (;;) {
    const ssize_t n = pread(fd, piece.data(), piece.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    tail.append(piece.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  // A file that grew meanwhile still gives its last count bytes.
  if (tail.size() > count) tail.erase(0, tail.size() - count);
  return true;
}

bool canReplace(const std::string& path, std::string* why) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return true;
    setWhy(why, reasonOf(errno));
    return false;
  }
  if (S_ISREG(info.st_mode)) return true;
  setWhy(why, S_ISLNK(info.st_mode) ? reasonOf(ELOOP) : kNotRegular);
  return false;
}

UpdateFile::UpdateFile(const std::string& path) : fd_(openRegularFile(path, O_RDWR)) {}

UpdateFile::~UpdateFile() { close(); }

namespace {

// Whether an empty locked file should be let go and looked at again: its
// creator may not have locked it yet, for a moment (kCreationGrace) from
// when it was first seen empty.
bool awaitCreator(int fd, std::optional<Clock::time_point>& graceEnd) {
  if (!isEmptyFile(fd)) return false;
  const Clock::time_point now = Clock::now();
  if (!graceEnd) graceEnd = now + kCreationGrace;
  return now < *graceEnd;
}

}  // namespace

LockOpen openLocked(const std::string& path, int flags, LockMode mode, int& fd, std::string* why) {
  const int how = mode == LockMode::Shared ? LOCK_SH : LOCK_EX;
  const Clock::time_point deadline = lockDeadline();
  std::optional<Clock::time_point> graceEnd;
  for (int replaced = 0; replaced < kLockAttempts;) {
    fd = openRegularFile(path, flags, why);
    if (fd < 0) return LockOpen::OpenFailed;
    if (!lockUntil(fd, how, deadline)) {
      const bool timedOut = errno == ETIMEDOUT;
      setWhy(why, timedOut ? reasonOf(ETIMEDOUT)
                           : std::string("no lock can be had: ") + std::strerror(errno));
      ::close(fd);
      fd = -1;
      return timedOut ? LockOpen::TimedOut : LockOpen::LockFailed;
    }
    const bool named = stillNamed(fd, AT_FDCWD, path);
    if (named && !awaitCreator(fd, graceEnd)) return LockOpen::Locked;
    ::close(fd);  // set aside while we waited, or not written yet: look again
    if (named) {
      pauseBeforeRetry();
    } else {
      ++replaced;
    }
  }
  fd = -1;
  setWhy(why, "it kept being replaced while we waited for its lock");
  return LockOpen::KeptReplaced;
}

UpdateFile::Locked UpdateFile::openLocked(const std::string& path, std::string* why) {
  close();
  switch (host::openLocked(path, O_RDWR, LockMode::Exclusive, fd_, why)) {
    case LockOpen::Locked:
      return Locked::Yes;
    case LockOpen::OpenFailed:
      return errno == ENOENT ? Locked::Missing : Locked::Failed;
    case LockOpen::TimedOut:
      return Locked::TimedOut;
    default:
      return Locked::Failed;
  }
}

UpdateFile::Locked UpdateFile::createLocked(const std::string& path, std::string* why) {
  close();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kSafeOpen, kFileMode);
  if (fd < 0) {
    const int err = errno;
    setWhy(why, reasonOf(err));
    return err == EEXIST ? Locked::Taken : Locked::Failed;
  }
  fd_ = fd;
  if (lockFile(fd_) && stillNamed(fd_, AT_FDCWD, path)) return Locked::Yes;
  // Taken for a damaged empty file and set aside meanwhile, or no lock here.
  setWhy(why, reasonOf(errno));
  removeName(path);
  close();
  return Locked::Failed;
}

void UpdateFile::adopt(int fd) {
  close();
  fd_ = fd;
}

bool UpdateFile::size(std::uint64_t& bytes) const {
  struct stat info {};
  if (fd_ < 0 || fstat(fd_, &info) != 0) return false;
  bytes = static_cast<std::uint64_t>(info.st_size);
  return true;
}

bool UpdateFile::writeAt(std::uint64_t offset, const std::string& bytes) {
  return fd_ >= 0 && writeAllAt(fd_, bytes, static_cast<off_t>(offset));
}

bool UpdateFile::commit() { return fd_ >= 0 && flushChecked(fd_); }

bool UpdateFile::removeName(const std::string& path) {
  return fd_ >= 0 && stillNamed(fd_, AT_FDCWD, path) && ::unlink(path.c_str()) == 0;
}

bool UpdateFile::truncate(std::uint64_t size) {
  return fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

bool UpdateFile::readTail(std::size_t count, std::string& tail) {
  return fd_ >= 0 && readTailOf(fd_, count, tail);
}

void UpdateFile::close() {
  if (fd_ >= 0) ::close(fd_);  // closing releases any lock
  fd_ = -1;
}

PreparedFile::PreparedFile(const std::string& target, const std::string& bytes) : target_(target) {
  const std::string folder = folderOf(target);
  fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kFileMode);
  if (fd_ >= 0 && !lockFile(fd_)) discard();
  if (fd_ < 0) fd_ = createNamedTemporary(folder, named_);
  if (fd_ < 0) {
    why_ = reasonOf(errno);
    return;
  }
  if (!writeAllAt(fd_, bytes) || !flushChecked(fd_)) {
    why_ = reasonOf(errno);
    discard();
  }
}

PreparedFile::~PreparedFile() { discard(); }

// An unnamed file gets a fresh temporary name; linkat never replaces or
// follows an existing entry. The lock we hold keeps cleaners away from it.
bool PreparedFile::nameIt(std::string& name) {
  if (!named_.empty()) {
    name = named_;
    return true;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  for (int i = 0; i < kNameAttempts && randomName(folderOf(target_), name); ++i) {
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      named_ = name;
      return true;
    }
    if (errno != EEXIST) break;
  }
  why_ = reasonOf(errno);
  return false;
}

bool PreparedFile::replace() {
  std::string name;
  const bool done = ready() && canReplace(target_, &why_) && nameIt(name) &&
                    ::rename(name.c_str(), target_.c_str()) == 0;
  if (done) {
    named_.clear();
  } else if (why_.empty()) {
    why_ = reasonOf(errno);
  }
  discard();
  return done;
}

PreparedFile::Linked PreparedFile::linkNoReplace(UpdateFile& file) {
  std::string name;
  if (!ready()) return Linked::Failed;
  if (!nameIt(name) || ::link(name.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    why_ = reasonOf(err);
    discard();
    if (err == EEXIST) return Linked::Existed;
    return linksUnsupported(err) ? Linked::Unsupported : Linked::Failed;
  }
  ::unlink(name.c_str());
  named_.clear();
  file.adopt(fd_);
  fd_ = -1;
  return Linked::Yes;
}

void PreparedFile::discard() {
  if (!named_.empty()) ::unlink(named_.c_str());
  named_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool appendToFile(const std::string& path, const std::string& bytes, std::string* why) {
  const int fd = openRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, why);
  if (fd < 0) return false;
  // One write call: O_APPEND makes the seek to the end and the write one step.
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  const int err = errno;
  const bool closed = closeChecked(fd);
  const bool done = closed && n == static_cast<ssize_t>(bytes.size());
  if (!done) setWhy(why, reasonOf(n < 0 ? err : ENOSPC));
  return done;
}

bool writeWholeFile(const std::string& path, const std::string& bytes, WriteMode mode,
                    std::string* why) {
  if (mode == WriteMode::Direct) return writeDirect(path, bytes, why);
  PreparedFile prepared(path, bytes);
  const bool done = prepared.replace();
  if (!done) setWhy(why, prepared.why());
  return done;
}

bool createEmptyFile(const std::string& path, std::string* why) {
  return writeDirect(path, std::string(), why);
}

Replaced replaceOrEmpty(const std::string& path, const std::string& bytes, std::string* why) {
  if (!canReplace(path, why)) return Replaced::Failed;
  if (writeWholeFile(path, bytes, WriteMode::Atomic, why)) return Replaced::Written;
  // On a full disk there may be no room for a second copy while the old
  // file's own space, freed by truncating it, still takes the new bytes.
  if (writeDirect(path, bytes, nullptr)) return Replaced::Written;
  return createEmptyFile(path) ? Replaced::Emptied : Replaced::Failed;
}

bool removeOrEmpty(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (!S_ISREG(info.st_mode)) return false;
  return ::unlink(path.c_str()) == 0 || createEmptyFile(path);
}

bool renameNoReplace(const std::string& from, const std::string& to) {
  // link + unlink never replaces an existing name, unlike rename.
  if (::link(from.c_str(), to.c_str()) == 0) return ::unlink(from.c_str()) == 0;
  if (!linksUnsupported(errno)) return false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (!linksUnsupported(errno)) return false;
  struct stat info {};
  if (lstat(to.c_str(), &info) == 0) {
    errno = EEXIST;
    return false;
  }
  return errno == ENOENT && ::rename(from.c_str(), to.c_str()) == 0;
}

namespace {

// A folder this user may write but not read cannot be opened to be synced:
// the whole file system the file is on is synced instead.
bool syncFileSystemOf(const std::string& path) {
  const int fd = openRegularFile(path, O_RDONLY);
  const bool synced = fd >= 0 && ::syncfs(fd) == 0;
  const int err = errno;
  if (fd >= 0) ::close(fd);
  errno = err;
  return synced;
}

}  // namespace

bool syncFolderOf(const std::string& path, std::string* why) {
  const int fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    if (syncFileSystemOf(path)) return true;
  }
  const bool synced = fd >= 0 && (::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP);
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (!synced) setWhy(why, std::string("its folder could not be synced: ") + std::strerror(err));
  return synced;
}

namespace {
std::string notWrittenLine(const std::string& path, const std::string& why) {
  return format("%s could not be written: %s", escapeControl(path).c_str(), why.c_str());
}
}  // namespace

void logNotWritten(const std::string& path, const std::string& why) {
  diagLog(notWrittenLine(path, why));
}

void logNotSaved(const std::string& path, const std::string& why) {
  diagCause(notWrittenLine(path, why));
}

bool isTemporaryName(const std::string& name) {
  const std::string prefix = kTemporaryPrefix;
  if (name.size() != prefix.size() + kSuffixLength || name.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  return name.find_first_not_of(kNameChars, prefix.size()) == std::string::npos;
}

namespace {

// Only what a killed run of this user left: its own file, never linked
// elsewhere, untouched for long enough that no writer is about to lock it.
bool isOwnOldLeftover(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == geteuid() && info.st_nlink == 1 &&
         std::time(nullptr) - info.st_mtime >= kLeftoverAgeSeconds;
}

// Removes one leftover if no writer holds its lock.
void removeIfUnheld(int folderFd, const std::string& name) {
  const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | kSafeOpen);
  if (fd < 0) return;
  struct stat info {};
  if (fstat(fd, &info) == 0 && isOwnOldLeftover(info) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      stillNamed(fd, folderFd, name)) {
    ::unlinkat(folderFd, name.c_str(), 0);
  }
  ::close(fd);
}

}  // namespace

void removeLeftoverTemporaries(const std::string& folder) {
  const int folderFd =
      ::open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return;
  DIR* dir = fdopendir(folderFd);
  if (dir == nullptr) {
    ::close(folderFd);
    return;
  }
  std::vector<std::string> leftovers;
  while (const dirent* entry = readdir(dir)) {
    if (isTemporaryName(entry->d_name)) leftovers.push_back(entry->d_name);
  }
  for (const std::string& name : leftovers) removeIfUnheld(folderFd, name);
  closedir(dir);  // closes folderFd too
}

}  // namespace host
