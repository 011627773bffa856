#include "RootFiles.h"

#include "host/Console.h"
#include "host/Files.h"
#include "host/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace batch {
namespace {

// A run prints about a hundred short lines, and logs a few for each stop:
// the last ones lie in this tail.
constexpr size_t kTailBytes = 4096;
constexpr size_t kReadChunk = 1 << 16;
const char kProgram[] = "motion-batch-job: ";

bool readFrom(int fd, off_t offset, std::string& bytes) {
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
    if (n < 0) return false;
    if (n == 0) return true;
    bytes.append(chunk, static_cast<size_t>(n));
    offset += n;
  }
}

// The last count bytes of a regular file (all of them when count is 0).
bool readTail(const std::string& path, size_t count, std::string& bytes) {
  const int fd = host::openRegularFile(path, O_RDONLY);
  if (fd < 0) return false;
  struct stat info {};
  bool done = fstat(fd, &info) == 0;
  const off_t tail = static_cast<off_t>(count);
  const off_t from = count != 0 && info.st_size > tail ? info.st_size - tail : 0;
  bytes.clear();
  done = done && readFrom(fd, from, bytes);
  ::close(fd);
  return done;
}

}  // namespace

std::string joinPath(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool readRegular(const std::string& path, std::string& bytes) { return readTail(path, 0, bytes); }

bool tailOf(const std::string& path, std::string& bytes) {
  return readTail(path, kTailBytes, bytes);
}

bool lastLine(const std::string& path, std::string& line, bool* empty) {
  if (!tailOf(path, line)) return false;
  if (empty != nullptr) *empty = line.empty();
  if (!line.empty() && line.back() == '\n') line.pop_back();
  const size_t feed = line.rfind('\n');
  if (feed != std::string::npos) line.erase(0, feed + 1);
  return true;
}

bool readRecords(const std::string& path, std::vector<std::string>& records) {
  std::string bytes;
  if (!readRegular(path, bytes)) return false;
  records.clear();
  for (size_t from = 0; from < bytes.size();) {
    const size_t end = bytes.find('\0', from);
    const size_t stop = end == std::string::npos ? bytes.size() : end;
    records.push_back(bytes.substr(from, stop - from));
    from = stop + 1;
  }
  return true;
}

bool replaceFile(const std::string& path, const std::string& bytes, std::string& why) {
  if (host::writeWholeFile(path, bytes, host::WriteMode::Atomic, &why)) return true;
  why = host::escapeControl(path) + " could not be written: " + why;
  return false;
}

void complain(const std::string& message) { host::printErrLine(kProgram + message); }

}  // namespace batch
