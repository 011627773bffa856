#include "CaptureReader.h"

#include <opencv2/videoio.hpp>

namespace {

// Every frame read to an image, on the run's thread, whatever the pass.
struct CaptureReader final : VideoReader {
  cv::VideoCapture capture;
  cv::Mat scratch;
  long long maxFramePixels;

  explicit CaptureReader(long long maxPixels) : maxFramePixels(maxPixels) {}
  // VideoCapture tells neither a shortage nor the frame size before it
  // decodes: the frame source's own open, made first, throws for either,
  // and what it makes of any other file is left to VideoCapture.
  bool open(const std::string& path) override {
    video::FrameSource(0, maxFramePixels).open(path);
    return capture.open(path, cv::CAP_ANY);
  }
  double frameCount() const override { return capture.get(cv::CAP_PROP_FRAME_COUNT); }
  void seek(int64_t frame) override {
    capture.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(frame));
  }
  // A frame over the limit is found once decoded: VideoCapture has no way
  // to refuse it sooner.
  bool next(SampleFrame* used) override {
    cv::Mat& image = used != nullptr ? used->image : scratch;
    capture.read(image);
    if (used != nullptr) used->converted = true;
    video::checkFrameSize(image.cols, image.rows, maxFramePixels);
    return !isEmptyImage(image);
  }
  void checkDecoding() override {}
  bool convert(SampleFrame&) override { return false; }  // every frame comes converted
  int damagedPackets() const override { return 0; }
};

}  // namespace

std::unique_ptr<VideoReader> makeCaptureReader(Decoding, long long maxFramePixels, int) {
  return std::make_unique<CaptureReader>(maxFramePixels);
}
