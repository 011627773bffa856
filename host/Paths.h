// Path services: tilde expansion, splitting, absolute paths, existence.
#pragma once

#include <string>

namespace host {

// A leading "~" or "~user" component becomes the home folder of the current
// or the named user; any other path, or an unknown user, is left unchanged.
std::string expandTilde(const std::string& path);
// The text after the last "/" (the whole text when there is none).
std::string lastPathComponent(const std::string& path);
// The text before the last "/" (empty when there is none).
std::string deletingLastPathComponent(const std::string& path);
// A relative path resolved against the current working folder; "." and ".."
// components are kept, as the file system resolves them itself.
std::string absolutePath(const std::string& path);
// True for any entry at the path, a folder included.
bool exists(const std::string& path);
// True for a regular file, or a link that leads to one.
bool isRegularFile(const std::string& path);

}  // namespace host
