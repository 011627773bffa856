// Path services: joining, tilde expansion, splitting, absolute paths, existence.
#pragma once

#include <string>

namespace host {

// The name in the folder: folder, "/", name. An empty folder is the current
// one (as the C interface takes an empty output folder): the name alone. A
// folder ending in "/" keeps it and gets one more, naming the same file by
// the text the user gave.
std::string joinPath(const std::string& folder, const std::string& name);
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
