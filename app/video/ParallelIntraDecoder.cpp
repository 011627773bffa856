#include "ParallelIntraDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/crc.h>
}

#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

namespace video {

namespace {

constexpr uint8_t kMarker = 0xFF, kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kDqt = 0xDB, kDht = 0xC4,
                  kDri = 0xDD, kCom = 0xFE, kFirstApp = 0xE0, kLastApp = 0xEF, kBaseline = 0xC0,
                  kExtended = 0xC1, kFirstRestart = 0xD0, kLastRestart = 0xD7;
constexpr int kMarkerBytes = 2, kLengthBytes = 2;
constexpr int kQuantTableBytes = 64, kHuffmanCounts = 16;
constexpr int kTableIds = 4;  // per class; a bit each in the masks below
constexpr int kFrameHeaderBytes = 6, kComponentBytes = 3, kScanComponentBytes = 2;
// The packets read ahead per decoder: one. Each decoder keeps the last
// picture it gave besides the one it decodes, so that the frames alive are
// at most twice the decoders and the one handed on; reading further ahead
// only held more of them (no faster: the decoders, not the reading, are
// what a frame waits for).
constexpr int kReadAheadPerDecoder = 1;

struct Walk {
  const uint8_t* data = nullptr;
  int size = 0;
  int at = 0;
  uint32_t quantDefined = 0, huffmanDefined = 0, quantUsed = 0, huffmanUsed = 0;
  int scans = 0, width = 0, height = 0;
  std::string headers;
};

int word(const uint8_t* p) { return p[0] << 8 | p[1]; }

bool defineQuant(Walk& w, const uint8_t* p, int length) {
  for (int i = 0; i < length;) {
    const int precision = p[i] >> 4, id = p[i] & 0x0F;
    if (id >= kTableIds || precision > 1) return false;
    w.quantDefined |= 1u << id;
    i += 1 + kQuantTableBytes * (precision + 1);
    if (i > length) return false;
  }
  return true;
}

bool defineHuffman(Walk& w, const uint8_t* p, int length) {
  for (int i = 0; i < length;) {
    if (i + 1 + kHuffmanCounts > length) return false;
    const int tableClass = p[i] >> 4, id = p[i] & 0x0F;
    if (tableClass > 1 || id >= kTableIds) return false;
    w.huffmanDefined |= 1u << (tableClass * kTableIds + id);
    int values = 0;
    for (int k = 0; k < kHuffmanCounts; ++k) values += p[i + 1 + k];
    i += 1 + kHuffmanCounts + values;
    if (i > length) return false;
  }
  return true;
}

bool frameHeader(Walk& w, const uint8_t* p, int length) {
  if (length < kFrameHeaderBytes) return false;
  w.height = word(p + 1);
  w.width = word(p + 3);
  const int components = p[5];
  if (length != kFrameHeaderBytes + components * kComponentBytes) return false;
  for (int c = 0; c < components; ++c) {
    const int id = p[kFrameHeaderBytes + c * kComponentBytes + 2];
    if (id >= kTableIds) return false;
    w.quantUsed |= 1u << id;
  }
  return true;
}

bool scanHeader(Walk& w, const uint8_t* p, int length) {
  if (length < 1) return false;
  const int components = p[0];
  if (length < 1 + components * kScanComponentBytes) return false;
  for (int c = 0; c < components; ++c) {
    const int dc = p[1 + c * kScanComponentBytes + 1] >> 4,
              ac = p[1 + c * kScanComponentBytes + 1] & 0x0F;
    if (dc >= kTableIds || ac >= kTableIds) return false;
    w.huffmanUsed |= 1u << dc | 1u << (kTableIds + ac);
  }
  ++w.scans;
  return true;
}

// Past the entropy-coded data, to the marker after it (stuffed bytes and
// restart markers belong to the data).
bool skipEntropyData(Walk& w) {
  while (w.at + 1 < w.size) {
    const void* marker =
        std::memchr(w.data + w.at, kMarker, static_cast<size_t>(w.size - 1 - w.at));
    if (marker == nullptr) return false;
    w.at = static_cast<int>(static_cast<const uint8_t*>(marker) - w.data);
    const uint8_t next = w.data[w.at + 1];
    if (next != 0 && (next < kFirstRestart || next > kLastRestart)) return true;
    ++w.at;
  }
  return false;
}

// Only zero bytes may follow the picture.
bool onlyPaddingAfter(const Walk& w) {
  for (int i = w.at; i < w.size; ++i) {
    if (w.data[i] != 0) return false;
  }
  return true;
}

bool segment(Walk& w, uint8_t marker, const uint8_t* body, int length) {
  switch (marker) {
    case kDqt:
      return defineQuant(w, body, length);
    case kDht:
      return defineHuffman(w, body, length);
    case kBaseline:
    case kExtended:
      w.headers.append(reinterpret_cast<const char*>(body - kMarkerBytes - kLengthBytes),
                       length + kMarkerBytes + kLengthBytes);
      return frameHeader(w, body, length);
    case kSos:
      w.headers.append(reinterpret_cast<const char*>(body - kMarkerBytes - kLengthBytes),
                       length + kMarkerBytes + kLengthBytes);
      return scanHeader(w, body, length);
    case kDri:
    case kCom:
      break;
    default:
      if (marker < kFirstApp || marker > kLastApp) return false;
  }
  w.headers.append(reinterpret_cast<const char*>(body - kMarkerBytes - kLengthBytes),
                   length + kMarkerBytes + kLengthBytes);
  return true;
}

bool walk(Walk& w) {
  if (w.size < kMarkerBytes || w.data[0] != kMarker || w.data[1] != kSoi) return false;
  w.at = kMarkerBytes;
  for (;;) {
    if (w.at + kMarkerBytes > w.size || w.data[w.at] != kMarker) return false;
    const uint8_t marker = w.data[w.at + 1];
    if (marker == kEoi) {
      w.at += kMarkerBytes;
      return onlyPaddingAfter(w);
    }
    if (w.at + kMarkerBytes + kLengthBytes > w.size) return false;
    const int length = word(w.data + w.at + kMarkerBytes) - kLengthBytes;
    const int body = w.at + kMarkerBytes + kLengthBytes;
    if (length < 0 || body + length > w.size) return false;
    if (!segment(w, marker, w.data + body, length)) return false;
    w.at = body + length;
    if (marker == kSos && !skipEntropyData(w)) return false;
  }
}

// An FFV1 picture of version 3 ends each slice with a trailer: the slice's
// size (24 bits), a byte, and the CRC-32 that makes the slice's own CRC,
// trailer included, zero. Slices run back from the end of the packet, the
// first starting at the packet's start, at most the decoder's 256.
constexpr int kFfv1SliceSizeBytes = 3, kFfv1TrailerBytes = kFfv1SliceSizeBytes + 5;
constexpr int kFfv1MaxSlices = 256;
// The keyframe bit is the first the range coder reads, from a fresh state
// of one half (128 of 256) and its first two bytes: a one is a value at
// least half of its first range, 0xFF00.
constexpr int kFfv1KeyframeAtLeast = 0x7F80;

bool ffv1SlicesIntact(const uint8_t* data, int size) {
  const AVCRC* crc = av_crc_get_table(AV_CRC_32_IEEE);
  int end = size, slices = 0;
  while (end > 0) {
    if (end < kFfv1TrailerBytes || ++slices > kFfv1MaxSlices) return false;
    const uint8_t* size24 = data + end - kFfv1TrailerBytes;
    const int length = (size24[0] << 16 | size24[1] << 8 | size24[2]) + kFfv1TrailerBytes;
    if (length > end) return false;
    end -= length;
    if (av_crc(crc, 0, data + end, static_cast<size_t>(length)) != 0) return false;
  }
  return slices > 0;
}

}  // namespace

bool ffv1DecodesAlone(const uint8_t* data, int size) {
  return data != nullptr && size >= kMarkerBytes && word(data) >= kFfv1KeyframeAtLeast &&
         ffv1SlicesIntact(data, size);
}

bool MotionJpegIndependence::decodesAlone(const uint8_t* data, int size) {
  Walk w;
  w.data = data;
  w.size = size;
  if (data == nullptr || !walk(w) || w.scans != 1 || w.width != width_ || w.height != height_) {
    return false;
  }
  if ((w.quantUsed & ~w.quantDefined) != 0 || (w.huffmanUsed & ~w.huffmanDefined) != 0)
    return false;
  w.headers += std::to_string(w.quantDefined) + "/" + std::to_string(w.huffmanDefined);
  if (first_.empty()) first_ = w.headers;
  return w.headers == first_;
}

// ---- the frame buffers

SharedFrameBuffers::~SharedFrameBuffers() { release(); }

// Pools freed here free themselves once their last buffer comes back.
void SharedFrameBuffers::release() {
  for (AVBufferPool*& pool : pools_) av_buffer_pool_uninit(&pool);
  layout_ = Layout{};
}

bool SharedFrameBuffers::learn(const AVFrame& frame, int contextFormat) {
  static_assert(kPlanes == AV_NUM_DATA_POINTERS, "a layout for every data pointer");
  release();
  Layout l;
  l.width = frame.width;
  l.height = frame.height;
  l.format = frame.format;
  l.contextFormat = contextFormat;
  for (; l.buffers < kPlanes && frame.buf[l.buffers] != nullptr; ++l.buffers) {
    // Zeroed as FFmpeg's own pools zero theirs.
    pools_[l.buffers] = av_buffer_pool_init(frame.buf[l.buffers]->size, av_buffer_allocz);
    if (pools_[l.buffers] == nullptr) return false;
  }
  for (int p = 0; p < kPlanes; ++p) {
    l.linesize[p] = frame.linesize[p];
    l.planeBuffer[p] = -1;
    if (frame.data[p] == nullptr) continue;
    const PlaneHome home = homeOf(frame, p);
    if (home.buffer < 0) return false;
    l.planeBuffer[p] = home.buffer;
    l.planeOffset[p] = home.offset;
  }
  layout_ = l;
  return true;
}

int SharedFrameBuffers::get(AVCodecContext& context, AVFrame& frame, int flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Layout& l = layout_;
  if (l.buffers == 0 || frame.width != l.width || frame.height != l.height ||
      frame.format != l.format || context.pix_fmt != l.contextFormat) {
    const int ret = avcodec_default_get_buffer2(&context, &frame, flags);
    if (ret >= 0 && !learn(frame, context.pix_fmt)) release();
    return ret;
  }
  for (int b = 0; b < l.buffers; ++b) {
    frame.buf[b] = av_buffer_pool_get(pools_[b]);
    if (frame.buf[b] == nullptr) {
      av_frame_unref(&frame);
      return AVERROR(ENOMEM);
    }
  }
  for (int p = 0; p < kPlanes; ++p) {
    frame.linesize[p] = l.linesize[p];
    frame.data[p] =
        l.planeBuffer[p] < 0 ? nullptr : frame.buf[l.planeBuffer[p]]->data + l.planeOffset[p];
  }
  frame.extended_data = frame.data;
  return 0;
}

// ---- the pool

struct ParallelIntraDecoder::Entry {
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int result = 0;
  bool alone = false, done = false, clean = false;
  Geometry geometry{};
  ~Entry() {
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
};

ParallelIntraDecoder::ParallelIntraDecoder(std::vector<std::unique_ptr<AloneDecoder>> decoders,
                                           int videoStream, int depth, ReadFn read,
                                           DecodesAloneFn decodesAlone)
    : decoders_(std::move(decoders)),
      videoStream_(videoStream),
      depth_(static_cast<size_t>(depth)),
      read_(std::move(read)),
      decodesAlone_(std::move(decodesAlone)) {
  owed_ = av_packet_alloc();
  if (owed_ == nullptr) throw std::bad_alloc();
  av_packet_unref(owed_);
  try {
    for (auto& d : decoders_) threads_.emplace_back([this, &d] { work(*d); });
  } catch (...) {
    stop();
    throw;
  }
}

ParallelIntraDecoder::~ParallelIntraDecoder() { stop(); }

int ParallelIntraDecoder::depthFor(int decoders) { return decoders * kReadAheadPerDecoder; }

void ParallelIntraDecoder::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  jobsChanged_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  av_packet_free(&owed_);
}

void ParallelIntraDecoder::work(AloneDecoder& decoder) {
  for (;;) {
    std::shared_ptr<Entry> entry;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      jobsChanged_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      entry = jobs_.front();
      jobs_.pop_front();
    }
    const bool clean = decoder.decodeClean(*entry->packet, *entry->frame, entry->geometry);
    bool awaited = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entry->clean = clean;
      entry->done = true;
      // The reader waits for the first entry alone.
      awaited = !entries_.empty() && entries_.front() == entry;
    }
    if (awaited) doneChanged_.notify_one();
  }
}

// Reads ahead up to the depth; a read that fails or ends, or a video packet
// that must decode in order, is the last read ahead.
void ParallelIntraDecoder::topUp() {
  while (reading_ && entries_.size() < depth_) {
    auto entry = std::make_shared<Entry>();
    if (entry->packet == nullptr || entry->frame == nullptr) throw std::bad_alloc();
    entry->result = read_(*entry->packet);
    const bool video = entry->result >= 0 && entry->packet->stream_index == videoStream_;
    if (entry->result < 0 && entry->result != AVERROR(EAGAIN)) reading_ = false;
    if (video && !decodesAlone_(*entry->packet)) reading_ = false;
    entry->alone = video && reading_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back(entry);
      if (entry->alone) jobs_.push_back(entry);
    }
    if (entry->alone) jobsChanged_.notify_one();
  }
}

bool ParallelIntraDecoder::next(AVPacket& packet, int& result, AVFrame& frame, Geometry& geometry,
                                bool& decoded) {
  topUp();
  if (entries_.empty()) return false;
  std::shared_ptr<Entry> entry;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    entry = entries_.front();
    doneChanged_.wait(lock, [&] { return !entry->alone || entry->done; });
    entries_.pop_front();
  }
  av_packet_move_ref(&packet, entry->packet);
  result = entry->result;
  decoded = entry->alone && entry->clean && !inOrder_;
  if (entry->alone && !entry->clean) {
    // What follows decodes in order: a packet the decoder found fault with
    // may leave it otherwise than any decoder that saw only whole pictures.
    // The later packets in flight are decoded apart still, and dropped.
    reading_ = false;
    inOrder_ = true;
  }
  if (decoded) {
    av_frame_unref(&frame);
    av_frame_move_ref(&frame, entry->frame);
    geometry = entry->geometry;
    av_packet_unref(owed_);
    if (av_packet_ref(owed_, &packet) < 0) throw std::bad_alloc();
  }
  return true;
}

AVPacket* ParallelIntraDecoder::owedPacket() { return owed_->data != nullptr ? owed_ : nullptr; }

void ParallelIntraDecoder::paid() { av_packet_unref(owed_); }

}  // namespace video
