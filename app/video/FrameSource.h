// The run's own video reader over FFmpeg. It gives, frame for frame, what
// cv::VideoCapture 4.6 with its FFmpeg back end gives for a file (the open,
// the grab loop, the frame count, the seek, the BGR conversion and the
// rotation), so that a run reads the same pixels as the straightforward
// program; but decoding and conversion are apart, so that only the frames a
// run uses are converted, on whichever thread the run chooses.
#pragma once

#include "motion_analyzer.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace video {

// The largest frame a source decodes, in pixels (width x height, whatever
// its shape): 8K UHD. A larger frame costs gigabytes with the decoder's
// threads and is no camera's test video.
constexpr long long kDefaultMaxFramePixels = MA_DEFAULT_MAX_FRAME_PIXELS;

// A stream whose frames are larger than the source's limit, found from its
// parameters at the open or at a later frame, before the decoder has a
// buffer of that size.
struct FrameTooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Throws FrameTooLarge, naming the size and the limit, for a frame over it.
void checkFrameSize(int width, int height, long long maxPixels);

// What the conversion of a frame depends on besides its pixels: the
// decoder's coded size when the frame came out and the frame's pixel format.
struct Geometry {
  int codedWidth = 0, codedHeight = 0, format = -1;
  bool operator==(const Geometry& o) const {
    return codedWidth == o.codedWidth && codedHeight == o.codedHeight && format == o.format;
  }
  bool operator!=(const Geometry& o) const { return !(*this == o); }
};

// What a frame's image looks like once converted: the container's frame
// size and its rotation, fixed when the video is opened.
struct Picture {
  int width = 0, height = 0;
  int rotation = 0;  // 0, 90, 180 or 270 degrees
};

// Where a plane's data lies among the frame's buffers: the buffer's index
// and the offset in it, or buffer -1 where no buffer holds it.
struct PlaneHome {
  int buffer = -1;
  std::ptrdiff_t offset = 0;
};
PlaneHome homeOf(const AVFrame& frame, int plane);

// A decoded frame taken out of the decoder: a copy, buffers laid out
// exactly as the decoder's were, so that it converts to the same bytes on
// any thread and the decoder gets its buffers back when the reader gives
// them back; or, where that timing cannot matter, a share of the decoder's
// own buffers.
class DecodedFrame {
 public:
  DecodedFrame();
  ~DecodedFrame();
  DecodedFrame(const DecodedFrame&) = delete;
  DecodedFrame& operator=(const DecodedFrame&) = delete;

  // Copies the decoder's frame; buffers of the same sizes are reused.
  void copyFrom(const AVFrame& frame, const Geometry& geometry);
  // Takes a reference to the decoder's frame, which keeps its buffers from
  // going back to the decoder until the next frame comes in.
  void shareFrom(const AVFrame& frame, const Geometry& geometry);
  const AVFrame& frame() const { return *frame_; }
  const Geometry& geometry() const { return geometry_; }

 private:
  AVFrame* frame_;
  Geometry geometry_;
};

// The conversion to BGR as the reader's retrieve makes it: one context and
// one BGR buffer, made at the first conversion from that frame's geometry
// and kept; each frame scaled over the rows of its own coded height. The
// image is the container's frame size cropped top-left, and cropped to the
// buffer where the buffer is smaller (the reader reads past its buffer
// there).
class FrameConverter {
 public:
  explicit FrameConverter(const Picture& picture) : picture_(picture) {}
  ~FrameConverter();
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

  // False when the frame cannot be converted (the image is then left as it
  // was).
  bool convert(const DecodedFrame& frame, cv::Mat& image);
  // The same without a copy: the view is over the converter's own buffer
  // (or its rotated image) and holds only until the next conversion.
  bool view(const DecodedFrame& frame, cv::Mat& view);
  // The view and its grey image (toGrey of each band of rows) together,
  // each band made grey while its BGR rows are still in the cache, not read
  // back from memory after the whole frame: the same bytes, as the scaler
  // writes the same rows fed a slice at a time. Where the frame takes the
  // whole-frame way (a rotation, a packed format, a height the buffer was
  // not made for), the grey image is left empty for the caller to make.
  using GreyFn = void (*)(const cv::Mat& bgr, cv::Mat& grey);
  bool viewWithGrey(const DecodedFrame& frame, cv::Mat& view, cv::Mat& grey, GreyFn toGrey);

 private:
  bool prepare(const DecodedFrame& frame);
  cv::Mat bufferView() const;

  Picture picture_;
  SwsContext* context_ = nullptr;
  AVFrame* bgr_ = nullptr;
  cv::Mat rotated_;
};

// The decoding side: opening, grabbing, seeking, counting frames.
class FrameSource {
 public:
  // threads: the decoder's thread count; 0: one per CPU this process may
  // use (host::usableCpus). maxFramePixels: the limit on a frame's
  // width x height, past which open and grab throw FrameTooLarge.
  explicit FrameSource(int threads = 0, long long maxFramePixels = kDefaultMaxFramePixels);
  ~FrameSource();
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  // Opens the path as a plain file, and only with a single-file demuxer
  // (InputFormats.h). False when the file is no video it can decode. Memory
  // or a thread that FFmpeg could not have is no fault of the file: that
  // throws std::system_error (as do grab and seek), a frame too large
  // FrameTooLarge.
  bool open(const std::string& path);
  void close();

  // Decodes the next frame; false when none came (end, or too many errors).
  bool grab();
  // The frame of the last good grab, with its geometry.
  void copyFrame(DecodedFrame& out) const;
  void shareFrame(DecodedFrame& out) const;
  Geometry geometry() const;
  const Picture& picture() const { return picture_; }

  // The reader's frame count property: container metadata, else the
  // duration times the frame rate.
  double frameCount() const;
  // The reader's frame position setter.
  void seek(int64_t frame);

  // Packets the decoder reported as damaged so far: refused, failed or
  // given back as a marked frame; and, where the decoder log is routed here,
  // frames it logged as concealed in a pass that may use more than one
  // thread (under frame threads an early H.264 slice end shows no other way
  // on every run; where the log is not routed, H.264 keeps to one thread).
  int damagedPackets() const { return damaged_; }
  // Whether a grab may have gone past a different number of foreign packets
  // than the reader's: its decoder, on one thread per online CPU
  // (readerThreads), gives its first frame after an open or a seek that many
  // packets later, and its grab counts the foreign packets it passes on the
  // way towards the attempt limit. True once a grab met the limit, or the
  // foreign packets up to where the reader's first frame would come did, on
  // a thread count other than the reader's.
  bool mayCountUnlikeReader() const;
  static int readerThreads();
  // The decoder's log lines since the last call, for the run's own
  // diagnostic log (empty unless the decoder log is routed here).
  std::vector<std::string> takeLogLines();

 private:
  struct Av;
  bool findStreamInfo();
  bool openDecoder();
  void checkDecoderCallbacks();
  bool frameMarked() const;
  void startApart();
  static bool decodesAlone(const Av& a, const AVPacket& packet);
  void payOwed();
  bool nextApart(int& ret, bool& decoded);
  int64_t totalFrames() const;
  double fps() const;
  double durationSeconds() const;
  int64_t toFrameNumber(int64_t timestamp) const;

  std::unique_ptr<Av> av_;
  int threads_;
  long long maxFramePixels_;
  Picture picture_;
  int64_t frameNumber_ = 0, firstFrameNumber_ = -1, picturePts_ = 0;
  int damaged_ = 0;
  // The video packets and foreign ones since the last open or seek, and the
  // video packets the first frame after it needed (-1 before it came).
  struct Foreign {
    int videoPackets = 0, firstFramePackets = -1, passed = 0;
    bool limitMet = false;
  } foreign_;
  void passForeignPacket();
};

// Installs FFmpeg's log callback, process-wide: the lines of a decoder that
// a FrameSource opened go to that source (and so to its run's diagnostic
// log), its concealment lines counted as damage; other lines go where
// FFmpeg's default callback sends them, at FFmpeg's log level. Sources
// opened before the call decode as where the log is not routed.
void routeDecoderLog();
// Puts FFmpeg's default callback and the log level it had back, where
// routeDecoderLog routed the log; else changes nothing.
void unrouteDecoderLog();
// Where the routed lines of no source go instead of FFmpeg's default
// callback (nullptr: there again): whole lines without their line feed, on
// whichever thread logs, outside the log's lock.
using OtherLineFn = void (*)(const char* line, void* user);
void setOtherLineFn(OtherLineFn receiver, void* user);

}  // namespace video
