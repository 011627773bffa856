/*
 * Identifies a video by size, modification time and a SHA-256 that is computed only on request.
 * The cheap facts come from a stat call, while hashing reads the whole file in chunks. A refresh
 * carries an existing hash over as long as size and time stay equal, so an unchanged video is not
 * read again. Empty strings mark facts that could not be taken.
 */
#include "VideoFacts.h"

#include "Format.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace host {
namespace {

constexpr size_t kHashChunk = 1 << 20;
const char kHexDigits[] = "0123456789abcdef";
constexpr int kNibbleBits = 4;
constexpr unsigned kNibbleMask = 0xF;

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// High nibble first, so the byte 0xAF gives "af".
std::string hex(const unsigned char* bytes, unsigned count) {
  std::string text;
  for (unsigned i = 0; i < count; ++i) {
    text.push_back(kHexDigits[bytes[i] >> kNibbleBits]);
    text.push_back(kHexDigits[bytes[i] & kNibbleMask]);
  }
  return text;
}

bool digestAll(int fd, EVP_MD_CTX* context) {
  std::unique_ptr<char[]> chunk(new char[kHashChunk]);
  for (;;) {
    // A read may return fewer bytes than asked for, so only 0 marks the end of the file.
    const ssize_t n = ::read(fd, chunk.get(), kHashChunk);
    if (n == 0) return true;
    if (n < 0 || EVP_DigestUpdate(context, chunk.get(), static_cast<size_t>(n)) != 1) return false;
  }
}

// The SHA-256 of a regular file's bytes, "" otherwise. The open never
// blocks (a FIFO), and nothing but a regular file is read.
std::string sha256Of(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat info {};
  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  // The type is checked on the open descriptor, so it holds for the very file that is read, even
  // if the path is replaced meanwhile. The chain stops at the first failure, and the context is
  // tested before its use.
  const bool done = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && context &&
                    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
                    digestAll(fd, context.get()) &&
                    EVP_DigestFinal_ex(context.get(), digest, &size) == 1;
  ::close(fd);
  return done ? hex(digest, size) : "";
}

}  // namespace

VideoFacts VideoFacts::of(const std::string& video) {
  VideoFacts facts;
  struct stat info {};
  if (::stat(video.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return facts;
  facts.bytes = std::to_string(info.st_size);
  // Seconds and nanoseconds, as stat(1) prints %.9Y.
  facts.modified = host::format("%lld.%09ld", static_cast<long long>(info.st_mtim.tv_sec),
                                static_cast<long>(info.st_mtim.tv_nsec));
  return facts;
}

// Compares only size and time, so a rewritten file with the same bytes but a new time counts as
// different.
bool VideoFacts::sameFile(const VideoFacts& other) const {
  return bytes == other.bytes && modified == other.modified;
}

void VideoFacts::refresh(const std::string& video) {
  const VideoFacts now = of(video);
  // Must be taken before the assignment below, which overwrites the old facts and hash.
  const std::string kept = sameFile(now) ? sha256 : "";
  *this = now;
  sha256 = kept;
}

void VideoFacts::hash(const std::string& video) {
  // A failed attempt leaves the hash empty, so a later call tries again.
  if (sha256.empty() && !bytes.empty()) sha256 = sha256Of(video);
}

}  // namespace host
