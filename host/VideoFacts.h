// What the provenance records of the video: its size and modification time
// and the SHA-256 of its bytes, taken only from a regular file (a FIFO or a
// device would never end, or never start).
#pragma once

#include <string>

namespace host {

struct VideoFacts {
  // Empty when the video is missing or no regular file.
  std::string bytes, modified, sha256;

  // The size and time now; the hash is cleared.
  static VideoFacts of(const std::string& video);
  // The facts now, keeping the hash already taken when they are the same.
  void refresh(const std::string& video);
  // Hashes the bytes unless that was done; "" when they cannot be read.
  void hash(const std::string& video);
  bool sameFile(const VideoFacts& other) const;
};

}  // namespace host
