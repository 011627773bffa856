// The batch's private folder for the files it hands its tools (the lists of
// videos and folders), made once and removed when the program exits.
#pragma once

#include <string>

namespace batch {

// The folder, made under TMPDIR (or /tmp) on the first call.
const std::string& scratchFolder();
// Writes the file whole; a failure ends the batch (exit status 1).
void writeScratchFile(const std::string& path, const std::string& bytes);
// A new file of this user's alone (mode 0600) in the folder given, holding
// the bytes; its path, or "" (the reason said) when it cannot be made.
std::string writeOwnFile(const std::string& folder, const std::string& prefix,
                         const std::string& bytes);

}  // namespace batch
