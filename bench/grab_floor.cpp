// The benchmark's floor: opens a video exactly as the analysis run does and
// only decodes the 701 frames a complete run reads (lead-in, reference frame,
// sampling loop), converting none of them to an image. With --retrieve it
// also converts the 82 frames whose pixels the run uses, and nothing more:
// the least that any run using those pixels can cost.
//
//   grab-floor [--retrieve] VIDEO

#include "app/RunConstants.h"
#include "host/Paths.h"
#include "host/Text.h"

#include <opencv2/videoio.hpp>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using run::kLeadInFrames;
using run::kLoopFrames;
using run::kSampleStep;
constexpr int kFramesOfARun = kLeadInFrames + 1 + kLoopFrames;
constexpr int kSaturationFrame = 1;

// The reference frame and the sampled loop frames.
bool pixelsUsed(int frame) {
  const int loopIndex = frame - kLeadInFrames - 1;
  return loopIndex == -1 || loopIndex == kSaturationFrame ||
         (loopIndex >= 0 && loopIndex % kSampleStep == 0);
}

}  // namespace

int main(int argc, char** argv) {
  const bool retrieve = argc == 3 && std::strcmp(argv[1], "--retrieve") == 0;
  if (argc != 2 && !retrieve) {
    std::fprintf(stderr, "usage: grab-floor [--retrieve] VIDEO\n");
    return 2;
  }
  const char* video = argv[argc - 1];
  cv::VideoCapture capture(host::absolutePath(host::removeAll(video, '"')), cv::CAP_ANY);
  if (!capture.isOpened()) {
    std::fprintf(stderr, "grab-floor: cannot open %s\n", video);
    return 1;
  }
  capture.get(cv::CAP_PROP_FRAME_COUNT);
  capture.set(cv::CAP_PROP_POS_FRAMES, 0);
  cv::Mat image;
  int decoded = 0;
  while (decoded < kFramesOfARun && capture.grab()) {
    if (retrieve && pixelsUsed(decoded) && !capture.retrieve(image)) break;
    ++decoded;
  }
  if (decoded == kFramesOfARun) return 0;
  std::fprintf(stderr, "grab-floor: only %d of %d frames decoded\n", decoded, kFramesOfARun);
  return 1;
}
