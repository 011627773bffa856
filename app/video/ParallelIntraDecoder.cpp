#include "ParallelIntraDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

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
  for (; w.at + 1 < w.size; ++w.at) {
    if (w.data[w.at] != kMarker) continue;
    const uint8_t next = w.data[w.at + 1];
    if (next == 0 || (next >= kFirstRestart && next <= kLastRestart)) continue;
    return true;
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

}  // namespace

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

void ParallelIntraDecoder::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  av_packet_free(&owed_);
}

void ParallelIntraDecoder::work(AloneDecoder& decoder) {
  for (;;) {
    std::shared_ptr<Entry> entry;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      entry = jobs_.front();
      jobs_.pop_front();
    }
    const bool clean = decoder.decodeClean(*entry->packet, *entry->frame, entry->geometry);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entry->clean = clean;
      entry->done = true;
    }
    changed_.notify_all();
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
    if (entry->alone) changed_.notify_one();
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
    changed_.wait(lock, [&] { return !entry->alone || entry->done; });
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
