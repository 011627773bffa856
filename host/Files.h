// File services. Every file is opened and closed for each write; nothing is
// held open between writes. Outcomes are reported as booleans the callers may
// ignore, as the run goes on whatever the file system does.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// An existing file opened for reading and writing, neither created nor
// truncated. When opening fails every later call writes nothing and the end
// position reads 0.
class UpdateFile {
 public:
  explicit UpdateFile(const std::string& path);
  ~UpdateFile();
  UpdateFile(const UpdateFile&) = delete;
  UpdateFile& operator=(const UpdateFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  // Moves to the end and returns the file size in bytes.
  std::uint64_t seekToEnd();
  bool seek(std::uint64_t offset);
  // Writes all bytes at the current position; the file grows past its old end.
  bool write(const std::string& bytes);
  // Cuts the file to the size, or grows it with zero bytes.
  bool truncate(std::uint64_t size);
  void close();

 private:
  int fd_;
};

// Appends the bytes with one write on a file opened in append mode (created
// when missing), so entries of runs writing the same file at once never
// interleave or overwrite each other.
bool appendToFile(const std::string& path, const std::string& bytes);

enum class WriteMode { Direct, Atomic };
// Writes the whole file. Direct creates or truncates the target and writes
// into it; Atomic writes a uniquely named temporary file in the same folder
// (created exclusively, so no existing name or link is followed) and renames
// it over the target, so a reader sees the old file or the new one, whole.
// Where the file system allows, the temporary file has no name until it is
// complete, so a killed process leaves none behind.
bool writeWholeFile(const std::string& path, const std::string& bytes, WriteMode mode);

// An empty file in place of any file at the path.
bool createEmptyFile(const std::string& path);

// Replaces the file atomically (as WriteMode::Atomic). When that fails, on a
// full disk say, the bytes are written directly over the old ones, and when
// that fails too the file is emptied, so that what an earlier run wrote is
// never read as this run's.
enum class Replaced { Written, Emptied, Failed };
Replaced replaceOrEmpty(const std::string& path, const std::string& bytes);

// Up to count bytes from the end of the file (fewer when it is shorter);
// false when it cannot be read.
bool readTail(const std::string& path, std::size_t count, std::string& tail);

// Renames an entry, never replacing an existing one at the new name.
bool renameNoReplace(const std::string& from, const std::string& to);

// An exclusive advisory lock (flock) on a folder itself, held for the life of
// the object, so concurrent runs serialise their updates of shared files
// without leaving a lock file behind. A folder that cannot be opened gives no
// lock, and the caller goes on without one.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool locked() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace host
