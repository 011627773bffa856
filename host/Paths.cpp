/*
 * Path helpers that split and join at slashes as plain text, ask the system for home folders, the
 * working directory and file status, and hand a path back unchanged when it cannot be expanded.
 */
#include "Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace host {
namespace {

std::string homeOfCurrentUser() {
  // An empty HOME counts as unset, so the password database decides.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  const passwd* entry = getpwuid(getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

std::string homeOfUser(const std::string& user) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return "";
  }
  // pw_dir points into buffer, so it is copied into the returned string before buffer goes.
  return found->pw_dir;
}

}  // namespace

std::string joinPath(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

std::string expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const size_t slash = path.find('/');
  // "~ann/x" has its slash at 4, so 3 characters give "ann"; "~/x" gives an empty name, meaning
  // the current user.
  const std::string user =
      path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string home = user.empty() ? homeOfCurrentUser() : homeOfUser(user);
  if (home.empty()) return path;
  return slash == std::string::npos ? home : home + path.substr(slash);
}

std::string lastPathComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string deletingLastPathComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string absolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::vector<char> buffer(4096);
  // ERANGE means the buffer is too small, so it doubles and tries again.
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return path;
    buffer.resize(buffer.size() * 2);
  }
  std::string cwd = buffer.data();
  // The root already ends in a slash; a second would give "//x".
  if (cwd.empty() || cwd.back() != '/') cwd.push_back('/');
  return cwd + path;
}

bool exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

bool isRegularFile(const std::string& path) {
  struct stat info {};
  // stat follows links, so a link to a regular file counts.
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace host
