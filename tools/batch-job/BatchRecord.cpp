#include "BatchRecord.h"

#include "Records.h"
#include "RootFiles.h"

#include "host/Files.h"
#include "host/Text.h"
#include "host/Paths.h"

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
    if (host::appendToFile(path, line + "\n", &why)) continue;
    complain(host::escapeControl(path) + ": " + why);
    status = kFailed;
  }
  return status;
}

int printArrayIds(const std::string& root) {
  std::string text;
  if (!readRegular(host::joinPath(root, kSlurmJobsName), text)) return kOk;
  for (size_t from = 0; from < text.size();) {
    const size_t end = std::min(text.find('\n', from), text.size());
    const std::string id =
        text.substr(from, std::min(end, text.find(kClusterSeparator, from)) - from);
    if (!id.empty() && id.find_first_not_of(kDigits) == std::string::npos) std::cout << id << '\n';
    from = end + 1;
  }
  return kOk;
}

}  // namespace batch
