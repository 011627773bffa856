/*
 * Holds an exclusive flock on a run folder's lock file, tried at once first and then waited for,
 * until release closes the descriptor.
 */
#include "FolderLock.h"

#include "RootFiles.h"

#include "host/Console.h"
#include "host/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace batch {
namespace {

bool lockWaiting(int fd, const std::string& waitingMessage) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) return false;
  if (!waitingMessage.empty()) host::printErrLine(waitingMessage);
  // A signal can interrupt the wait, which then starts over; any other error ends it, with errno
  // left for take.
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

bool FolderLock::take(const RunFolder& folder, const std::string& waitingMessage,
                      std::string& why) {
  // A lock kept from an earlier take would block a new descriptor on the same file, even within
  // this process.
  release();
  const std::string path = folder.file(kLockName);
  // Read and write: a FIFO then opens at once and is refused as no regular file.
  fd_ = host::openRegularFile(path, O_RDWR | O_CREAT, &why);
  if (fd_ >= 0 && !lockWaiting(fd_, waitingMessage)) {
    why = std::string("no lock can be had: ") + std::strerror(errno);
    release();
  }
  if (fd_ < 0) why = folder.shownText(path + ": " + why);
  return fd_ >= 0;
}

void FolderLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace batch
