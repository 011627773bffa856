// The run's own frame source against OpenCV's VideoCapture: every frame's
// BGR bytes, the frame where reading fails, the frame count and the seek the
// run makes after a failed read, on videos of every kind a camera or a
// converter may give.
#include "AlgFunctions.h"
#include "FrameSource.h"
#include "InputFormats.h"
#include "ParallelIntraDecoder.h"
#include "support/TestSupport.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

using namespace testing_support;

// While set, every C++ allocation on a thread other than the test's own fails,
// as under an address-space limit: only the decoder's threads allocate then,
// in its log callback. Delete is replaced too, so that both sides are malloc's.
namespace {
std::atomic<bool> failOnOtherThreads{false};
std::atomic<std::thread::id> testThread;
}  // namespace

void* operator new(std::size_t size) {
  if (failOnOtherThreads.load() && std::this_thread::get_id() != testThread.load()) {
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
  throw std::bad_alloc();
}
// The compiler cannot see that new is malloc's here too.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace {

constexpr int kFrames = 40;
// Where the identity test seeks back to, as the lead-in does after a failed
// read, and how many frames it compares after it.
constexpr int kSeekTarget = 9, kFramesAfterSeek = 5;

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct VideoCase {
  const char* name;  // the cached file's name
  const char* size;
  int frames;
  std::vector<std::string> encoder;
  // Whether the converter makes its grey image along with the BGR one: not
  // on the whole-frame way (a packed format, a rotated picture).
  bool greyAlong = true;
};

// The same bytes cut off at a fraction of the file.
std::string truncatedCopy(const std::string& video, double fraction, const std::string& name) {
  const std::string bytes = readFile(video);
  const std::string path = (std::filesystem::path(video).parent_path() / name).string();
  writeFile(path,
            bytes.substr(0, static_cast<size_t>(static_cast<double>(bytes.size()) * fraction)));
  return path;
}

const std::vector<VideoCase>& videoCases() {
  const std::vector<std::string> x264 = {"-c:v", "libx264", "-preset", "veryfast", "-bf", "3"};
  static const std::vector<VideoCase> cases = {
      {"h264-720p.mp4", "1280x720", kFrames,
       x264 + std::vector<std::string>{"-pix_fmt", "yuv420p"}},
      {"h264-1080p.mp4", "1920x1080", kFrames,
       x264 + std::vector<std::string>{"-pix_fmt", "yuv420p"}},
      {"h264-4k.mp4", "3840x2160", 24, x264 + std::vector<std::string>{"-pix_fmt", "yuv420p"}},
      {"h264-10bit.mkv", "640x360", kFrames,
       x264 + std::vector<std::string>{"-pix_fmt", "yuv420p10le"}},
      {"h264-444.mkv", "640x360", kFrames, x264 + std::vector<std::string>{"-pix_fmt", "yuv444p"}},
      {"h264-odd-641x479.mkv", "641x479", kFrames,
       x264 + std::vector<std::string>{"-pix_fmt", "yuv444p"}},
      {"h264-interlaced.mkv", "720x576", kFrames,
       x264 + std::vector<std::string>{"-pix_fmt", "yuv420p", "-flags", "+ildct+ilme", "-x264opts",
                                       "tff=1"}},
      {"h264-rotated-90.mp4", "320x240", kFrames,
       x264 + std::vector<std::string>{"-pix_fmt", "yuv420p", "-metadata:s:v:0", "rotate=90"}},
      {"hevc.mkv", "640x360", kFrames,
       std::vector<std::string>{"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                "log-level=error"}},
      {"vp9.webm", "640x360", kFrames,
       std::vector<std::string>{"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8"}},
      {"mjpeg.avi", "640x360", kFrames, std::vector<std::string>{"-c:v", "mjpeg", "-q:v", "3"}},
      {"mjpeg-422.avi", "640x360", kFrames,
       std::vector<std::string>{"-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj422p"}},
      {"mjpeg-420.avi", "640x360", kFrames,
       std::vector<std::string>{"-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj420p"}},
      {"mpeg4.avi", "640x360", kFrames,
       std::vector<std::string>{"-c:v", "mpeg4", "-bf", "2", "-q:v", "4"}},
      {"msmpeg4v3.avi", "768x576", kFrames, std::vector<std::string>{"-c:v", "msmpeg4"}},
      {"prores.mov", "640x360", kFrames, std::vector<std::string>{"-c:v", "prores_ks"}},
      {"ffv1-odd.mkv", "641x479", kFrames,
       std::vector<std::string>{"-c:v", "ffv1", "-pix_fmt", "yuv420p"}},
      {"ffv1-intra.mkv", "640x360", kFrames,
       std::vector<std::string>{"-c:v", "ffv1", "-level", "3", "-g", "1", "-slices", "4"}},
      // Keyframes apart, the pictures between them in order after them.
      {"ffv1-gop.mkv", "640x360", kFrames,
       std::vector<std::string>{"-c:v", "ffv1", "-level", "3", "-g", "7", "-slices", "4"}},
      {"dnxhr.mov", "640x360", kFrames,
       std::vector<std::string>{"-c:v", "dnxhd", "-profile:v", "dnxhr_lb", "-pix_fmt", "yuv422p"}},
      {"huffyuv.avi", "640x360", kFrames,
       std::vector<std::string>{"-c:v", "huffyuv", "-pix_fmt", "yuv422p"}},
      // Tables in every picture.
      {"ffvhuff-context.avi", "640x360", kFrames,
       std::vector<std::string>{"-c:v", "ffvhuff", "-context", "1", "-pix_fmt", "yuv420p"}},
      // Stored bottom up: the decoder gives its rows with a negative line size.
      {"raw-bgr24-bottom-up.avi", "320x240", kFrames,
       std::vector<std::string>{"-c:v", "rawvideo", "-pix_fmt", "bgr24", "-flipped_raw_rgb", "1"},
       false},
  };
  return cases;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// How much of VideoCapture's image ours must equal: all of it; or, where
// its image (the container's size) reaches past its conversion buffer (made
// at the first frame's smaller size) and shows whatever memory follows it,
// the part inside that buffer, which is all of ours.
enum class Compared { Whole, InsideBuffer };
void expectSameImage(const cv::Mat& ours, const cv::Mat& theirs, Compared compared) {
  if (compared == Compared::Whole) {
    ASSERT_TRUE(same(ours, theirs));
    return;
  }
  ASSERT_EQ(ours.cols, theirs.cols);
  ASSERT_LT(ours.rows, theirs.rows) << "the image reaches past the buffer, as the reader's does";
  ASSERT_TRUE(same(ours, theirs(cv::Rect(0, 0, ours.cols, ours.rows))));
}

// The BGR image and its grey image made slice by slice are the whole
// frame's: the same view, and the grey image of it.
void expectSameGreyAlong(video::FrameConverter& converter, const video::DecodedFrame& decoded,
                         const cv::Mat& whole, bool along) {
  const cv::Mat expected = whole.clone();
  cv::Mat view, grey, wholeGrey;
  ASSERT_TRUE(converter.viewWithGrey(decoded, view, grey, ConvertToGray));
  ASSERT_TRUE(same(view, expected));
  ASSERT_EQ(grey.empty(), !along);
  if (!along) return;
  ConvertToGray(expected, wholeGrey);
  ASSERT_TRUE(same(grey, wholeGrey));
}

// Reads the video both ways, frame by frame: every frame converted, or only
// those at and after `firstUsed` (frames before are grabbed alone), copied
// out of the decoder or shared with it; the frames must be the same bytes
// and reading must fail at the same frame. Shared frames may also be made
// grey along with their BGR image, and checked against the whole frame's.
enum class Taken { Copied, Shared, SharedAndGrey };
void expectSameFrames(const std::string& video, int firstUsed, Taken taken = Taken::Copied,
                      Compared compared = Compared::Whole, int threads = 0, bool greyAlong = true) {
  cv::VideoCapture capture(video, cv::CAP_FFMPEG);
  video::FrameSource source(threads);
  ASSERT_TRUE(capture.isOpened());
  ASSERT_TRUE(source.open(video));
  EXPECT_EQ(source.frameCount(), capture.get(cv::CAP_PROP_FRAME_COUNT));
  video::FrameConverter converter(source.picture());
  video::DecodedFrame decoded;
  cv::Mat theirs, ours;
  for (int frame = 0;; ++frame) {
    SCOPED_TRACE(frame);
    const bool read = capture.read(theirs);
    const bool grabbed = source.grab();
    ASSERT_EQ(grabbed, read);
    if (!read) return;
    if (frame < firstUsed) continue;
    if (taken == Taken::Copied) {
      source.copyFrame(decoded);
      ASSERT_TRUE(converter.convert(decoded, ours));
    } else {
      source.shareFrame(decoded);
      ASSERT_TRUE(converter.view(decoded, ours));
      if (taken == Taken::SharedAndGrey) expectSameGreyAlong(converter, decoded, ours, greyAlong);
    }
    expectSameImage(ours, theirs, compared);
    if (testing::Test::HasFatalFailure()) return;
  }
}

// VideoCapture reads past its own buffer where ours stays inside it, and the
// sanitizer stops it there: the sanitizer build reads such a stream through
// the frame source alone, every frame copied and shared, each image inside
// the buffer (smaller than the container's size).
#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
void expectImagesInsideBuffer(const std::string& video) {
  video::FrameSource source;
  ASSERT_TRUE(source.open(video));
  video::FrameConverter converter(source.picture());
  video::DecodedFrame copied, shared;
  cv::Mat image, view;
  for (int frame = 0; source.grab(); ++frame) {
    SCOPED_TRACE(frame);
    source.copyFrame(copied);
    ASSERT_TRUE(converter.convert(copied, image));
    ASSERT_LT(image.rows, source.picture().height);
    source.shareFrame(shared);
    ASSERT_TRUE(converter.view(shared, view));
    ASSERT_TRUE(same(view, image));
  }
}

// After a few frames, the position set back as the lead-in sets it.
void expectSameSeek(const std::string& video) {
  cv::VideoCapture capture(video, cv::CAP_FFMPEG);
  video::FrameSource source;
  ASSERT_TRUE(source.open(video));
  video::FrameConverter converter(source.picture());
  video::DecodedFrame decoded;
  cv::Mat theirs, ours;
  capture.set(cv::CAP_PROP_POS_FRAMES, 0);
  source.seek(0);
  for (int frame = 0; frame < 2 * kSeekTarget; ++frame) {
    capture.grab();
    source.grab();
  }
  capture.set(cv::CAP_PROP_POS_FRAMES, kSeekTarget);
  source.seek(kSeekTarget);
  for (int frame = 0; frame < kFramesAfterSeek; ++frame) {
    SCOPED_TRACE(frame);
    const bool read = capture.read(theirs);
    ASSERT_EQ(source.grab(), read);
    if (!read) return;
    source.copyFrame(decoded);
    ASSERT_TRUE(converter.convert(decoded, ours));
    ASSERT_TRUE(same(ours, theirs));
  }
}

// The decoder's thread counts the frames are read on (0: one per CPU the
// process may use); the frames larger than 720p, slow to decode again and
// again, on one thread and the automatic count alone.
const int kThreadCounts[] = {1, 2, 3, 0};
constexpr long long kLargeFramePixels = 1280LL * 720LL;

bool readOnThreads(const VideoCase& c, int threads) {
  int width = 0, height = 0;
  std::sscanf(c.size, "%dx%d", &width, &height);
  return threads <= 1 || static_cast<long long>(width) * height <= kLargeFramePixels;
}

}  // namespace

TEST(FrameSource, GivesVideoCapturesFramesOnEveryKindOfVideo) {
  for (const VideoCase& c : videoCases()) {
    SCOPED_TRACE(c.name);
    const std::string video = testPatternVideo(c.name, c.size, c.frames, Pattern::AsIs, c.encoder);
    for (const int threads : kThreadCounts) {
      if (!readOnThreads(c, threads)) continue;
      SCOPED_TRACE(threads);
      expectSameFrames(video, 0, Taken::Copied, Compared::Whole, threads);
    }
    expectSameFrames(video, kFrames / 2, Taken::SharedAndGrey, Compared::Whole, 0, c.greyAlong);
    expectSameSeek(video);
  }
}

namespace {

// Every grab's answer, in order, up to the count.
// Long enough for the encoder to interleave its packets with the audio's.
constexpr int kGrabsCompared = 100;
// Audio beside the video: 1 ms packets for 0.6 s (600, a run), or the
// usual 1024 samples (21 ms) as long as the video.
constexpr int kShortAudioPacket = 48, kUsualAudioPacket = 1024;
constexpr int kForeignRunMilliseconds = 600, kFramesMilliseconds = kGrabsCompared * 1000 / 25;
std::string captureGrabs(const std::string& video) {
  cv::VideoCapture capture(video, cv::CAP_FFMPEG);
  cv::Mat image;
  std::string grabs;
  for (int i = 0; i < kGrabsCompared; ++i) grabs += capture.grab() ? '1' : '0';
  return grabs;
}

// The program routes FFmpeg's log before its first run, and so do these
// tests: unrouted, an H.264 decoder keeps to one thread whatever it is asked.
class RoutedDecoderLog : public ::testing::Environment {
 public:
  void SetUp() override { video::routeDecoderLog(); }
};
const ::testing::Environment* const kRoutedDecoderLog =
    ::testing::AddGlobalTestEnvironment(new RoutedDecoderLog);

}  // namespace

// The reader's decoder gives its first frame a thread's worth of packets
// later per thread, and its grab gives up after so many foreign packets: a
// run of them among the first video packets fails its first grab and not
// one on fewer threads. The source tells wherever its grabs may differ so,
// and never on the reader's own thread count, nor for the usual audio.
TEST(FrameSource, TellsWhereForeignPacketsMayMeetTheAttemptLimitUnlikeTheReader) {
  const struct {
    const char* name;
    std::string video;
  } cases[] = {
      {"a run", videoWithForeignPackets("foreign-run-100.mkv", "160x120", kGrabsCompared,
                                        kShortAudioPacket, kForeignRunMilliseconds)},
      {"few", videoWithForeignPackets("foreign-few-100.mkv", "160x120", kGrabsCompared,
                                      kUsualAudioPacket, kFramesMilliseconds)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string theirs = captureGrabs(c.video);
    // Past a few threads, the reader's first grab passes the whole run.
    constexpr int kThreadsPastTheRun = 4;
    if (c.name == std::string("a run") &&
        video::FrameSource::readerThreads() >= kThreadsPastTheRun) {
      EXPECT_EQ(theirs[0], '0') << "fixture: the reader's first grab gives up";
    }
    for (const int threads : {1, 2, 3, video::FrameSource::readerThreads()}) {
      SCOPED_TRACE(threads);
      video::FrameSource source(threads);
      ASSERT_TRUE(source.open(c.video));
      std::string ours;
      for (int i = 0; i < kGrabsCompared; ++i) ours += source.grab() ? '1' : '0';
      const bool told = source.mayCountUnlikeReader();
      if (ours != theirs) {
        EXPECT_TRUE(told) << ours << " against " << theirs;
      }
      if (threads == video::FrameSource::readerThreads()) {
        EXPECT_EQ(ours, theirs);
        EXPECT_FALSE(told);
      }
      if (c.name == std::string("few")) {
        EXPECT_FALSE(told);
      }
    }
  }
}

// A file cut off in the middle of a frame: the same frames up to it, and
// reading fails at the same frame.
TEST(FrameSource, FailsAtTheSameFrameOnTruncatedVideos) {
  const std::string whole = testPatternVideo("h264-truncatable.mkv", "640x360", kFrames,
                                             Pattern::AsIs, {"-c:v", "libx264", "-bf", "3"});
  for (const double fraction : {0.3, 0.6, 0.995}) {
    SCOPED_TRACE(fraction);
    const std::string cut =
        truncatedCopy(whole, fraction, "cut-" + std::to_string(fraction) + ".mkv");
    expectSameFrames(cut, 0);
    std::filesystem::remove(cut);
  }
}

namespace {

constexpr unsigned char kMarker = 0xFF, kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kDht = 0xC4;
constexpr unsigned char kFirstRestart = 0xD0, kLastRestart = 0xD7, kStuffed = 0x00;

// A raw Motion JPEG stream split into its pictures, each cut into marker
// segments (the entropy-coded data goes with the SOS segment before it).
using Segments = std::vector<std::string>;
std::vector<Segments> jpegPictures(const std::string& bytes) {
  std::vector<Segments> pictures;
  size_t at = 0;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  while (at + 1 < bytes.size()) {
    EXPECT_TRUE(byte(at) == kMarker && byte(at + 1) == kSoi) << "fixture: a picture at " << at;
    Segments picture = {bytes.substr(at, 2)};
    at += 2;
    for (;;) {
      const unsigned char marker = byte(at + 1);
      if (marker == kEoi) {
        picture.push_back(bytes.substr(at, 2));
        at += 2;
        break;
      }
      size_t end = at + 2 + (static_cast<size_t>(byte(at + 2)) << 8 | byte(at + 3));
      if (marker == kSos) {
        while (!(byte(end) == kMarker && byte(end + 1) != kStuffed &&
                 (byte(end + 1) < kFirstRestart || byte(end + 1) > kLastRestart))) {
          ++end;
        }
      }
      picture.push_back(bytes.substr(at, end - at));
      at = end;
    }
    pictures.push_back(picture);
  }
  return pictures;
}

bool isHuffmanTables(const std::string& segment) {
  return static_cast<unsigned char>(segment[1]) == kDht;
}

// The pattern in Motion JPEG whose pictures after the first have no Huffman
// tables: the decoder must take them from the first, whose tables are made
// for its own picture (the encoder's optimal ones), not the default tables
// a decoder starts from. Raw, and in AVI as a camera would write it.
std::string huffmanTablesInFirstPictureOnly(const std::string& container) {
  const std::string raw = testPatternVideo("mjpeg-optimal-huffman.mjpeg", "320x240", kFrames,
                                           Pattern::AsIs, {"-c:v", "mjpeg", "-huffman", "optimal"});
  const std::string stripped =
      (std::filesystem::path(raw).parent_path() / "mjpeg-dht-first-only.mjpeg").string();
  std::string out;
  int picture = 0;
  for (const Segments& segments : jpegPictures(readFile(raw))) {
    for (const std::string& segment : segments) {
      if (picture == 0 || !isHuffmanTables(segment)) out += segment;
    }
    ++picture;
  }
  writeFile(stripped, out);
  if (container == "mjpeg") return stripped;
  return cachedFfmpegVideo("mjpeg-dht-first-only." + container,
                           {"-f", "mjpeg", "-i", stripped, "-c:v", "copy"});
}

}  // namespace

// Motion JPEG whose later pictures lean on the first one's tables, and Motion
// JPEG damaged or cut short: the same frames and the same failures as
// VideoCapture's, on one decoder thread, two and one per CPU.
TEST(FrameSource, FollowsVideoCaptureThroughMotionJpegTablesAndDamage) {
  const std::string whole = testPatternVideo("mjpeg-damageable.avi", "640x360", kFrames,
                                             Pattern::AsIs, {"-c:v", "mjpeg", "-q:v", "3"});
  TempDir dir;
  const struct {
    const char* name;
    std::string video;
  } cases[] = {
      {"tables in the first picture, raw", huffmanTablesInFirstPictureOnly("mjpeg")},
      {"tables in the first picture, AVI", huffmanTablesInFirstPictureOnly("avi")},
      {"overwritten at 10/50/90 %", damagedCopy(whole, {0.1, 0.5, 0.9}, dir.file("damaged.avi"))},
      {"truncated", truncatedCopy(whole, 0.7, "mjpeg-cut.avi")},
  };
  // The fixture: tables in the first picture and in no other.
  const std::vector<Segments> pictures = jpegPictures(readFile(cases[0].video));
  ASSERT_EQ(pictures.size(), static_cast<size_t>(kFrames));
  for (size_t i = 0; i < pictures.size(); ++i) {
    const bool tables = std::any_of(pictures[i].begin(), pictures[i].end(), isHuffmanTables);
    EXPECT_EQ(tables, i == 0) << "picture " << i;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int threads : kThreadCounts) {
      SCOPED_TRACE(threads);
      expectSameFrames(c.video, 0, Taken::Copied, Compared::Whole, threads);
    }
  }
}

namespace {

// Reads the video on the thread count and on one thread, in order, side by
// side: the same frames, the same failures and the same damage told. A
// frame told as damaged is not compared: where its decoder gave up on part
// of it, that part shows whatever the buffer held before, which depends on
// the frames its decoder decoded and handed back before it (it differs
// between VideoCapture's thread counts too; the run decodes such a video
// again on one thread).
void expectSameFramesAsInOrder(const std::string& video, int threads) {
  video::FrameSource inOrder(1), source(threads);
  ASSERT_TRUE(inOrder.open(video));
  ASSERT_TRUE(source.open(video));
  EXPECT_EQ(source.frameCount(), inOrder.frameCount());
  video::FrameConverter theirConverter(inOrder.picture()), converter(source.picture());
  video::DecodedFrame theirFrame, frame;
  cv::Mat theirs, ours;
  for (int n = 0;; ++n) {
    SCOPED_TRACE(n);
    const int damagedBefore = inOrder.damagedPackets() + source.damagedPackets();
    const bool read = inOrder.grab();
    ASSERT_EQ(source.grab(), read);
    if (!read) break;
    if (inOrder.damagedPackets() + source.damagedPackets() != damagedBefore) continue;
    inOrder.copyFrame(theirFrame);
    source.copyFrame(frame);
    ASSERT_EQ(converter.convert(frame, ours), theirConverter.convert(theirFrame, theirs));
    ASSERT_TRUE(same(ours, theirs));
  }
  EXPECT_EQ(source.damagedPackets(), inOrder.damagedPackets());
}

}  // namespace

// Intra pictures of each codec whose pictures decode apart, damaged or cut
// short: on two decoder threads and one per CPU, the same frames, failures
// and damage as one decoder reading every packet in order gives (a picture
// not decoded clean apart, and all after it, decode in order).
TEST(FrameSource, DecodesDamagedIntraPicturesAsInOrder) {
  const struct {
    const char* name;  // the cached file's
    std::vector<std::string> encoder;
  } codecs[] = {
      {"damageable-prores.mkv", {"-c:v", "prores_ks"}},
      {"damageable-ffv1-intra.mkv", {"-c:v", "ffv1", "-level", "3", "-g", "1", "-slices", "4"}},
      {"damageable-dnxhr.mkv", {"-c:v", "dnxhd", "-profile:v", "dnxhr_lb", "-pix_fmt", "yuv422p"}},
      {"damageable-prores-4444.mkv",
       {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le"}},
      {"damageable-raw.avi", {"-c:v", "rawvideo", "-pix_fmt", "bgr24"}},
  };
  constexpr int kApartThreadCounts[] = {2, 0};
  TempDir dir;
  for (const auto& codec : codecs) {
    SCOPED_TRACE(codec.name);
    const std::string whole =
        testPatternVideo(codec.name, "320x240", kFrames, Pattern::AsIs, codec.encoder);
    const std::string extension = std::filesystem::path(whole).extension().string();
    const struct {
      const char* name;
      std::string video;
    } cases[] = {
        {"overwritten at 10/50/90 %",
         damagedCopy(whole, {0.1, 0.5, 0.9}, dir.file("damaged" + extension))},
        {"truncated", truncatedCopy(whole, 0.7, std::string("cut-") + codec.name)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      for (const int threads : kApartThreadCounts) {
        SCOPED_TRACE(threads);
        expectSameFramesAsInOrder(c.video, threads);
      }
    }
  }
}

namespace {

// The first video packets of a file, as the demuxer gives them.
std::vector<std::string> videoPackets(const std::string& video, int count) {
  AVFormatContext* format = nullptr;
  std::vector<std::string> packets;
  if (avformat_open_input(&format, video.c_str(), nullptr, nullptr) < 0) return packets;
  AVPacket* packet = av_packet_alloc();
  while (static_cast<int>(packets.size()) < count && av_read_frame(format, packet) >= 0) {
    if (format->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
      packets.emplace_back(reinterpret_cast<const char*>(packet->data), packet->size);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return packets;
}

bool ffv1DecodesAlone(const std::string& packet) {
  return video::ffv1DecodesAlone(reinterpret_cast<const uint8_t*>(packet.data()),
                                 static_cast<int>(packet.size()));
}

}  // namespace

// Which FFV1 pictures decode apart: keyframes of version 3 whose slices are
// intact by their checksums; no picture between keyframes, none of a stream
// without checksums or of an earlier version, none damaged or cut.
TEST(FrameSource, DecodesApartOnlyFfv1KeyframesWithIntactSlices) {
  const auto ffv1 = [](const char* name, std::vector<std::string> options) {
    return videoPackets(testPatternVideo(name, "160x120", 2, Pattern::AsIs,
                                         std::vector<std::string>{"-c:v", "ffv1"} + options),
                        2);
  };
  const std::vector<std::string> checked =
      ffv1("ffv1-alone-v3.mkv", {"-level", "3", "-g", "2", "-slices", "4"});
  const std::vector<std::string> unchecked =
      ffv1("ffv1-alone-v3-no-crc.mkv", {"-level", "3", "-slicecrc", "0", "-slices", "4"});
  const std::vector<std::string> version1 = ffv1("ffv1-alone-v1.mkv", {"-level", "1"});
  ASSERT_EQ(checked.size(), 2u);
  ASSERT_EQ(unchecked.size(), 2u);
  ASSERT_EQ(version1.size(), 2u);
  std::string changed = checked[0];
  changed[changed.size() / 2] ^= 1;
  const struct {
    const char* name;
    std::string packet;
    bool alone;
  } cases[] = {
      {"a keyframe with checksums", checked[0], true},
      {"the picture after it", checked[1], false},
      {"a keyframe without checksums", unchecked[0], false},
      {"a keyframe of version 1", version1[0], false},
      {"a byte changed", changed, false},
      {"cut short", checked[0].substr(0, checked[0].size() / 2), false},
      {"a byte more", checked[0] + std::string(1, '\0'), false},
      {"empty", std::string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ffv1DecodesAlone(c.packet), c.alone);
  }
}

// Which Motion JPEG pictures decode apart: whole baseline pictures of the
// stream's size with every table they use, and headers like the first one's;
// none that leans on an earlier picture's tables, nor anything unusual.
TEST(FrameSource, DecodesApartOnlyPicturesThatCarryEverythingTheyUse) {
  constexpr unsigned char kProgressive = 0xC2, kDqt = 0xDB, kBaseline = 0xC0, kCom = 0xFE;
  const std::string raw = testPatternVideo("mjpeg-pictures.mjpeg", "320x240", 2, Pattern::AsIs,
                                           {"-c:v", "mjpeg", "-huffman", "optimal"});
  const std::vector<Segments> pictures = jpegPictures(readFile(raw));
  ASSERT_EQ(pictures.size(), 2u);
  const auto joined = [](const Segments& segments,
                         const std::function<std::string(std::string)>& edit) {
    std::string out;
    for (const std::string& segment : segments) out += edit(segment);
    return out;
  };
  const auto withoutMarker = [](unsigned char marker) {
    return [marker](std::string segment) {
      return static_cast<unsigned char>(segment[1]) == marker ? std::string() : segment;
    };
  };
  const auto asIs = [](std::string segment) { return segment; };
  const auto progressive = [&](std::string segment) {
    if (static_cast<unsigned char>(segment[1]) == kBaseline)
      segment[1] = static_cast<char>(kProgressive);
    return segment;
  };
  const auto otherComment = [&](std::string segment) {
    if (static_cast<unsigned char>(segment[1]) == kCom) segment.back() ^= 1;
    return segment;
  };
  const std::string second = joined(pictures[1], asIs);
  const struct {
    const char* name;
    std::string picture;
    int width, height;
    bool alone;
  } cases[] = {
      {"whole", second, 320, 240, true},
      {"zero bytes after the picture", second + std::string(4, '\0'), 320, 240, true},
      {"no Huffman tables", joined(pictures[1], withoutMarker(kDht)), 320, 240, false},
      {"no quantisation tables", joined(pictures[1], withoutMarker(kDqt)), 320, 240, false},
      {"progressive", joined(pictures[1], progressive), 320, 240, false},
      {"another comment than the first picture's", joined(pictures[1], otherComment), 320, 240,
       false},
      {"not the stream's size", second, 320, 120, false},
      {"cut short", second.substr(0, second.size() / 2), 320, 240, false},
      {"other bytes after the picture", second + "x", 320, 240, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    video::MotionJpegIndependence independence(c.width, c.height);
    const std::string first = joined(pictures[0], asIs);
    EXPECT_EQ(independence.decodesAlone(reinterpret_cast<const uint8_t*>(first.data()),
                                        static_cast<int>(first.size())),
              c.width == 320 && c.height == 240);
    EXPECT_EQ(independence.decodesAlone(reinterpret_cast<const uint8_t*>(c.picture.data()),
                                        static_cast<int>(c.picture.size())),
              c.alone);
  }
}

// Reading every frame, the conversion made for the first frame is kept when
// the stream's frame size changes: the same bytes as VideoCapture's, even
// where they hold what earlier frames left in its buffer. A first frame
// smaller than the rest, without B-frames, comes out before the decoder has
// seen the change: the buffer is made at its size while the container has
// the later frames' size, and the image stays inside the buffer.
TEST(FrameSource, FollowsVideoCaptureThroughFrameSizeChanges) {
  const auto part = [](const std::string& name, const std::string& size, int frames,
                       std::vector<std::string> x264) {
    return testPatternVideo(name, size, frames, Pattern::AsIs,
                            x264 + std::vector<std::string>{"-f", "h264"});
  };
  const std::vector<std::string> x264 = {"-c:v", "libx264"};
  const std::vector<std::string> noBFrames = x264 + std::vector<std::string>{"-bf", "0"};
  const std::string big = part("part-352x288.h264", "352x288", 20, x264);
  const std::string small = part("part-320x240.h264", "320x240", 20, x264);
  const std::string firstSmaller =
      joinedH264Stream("first-smaller.h264", part("part-320x120.h264", "320x120", 1, noBFrames),
                       part("part-320x240-no-b.h264", "320x240", 20, noBFrames));
  const struct {
    const char* name;
    std::string video;
    Compared compared;
  } cases[] = {
      {"shrinking", joinedH264Stream("shrinking.h264", big, small), Compared::Whole},
      {"growing", joinedH264Stream("growing.h264", small, big), Compared::Whole},
      {"first frame smaller, raw H.264", firstSmaller, Compared::InsideBuffer},
      {"first frame smaller, MPEG-TS", mpegTsOfH264Stream("first-smaller.ts", firstSmaller),
       Compared::InsideBuffer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (kSanitized && c.compared == Compared::InsideBuffer) {
      expectImagesInsideBuffer(c.video);
      continue;
    }
    expectSameFrames(c.video, 0, Taken::Copied, c.compared);
    expectSameFrames(c.video, 0, Taken::Shared, c.compared);
  }
}

// Whoever opens it, the source reads only the named file: a file that
// FFmpeg reads through other files does not open, and a relative name that
// reads like a protocol or a pattern is the plain file of that name.
TEST(FrameSource, OpensOnlyTheNamedFile) {
  TempDir folder;
  for (const Lister kind : {Lister::HlsPlaylist, Lister::ConcatScript, Lister::PicturePattern}) {
    const ListingFile named =
        writeListingFile(folder.file(std::to_string(static_cast<int>(kind))), kind);
    SCOPED_TRACE(named.path);
    video::FrameSource source;
    EXPECT_FALSE(source.open(named.path));
  }
  const char* const plainNames[] = {"concat:a|b.avi", "a:b.avi", "file:c%d.avi"};
  for (const char* name : plainNames) writeRisingVideo(folder.file(name));
  // Relative names: the folder is the current one until the test ends.
  struct InFolder {
    const std::filesystem::path before = std::filesystem::current_path();
    explicit InFolder(const std::string& folder) { std::filesystem::current_path(folder); }
    ~InFolder() { std::filesystem::current_path(before); }
  } inFolder(folder.path());
  for (const char* name : plainNames) {
    SCOPED_TRACE(name);
    video::FrameSource source;
    ASSERT_TRUE(source.open(name));
    EXPECT_EQ(source.frameCount(),
              cv::VideoCapture(folder.file(name)).get(cv::CAP_PROP_FRAME_COUNT));
    EXPECT_TRUE(source.grab());
  }
}

// A misspelt name on the list would refuse every file of its container.
TEST(FrameSource, OpensWithDemuxersThatExist) {
  std::istringstream list(video::singleFileFormats());
  int names = 0;
  for (std::string name; std::getline(list, name, ',');) {
    SCOPED_TRACE(name);
    EXPECT_NE(av_find_input_format(name.c_str()), nullptr);
    ++names;
  }
  EXPECT_GT(names, 0);
}

// The coded size a frame is scaled over is the decoder's when the frame came
// out; a frame whose buffers hold fewer rows than that is not scaled (the
// scaler would read past them): the image stays as the buffer was, black
// before any frame was scaled into it.
TEST(FrameSource, DoesNotScaleRowsAFrameDoesNotHold) {
  constexpr int kOverstated = 2;
  const std::string video =
      testPatternVideo("h264-320x120.mkv", "320x120", 2, Pattern::AsIs, {"-c:v", "libx264"});
  video::FrameSource source;
  ASSERT_TRUE(source.open(video));
  ASSERT_TRUE(source.grab());
  video::DecodedFrame decoded, overstated;
  source.copyFrame(decoded);
  video::Geometry geometry = decoded.geometry();
  geometry.codedHeight *= kOverstated;
  overstated.copyFrom(decoded.frame(), geometry);
  cv::Mat image, truly;
  ASSERT_TRUE(video::FrameConverter(source.picture()).convert(decoded, truly));
  ASSERT_GT(cv::countNonZero(truly.reshape(1)), 0) << "fixture: the frame is not black";
  ASSERT_TRUE(video::FrameConverter(source.picture()).convert(overstated, image));
  EXPECT_EQ(image.size(), truly.size());
  EXPECT_EQ(cv::countNonZero(image.reshape(1)), 0);
}

// Memory short on the decoder's threads while they log a damaged stream: the
// log callback lets no exception into FFmpeg (which would end the process),
// and the source tells the shortage on the thread that reads.
TEST(FrameSource, AShortageInTheDecoderLogIsToldOnTheReadingThread) {
  constexpr int kDecoderThreads = 4;
  video::routeDecoderLog();
  const std::string source = testPatternVideo("log-shortage.mp4", "320x240", 200, Pattern::AsIs,
                                              {"-c:v", "libx264", "-bf", "3"});
  TempDir dir;
  const std::string video = damagedCopy(source, {0.3, 0.5, 0.7}, dir.file("damaged.mp4"));
  video::FrameSource frames(kDecoderThreads);
  ASSERT_TRUE(frames.open(video));
  testThread = std::this_thread::get_id();
  failOnOtherThreads = true;
  std::optional<std::error_code> told;
  try {
    while (frames.grab()) {
    }
  } catch (const std::system_error& e) {
    told = e.code();
  }
  failOnOtherThreads = false;
  ASSERT_TRUE(told.has_value()) << "no shortage told: the damage logged nothing";
  EXPECT_EQ(*told, std::errc::not_enough_memory);
}
