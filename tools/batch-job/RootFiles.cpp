/*
 * Reads and replaces the batch's files through the host layer, adding the batch's own limits,
 * record splitting and message wording; lastLine works on what tailOf returns, so it looks at no
 * more than the last 4096 bytes.
 */
#include "RootFiles.h"

#include "host/Console.h"
#include "host/Files.h"
#include "host/InputFile.h"
#include "host/Text.h"

namespace batch {
namespace {

// A run prints about a hundred short lines, and logs a few for each stop:
// the last ones lie in this tail.
constexpr size_t kTailBytes = 4096;

}  // namespace

bool readRegular(const std::string& path, std::string& bytes) {
  return host::readTail(path, host::kWholeFile, bytes);
}

bool tailOf(const std::string& path, std::string& bytes) {
  return host::readTail(path, kTailBytes, bytes);
}

bool lastLine(const std::string& path, std::string& line, bool* empty) {
  std::string tail;
  if (!tailOf(path, tail)) return false;
  if (empty != nullptr) *empty = tail.empty();
  line = host::lastLine(tail);
  return true;
}

bool readRecords(const std::string& path, std::vector<std::string>& records) {
  std::string bytes;
  if (!readRegular(path, bytes)) return false;
  // Cleared only after the read has succeeded, so a failure leaves the caller's list as it was.
  records.clear();
  // A NUL ends a record: "a\0b\0" gives a and b with no empty third, while a last record without
  // its NUL still counts.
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

void complain(const std::string& message) {
  host::printErrLine(std::string(kJobProgramName) + ": " + message);
}

}  // namespace batch
