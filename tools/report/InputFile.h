// An input file opened so that reading it can neither block nor be steered:
// the last path component is never followed as a symbolic link, a FIFO or a
// device is refused instead of waited on, and, for a file that writers append
// to under an exclusive lock, a shared lock is held while it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace report {

enum class Lock { None, Shared };

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // False, with the reason in error, when the path is missing, a symbolic
  // link or not a regular file, or the lock fails. Messages name the file as
  // what (say "the signal dump") followed by its path.
  bool open(const std::string& path, Lock lock, std::string& error, const std::string& what = "");
  bool isOpen() const { return fd_ >= 0; }
  std::uint64_t size() const { return size_; }
  // Up to capacity bytes at the current position; 0 at the end; -1 on error.
  long read(char* into, std::size_t capacity);
  // Hands the rest of the file to feed a bounded piece at a time, so memory
  // stays flat however large the file; feed returns false to stop early
  // (stopped tells). False, with the reason in error, when a read fails.
  using Feed = std::function<bool(const char* bytes, std::size_t count)>;
  bool readInPieces(const Feed& feed, bool& stopped, std::string& error);
  void close();

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string name_;  // as messages name the file
};

// The whole file, refused when it holds more than maxBytes.
bool readSmallFile(const std::string& path, const std::string& what, std::size_t maxBytes,
                   std::string& bytes, std::string& error);

}  // namespace report
