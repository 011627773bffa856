/*
 * Turns a list of runs into NUL-terminated records and back. Writing puts perTask first, then each
 * run as a count followed by its arguments. Reading checks the file's owner and mode before its
 * contents, splits the bytes at the NULs and walks the counts to rebuild the runs.
 */
#include "TaskList.h"

#include "host/Files.h"
#include "host/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace batch {
namespace {

constexpr char kEnd = '\0';
// Written only by its owner, who must be the one who runs the task.
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

void putRecord(std::string& bytes, const std::string& record) {
  bytes += record;
  bytes += kEnd;
}

// A count: digits only, as taskListBytes writes it.
bool parseCount(const std::string& text, size_t& count) {
  // One digit fewer than SIZE_MAX has (19 when it has 20), so stoull cannot overflow and throw.
  if (text.empty() || text.size() > std::to_string(SIZE_MAX).size() - 1 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  count = std::stoull(text);
  return true;
}

bool readOwnFile(const std::string& path, std::string& bytes, std::string& why) {
  const int fd = host::openRegularFile(path, O_RDONLY, &why);
  if (fd < 0) return false;
  struct stat info {};
  // Asked of the open descriptor, so the answer describes the file that is read even if the path
  // is replaced meanwhile.
  bool ok = ::fstat(fd, &info) == 0;
  if (ok && (info.st_uid != ::geteuid() || (info.st_mode & kOthersWrite) != 0)) {
    why = "it is not this user's own list (another owns it or may write it)";
    ok = false;
  }
  if (ok && !host::readTailOf(fd, host::kWholeFile, bytes)) {
    why = std::strerror(errno);
    ok = false;
  }
  ::close(fd);
  return ok;
}

std::vector<std::string> recordsOf(const std::string& bytes) {
  std::vector<std::string> records;
  for (size_t from = 0; from < bytes.size();) {
    const size_t end = bytes.find(kEnd, from);
    if (end == std::string::npos) break;  // a record cut off is no record
    records.push_back(bytes.substr(from, end - from));
    from = end + 1;
  }
  return records;
}

}  // namespace

std::string taskListBytes(const TaskList& list) {
  std::string bytes;
  putRecord(bytes, std::to_string(list.perTask));
  for (const auto& run : list.runs) {
    putRecord(bytes, std::to_string(run.size()));
    for (const std::string& argument : run) putRecord(bytes, argument);
  }
  return bytes;
}

bool readTaskList(const std::string& path, TaskList& list, std::string& why) {
  std::string bytes;
  if (!readOwnFile(path, bytes, why)) return false;
  const std::vector<std::string> records = recordsOf(bytes);
  why = "it is no list of runs";
  // Zero is refused because tasks() divides by perTask.
  if (records.empty() || !parseCount(records[0], list.perTask) || list.perTask == 0) return false;
  list.runs.clear();
  for (size_t at = 1; at < records.size();) {
    size_t count = 0;
    // Since at is below the size, the subtraction cannot wrap, while at + 1 + count could. With
    // records 2, 2, a, b, 1, c: at 1 the count 2 fits the 4 left, at 4 the count 1 fits the 1
    // left, and 6 ends the walk.
    if (!parseCount(records[at], count) || count > records.size() - at - 1) return false;
    list.runs.emplace_back(records.begin() + static_cast<std::ptrdiff_t>(at + 1),
                           records.begin() + static_cast<std::ptrdiff_t>(at + 1 + count));
    at += 1 + count;
  }
  why.clear();
  return true;
}

}  // namespace batch
