// Where the run's frames come from: a reader chosen for the run. The shipped
// run reads through its own frame source: decoding only on the run's
// thread, and only the frames the run uses converted, on the measuring
// worker. The reference program reads every frame through OpenCV's
// VideoCapture (app/CaptureReader), as the straightforward program does;
// the identity tests hold the two to the same bytes.
#pragma once

#include "FrameSource.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// One frame the run uses, on its way from the decoder to the measures.
struct SampleFrame {
  video::DecodedFrame decoded;  // as decoded, until converted
  // BGR, once converted: the run's own image, or on the worker a view of
  // its converter's buffer, which the next conversion overwrites.
  cv::Mat image;
  bool converted = false;
  // Asked for by the run: the grey image made along with the BGR one, by
  // this function, where the reader can (empty where it did not).
  video::FrameConverter::GreyFn toGrey = nullptr;
  cv::Mat grey;
};

// How a pass decodes: with the reader's own thread count, the used frames
// shared with the decoder; on one thread with the used frames copied (a
// damaged stream: a multi-threaded decoder conceals it differently from run
// to run, and what a concealed frame shows depends on which buffer the
// decoder had free, so the decoder must get its buffers back when the
// reader gives them back); or so with every frame converted in order (a
// stream whose frame size or format changes: what a changed frame converts
// to depends on the frames converted before it). ReaderThreads is Threaded
// on the reader's own thread count, for a stream whose foreign packets a
// grab on another count may pass differently towards the attempt limit.
enum class Decoding { Threaded, SingleThread, EveryFrame, ReaderThreads };

// Thrown out of a pass whose frames cannot be trusted: the run decodes the
// video again from the start as `next` says.
struct DecodeAgain {
  Decoding next;
  std::string reason;
};

inline bool isEmptyImage(const cv::Mat& image) { return image.rows == 0 || image.cols == 0; }

// One back end of the run's video input, as VideoInput below describes its
// calls; a reader may ignore the decoding it is asked for when it decodes
// only one way (one that converts every frame itself marks it converted).
class VideoReader {
 public:
  virtual ~VideoReader() = default;
  virtual bool open(const std::string& path) = 0;
  virtual double frameCount() const = 0;
  virtual void seek(int64_t frame) = 0;
  virtual bool next(SampleFrame* used) = 0;
  virtual void checkDecoding() = 0;
  virtual bool convert(SampleFrame& frame) = 0;
  virtual int damagedPackets() const = 0;
};

// Makes the reader of one pass. maxFramePixels: the limit on a frame's
// width x height; a larger stream throws video::FrameTooLarge from open or
// next. threads: the decoder's threads in a Threaded pass (a reader that
// chooses its own may ignore it).
using ReaderFactory = std::unique_ptr<VideoReader> (*)(Decoding decoding, long long maxFramePixels,
                                                       int threads);

// The run's own frame source over FFmpeg: the program's and the library's reader.
std::unique_ptr<VideoReader> makeFrameSourceReader(Decoding decoding, long long maxFramePixels,
                                                   int threads);

class VideoInput {
 public:
  // threads: the decoder's threads in a Threaded pass.
  VideoInput(ReaderFactory reader, Decoding decoding, long long maxFramePixels, int threads);
  ~VideoInput();
  VideoInput(const VideoInput&) = delete;
  VideoInput& operator=(const VideoInput&) = delete;

  bool open(const std::string& path);
  double frameCount() const;
  void seek(int64_t frame);
  // Decodes the next frame; a used one goes into the frame given, converted
  // there or ready to be. False when no frame came or, converted here, it
  // came out empty. Throws DecodeAgain when this pass must start over.
  bool next(SampleFrame* used);
  // After the last frame used: whether the pass's frames stand.
  void checkDecoding();
  // The worker's part: the used frame's image; false when it is empty.
  bool convert(SampleFrame& frame);
  int damagedPackets() const;

 private:
  std::unique_ptr<VideoReader> reader_;
};
