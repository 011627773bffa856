// Intra pictures decoded apart: the packets of a pass read ahead and decoded
// on several decoders at once, handed on in their order. Only packets that
// provably decode alone go there; the source decodes every other packet, and
// every packet whose decode was not clean, in order on its own decoder.
#pragma once

#include "FrameSource.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct AVBufferPool;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace video {

// Whether Motion JPEG pictures decode alone: each must define every
// quantisation and Huffman table it uses, be baseline with one scan of the
// container's size, and carry the same headers (application segments,
// comments, frame and scan headers, the tables it defines) as the first
// picture looked at, so that nothing a decoder keeps from an earlier picture
// can make a later one come out otherwise.
class MotionJpegIndependence {
 public:
  MotionJpegIndependence(int width, int height) : width_(width), height_(height) {}
  bool decodesAlone(const uint8_t* data, int size);

 private:
  int width_, height_;
  std::string first_;  // the first picture's headers; empty before it
};

// Whether an FFV1 picture decodes alone: a keyframe (which resets every
// slice's coder state to the stream's initial one) of a stream of version 3
// with slice checksums, each slice intact by its checksum. A damaged slice
// would be filled from the decoder's previous picture, without a word in the
// log; an intact one never is.
bool ffv1DecodesAlone(const uint8_t* data, int size);

// The frame buffers of all the decoders of a pool, taken from one set of
// pools instead of one per decoder (each of which keeps as many buffers as
// were ever out of it at once, so that together they held several times the
// frames in flight). Each frame is laid out as FFmpeg's own buffers would
// lay it out for that decoder: the layout is learnt from FFmpeg's allocator
// at the first frame of each size and format, whose frame is FFmpeg's own.
class SharedFrameBuffers {
 public:
  SharedFrameBuffers() = default;
  ~SharedFrameBuffers();
  SharedFrameBuffers(const SharedFrameBuffers&) = delete;
  SharedFrameBuffers& operator=(const SharedFrameBuffers&) = delete;
  // As avcodec_default_get_buffer2; on any thread.
  int get(AVCodecContext& context, AVFrame& frame, int flags);

 private:
  static constexpr int kPlanes = 8;  // AV_NUM_DATA_POINTERS
  struct Layout {
    int width = 0, height = 0, format = -1, contextFormat = -1;
    int buffers = 0;
    int planeBuffer[kPlanes] = {};
    std::ptrdiff_t planeOffset[kPlanes] = {};
    int linesize[kPlanes] = {};
  };
  bool learn(const AVFrame& frame, int contextFormat);
  void release();

  std::mutex mutex_;
  Layout layout_;
  AVBufferPool* pools_[kPlanes] = {};
};

// One decoder of the pool: decodes a packet alone into the frame and tells
// whether it came out clean (a frame, unmarked, nothing logged), with the
// geometry its decoder gave it.
class AloneDecoder {
 public:
  virtual ~AloneDecoder() = default;
  virtual bool decodeClean(const AVPacket& packet, AVFrame& frame, Geometry& geometry) = 0;
};

class ParallelIntraDecoder {
 public:
  // One read of the demuxer, as av_read_frame gives it.
  using ReadFn = std::function<int(AVPacket&)>;
  using DecodesAloneFn = std::function<bool(const AVPacket&)>;
  // decoders: one per thread; depth: the packets read ahead at most (the
  // frames in flight).
  ParallelIntraDecoder(std::vector<std::unique_ptr<AloneDecoder>> decoders, int videoStream,
                       int depth, ReadFn read, DecodesAloneFn decodesAlone);
  // The packets read ahead (the frames in flight) for this many decoders.
  static int depthFor(int decoders);
  ~ParallelIntraDecoder();
  ParallelIntraDecoder(const ParallelIntraDecoder&) = delete;
  ParallelIntraDecoder& operator=(const ParallelIntraDecoder&) = delete;

  // The next read in order, into packet: its result, and for a video packet
  // decoded clean apart, its frame moved into frame and true in decoded.
  // False once the pass has nothing read ahead and reads no more ahead (a
  // read failed or ended, or a packet must decode in order): the caller
  // reads and decodes in order from there.
  bool next(AVPacket& packet, int& result, AVFrame& frame, Geometry& geometry, bool& decoded);
  // The last video packet handed on as decoded apart, for the in-order
  // decoder to decode before the next one, that it keeps what that one set;
  // nullptr when none is owed.
  AVPacket* owedPacket();
  void paid();

 private:
  struct Entry;
  void topUp();
  void work(AloneDecoder& decoder);
  void stop();

  std::vector<std::unique_ptr<AloneDecoder>> decoders_;
  int videoStream_;
  size_t depth_;
  ReadFn read_;
  DecodesAloneFn decodesAlone_;
  bool reading_ = true, inOrder_ = false;
  std::mutex mutex_;
  // Jobs for the decoders; a decoded entry for the reader.
  std::condition_variable jobsChanged_, doneChanged_;
  std::deque<std::shared_ptr<Entry>> entries_;
  std::deque<std::shared_ptr<Entry>> jobs_;
  bool stopping_ = false;
  AVPacket* owed_ = nullptr;
  std::vector<std::thread> threads_;
};

}  // namespace video
