// The benchmark's floor: opens a video exactly as the analysis run does and
// only decodes the 701 frames a complete run reads (lead-in, reference frame,
// sampling loop), converting none of them to an image.

#include "host/Paths.h"
#include "host/Text.h"

#include <opencv2/videoio.hpp>

#include <cstdio>
#include <string>

namespace {

constexpr int kFramesOfARun = 300 + 1 + 400;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: grab-floor VIDEO\n");
    return 2;
  }
  cv::VideoCapture capture(host::absolutePath(host::removeAll(argv[1], '"')), cv::CAP_ANY);
  if (!capture.isOpened()) {
    std::fprintf(stderr, "grab-floor: cannot open %s\n", argv[1]);
    return 1;
  }
  capture.get(cv::CAP_PROP_FRAME_COUNT);
  capture.set(cv::CAP_PROP_POS_FRAMES, 0);
  int decoded = 0;
  while (decoded < kFramesOfARun && capture.grab()) ++decoded;
  if (decoded == kFramesOfARun) return 0;
  std::fprintf(stderr, "grab-floor: only %d of %d frames decoded\n", decoded, kFramesOfARun);
  return 1;
}
