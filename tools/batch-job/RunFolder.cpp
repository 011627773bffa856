/*
 * Holds a run folder open by descriptor and does the later work through it, so that its name is
 * not looked up again. open takes the descriptor, checks that its /proc path leads to the same
 * folder and keeps that path for file(); shownText and bareText turn it back into names a user
 * knows. clear walks down with openat and unlinkat, holding a descriptor for each level. A failed
 * open leaves nothing held, but shown() still gives the path.
 */
#include "RunFolder.h"

#include "RootFiles.h"

#include "host/Paths.h"
#include "host/Text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace batch {
namespace {

// Where the kernel lets a path lead to an open descriptor's folder.
const char kDescriptorFolders[] = "/proc/self/fd/";
constexpr mode_t kFolderMode = 0777;  // less the umask, as mkdir(1) makes it
constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool isLink(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Errors are passed over, since the open that follows meets whatever is wrong and reports it; a
// folder already there only makes mkdir fail.
void makeFolder(const std::string& path) {
  std::error_code error;
  const std::string parent = host::deletingLastPathComponent(path);
  if (!parent.empty()) std::filesystem::create_directories(parent, error);
  ::mkdir(path.c_str(), kFolderMode);  // a link or a file there is refused by the open
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Collects the names before anything is removed, so the listing does not change while it is read.
// It opens "." anew because fdopendir takes its descriptor over and closedir would close the
// caller's. A folder that cannot be opened for listing gives no names, so nothing in it is
// removed.
std::vector<std::string> entriesOf(int folderFd, const char* keep) {
  std::vector<std::string> names;
  const int listFd = ::openat(folderFd, ".", kOpenFlags);
  DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (dir == nullptr) {
    if (listFd >= 0) ::close(listFd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && (keep == nullptr || name != keep)) names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

void removeEntry(int folderFd, const std::string& name);

void removeAllIn(int folderFd, const char* keep) {
  for (const std::string& name : entriesOf(folderFd, keep)) removeEntry(folderFd, name);
}

// A folder is emptied through a descriptor of its own, opened without
// following a link put in its place meanwhile; what cannot be opened stays.
void removeEntry(int folderFd, const std::string& name) {
  // Removes a file, or a link itself. Linux answers EISDIR for a folder, the one error that leads
  // on to emptying it; after another the entry stays.
  if (::unlinkat(folderFd, name.c_str(), 0) == 0 || errno != EISDIR) return;
  const int sub = ::openat(folderFd, name.c_str(), kOpenFlags);
  if (sub < 0) return;
  // keep holds for the top level alone; deeper entries of that name go too.
  removeAllIn(sub, nullptr);
  ::close(sub);
  ::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

RunFolder::Opened RunFolder::open(const std::string& path, bool create, std::string& why) {
  close();
  shown_ = path;
  if (create) makeFolder(path);
  fd_ = ::open(path.c_str(), kOpenFlags);
  if (fd_ < 0) {
    // Saved before isLink, whose lstat may overwrite errno.
    const int error = errno;
    if (error == ENOENT && !create) return Opened::Missing;
    why = host::escapeControl(path) + ": " +
          (isLink(path)       ? "it is a symbolic link"
           : error == ENOTDIR ? "it is not a folder"
                              : std::strerror(error)) +
          "; it is left alone";
    return Opened::Refused;
  }
  reached_ = kDescriptorFolders + std::to_string(fd_);
  struct stat held {
  }, reached{};
  if (::fstat(fd_, &held) != 0 || ::stat(reached_.c_str(), &reached) != 0 ||
      !sameFile(held, reached)) {
    why = host::escapeControl(path) + ": its descriptor leads nowhere (" + kDescriptorFolders +
          " is not there); it is left alone";
    close();
    return Opened::Refused;
  }
  return Opened::Yes;
}

void RunFolder::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  reached_.clear();
}

std::string RunFolder::file(const char* name) const { return host::joinPath(reached_, name); }

// Each mention of the needle, one that is the start of a longer number
// (a descriptor path such as /proc/self/fd/57 for /proc/self/fd/5) left.
std::string RunFolder::replaced(const std::string& message, const std::string& needle,
                                const std::string& by) const {
  // With no folder open, the needle from shownText is empty and would be found at the same place
  // for ever, and the one from bareText would be "/" and strip slashes.
  if (reached_.empty()) return message;
  std::string text;
  size_t from = 0;
  for (size_t at = message.find(needle); at != std::string::npos; at = message.find(needle, from)) {
    const size_t end = at + needle.size();
    const bool whole =
        end == message.size() || !std::isdigit(static_cast<unsigned char>(message[end]));
    text.append(message, from, at - from).append(whole ? by : needle);
    from = end;
  }
  return text.append(message, from, std::string::npos);
}

std::string RunFolder::shownText(const std::string& message) const {
  return replaced(message, reached_, host::escapeControl(shown_));
}

std::string RunFolder::bareText(const std::string& message) const {
  return replaced(message, reached_ + "/", "");
}

void RunFolder::clear(const char* keep) const {
  if (fd_ >= 0) removeAllIn(fd_, keep);
}

}  // namespace batch
