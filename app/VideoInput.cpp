#include "VideoInput.h"

#include "InputFormats.h"
#include "host/Console.h"
#include "host/Format.h"

#ifdef MOTION_ANALYZER_REFERENCE_RUN
#include <opencv2/videoio.hpp>
#endif

#include <optional>

namespace {
bool isEmpty(const cv::Mat& image) { return image.rows == 0 || image.cols == 0; }
}  // namespace

#ifdef MOTION_ANALYZER_REFERENCE_RUN

// Every frame read to an image, on the run's thread, whatever the pass.
struct VideoInput::Reader {
  cv::VideoCapture capture;
  cv::Mat scratch;
  long long maxFramePixels;

  Reader(Decoding, long long maxPixels, int) : maxFramePixels(maxPixels) {}
  // VideoCapture tells neither a shortage nor the frame size before it
  // decodes: the frame source's own open, made first, throws for either,
  // and what it makes of any other file is left to VideoCapture.
  bool open(const std::string& path) {
    video::FrameSource(0, maxFramePixels).open(path);
    return capture.open(path, cv::CAP_ANY);
  }
  double frameCount() const { return capture.get(cv::CAP_PROP_FRAME_COUNT); }
  void seek(int64_t frame) { capture.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(frame)); }
  // A frame over the limit is found once decoded: VideoCapture has no way
  // to refuse it sooner.
  bool next(SampleFrame* used) {
    cv::Mat& image = used != nullptr ? used->image : scratch;
    capture.read(image);
    if (used != nullptr) used->converted = true;
    video::checkFrameSize(image.cols, image.rows, maxFramePixels);
    return !isEmpty(image);
  }
  void checkDecoding() {}
  bool convert(SampleFrame&) { return false; }  // every frame comes converted
  int damagedPackets() const { return 0; }
};

#else

struct VideoInput::Reader {
  Decoding decoding;
  video::FrameSource source;
  std::optional<video::FrameConverter> converter;
  std::optional<video::Geometry> first;
  cv::Mat scratch;

  Reader(Decoding d, long long maxFramePixels, int threads)
      : decoding(d), source(threadsFor(d, threads), maxFramePixels) {}

  static int threadsFor(Decoding d, int threads) {
    if (d == Decoding::Threaded) return threads;
    return d == Decoding::ReaderThreads ? video::FrameSource::readerThreads() : 1;
  }
  bool threaded() const {
    return decoding == Decoding::Threaded || decoding == Decoding::ReaderThreads;
  }

  bool open(const std::string& path) {
    if (!source.open(path)) return false;
    converter.emplace(source.picture());
    return true;
  }
  double frameCount() const { return source.frameCount(); }
  void seek(int64_t frame) { source.seek(frame); }

  void sayDecoderLines() {
    for (const std::string& line : source.takeLogLines()) host::diagLog(line);
  }

  // A multi-threaded decoder conceals damage differently from run to run,
  // and shared frames change which buffers it has free; only one thread and
  // copied frames give the same frames every time.
  void checkDecoding() {
    sayDecoderLines();
    if (threaded() && source.damagedPackets() > 0) {
      throw DecodeAgain{Decoding::SingleThread,
                        host::format("%d damaged packets: decoding again on one thread",
                                     source.damagedPackets())};
    }
    if (decoding == Decoding::Threaded && source.mayCountUnlikeReader()) {
      throw DecodeAgain{Decoding::ReaderThreads,
                        "foreign packets near the attempt limit: decoding again on the "
                        "reader's threads"};
    }
  }

  // Skipping the conversion of unused frames changes nothing only while
  // every frame converts like the first one.
  void checkGeometry() {
    const video::Geometry g = source.geometry();
    if (!first) first = g;
    if (decoding != Decoding::EveryFrame && g != *first) {
      throw DecodeAgain{Decoding::EveryFrame,
                        "frame size or format changes: decoding again, converting every frame"};
    }
  }

  bool next(SampleFrame* used) {
    const bool grabbed = source.grab();
    checkDecoding();
    if (!grabbed) return false;
    checkGeometry();
    if (decoding == Decoding::EveryFrame) {
      cv::Mat& image = used != nullptr ? used->image : scratch;
      const bool ok = converter->convert(decodedNow(), image) && !isEmpty(image);
      if (used != nullptr) used->converted = true;
      return ok;
    }
    if (used != nullptr) {
      if (threaded()) {
        source.shareFrame(used->decoded);
      } else {
        source.copyFrame(used->decoded);
      }
      used->converted = false;
    }
    return true;
  }

  // Converting on the decoding thread still goes through a copy, so that
  // the decoder's buffers are given back when the reader gives them back.
  video::DecodedFrame copy;
  const video::DecodedFrame& decodedNow() {
    source.copyFrame(copy);
    return copy;
  }

  bool convert(SampleFrame& frame) {
    frame.converted = true;
    return converter->view(frame.decoded, frame.image) && !isEmpty(frame.image);
  }
  int damagedPackets() const { return source.damagedPackets(); }
};

#endif

VideoInput::VideoInput(Decoding decoding, long long maxFramePixels, int threads)
    : reader_(std::make_unique<Reader>(decoding, maxFramePixels, threads)) {}
VideoInput::~VideoInput() = default;

// Both builds open only a file that FFmpeg reads as that one file; the
// reference build's reader is then handed the path as before.
bool VideoInput::open(const std::string& path) {
  if (const std::optional<std::string> refused = video::refusalToOpen(path)) {
    host::diagLog(*refused);
    return false;
  }
  return reader_->open(path);
}
double VideoInput::frameCount() const { return reader_->frameCount(); }
void VideoInput::seek(int64_t frame) { reader_->seek(frame); }
bool VideoInput::next(SampleFrame* used) { return reader_->next(used); }
void VideoInput::checkDecoding() { reader_->checkDecoding(); }
bool VideoInput::convert(SampleFrame& frame) {
  if (frame.converted) return !isEmpty(frame.image);
  return reader_->convert(frame);
}
int VideoInput::damagedPackets() const { return reader_->damagedPackets(); }
