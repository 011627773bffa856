// File services; their read side is InputFile.h. Every file is opened and
// closed for each write; nothing is held open between writes. Outcomes are
// reported as booleans, with the reason in words for the diagnostic log where
// the caller asks for it.
//
// The output folder may be writable by others, so no open here follows a
// link in the last component of its path (a folder that is a link, or is
// reached through one, is fine), none blocks (a FIFO planted under a file's
// name), and none writes to anything but a regular file. Temporary files
// have short names of a fixed length, whatever the target's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

// How long a lock another process holds is waited for before the caller
// gives up: anyone who may read a file can hold a shared lock on it for ever.
inline constexpr int kLockWaitSeconds = 30;
// A leftover temporary file is removed only once it has not changed for this
// long: a younger one may belong to a writer that has not locked it yet.
inline constexpr int kLeftoverAgeSeconds = 600;
// A file is read at most this much at a time, so memory stays flat however
// large it is.
inline constexpr std::size_t kReadPieceBytes = std::size_t{64} << 10;

// Opens a regular file with the given open flags (O_NOFOLLOW, O_NONBLOCK and
// O_CLOEXEC are added). Returns the descriptor, or -1 with the reason in why
// (when given) and errno set: ENOENT when nothing is there, ELOOP for a
// link, EINVAL for anything but a regular file.
int openRegularFile(const std::string& path, int flags, std::string* why = nullptr);
// Up to count bytes from the end of an open file (the whole file when it is
// shorter), read to its end.
bool readTailOf(int fd, std::size_t count, std::string& tail);
// Whether a rename may put a file at the path: nothing is there, or a
// regular file. Otherwise why tells what is there, left alone.
bool canReplace(const std::string& path, std::string* why = nullptr);

// Opens an existing regular file as openRegularFile does and takes a lock on
// the file itself, shared or exclusive, waiting at most kLockWaitSeconds
// while another process holds it; then makes sure the name still leads to
// the locked file (a writer may have set it aside meanwhile), else opens it
// again. An empty file may be one that its creator has not locked yet
// (createLocked): it is waited for a moment before it is handed over empty.
// The descriptor, locked, goes to fd. On OpenFailed errno is that of
// openRegularFile; TimedOut when another process kept its lock, LockFailed
// when no lock can be had on this file system.
enum class LockMode { Shared, Exclusive };
enum class LockOpen { Locked, OpenFailed, LockFailed, TimedOut, KeptReplaced };
LockOpen openLocked(const std::string& path, int flags, LockMode mode, int& fd,
                    std::string* why = nullptr);

// An existing file opened for reading and writing, neither created nor
// truncated. When opening fails every later call writes nothing and the end
// position reads 0.
class UpdateFile {
 public:
  UpdateFile() = default;
  explicit UpdateFile(const std::string& path);
  ~UpdateFile();
  UpdateFile(const UpdateFile&) = delete;
  UpdateFile& operator=(const UpdateFile&) = delete;

  // Opens the file and takes an exclusive lock on it (on the file itself, so
  // writers serialise even in a folder they cannot read). The lock lasts
  // until close. Waits while another process holds it, and opens again when
  // the name was moved to another file meanwhile.
  enum class Locked { Yes, Missing, Taken, TimedOut, Failed };
  Locked openLocked(const std::string& path, std::string* why = nullptr);
  // Takes over an open descriptor (and any lock held through it).
  void adopt(int fd);

  // Creates the file, which must not exist, and locks it before anything is
  // written into it; for file systems without hard links, where a complete
  // file cannot be linked in under its name. Taken when the name is in use.
  Locked createLocked(const std::string& path, std::string* why = nullptr);

  bool isOpen() const { return fd_ >= 0; }
  // The file size in bytes.
  bool size(std::uint64_t& bytes) const;
  // Writes all bytes at the offset; the file grows past its old end.
  bool writeAt(std::uint64_t offset, const std::string& bytes);
  // Cuts the file to the size, or grows it with zero bytes.
  bool truncate(std::uint64_t size);
  // Up to count bytes from the end of the file (fewer when it is shorter).
  bool readTail(std::size_t count, std::string& tail);
  // Syncs what was written and checks the close of a second descriptor of the
  // file, which reports a failed delayed write (NFS, a full disk) while the
  // lock, held by the first, stays.
  bool commit();
  // Removes the name, if it still leads to this file.
  bool removeName(const std::string& path);
  void close();

 private:
  int fd_ = -1;
};

// New content for a file, written and synced beside it while the target is
// left as it is, then put in place whole: a reader, a killed run or a
// concurrent one sees the old file or the new one, never a part. Where the
// file system allows, the new file has no name until it is put in place, so a
// killed process leaves nothing behind. It is locked while this process holds
// it, so that a later run never removes it as left over.
class PreparedFile {
 public:
  PreparedFile(const std::string& target, const std::string& bytes);
  ~PreparedFile();  // discards the new content unless it was put in place
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;

  bool ready() const { return fd_ >= 0; }
  const std::string& why() const { return why_; }
  // Renames the new file over the target. A target that is a link or not a
  // regular file is left alone, and the new content discarded.
  bool replace();
  // Links the new file in at the target only when nothing is there; the
  // descriptor, locked, goes to file. Unsupported: the file system has no
  // hard links (FAT, some network and user-space mounts).
  enum class Linked { Yes, Existed, Unsupported, Failed };
  Linked linkNoReplace(UpdateFile& file);
  void discard();

 private:
  bool nameIt(std::string& name);

  std::string target_;
  std::string named_;  // the temporary name, when it has one
  int fd_ = -1;
  std::string why_;
};

// Appends the bytes with one write on a file opened in append mode (created
// when missing), so entries of runs writing the same file at once never
// interleave or overwrite each other.
bool appendToFile(const std::string& path, const std::string& bytes, std::string* why = nullptr);

enum class WriteMode { Direct, Atomic };
// Writes the whole file. Direct creates or truncates the target and writes
// into it; Atomic puts a PreparedFile in place.
bool writeWholeFile(const std::string& path, const std::string& bytes, WriteMode mode,
                    std::string* why = nullptr);

// An empty file in place of any regular file at the path.
bool createEmptyFile(const std::string& path, std::string* why = nullptr);

// Replaces the file atomically. When that fails, on a full disk say, the
// bytes are written directly over the old ones, and when that fails too the
// file is emptied, so that what an earlier run wrote is never read as this
// run's. A target that is a link or not a regular file is left alone (Failed).
enum class Replaced { Written, Emptied, Failed };
Replaced replaceOrEmpty(const std::string& path, const std::string& bytes,
                        std::string* why = nullptr);

// Removes a regular file, or empties it where the folder does not allow its
// removal; a link or any other entry is left alone. True when nothing of the
// old content remains.
bool removeOrEmpty(const std::string& path);

// Renames an entry, never replacing an existing one at the new name. Where
// the file system has neither hard links nor an exclusive rename, the new
// name is checked and then taken: callers rename only under a lock that every
// other renamer of such names takes.
bool renameNoReplace(const std::string& from, const std::string& to);

// Syncs the folder of the path, so that a name just put there survives a
// crash. A file system that cannot sync folders counts as synced.
bool syncFolderOf(const std::string& path, std::string* why = nullptr);

// The diagnostic line for a file that could not be written: its path (with
// control characters escaped) and why.
void logNotWritten(const std::string& path, const std::string& why);
// The same line for a file whose failure fails the run (its record): the
// line is the run's cause (diagCause).
void logNotSaved(const std::string& path, const std::string& why);

// Removes the temporary files that killed runs left in the folder: only one
// this user owns, with a single link, unchanged for kLeftoverAgeSeconds and
// held by no writer. A folder that cannot be read is left.
void removeLeftoverTemporaries(const std::string& folder);
// Whether the name is one this layer gives its temporary files.
bool isTemporaryName(const std::string& name);

}  // namespace host
