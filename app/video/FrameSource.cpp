#include "FrameSource.h"

#include "InputFormats.h"
#include "ParallelIntraDecoder.h"
#include "host/Console.h"
#include "host/Cpus.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <opencv2/core.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

namespace video {

namespace {

// The reader's limits: decode errors and foreign packets a grab goes past,
// and how long the open and each grab may take before the demuxer is
// interrupted (once interrupted, every later grab fails too).
constexpr int kMaxAttempts = 1 << 9;
constexpr std::chrono::milliseconds kOpenTimeout{30000}, kReadTimeout{30000};
// Frame threads conceal damage differently from run to run, and a frame
// marked as concealed may be handed out by another thread before the mark:
// a pass that may use more than one thread must see damage by a signal that
// comes on every run. These decoders are told to refuse what they would
// conceal, at the same packet on every run (the pass is then decoded again
// on one thread, which conceals it)...
constexpr AVCodecID kRefuseDamageWhenThreaded[] = {AV_CODEC_ID_H264};
// ...and these, which abort the process on that request (MPEG-4 part 2),
// decode without frame threads, cheap as they are, so that their marks and
// failures come on every run.
constexpr AVCodecID kNoFrameThreads[] = {AV_CODEC_ID_MPEG4};
// These conceal some damage without refusing it (an H.264 slice that ends
// early): under frame threads only the routed log's concealment line tells
// of it on every run. Where the log is not routed here they decode on one
// thread, the frame's mark then set (with the line) before the frame is
// handed out; not on slice threads, under which H.264 conceals nothing.
constexpr AVCodecID kConcealmentToldOnlyByLog[] = {AV_CODEC_ID_H264};
// Below this the container's duration or frame rate is taken as missing.
constexpr double kEpsZero = 0.000025;
// The seek starts this many frames before its target and widens the window
// when it lands past it.
constexpr int64_t kSeekDelta = 16;
// The BGR buffer's row alignment, as the reader allocates it.
constexpr int kBgrAlign = 32;
// What a shortage stopped, as the run's diagnostic log tells it.
const char kOpenShortage[] = "the video could not be opened";
const char kDecodeShortage[] = "the video could not be decoded";
const char kLineLost[] = "a line of the decoder's log could not be kept";

// The reader's arithmetic on timestamps without its undefined corners: a
// missing timestamp minus the start wraps, and a double out of range
// becomes the lowest value, as the reader's build gives on this machine.
int64_t wrappingDifference(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t truncated(double x) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(x > -kLimit && x < kLimit)) return INT64_MIN;
  return static_cast<int64_t>(x);
}

// Memory or a thread FFmpeg could not have is no fault of the video: the
// run fails instead of taking the video for a bad one. EAGAIN means a thread
// only where a decoder starts its threads; elsewhere it asks to try again.
enum class Threads { NotStarted, Started };
int orShortage(int ret, const char* what, Threads threads = Threads::NotStarted) {
  if (ret == AVERROR(ENOMEM) || (threads == Threads::Started && ret == AVERROR(EAGAIN))) {
    throw std::system_error(AVUNERROR(ret), std::generic_category(), what);
  }
  return ret;
}

bool overLimit(int width, int height, long long maxPixels) {
  return static_cast<long long>(width) * height > maxPixels;
}

double r2d(AVRational r) {
  return r.num == 0 || r.den == 0 ? 0. : static_cast<double>(r.num) / static_cast<double>(r.den);
}

// The demuxer's interrupt: a deadline that is armed for the open and for
// each grab and disarmed between them.
struct Deadline {
  std::chrono::steady_clock::time_point start;
  std::chrono::milliseconds limit{0};
  bool expired = false;

  void arm(std::chrono::milliseconds l) {
    start = std::chrono::steady_clock::now();
    limit = l;
  }
  void disarm() { limit = std::chrono::milliseconds{0}; }
  static int check(void* opaque) {
    auto* d = static_cast<Deadline*>(opaque);
    if (d->limit.count() == 0) return 0;
    d->expired = std::chrono::steady_clock::now() - d->start > d->limit;
    return d->expired ? -1 : 0;
  }
};

// The rotation from the stream's display matrix, as the reader reads it.
int rotationOf(const AVStream* stream) {
  const uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (data == nullptr) return 0;
  int angle = cvRound(av_display_rotation_get(reinterpret_cast<const int32_t*>(data)));
  return angle < 0 ? angle + 360 : angle;
}

// Whether the frame's planes hold the rows the scaler reads. The coded
// height a frame is scaled over is the decoder's when the frame came out,
// which after a change of size may be more rows than the frame's own.
bool holdsRows(const AVFrame& f, int rows) {
  ptrdiff_t strides[4];
  for (int p = 0; p < 4; ++p) strides[p] = std::abs(f.linesize[p]);
  size_t sizes[4];
  if (av_image_fill_plane_sizes(sizes, static_cast<AVPixelFormat>(f.format), rows, strides) < 0) {
    return false;
  }
  for (int p = 0; p < 4 && sizes[p] != 0; ++p) {
    const PlaneHome home = homeOf(f, p);
    if (home.buffer < 0) return false;
    // A plane stored bottom up (a negative line size) runs back from its
    // first row.
    const std::ptrdiff_t begin =
        f.linesize[p] < 0 ? home.offset + strides[p] - static_cast<std::ptrdiff_t>(sizes[p])
                          : home.offset;
    if (begin < 0 || static_cast<size_t>(begin) + sizes[p] > f.buf[home.buffer]->size) return false;
  }
  return true;
}

bool reuse(AVBufferRef*& mine, const AVBufferRef* theirs) {
  if (mine != nullptr && mine->size == theirs->size && av_buffer_is_writable(mine)) return true;
  av_buffer_unref(&mine);
  mine = av_buffer_alloc(theirs->size);
  return mine != nullptr;
}

// The log of one decoder: its lines, written by whichever thread of the
// decoder logs.
struct DecoderLog {
  std::vector<std::string> lines;
  std::string partial;
  int printPrefix = 1;
  // A line that could not be kept for want of memory.
  bool lineLost = false;
  // The limit the decoder's frame buffers keep to, and the first frame it
  // refused (0 x 0 while none was).
  long long maxPixels = 0;
  int refusedWidth = 0, refusedHeight = 0;
  // Concealment lines seen, counted only where asked (a pass that may use
  // more than one thread) and only while the log is routed.
  bool countConcealment = false;
  int concealed = 0;
  // Where a decoder of the pool takes its frame buffers (null: FFmpeg's own).
  SharedFrameBuffers* sharedBuffers = nullptr;
};

// Whether FFmpeg's log comes to logCallback (routeDecoderLog was called and
// unrouteDecoderLog not since): read at each decoder's open without the
// lock, changed under logMutex.
std::atomic<bool> logRouted{false};

// Every DecoderLog alive, and the one lock of all of them: decoders log
// rarely, and a line must not be appended to a log being taken apart.
std::mutex logMutex;
std::set<DecoderLog*> liveLogs;
constexpr int kLogLineCapacity = 1024;
// How the error resilience that FFmpeg's decoders share begins the line it
// logs, at info level, for each frame it conceals: it depends only on the
// slices parsed, so it comes on every run, while the frame's mark may not.
const char kConcealmentLine[] = "concealing ";

// Where the routed lines of no run's decoder go: FFmpeg's default callback,
// or the host's receiver, handed whole lines (FFmpeg may log one in pieces).
struct OtherLines {
  OtherLineFn receiver = nullptr;
  void* user = nullptr;
  std::string partial;
  int printPrefix = 1;
};
OtherLines otherLines;
// The log level the routing replaced.
int levelBeforeRouting = AV_LOG_INFO;

bool tellsOfConcealment(int level, const char* format) {
  return level == AV_LOG_INFO && format != nullptr &&
         std::strncmp(format, kConcealmentLine, sizeof kConcealmentLine - 1) == 0;
}

DecoderLog* ourLog(void* context) {
  if (context == nullptr || *static_cast<const AVClass**>(context) != avcodec_get_class()) {
    return nullptr;
  }
  auto* log = static_cast<DecoderLog*>(static_cast<AVCodecContext*>(context)->opaque);
  return liveLogs.count(log) != 0 ? log : nullptr;
}

void keepLine(DecoderLog& log, void* context, int level, const char* format, va_list args) {
  char text[kLogLineCapacity];
  av_log_format_line2(context, level, format, args, text, sizeof text, &log.printPrefix);
  log.partial += text;
  if (!log.partial.empty() && log.partial.back() == '\n') {
    log.partial.pop_back();
    log.lines.push_back(std::move(log.partial));
    log.partial.clear();
  }
}

// A whole line for the host's receiver, once its last piece came; empty
// while a line is still in pieces. Under logMutex.
std::string otherLine(void* context, int level, const char* format, va_list args) {
  char text[kLogLineCapacity];
  av_log_format_line2(context, level, format, args, text, sizeof text, &otherLines.printPrefix);
  otherLines.partial += text;
  if (otherLines.partial.empty() || otherLines.partial.back() != '\n') return std::string();
  otherLines.partial.pop_back();
  std::string line;
  line.swap(otherLines.partial);
  return line;
}

// The receiver is called without the lock, so that it may log or wait for
// a thread that logs.
void routeOtherLine(std::unique_lock<std::mutex>& lock, void* context, int level,
                    const char* format, va_list args) {
  const OtherLineFn receiver = otherLines.receiver;
  void* const user = otherLines.user;
  if (receiver == nullptr) {
    lock.unlock();
    av_log_default_callback(context, level, format, args);
    return;
  }
  if (level > av_log_get_level()) return;
  const std::string line = otherLine(context, level, format, args);
  lock.unlock();
  if (!line.empty()) receiver(line.c_str(), user);
}

// A demuxer's error line on a run's thread (the open's "moov atom not
// found") tells why its video did not open or read: the run keeps it as its
// cause, wherever the line itself goes. Without FFmpeg's prefix, which
// names an address.
void noteOtherCause(int level, const char* format, va_list args) {
  if (level > AV_LOG_ERROR || format == nullptr) return;
  char text[kLogLineCapacity];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(text, sizeof text, format, copy);
  va_end(copy);
  if (n > 0) host::noteCause(text);
}

void routeLine(void* context, int level, const char* format, va_list args) {
  std::unique_lock<std::mutex> lock(logMutex);
  DecoderLog* log = ourLog(context);
  if (log == nullptr) {
    noteOtherCause(level, format, args);
    routeOtherLine(lock, context, level, format, args);
    return;
  }
  if (log->countConcealment && tellsOfConcealment(level, format)) ++log->concealed;
  if (level > av_log_get_level()) return;
  try {
    keepLine(*log, context, level, format, args);
  } catch (...) {
    log->lineLost = true;  // the run's thread fails the run at its next look
  }
}

// Called by FFmpeg, often on a decoder thread: nothing may be thrown back
// into it (a lock that cannot be taken loses the line).
void logCallback(void* context, int level, const char* format, va_list args) {
  try {
    routeLine(context, level, format, args);
  } catch (...) {
  }
}

// The decoder's buffers, refused for a frame over the source's limit before
// one is allocated; called on the decoder's threads. The frame's size is the
// context's (the buffer's own is the coded size, rounded up to the codec's
// blocks), as the stream's parameters and the decoded frames give it.
int limitedBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
  auto* log = static_cast<DecoderLog*>(context->opaque);
  if (!overLimit(context->width, context->height, log->maxPixels)) {
    if (log->sharedBuffers != nullptr) return log->sharedBuffers->get(*context, *frame, flags);
    return avcodec_default_get_buffer2(context, frame, flags);
  }
  try {
    std::lock_guard<std::mutex> lock(logMutex);
    if (log->refusedWidth == 0) {
      log->refusedWidth = context->width;
      log->refusedHeight = context->height;
    }
  } catch (...) {
  }
  return AVERROR(EINVAL);
}

// limitedBuffer may be called on any decoder thread; FFmpeg before 6 warns of
// a custom get_buffer2 not marked so (the mark is deprecated, and unneeded
// from 6 on).
void markThreadSafe(AVCodecContext& context) {
#if LIBAVCODEC_VERSION_MAJOR < 60
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  context.thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#else
  (void)context;
#endif
}

template <typename T, size_t N>
bool among(const T (&list)[N], T value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// How a pass that may use more than one thread makes the decoder show its
// damage on every run; where the log is routed, a frame it conceals counts
// too (an early slice end is concealed without being refused); where it is
// not, the frame's mark tells it, which only one thread sets in time. The
// two tell of the same frames: the decoder marks each frame it logs as
// concealed.
void damageShownOnEveryRun(AVCodecContext& codec, AVCodecID id, DecoderLog& log) {
  const bool routed = logRouted.load();
  log.countConcealment = routed;
  if (among(kRefuseDamageWhenThreaded, id)) codec.err_recognition |= AV_EF_EXPLODE;
  if (among(kNoFrameThreads, id)) codec.thread_type &= ~FF_THREAD_FRAME;
  if (!routed && among(kConcealmentToldOnlyByLog, id)) codec.thread_count = 1;
}

// A decoder of the pool that decodes intra pictures apart: set as the
// source's own, on one thread, its log kept apart so that anything it logs
// makes its picture decode again in order, where its lines come in order.
class ApartDecoder : public AloneDecoder {
 public:
  ApartDecoder(const AVCodecParameters& par, long long maxPixels, SharedFrameBuffers& buffers) {
    {
      std::lock_guard<std::mutex> lock(logMutex);
      liveLogs.insert(&log_);
    }
    const AVCodec* decoder = avcodec_find_decoder(par.codec_id);
    codec_ = avcodec_alloc_context3(decoder);
    if (codec_ == nullptr) throw std::bad_alloc();
    codec_->opaque = &log_;
    codec_->thread_count = 1;
    log_.maxPixels = maxPixels;
    log_.sharedBuffers = &buffers;
    codec_->get_buffer2 = &limitedBuffer;
    markThreadSafe(*codec_);
    orShortage(avcodec_parameters_to_context(codec_, &par), kOpenShortage);
    damageShownOnEveryRun(*codec_, par.codec_id, log_);
    if (orShortage(avcodec_open2(codec_, decoder, nullptr), kOpenShortage, Threads::Started) < 0) {
      throw std::system_error(EINVAL, std::generic_category(), "decoder");
    }
    if (par.width != 0) codec_->width = par.width;
    if (par.height != 0) codec_->height = par.height;
  }
  ~ApartDecoder() override {
    avcodec_free_context(&codec_);
    std::lock_guard<std::mutex> lock(logMutex);
    liveLogs.erase(&log_);
  }
  bool decodeClean(const AVPacket& packet, AVFrame& frame, Geometry& geometry) override {
    bool clean = avcodec_send_packet(codec_, &packet) >= 0 &&
                 avcodec_receive_frame(codec_, &frame) >= 0 && frame.decode_error_flags == 0 &&
                 (frame.flags & AV_FRAME_FLAG_CORRUPT) == 0;
    geometry = {codec_->coded_width, codec_->coded_height, frame.format};
    std::lock_guard<std::mutex> lock(logMutex);
    clean = clean && log_.lines.empty() && log_.partial.empty() && log_.concealed == 0 &&
            log_.refusedWidth == 0 && !log_.lineLost;
    DecoderLog fresh;
    fresh.maxPixels = log_.maxPixels;
    fresh.countConcealment = log_.countConcealment;
    fresh.sharedBuffers = log_.sharedBuffers;
    log_ = std::move(fresh);
    return clean;
  }

 private:
  DecoderLog log_;
  AVCodecContext* codec_ = nullptr;
};

// How a packet shows that its picture decodes alone: Motion JPEG by its
// headers and tables, FFV1 as a keyframe with intact slices; the others
// always, their decoders keeping nothing from one picture that the pixels of
// a later one depend on (each picture carries its own headers and tables:
// ProRes keeps only the last pixel format, which every picture sets again,
// DNxHD the tables of the last profile, which every picture names; raw video
// keeps only a palette, and paletted streams are left out). Not HuffYUV nor
// FFVHuff: a picture cut short decodes without a word, its last rows left
// as the buffer was, which depends on the pictures decoded before it.
enum class Alone { ByMotionJpegHeaders, AsFfv1Keyframe, Always };
struct ApartCodec {
  AVCodecID id;
  Alone alone;
  // Whether the source's decoder must first decode the last picture decoded
  // apart, that it holds what that one set for a picture that leans on it.
  bool keepsState;
};
constexpr ApartCodec kDecodedApart[] = {
    {AV_CODEC_ID_MJPEG, Alone::ByMotionJpegHeaders, true},
    {AV_CODEC_ID_FFV1, Alone::AsFfv1Keyframe, true},
    {AV_CODEC_ID_PRORES, Alone::Always, false},
    {AV_CODEC_ID_DNXHD, Alone::Always, false},
    {AV_CODEC_ID_RAWVIDEO, Alone::Always, false},
};
// What a packet may carry that changes its decoder for the pictures after it.
constexpr AVPacketSideDataType kStateChangingSideData[] = {
    AV_PKT_DATA_PALETTE, AV_PKT_DATA_NEW_EXTRADATA, AV_PKT_DATA_PARAM_CHANGE};

// A packet that changes its decoder, or one the demuxer found cut short.
bool mustDecodeInOrder(const AVPacket& packet) {
  if ((packet.flags & AV_PKT_FLAG_CORRUPT) != 0) return true;
  for (int i = 0; i < packet.side_data_elems; ++i) {
    if (among(kStateChangingSideData, packet.side_data[i].type)) return true;
  }
  return false;
}

const ApartCodec* apartCodec(const AVCodecParameters& par) {
  for (const ApartCodec& c : kDecodedApart) {
    if (c.id != par.codec_id) continue;
    const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par.format));
    if (c.id == AV_CODEC_ID_RAWVIDEO &&
        (format == nullptr || (format->flags & AV_PIX_FMT_FLAG_PAL) != 0))
      return nullptr;
    return &c;
  }
  return nullptr;
}

}  // namespace

// The level OpenCV's reader sets: errors only.
void routeDecoderLog() {
  std::lock_guard<std::mutex> lock(logMutex);
  if (!logRouted) levelBeforeRouting = av_log_get_level();
  av_log_set_level(AV_LOG_ERROR);
  av_log_set_callback(&logCallback);
  logRouted = true;
}

void unrouteDecoderLog() {
  std::lock_guard<std::mutex> lock(logMutex);
  if (!logRouted) return;
  // Decoders opened from now on must not wait for lines that no longer come.
  logRouted = false;
  av_log_set_callback(&av_log_default_callback);
  av_log_set_level(levelBeforeRouting);
}

void setOtherLineFn(OtherLineFn receiver, void* user) {
  std::lock_guard<std::mutex> lock(logMutex);
  otherLines.receiver = receiver;
  otherLines.user = user;
  otherLines.partial.clear();
  otherLines.printPrefix = 1;
}

void checkFrameSize(int width, int height, long long maxPixels) {
  if (!overLimit(width, height, maxPixels)) return;
  throw FrameTooLarge("frames of " + std::to_string(width) + "x" + std::to_string(height) +
                      " pixels are over the limit of " + std::to_string(maxPixels) +
                      " pixels a frame");
}

// ---- DecodedFrame

PlaneHome homeOf(const AVFrame& f, int plane) {
  for (int b = 0; b < AV_NUM_DATA_POINTERS && f.buf[b] != nullptr; ++b) {
    const uint8_t* begin = f.buf[b]->data;
    if (f.data[plane] >= begin && f.data[plane] < begin + f.buf[b]->size) {
      return {b, f.data[plane] - begin};
    }
  }
  return {};
}

DecodedFrame::DecodedFrame() : frame_(av_frame_alloc()) {
  if (frame_ == nullptr) throw std::bad_alloc();
}

DecodedFrame::~DecodedFrame() { av_frame_free(&frame_); }

// The copy keeps every buffer's size and every plane's offset in it, so the
// converter reads the same bytes (padding rows and columns included) with
// the same alignment as it would from the decoder's frame; the decoder's own
// buffers go back to it exactly when the reader would let them go.
void DecodedFrame::copyFrom(const AVFrame& src, const Geometry& geometry) {
  geometry_ = geometry;
  frame_->format = src.format;
  frame_->width = src.width;
  frame_->height = src.height;
  for (int b = 0; b < AV_NUM_DATA_POINTERS; ++b) {
    if (src.buf[b] == nullptr) {
      av_buffer_unref(&frame_->buf[b]);
      continue;
    }
    if (!reuse(frame_->buf[b], src.buf[b])) throw std::bad_alloc();
    std::memcpy(frame_->buf[b]->data, src.buf[b]->data, src.buf[b]->size);
  }
  for (int p = 0; p < AV_NUM_DATA_POINTERS; ++p) {
    frame_->linesize[p] = src.linesize[p];
    frame_->data[p] = nullptr;
    if (src.data[p] == nullptr) continue;
    const PlaneHome home = homeOf(src, p);
    if (home.buffer < 0) throw std::runtime_error("decoded frame outside its buffers");
    frame_->data[p] = frame_->buf[home.buffer]->data + home.offset;
  }
}

void DecodedFrame::shareFrom(const AVFrame& src, const Geometry& geometry) {
  geometry_ = geometry;
  av_frame_unref(frame_);
  if (av_frame_ref(frame_, &src) < 0) throw std::bad_alloc();
}

// ---- FrameConverter

FrameConverter::~FrameConverter() {
  sws_freeContext(context_);
  av_frame_free(&bgr_);
}

// The context and the buffer are made once, from the first frame converted,
// at the coded size (the reader's guard against alignment assumptions of
// the scaler); a later change of size or format is not followed, as the
// reader does not follow it.
bool FrameConverter::prepare(const DecodedFrame& decoded) {
  if (context_ != nullptr && bgr_ != nullptr) return true;
  const Geometry& g = decoded.geometry();
  context_ = sws_getCachedContext(
      context_, g.codedWidth, g.codedHeight, static_cast<AVPixelFormat>(decoded.frame().format),
      g.codedWidth, g.codedHeight, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (context_ == nullptr) return false;
  if (bgr_ == nullptr) bgr_ = av_frame_alloc();
  if (bgr_ == nullptr) throw std::bad_alloc();
  av_frame_unref(bgr_);
  bgr_->format = AV_PIX_FMT_BGR24;
  bgr_->width = g.codedWidth;
  bgr_->height = g.codedHeight;
  if (av_frame_get_buffer(bgr_, kBgrAlign) != 0) {
    av_frame_free(&bgr_);
    return false;
  }
  // A frame refused before any was scaled shows black, not stale memory.
  std::memset(bgr_->buf[0]->data, 0, bgr_->buf[0]->size);
  return true;
}

// The container's frame size over the buffer, top-left, but never past
// the buffer: a stream whose first frame is smaller than the container's
// size has a buffer of that frame's size.
cv::Mat FrameConverter::bufferView() const {
  return cv::Mat(std::min(picture_.height, bgr_->height), std::min(picture_.width, bgr_->width),
                 CV_8UC3, bgr_->data[0], static_cast<size_t>(bgr_->linesize[0]));
}

bool FrameConverter::convert(const DecodedFrame& decoded, cv::Mat& image) {
  cv::Mat converted;
  if (!view(decoded, converted)) return false;
  converted.copyTo(image);
  return true;
}

bool FrameConverter::view(const DecodedFrame& decoded, cv::Mat& image) {
  const AVFrame& f = decoded.frame();
  if (f.data[0] == nullptr || !prepare(decoded)) return false;
  // The scaler's result is not looked at: a frame it refuses (a slice
  // taller than the context), or one it would read past, leaves the buffer
  // as the last one left it.
  const int rows = decoded.geometry().codedHeight;
  if (holdsRows(f, rows))
    sws_scale(context_, f.data, f.linesize, 0, rows, bgr_->data, bgr_->linesize);
  const cv::Mat view = bufferView();
  switch (picture_.rotation) {
    case 90:
      cv::rotate(view, rotated_, cv::ROTATE_90_CLOCKWISE);
      break;
    case 180:
      cv::rotate(view, rotated_, cv::ROTATE_180);
      break;
    case 270:
      cv::rotate(view, rotated_, cv::ROTATE_90_COUNTERCLOCKWISE);
      break;
    default:
      image = view;
      return true;
  }
  image = rotated_;
  return true;
}

// Source rows a slice: a multiple of every chroma subsampling's height.
constexpr int kBandRows = 16;

// The plane pointers of the slice from source row y.
void sliceFrom(const AVFrame& f, const AVPixFmtDescriptor& format, int y,
               const uint8_t* (&slice)[AV_NUM_DATA_POINTERS]) {
  for (int p = 0; p < AV_NUM_DATA_POINTERS; ++p) {
    const bool chroma = p == 1 || p == 2;
    const int row = chroma ? y >> format.log2_chroma_h : y;
    slice[p] =
        f.data[p] == nullptr ? nullptr : f.data[p] + static_cast<ptrdiff_t>(row) * f.linesize[p];
  }
}

bool FrameConverter::viewWithGrey(const DecodedFrame& decoded, cv::Mat& image, cv::Mat& grey,
                                  GreyFn toGrey) {
  const AVFrame& f = decoded.frame();
  const int rows = decoded.geometry().codedHeight;
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f.format));
  const bool planar = format != nullptr && (format->flags & AV_PIX_FMT_FLAG_PLANAR) != 0;
  if (picture_.rotation != 0 || !planar || f.data[0] == nullptr || !prepare(decoded) ||
      rows != bgr_->height || !holdsRows(f, rows)) {
    grey.release();
    return view(decoded, image);
  }
  image = bufferView();
  // The same buffer frame after frame where the size stays.
  grey.create(image.rows, image.cols, CV_8UC1);
  // The scaler tells how many rows each slice completed; those are made
  // grey, and whatever it left after the last slice.
  int made = 0, greyed = 0;
  const auto makeGrey = [&](int upTo) {
    if (upTo <= greyed) return;
    cv::Mat band = grey.rowRange(greyed, upTo);
    toGrey(image.rowRange(greyed, upTo), band);
    greyed = upTo;
  };
  for (int y = 0; y < rows; y += kBandRows) {
    const uint8_t* slice[AV_NUM_DATA_POINTERS];
    sliceFrom(f, *format, y, slice);
    made += std::max(0, sws_scale(context_, slice, f.linesize, y, std::min(kBandRows, rows - y),
                                  bgr_->data, bgr_->linesize));
    makeGrey(std::min(made, image.rows));
  }
  makeGrey(image.rows);
  return true;
}

// ---- FrameSource

struct FrameSource::Av {
  Av() {
    std::lock_guard<std::mutex> lock(logMutex);
    liveLogs.insert(&log);
  }
  DecoderLog log;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  int streamIndex = -1;
  AVFrame* picture = nullptr;
  AVPacket* packet = nullptr;
  Deadline deadline;
  // Intra pictures decoded apart (null where the stream's are not), and
  // whether the last frame came from there, with its decoder's geometry.
  std::unique_ptr<MotionJpegIndependence> independence;
  const ApartCodec* apartCodec = nullptr;
  // The pool's frame buffers outlive its decoders.
  std::unique_ptr<SharedFrameBuffers> buffers;
  std::unique_ptr<ParallelIntraDecoder> parallel;
  bool apart = false;
  Geometry apartGeometry{};

  // The decoder's threads are joined when it is freed; only then may its
  // log go.
  ~Av() {
    parallel.reset();
    av_packet_free(&packet);
    av_frame_free(&picture);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    std::lock_guard<std::mutex> lock(logMutex);
    liveLogs.erase(&log);
  }
};

FrameSource::FrameSource(int threads, long long maxFramePixels)
    : threads_(threads), maxFramePixels_(maxFramePixels) {}
FrameSource::~FrameSource() = default;

void FrameSource::close() { av_.reset(); }

namespace {

// Only the named file, read by a single-file demuxer: whatever else a
// demuxer would open (a playlist's videos, a pattern's images) is refused
// by FFmpeg itself, before the demuxer reads its header.
void restrictToNamedFile(AVDictionary*& options) {
  av_dict_set(&options, "format_whitelist", singleFileFormats().c_str(), 0);
  av_dict_set(&options, "protocol_whitelist", kFileProtocol, 0);
}

}  // namespace

bool FrameSource::open(const std::string& path) {
  close();
  av_ = std::make_unique<Av>();
  Av& a = *av_;
  frameNumber_ = 0;
  firstFrameNumber_ = -1;
  damaged_ = 0;
  foreign_ = {};
  a.format = avformat_alloc_context();
  a.packet = av_packet_alloc();
  a.picture = av_frame_alloc();
  if (a.format == nullptr || a.packet == nullptr || a.picture == nullptr) throw std::bad_alloc();
  a.format->interrupt_callback.callback = &Deadline::check;
  a.format->interrupt_callback.opaque = &a.deadline;
  a.deadline.arm(kOpenTimeout);
  // The reader's one open option (for network streams; harmless on files).
  AVDictionary* options = nullptr;
  av_dict_set(&options, "rtsp_flags", "prefer_tcp", 0);
  restrictToNamedFile(options);
  const int opened = avformat_open_input(&a.format, fileUrl(path).c_str(), nullptr, &options);
  av_dict_free(&options);
  const bool ok = orShortage(opened, kOpenShortage) >= 0 && findStreamInfo() && openDecoder();
  if (a.format != nullptr) a.deadline.disarm();
  if (!ok) close();
  return ok;
}

// The stream parameters, from a few frames that FFmpeg's probe decodes on
// one thread, which the decoder's limit cannot reach (given the limit too,
// the probe erases the very size it refuses); a stream over the limit is
// then refused before its decoder and its threads exist.
bool FrameSource::findStreamInfo() {
  AVFormatContext* format = av_->format;
  const int found = orShortage(avformat_find_stream_info(format, nullptr), kOpenShortage);
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters* par = format->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    checkFrameSize(par->width, par->height, maxFramePixels_);
    break;
  }
  return found >= 0;
}

// The first video stream with the decoder of its codec, opened with the
// reader's settings; the decoder's idea of the size is put back to the
// container's, as the reader does (some decoders alter it).
bool FrameSource::openDecoder() {
  Av& a = *av_;
  for (unsigned i = 0; i < a.format->nb_streams; ++i) {
    const AVCodecParameters* par = a.format->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (codec == nullptr) return false;
    a.codec = avcodec_alloc_context3(codec);
    if (a.codec == nullptr) throw std::bad_alloc();
    a.codec->opaque = &a.log;
    a.codec->thread_count = threads_ > 0 ? threads_ : host::usableCpus();
    a.log.maxPixels = maxFramePixels_;
    a.codec->get_buffer2 = &limitedBuffer;
    markThreadSafe(*a.codec);
    orShortage(avcodec_parameters_to_context(a.codec, par), kOpenShortage);
    if (threads_ != 1) damageShownOnEveryRun(*a.codec, par->codec_id, a.log);
    if (orShortage(avcodec_open2(a.codec, codec, nullptr), kOpenShortage, Threads::Started) < 0) {
      return false;
    }
    if (par->width != 0) a.codec->width = par->width;
    if (par->height != 0) a.codec->height = par->height;
    a.streamIndex = static_cast<int>(i);
    a.stream = a.format->streams[i];
    picture_ = {par->width, par->height, rotationOf(a.stream)};
    startApart();
    return true;
  }
  return false;
}

// Pictures decode apart only on more than one thread, and only where the log
// is routed (an unrouted log could not tell a clean picture from one that
// must decode again in order, and would show its lines twice).
void FrameSource::startApart() {
  Av& a = *av_;
  const AVCodecParameters& par = *a.stream->codecpar;
  const int threads = threads_ > 0 ? threads_ : host::usableCpus();
  a.parallel.reset();
  a.apartCodec = apartCodec(par);
  if (threads <= 1 || !logRouted.load() || a.apartCodec == nullptr) return;
  if (a.independence == nullptr) {
    a.independence = std::make_unique<MotionJpegIndependence>(par.width, par.height);
  }
  if (a.buffers == nullptr) a.buffers = std::make_unique<SharedFrameBuffers>();
  std::vector<std::unique_ptr<AloneDecoder>> decoders;
  for (int i = 0; i < threads; ++i)
    decoders.push_back(std::make_unique<ApartDecoder>(par, maxFramePixels_, *a.buffers));
  try {
    a.parallel = std::make_unique<ParallelIntraDecoder>(
        std::move(decoders), a.streamIndex, ParallelIntraDecoder::depthFor(threads),
        [&a](AVPacket& packet) {
          return orShortage(av_read_frame(a.format, &packet), kDecodeShortage);
        },
        [&a](const AVPacket& packet) { return decodesAlone(a, packet); });
  } catch (const std::system_error&) {
    // The pool's threads would only be faster: without them the pictures
    // decode in order, as on one thread, and the run's own thread meets the
    // shortage where it starts.
  }
}

bool FrameSource::decodesAlone(const Av& a, const AVPacket& packet) {
  if (mustDecodeInOrder(packet)) return false;
  switch (a.apartCodec->alone) {
    case Alone::ByMotionJpegHeaders:
      return a.independence->decodesAlone(packet.data, packet.size);
    case Alone::AsFfv1Keyframe:
      return ffv1DecodesAlone(packet.data, packet.size);
    case Alone::Always:
      break;
  }
  return true;
}

// The source's own decoder decodes the last picture decoded apart before a
// picture of its own, where the codec keeps what a picture sets (the tables
// a later Motion JPEG picture may leave out, the coder state a later FFV1
// picture goes on from); its frame is dropped. A decoder on frame threads
// holds the frame back: it is drained and flushed, which hands the state on
// to the thread that decodes next, as after a seek.
void FrameSource::payOwed() {
  Av& a = *av_;
  AVPacket* owed = a.parallel != nullptr ? a.parallel->owedPacket() : nullptr;
  if (owed == nullptr) return;
  if (!a.apartCodec->keepsState) {
    a.parallel->paid();
    return;
  }
  AVFrame* dropped = av_frame_alloc();
  if (dropped == nullptr) throw std::bad_alloc();
  int ret = orShortage(avcodec_send_packet(a.codec, owed), kDecodeShortage);
  if (ret >= 0) ret = orShortage(avcodec_receive_frame(a.codec, dropped), kDecodeShortage);
  if (ret == AVERROR(EAGAIN)) {
    orShortage(avcodec_send_packet(a.codec, nullptr), kDecodeShortage);
    while (orShortage(avcodec_receive_frame(a.codec, dropped), kDecodeShortage) >= 0) {
      av_frame_unref(dropped);
    }
    avcodec_flush_buffers(a.codec);
  }
  av_frame_free(&dropped);
  a.parallel->paid();
}

// The next read from the pool; false where the pool has none (then the
// demuxer is read in order).
bool FrameSource::nextApart(int& ret, bool& decoded) {
  Av& a = *av_;
  decoded = false;
  if (a.parallel == nullptr) return false;
  return a.parallel->next(*a.packet, ret, *a.picture, a.apartGeometry, decoded);
}

std::vector<std::string> FrameSource::takeLogLines() {
  std::vector<std::string> lines;
  if (av_ == nullptr) return lines;
  {
    std::lock_guard<std::mutex> lock(logMutex);
    lines.swap(av_->log.lines);
  }
  checkDecoderCallbacks();
  return lines;
}

// A frame the decoder marks as damaged or concealed.
bool FrameSource::frameMarked() const {
  const AVFrame& f = *av_->picture;
  return f.decode_error_flags != 0 || (f.flags & AV_FRAME_FLAG_CORRUPT) != 0;
}

// The reader's grab loop: a frame left in the decoder first, then packets of
// the video stream until one gives a frame; the end of the file drains the
// decoder; foreign packets and decode errors count towards the attempt
// limit; a packet the decoder refuses ends the grab. Whatever frame comes
// out counts, concealed ones too.
bool FrameSource::grab() {
  if (av_ == nullptr) return false;
  Av& a = *av_;
  if (a.stream->nb_frames > 0 && frameNumber_ > a.stream->nb_frames) return false;
  picturePts_ = AV_NOPTS_VALUE;
  a.deadline.arm(kReadTimeout);
  bool valid = orShortage(avcodec_receive_frame(a.codec, a.picture), kDecodeShortage) >= 0;
  if (valid) a.apart = false;
  if (valid && frameMarked()) ++damaged_;
  int errors = 0;
  while (!valid) {
    av_packet_unref(a.packet);
    if (a.deadline.expired) break;
    int ret = 0;
    bool decoded = false;
    if (!nextApart(ret, decoded))
      ret = orShortage(av_read_frame(a.format, a.packet), kDecodeShortage);
    if (ret == AVERROR(EAGAIN)) continue;
    if (ret == AVERROR_EOF) {
      // An empty packet of the video stream flushes the decoder.
      a.packet->data = nullptr;
      a.packet->size = 0;
      a.packet->stream_index = a.streamIndex;
    }
    if (a.packet->stream_index != a.streamIndex) {
      av_packet_unref(a.packet);
      passForeignPacket();
      if (++errors > kMaxAttempts) break;
      continue;
    }
    if (decoded) {
      ++foreign_.videoPackets;
      const AVFrame& f = *a.picture;
      picturePts_ = f.pts != AV_NOPTS_VALUE && f.pts != 0 ? f.pts : f.pkt_dts;
      a.apart = valid = true;
      continue;
    }
    a.apart = false;
    if (a.packet->size > 0) payOwed();
    // A packet counts as damaged once, however its damage showed; a drained
    // decoder refuses the end of the file again, which is no damage.
    const int sent = orShortage(avcodec_send_packet(a.codec, a.packet), kDecodeShortage);
    if (sent < 0) {
      if (sent != AVERROR_EOF) ++damaged_;
      break;
    }
    ++foreign_.videoPackets;
    ret = orShortage(avcodec_receive_frame(a.codec, a.picture), kDecodeShortage);
    const bool failed = ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF;
    if (failed || (ret >= 0 && frameMarked())) ++damaged_;
    if (ret >= 0) {
      // Only a frame that needed a packet sets the timestamp, as in the reader.
      const AVFrame& f = *a.picture;
      picturePts_ = f.pts != AV_NOPTS_VALUE && f.pts != 0 ? f.pts : f.pkt_dts;
      valid = true;
    } else if (ret == AVERROR(EAGAIN)) {
      continue;
    } else {
      if (++errors > kMaxAttempts) break;
    }
  }
  if (errors > kMaxAttempts) foreign_.limitMet = true;
  if (valid && foreign_.firstFramePackets < 0) foreign_.firstFramePackets = foreign_.videoPackets;
  if (valid) {
    ++frameNumber_;
    if (firstFrameNumber_ < 0) firstFrameNumber_ = toFrameNumber(picturePts_);
  }
  a.deadline.disarm();
  checkDecoderCallbacks();
  if (valid) checkFrameSize(a.picture->width, a.picture->height, maxFramePixels_);
  return valid;
}

// What the decoder's callbacks could only note on its threads, taken under
// one lock: the frames the routed log told of concealing since the last
// look (damage), a frame refused for its size, a log line lost for want of
// memory.
void FrameSource::checkDecoderCallbacks() {
  int width = 0, height = 0;
  {
    std::lock_guard<std::mutex> lock(logMutex);
    damaged_ += std::exchange(av_->log.concealed, 0);
    if (av_->log.lineLost) throw std::system_error(ENOMEM, std::generic_category(), kLineLost);
    width = av_->log.refusedWidth;
    height = av_->log.refusedHeight;
  }
  if (width != 0) checkFrameSize(width, height, maxFramePixels_);
}

Geometry FrameSource::geometry() const {
  if (av_->apart) return av_->apartGeometry;
  return {av_->codec->coded_width, av_->codec->coded_height, av_->picture->format};
}

void FrameSource::copyFrame(DecodedFrame& out) const { out.copyFrom(*av_->picture, geometry()); }
void FrameSource::shareFrame(DecodedFrame& out) const { out.shareFrom(*av_->picture, geometry()); }

double FrameSource::durationSeconds() const {
  const double sec = static_cast<double>(av_->format->duration) / AV_TIME_BASE;
  if (sec >= kEpsZero) return sec;
  return static_cast<double>(av_->stream->duration) * r2d(av_->stream->time_base);
}

double FrameSource::fps() const {
  const double rate = r2d(av_->stream->avg_frame_rate);
  return rate < kEpsZero ? 1.0 / r2d(av_->stream->time_base) : rate;
}

int64_t FrameSource::totalFrames() const {
  const int64_t n = av_->stream->nb_frames;
  return n != 0 ? n : truncated(std::floor(durationSeconds() * fps() + 0.5));
}

double FrameSource::frameCount() const {
  return av_ == nullptr ? 0 : static_cast<double>(totalFrames());
}

int64_t FrameSource::toFrameNumber(int64_t timestamp) const {
  const double sec = static_cast<double>(wrappingDifference(timestamp, av_->stream->start_time)) *
                     r2d(av_->stream->time_base);
  return truncated(fps() * sec + 0.5);
}

// Counted while the reader's decoder might not yet have given the first
// frame after the open or seek: it needs readerThreads() packets more than
// a decoder on one thread.
void FrameSource::passForeignPacket() {
  Foreign& f = foreign_;
  const bool beforeReadersFrame =
      f.firstFramePackets < 0 || f.videoPackets < f.firstFramePackets + readerThreads();
  if (beforeReadersFrame && ++f.passed > kMaxAttempts) f.limitMet = true;
}

// OpenCV 4.6's reader gives its decoder one thread per online CPU, whatever
// the process may use.
int FrameSource::readerThreads() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

bool FrameSource::mayCountUnlikeReader() const {
  return av_ != nullptr && foreign_.limitMet && av_->codec->thread_count != readerThreads();
}

// The reader's seek: a frame grabbed first if none was; then a backward
// seek to a little before the target, a flush, one grab to learn where it
// landed (the window widened when it landed past the target) and grabs
// forward to just before the target.
void FrameSource::seek(int64_t target) {
  if (av_ == nullptr) return;
  Av& a = *av_;
  target = std::min(target, totalFrames());
  int64_t delta = kSeekDelta;
  if (firstFrameNumber_ < 0 && totalFrames() > 1) grab();
  for (;;) {
    const int64_t from = std::max(wrappingDifference(target, delta), static_cast<int64_t>(0));
    const double sec = static_cast<double>(from) / fps();
    const int64_t timestamp = static_cast<int64_t>(
        static_cast<uint64_t>(a.stream->start_time) +
        static_cast<uint64_t>(truncated(sec / r2d(a.stream->time_base) + 0.5)));
    if (totalFrames() > 1) av_seek_frame(a.format, a.streamIndex, timestamp, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(a.codec);
    // What was read ahead is past the new position; the pictures decoded
    // apart so far leave the decoder as decoding them in order would.
    payOwed();
    if (a.parallel != nullptr) startApart();
    foreign_ = {0, -1, 0, foreign_.limitMet};  // a limit met stays met
    if (target <= 0) {
      frameNumber_ = 0;
      return;
    }
    grab();
    if (target == 1) {
      frameNumber_ = 1;
      return;
    }
    frameNumber_ = wrappingDifference(toFrameNumber(picturePts_), firstFrameNumber_);
    if (frameNumber_ < 0 || frameNumber_ > target - 1) {
      if (from == 0 || delta >= INT_MAX / 4) return;
      delta = delta < kSeekDelta ? delta * 2 : delta * 3 / 2;
      continue;
    }
    while (frameNumber_ < target - 1) {
      if (!grab()) break;
    }
    ++frameNumber_;
    return;
  }
}

}  // namespace video
