#include "Videos.h"

#include "host/Paths.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

namespace batch {
namespace {

const char kStandardInput[] = "-";  // as the name of a list of videos
const char kGlobSeparator = ',';

// The paths of a --files-from list: one a line (or NUL-ended with -0), empty
// ones skipped.
std::vector<std::string> listedPaths(const std::string& list, bool nullSeparated) {
  std::string bytes;
  if (list == kStandardInput) {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(list, std::ios::binary);
    if (!in) refuse(list + ": " + std::strerror(errno));
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> paths;
  for (std::string& path : splitOn(bytes, nullSeparated ? '\0' : '\n')) {
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

bool included(const std::string& name, const std::vector<std::string>& globs) {
  return std::any_of(globs.begin(), globs.end(), [&](const std::string& glob) {
    return ::fnmatch(glob.c_str(), name.c_str(), FNM_PERIOD) == 0;
  });
}

// The videos below a folder whose names a glob takes, by their path below
// it in byte order; folders linked to are not entered.
void addBelow(const std::string& folder, const std::vector<std::string>& globs,
              std::vector<Candidate>& candidates) {
  namespace fs = std::filesystem;
  std::vector<Candidate> found;
  std::error_code error;
  const std::string top = folder.back() == '/' ? folder : folder + "/";
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    if (it->is_directory(ignored)) continue;
    const std::string path = it->path().string();
    if (!included(host::lastPathComponent(path), globs) || path.compare(0, top.size(), top) != 0)
      continue;
    found.push_back({path, path.substr(top.size())});
  }
  if (error) refuse(folder + ": " + error.message());
  std::sort(found.begin(), found.end(),
            [](const Candidate& a, const Candidate& b) { return a.below < b.below; });
  candidates.insert(candidates.end(), found.begin(), found.end());
}

bool isFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::vector<std::string> splitOn(const std::string& text, char separator) {
  std::vector<std::string> parts;
  for (size_t from = 0; from <= text.size();) {
    const size_t end = std::min(text.find(separator, from), text.size());
    parts.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return parts;
}

// The videos given: the operands after CAMERA_ID, then those of each list;
// with --recursive, a folder among them stands for the videos below it.
std::vector<Candidate> givenVideos(const Options& options) {
  std::vector<std::string> paths(options.operands.begin() + kRootAndCamera, options.operands.end());
  for (const std::string& list : options.filesFrom) {
    const std::vector<std::string> listed = listedPaths(list, options.nullSeparated);
    paths.insert(paths.end(), listed.begin(), listed.end());
  }
  const std::vector<std::string> globs = splitOn(options.include, kGlobSeparator);
  std::vector<Candidate> candidates;
  for (const std::string& path : paths) {
    if (options.recursive && isFolder(path)) {
      addBelow(path, globs, candidates);
    } else {
      candidates.push_back({path, host::lastPathComponent(path)});
    }
  }
  return candidates;
}

}  // namespace batch
