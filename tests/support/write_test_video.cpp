// Writes one of the tests' small lossless videos, for tests that are not
// written in C++ (the Python module's):
// OUT names an AVI file (FFV1):
//   write-test-video OUT rising TIME_CONSTANT RISE   a run completes on it
//   write-test-video OUT flat LEVEL [WIDTH HEIGHT [FRAMES]]   every loop frame at LEVEL;
//     fewer than 701 frames stop a run short (before the reference: lead-in-failed)
#include "support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kWidth = 20, kHeight = 10, kFrames = 701, kReferenceFrame = 300;
constexpr unsigned char kBackground = 100;

int usage() {
  std::fputs(
      "usage: write-test-video OUT rising TIME_CONSTANT RISE\n"
      "       write-test-video OUT flat LEVEL [WIDTH HEIGHT [FRAMES]]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace testing_support;
  if (argc < 4) return usage();
  const std::string out = argv[1], kind = argv[2];
  if (kind == "rising" && argc == 5) {
    writeRisingVideo(out, std::atof(argv[3]), std::atoi(argv[4]));
  } else if (kind == "flat" && (argc == 4 || argc == 6 || argc == 7)) {
    const auto level = static_cast<unsigned char>(std::atoi(argv[3]));
    const int width = argc >= 6 ? std::atoi(argv[4]) : kWidth;
    const int height = argc >= 6 ? std::atoi(argv[5]) : kHeight;
    const int frames = argc == 7 ? std::atoi(argv[6]) : kFrames;
    writeLosslessVideo(out, frames, [&](int f) {
      return greyFrame(width, height, f <= kReferenceFrame ? kBackground : level);
    });
  } else {
    return usage();
  }
  // The writer gives no error of its own for a container it cannot fill.
  if (!fileExists(out)) {
    std::fprintf(stderr, "write-test-video: nothing written to %s\n", out.c_str());
    return 1;
  }
  return 0;
}
