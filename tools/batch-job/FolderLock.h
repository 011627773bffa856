// The lock a job holds on its run folder for its whole run: on run.lock,
// a file of its own, since the analyzer locks the folder's history itself.
// It is waited for without limit (a run can outlive its batch and still
// take hours), and released when the holder closes it or ends.
#pragma once

#include "RunFolder.h"

#include <string>

namespace batch {

class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock() { release(); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock; when another process holds it, says so on standard
  // error (a non-empty waiting message) and waits. False, with the reason,
  // when run.lock cannot be opened as a regular file.
  bool take(const RunFolder& folder, const std::string& waitingMessage, std::string& why);
  void release();
  // The descriptor the lock is held on, -1 when none is held.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace batch
