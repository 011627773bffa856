// A run folder held by a descriptor. ROOT may be writable by others, who can
// put a link at a run folder's name at any moment: the folder is opened
// without following one, and every file in it is then reached through the
// descriptor (as /proc/self/fd/N, so that the file layer, the library and a
// program given the folder all work in the folder it holds), never through
// its name again. Nothing outside it is read, written or removed.
#pragma once

#include <string>

namespace batch {

class RunFolder {
 public:
  RunFolder() = default;
  ~RunFolder() { close(); }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  enum class Opened { Yes, Missing, Refused };
  // Opens the folder at path, made first (with its parents) when create is
  // set, else Missing when nothing is there. Refused, with the reason in
  // why, when a link, anything but a folder, or a folder its descriptor
  // cannot lead to is there, or it cannot be made or opened.
  Opened open(const std::string& path, bool create, std::string& why);
  void close();

  int fd() const { return fd_; }
  // The folder as the descriptor leads to it, and a file of it by that way.
  const std::string& path() const { return reached_; }
  std::string file(const char* name) const;
  // The folder as the user named it, for messages.
  const std::string& shown() const { return shown_; }
  // A message about its files naming them by the user's path, or by their
  // bare names.
  std::string shownText(const std::string& message) const;
  std::string bareText(const std::string& message) const;

  // Removes every entry but the one named keep, through descriptors all the
  // way down: a link met at any depth is removed, never followed.
  void clear(const char* keep) const;

 private:
  std::string replaced(const std::string& message, const std::string& needle,
                       const std::string& by) const;

  int fd_ = -1;
  std::string shown_, reached_;
};

}  // namespace batch
