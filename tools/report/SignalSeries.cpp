/*
 * Turns a video's file name into the names of its dump and chart, finds the dump in a folder and
 * reads it back line by line. findSignalDump yields the path that readSignalDump opens; finding no
 * entry is not a failure there, so the reader is the one to report a missing file. No state is
 * kept between calls. A refused dump comes back with ok false and a reason, and values may then
 * still hold the numbers read before the bad line.
 */
#include "SignalSeries.h"

#include "Bounds.h"
#include "OutputFiles.h"
#include "RunConstants.h"
#include "host/InputFile.h"
#include "host/Paths.h"
#include "host/Text.h"

#include <dirent.h>

#include <cctype>
#include <cmath>
#include <sstream>

// The length in the header comes from MA_SERIES_CAPACITY. Were the two to differ, the count check
// in readSignalDump would refuse dumps of the run's own length.
static_assert(report::kSeriesLength == run::kSeriesCapacity, "a dump holds the run's series");

namespace report {

namespace {

// 80 lines of "%f," are about 1.5 KiB; anything far larger is not a dump.
constexpr std::size_t kMaxDumpBytes = 64 * 1024;

const char kChartExtension[] = "png";
const char kReplacementCharacter[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The folder's entries whose names, made valid as the result files make a
// name, read as name.
std::vector<std::string> entriesReadingAs(const std::string& folder, const std::string& name) {
  std::vector<std::string> entries;
  DIR* dir = ::opendir(folder.c_str());
  // A folder that cannot be opened gives no entries, so findSignalDump falls back to the name as
  // given.
  if (dir == nullptr) return entries;
  while (const dirent* entry = ::readdir(dir)) {
    // The comparison uses the cleaned name, but the raw bytes are kept, since only they open the
    // file.
    if (host::sanitizeForXml(entry->d_name) == name) entries.push_back(entry->d_name);
  }
  ::closedir(dir);
  return entries;
}

// One line of the dump: a finite number followed by exactly one comma.
bool parseValue(const std::string& line, double& value) {
  // Strict on purpose of telling a dump from other text: "0.5," passes, while "0.5", " 0.5,", an
  // empty line and "0.5," followed by a CR are refused.
  if (line.empty() || line.back() != ',') return false;
  const std::string number = line.substr(0, line.size() - 1);
  if (number.empty() || std::isspace(static_cast<unsigned char>(number[0]))) return false;
  return parseFiniteNumber(number, value);
}

}  // namespace

std::string dumpFileName(const std::string& videoFileName) {
  return signalDumpName(host::lastPathComponent(videoFileName));
}

bool findSignalDump(const std::string& folder, const std::string& videoFileName, std::string& path,
                    std::string& error) {
  const std::string name = dumpFileName(videoFileName);
  path = host::joinPath(folder, name);
  if (name.find(kReplacementCharacter) == std::string::npos) return true;
  const std::vector<std::string> entries = entriesReadingAs(folder, name);
  if (entries.size() > 1) {
    error = "more than one file in " + folder + " may be the signal dump " + name +
            " (names that are not UTF-8 read alike); give the video's file name";
    return false;
  }
  if (!entries.empty()) path = host::joinPath(folder, entries.front());
  return true;
}

std::string chartFileName(const std::string& videoFileName) {
  // The extension constant has no dot, so the stem has to end with it.
  return signalDumpStem(host::lastPathComponent(videoFileName)) + kChartExtension;
}

SeriesRead readSignalDump(const std::string& path) {
  SeriesRead read;
  std::string bytes;
  if (host::readSmallFile(path, kMaxDumpBytes, bytes, &read.error, "the signal dump") !=
      host::Content::Read) {
    return read;
  }
  std::istringstream in(bytes);
  int lineNumber = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineNumber;
    double value = 0;
    const std::string where = path + " line " + std::to_string(lineNumber);
    if (!parseValue(line, value)) {
      read.error = where + " is not a value followed by a comma";
      return read;
    }
    if (!isRunValue(value)) {
      read.error = where + " holds " + beyondRunValues(value);
      return read;
    }
    read.values.push_back(value);
  }
  // Catches an empty file and a dump cut off between lines, whose lines are all well formed but
  // too few.
  if (static_cast<int>(read.values.size()) != kSeriesLength) {
    read.error = path + " holds " + std::to_string(read.values.size()) +
                 " values; the signal dump of a completed run holds " +
                 std::to_string(kSeriesLength);
    return read;
  }
  read.ok = true;
  return read;
}

}  // namespace report
