#include "VideoInput.h"

#include "InputFormats.h"
#include "host/Console.h"
#include "host/Format.h"

#include <optional>

namespace {

struct FrameSourceReader final : VideoReader {
  Decoding decoding;
  video::FrameSource source;
  std::optional<video::FrameConverter> converter;
  std::optional<video::Geometry> first;
  cv::Mat scratch;

  FrameSourceReader(Decoding d, long long maxFramePixels, int threads)
      : decoding(d), source(threadsFor(d, threads), maxFramePixels) {}

  static int threadsFor(Decoding d, int threads) {
    if (d == Decoding::Threaded) return threads;
    return d == Decoding::ReaderThreads ? video::FrameSource::readerThreads() : 1;
  }
  bool threaded() const {
    return decoding == Decoding::Threaded || decoding == Decoding::ReaderThreads;
  }

  bool open(const std::string& path) override {
    if (!source.open(path)) return false;
    converter.emplace(source.picture());
    return true;
  }
  double frameCount() const override { return source.frameCount(); }
  void seek(int64_t frame) override { source.seek(frame); }

  void sayDecoderLines() {
    for (const std::string& line : source.takeLogLines()) host::diagCause(line);
  }

  // A multi-threaded decoder conceals damage differently from run to run,
  // and shared frames change which buffers it has free; only one thread and
  // copied frames give the same frames every time.
  void checkDecoding() override {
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

  bool next(SampleFrame* used) override {
    const bool grabbed = source.grab();
    checkDecoding();
    if (!grabbed) return false;
    checkGeometry();
    if (decoding == Decoding::EveryFrame) {
      cv::Mat& image = used != nullptr ? used->image : scratch;
      const bool ok = converter->convert(decodedNow(), image) && !isEmptyImage(image);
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

  bool convert(SampleFrame& frame) override {
    frame.converted = true;
    const bool ok = frame.toGrey != nullptr ? converter->viewWithGrey(frame.decoded, frame.image,
                                                                      frame.grey, frame.toGrey)
                                            : converter->view(frame.decoded, frame.image);
    return ok && !isEmptyImage(frame.image);
  }
  int damagedPackets() const override { return source.damagedPackets(); }
};

}  // namespace

std::unique_ptr<VideoReader> makeFrameSourceReader(Decoding decoding, long long maxFramePixels,
                                                   int threads) {
  return std::make_unique<FrameSourceReader>(decoding, maxFramePixels, threads);
}

VideoInput::VideoInput(ReaderFactory reader, Decoding decoding, long long maxFramePixels,
                       int threads)
    : reader_(reader(decoding, maxFramePixels, threads)) {}
VideoInput::~VideoInput() = default;

// Every reader opens only a file that FFmpeg reads as that one file; a
// reader of its own is then handed the path as before.
bool VideoInput::open(const std::string& path) {
  if (const std::optional<std::string> refused = video::refusalToOpen(path)) {
    host::diagCause(*refused);
    return false;
  }
  return reader_->open(path);
}
double VideoInput::frameCount() const { return reader_->frameCount(); }
void VideoInput::seek(int64_t frame) { reader_->seek(frame); }
bool VideoInput::next(SampleFrame* used) { return reader_->next(used); }
void VideoInput::checkDecoding() { reader_->checkDecoding(); }
bool VideoInput::convert(SampleFrame& frame) {
  if (frame.converted) {
    frame.grey.release();  // a grey image of an earlier frame in this slot
    return !isEmptyImage(frame.image);
  }
  return reader_->convert(frame);
}
int VideoInput::damagedPackets() const { return reader_->damagedPackets(); }
