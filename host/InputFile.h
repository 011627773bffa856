// The read side of the file services: an input file opened so that reading
// it can neither block nor be steered (the last path component is never
// followed as a symbolic link, and a FIFO or a device is refused instead of
// waited on). A file that writers change under an exclusive lock is read as
// it was at one moment, without holding the lock while it is read: a reader
// whose output is not taken must never hold up a writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace host {

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // False, with the reason in error, when the path is missing, a symbolic
  // link or not a regular file. Messages name the file as what (say "the
  // signal dump") followed by its path.
  bool open(const std::string& path, std::string& error, const std::string& what = "");
  // For a file whose writers hold an exclusive lock while they change it and
  // only ever rewrite its last tailBytes bytes (an append overwrites them, a
  // withdrawn append cuts the file back to them): under a shared lock the
  // size is noted and the tail copied, then the lock is released at once.
  // readInPieces then gives the file as it was under the lock, its stable
  // part read from the file whatever writers do meanwhile. Also false when
  // the lock cannot be had.
  bool openSnapshot(const std::string& path, std::size_t tailBytes, std::string& error);
  bool isOpen() const { return fd_ >= 0; }
  // The size when the file was opened.
  std::uint64_t size() const { return size_; }
  // Up to capacity bytes at the current position; 0 at the end; -1 on error.
  long read(char* into, std::size_t capacity);
  // Hands the rest of the file to feed a bounded piece at a time, so memory
  // stays flat however large the file; feed returns false to stop early
  // (stopped tells). False, with the reason in error, when a read fails or
  // a snapshot's stable part was cut short by someone who broke the writers'
  // rule.
  using Feed = std::function<bool(const char* bytes, std::size_t count)>;
  bool readInPieces(const Feed& feed, bool& stopped, std::string& error);
  void close();

 private:
  bool openFile(const std::string& path, bool snapshot, std::string& error,
                const std::string& what);
  bool noteSnapshot(std::size_t tailBytes, std::string& error);
  bool readStable(const Feed& feed, bool& stopped, std::string& error);

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;  // bytes read so far
  bool snapshot_ = false;
  std::uint64_t stableEnd_ = 0;  // of a snapshot: where its copied tail starts
  std::string tail_;             // of a snapshot: its last bytes, as they were
  std::string name_;             // as messages name the file
};

// The whole of a regular file, opened as InputFile::open does; refused when
// it holds more than maxBytes. Missing when nothing is at the path,
// Unreadable for everything else refused; error (when given) then says why,
// naming the file as InputFile::open does. bytes is empty unless Read.
enum class Content { Read, Missing, Unreadable };
Content readSmallFile(const std::string& path, std::size_t maxBytes, std::string& bytes,
                      std::string* error = nullptr, const std::string& what = "");

// Up to count bytes from the end of a regular file, opened as InputFile::open
// does (the whole file when it is shorter). False when it cannot be read.
bool readTail(const std::string& path, std::size_t count, std::string& tail);
// Everything a file holds: readTail without a limit.
inline constexpr std::size_t kWholeFile = static_cast<std::size_t>(-1);

// The text's last line, without the line feed that ends it; a line cut off
// midway counts as the last, and a text ending in a line feed ends its last
// line there.
std::string lastLine(std::string text);

}  // namespace host
