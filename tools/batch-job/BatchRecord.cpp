/*
 * Keeps the batch's files below a root folder and answers questions about them. The functions
 * share no state in memory: what writeBatch and writeVideosList put on disk is what the checking,
 * printing and reading functions find later. Answers go to standard output, failures through
 * complain, and the int results serve as exit statuses.
 */
#include "BatchRecord.h"

#include "Records.h"
#include "RootFiles.h"

#include "host/Files.h"
#include "host/Text.h"
#include "host/Paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace batch {
namespace {

constexpr int kOk = 0, kFailed = 1;
// sbatch --parsable prints "ID" or "ID;cluster".
const char kClusterSeparator = ';';
const char kDigits[] = "0123456789";

bool isText(const Record& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string();
}

}  // namespace

int checkBatch(const std::string& root, const std::string& camera, const std::string& hostVersion) {
  const std::string path = host::joinPath(root, kBatchName);
  const auto record = readRecord(path);
  // The order matters: a missing record must be ruled out before it is dereferenced, and both
  // members must be texts before they are converted to strings below.
  if (!record || !isText(*record, kCameraId) || !isText(*record, kHostVersion)) {
    complain(host::escapeControl(path) +
             " is no batch's record (a JSON object with the texts CameraID and HostVersion, in a "
             "regular file)");
    return kBatchInvalid;
  }
  const std::string wasCamera = (*record)[kCameraId], wasVersion = (*record)[kHostVersion];
  if (wasCamera == camera && wasVersion == hostVersion) return kBatchSame;
  std::cout << "camera " << wasCamera << ", host version " << wasVersion << '\n';
  return kBatchDiffers;
}

int writeBatch(const std::string& root, const std::string& camera, const std::string& hostVersion) {
  std::string why;
  if (writeRecord(host::joinPath(root, kBatchName), batchRecord(camera, hostVersion), why))
    return kOk;
  complain(why);
  return kFailed;
}

int appendLines(const std::string& path) {
  int status = kOk;
  for (std::string line; std::getline(std::cin, line);) {
    std::string why;
    // A failed append does not end the loop: later lines are still read and tried, and status
    // remembers the failure. getline drops the line feed, so it is put back, also on a last line
    // that had none.
    if (host::appendToFile(path, line + "\n", &why)) continue;
    complain(host::escapeControl(path) + ": " + why);
    status = kFailed;
  }
  return status;
}

int printArrayIds(const std::string& root) {
  std::string text;
  // No readable file means no IDs to print, which counts as success.
  if (!readRegular(host::joinPath(root, kSlurmJobsName), text)) return kOk;
  for (size_t from = 0; from < text.size();) {
    // With "12;c1\n34", the first pass has end 5 and the separator at 2, giving "12"; the second
    // starts at 6, finds neither mark, and min turns npos into the size 8, giving "34".
    const size_t end = std::min(text.find('\n', from), text.size());
    const std::string id =
        text.substr(from, std::min(end, text.find(kClusterSeparator, from)) - from);
    // The empty test is needed because find_first_not_of returns npos for an empty text too.
    if (!id.empty() && id.find_first_not_of(kDigits) == std::string::npos) std::cout << id << '\n';
    from = end + 1;
  }
  return kOk;
}

int printBatch(const std::string& root) {
  const std::string path = host::joinPath(root, kBatchName);
  const auto record = readRecord(path);
  if (!record || !isText(*record, kCameraId) || !isText(*record, kHostVersion)) {
    complain(host::escapeControl(path) + " is no batch's record");
    return kBatchInvalid;
  }
  const std::string camera = (*record)[kCameraId], version = (*record)[kHostVersion];
  // Flushed before the stream is tested, so that a failed write shows in the status.
  std::cout << camera << '\0' << version << '\0' << std::flush;
  return std::cout ? kOk : kFailed;
}

int writeVideosList(const std::string& root, const std::string& from) {
  std::string bytes, why;
  if (!readRegular(from, bytes)) {
    complain(host::escapeControl(from) + ": the list of runs cannot be read");
    return kFailed;
  }
  // The list was read whole beforehand, so an unreadable source leaves the old one in place.
  if (replaceFile(host::joinPath(root, kVideosListName), bytes, why)) return kOk;
  complain(why);
  return kFailed;
}

int printVideosList(const std::string& root) {
  std::string bytes;
  if (!readRegular(host::joinPath(root, kVideosListName), bytes)) {
    complain(host::escapeControl(host::joinPath(root, kVideosListName)) +
             ": the list of the batch's runs cannot be read");
    return kFailed;
  }
  std::cout << bytes << std::flush;
  return std::cout ? kOk : kFailed;
}

bool readVideosList(const std::string& root, std::vector<ListedRun>& runs) {
  std::vector<std::string> records;
  // Records alternate folder and video, so an odd count is refused, with runs left untouched.
  if (!readRecords(host::joinPath(root, kVideosListName), records) || records.size() % 2 != 0)
    return false;
  runs.clear();
  for (size_t i = 0; i < records.size(); i += 2) {
    if (staysBelow(records[i])) runs.push_back({records[i], records[i + 1]});
  }
  return true;
}

// A shared lock that cannot be had at once: the batch holds its own.
bool videosListLocked(const std::string& root) {
  const int fd = host::openRegularFile(host::joinPath(root, kVideosListName), O_RDONLY);
  if (fd < 0) return false;
  // Being shared, two such probes do not block each other. Errors other than EWOULDBLOCK count as
  // not held, and errno is read before close can change it.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace batch
