// The videos a batch is given: its operands after CAMERA_ID, the paths of
// its --files-from lists and, with --recursive, the videos below a folder
// among them, each with the folder below ROOT it runs into.
#pragma once

#include "Options.h"

#include <cstddef>
#include <string>
#include <vector>

namespace batch {

// The operands before the videos, which a list may give instead.
inline constexpr size_t kRootAndCamera = 2;

// A video as given, and its run folder's path below ROOT: its file name, or
// with --recursive its path below the folder given.
struct Candidate {
  std::string video, below;
};

// The videos in the order given, those below a folder in byte order of
// their paths below it. A list or a folder that cannot be read is refused
// (exit status 2).
std::vector<Candidate> givenVideos(const Options& options);

// The text's parts between separators (an empty one at either end too).
std::vector<std::string> splitOn(const std::string& text, char separator);

}  // namespace batch
