// Generates the bad-input corpus of the tests: broken, truncated, damaged and
// unusual videos, and entries that are no video at all. Everything is made
// here from fixed seeds, so every build holds the same cases.
//
// Usage: make-corpus OUTPUT_FOLDER

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;
using FrameMaker = std::function<cv::Mat(int)>;

constexpr double kFps = 25.0;
constexpr int kFullLength = 720;  // past the 701 frames an analysis reads
constexpr int kSmallWidth = 160, kSmallHeight = 120;
constexpr int kLargeWidth = 320, kLargeHeight = 240;
constexpr int kOddWidth = 641, kOddHeight = 479;
constexpr int kUhdWidth = 3840, kUhdHeight = 2160;
constexpr int kUhdFrames = 20;  // stops in the lead-in
constexpr int kGreyWidth = 64, kGreyHeight = 48;
// Frames about the decoder's limit of 7680 x 4320 pixels: at it (8K UHD, and
// the same count upright), one macroblock column over, and far over. Two
// frames each: the limit is met at the open, or the lead-in fails.
struct LimitCase {
  const char* name;
  int width, height;
};
const LimitCase kLimitCases[] = {
    {"frames-7680x4320.mp4", 7680, 4320},
    {"frames-4320x7680.mp4", 4320, 7680},
    {"frames-7696x4320.mp4", 7696, 4320},
    {"frames-8192x8192.mp4", 8192, 8192},
};
constexpr int kLimitFrames = 2;
constexpr int kGrownWidth = 8192, kGrownHeight = 8192, kGrownFrames = 4;
constexpr int kFramesBeforeSizeChange = 340;  // the change falls in the sampling loop
constexpr std::size_t kRandomFileBytes = 65536;
constexpr int kCorruptVariants = 12;
constexpr std::size_t kHeaderRegion = 4096;  // where the boxes that describe the stream lie
constexpr std::uint32_t kSeed = 20240923u;
const int kTruncationPercents[] = {10, 50, 90};

// ---- Bytes and files ------------------------------------------------------

Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // One check covers both steps: a stream that failed to open stays failed through the write.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// MP4 stores numbers high byte first. Each byte passes through uint8_t before it is widened,
// because a signed char such as 0xF0 would otherwise extend to 0xFFFFFFF0 and overwrite the higher
// bytes in the OR. The caller makes sure that four bytes exist at this position.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) |
         (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

// Overwrites four bytes in place, so the length of the box and the positions after it stay as they
// were.
void putBe32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// RIFF stores numbers low byte first. The width is the caller's choice: the value 8 in two bytes
// becomes 08 00.
void appendLe(Bytes& b, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}

// ---- Videos written through OpenCV -----------------------------------------

void writeVideo(const std::string& path, const char* fourcc, cv::Size size, int frames, bool colour,
                const FrameMaker& make) {
  // The writer's destructor finishes the file on return, so a caller may read the path back
  // straight after this call.
  cv::VideoWriter writer(path, cv::CAP_FFMPEG,
                         cv::VideoWriter::fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]), kFps,
                         size, colour);
  if (!writer.isOpened()) throw std::runtime_error("cannot open a writer for " + path);
  for (int i = 0; i < frames; ++i) writer.write(make(i));
}

// A bright square drifting over a grey field whose level rises slowly: enough
// change for the motion measures, no saturation.
cv::Mat movingSquare(cv::Size size, int frame, int type) {
  // The field gains one grey level every 12 frames and starts again after 480: frame 479 gives
  // 129, frame 480 gives 90. It stays below the square's 180, so the square is visible in every
  // frame.
  cv::Mat m(size, type, cv::Scalar::all(90 + (frame / 12) % 40));
  const int side = std::max(4, size.height / 4);
  // The modulus keeps the square inside the picture. At 160x120 the side is 30 and x runs from 0
  // to 129; frame 44 gives 132 % 130 = 2, back at the left edge.
  const int x = (frame * 3) % std::max(1, size.width - side);
  cv::rectangle(m, cv::Rect(x, size.height / 3, side, side), cv::Scalar::all(180), cv::FILLED);
  return m;
}

// The size is captured by value because the returned function outlives this parameter.
FrameMaker colourSquares(cv::Size size) {
  return [size](int f) { return movingSquare(size, f, CV_8UC3); };
}

// ---- MP4 boxes ---------------------------------------------------------------

struct Box {
  std::size_t at, size;
  std::string type;
};

// Walks the file from header to header: four bytes of size, which include the header itself, then
// four of type. A size of 1 means that a 64-bit size follows the type, and 0 means that the box
// runs to the end of the file.
std::vector<Box> topLevelBoxes(const Bytes& b) {
  std::vector<Box> boxes;
  for (std::size_t at = 0; at + 8 <= b.size();) {
    std::size_t size = be32(b, at);
    if (size == 1 && at + 16 <= b.size()) {
      size = (std::size_t(be32(b, at + 8)) << 32) | be32(b, at + 12);
    }
    if (size == 0) size = b.size() - at;
    // A size below 8 could not even hold the header, and a zero step would keep the loop in place
    // for ever.
    if (size < 8 || at + size > b.size()) throw std::runtime_error("unexpected MP4 layout");
    boxes.push_back({at, size, b.substr(at + 4, 4)});
    at += size;
  }
  return boxes;
}

// Returns the first match as a reference into the caller's vector, which must therefore outlive
// it.
const Box& findBox(const std::vector<Box>& boxes, const std::string& type) {
  for (const Box& box : boxes) {
    if (box.type == type) return box;
  }
  throw std::runtime_error("no " + type + " box");
}

// Adds delta to every chunk offset (stco) inside the box range, descending
// through the container boxes that lead to the sample tables.
void shiftChunkOffsets(Bytes& moov, std::size_t from, std::size_t to, std::uint32_t delta) {
  static const std::string containers[] = {"moov", "trak", "mdia", "minf", "stbl"};
  for (std::size_t at = from; at + 8 <= to;) {
    const std::size_t size = be32(moov, at);
    if (size < 8 || at + size > to) return;
    const std::string type = moov.substr(at + 4, 4);
    if (type == "stco") {
      // An stco box holds its 8-byte header, 4 bytes of version and flags, the entry count at
      // offset 12 and then 4-byte entries from offset 16, so entry 2 lies at offset 24.
      const std::uint32_t entries = be32(moov, at + 12);
      for (std::uint32_t i = 0; i < entries; ++i) {
        const std::size_t field = at + 16 + 4 * std::size_t(i);
        putBe32(moov, field, be32(moov, field) + delta);
      }
    } else if (std::find(std::begin(containers), std::end(containers), type) !=
               std::end(containers)) {
      // Skips the container's own 8-byte header, so the recursion starts at its first child.
      shiftChunkOffsets(moov, at + 8, at + size, delta);
    }
    at += size;
  }
}

// The muxer writes the index (moov) after the media data; moving it to the
// front keeps it in truncated copies, so they open and then run short.
Bytes indexFirst(const Bytes& mp4) {
  const std::vector<Box> boxes = topLevelBoxes(mp4);
  const Box& moovBox = findBox(boxes, "moov");
  Bytes moov = mp4.substr(moovBox.at, moovBox.size);
  // Chunk offsets count from the start of the file, and putting moov ahead of mdat pushes the
  // media back by exactly moov's size. With a moov of 9000 bytes, an offset of 48 becomes 9048.
  // Patching changes no lengths, so the size taken here stays right.
  shiftChunkOffsets(moov, 0, moov.size(), static_cast<std::uint32_t>(moov.size()));
  Bytes out;
  for (const Box& box : boxes) {
    if (box.type == "moov") continue;
    if (box.type == "mdat") out += moov;
    out += mp4.substr(box.at, box.size);
  }
  return out;
}

Bytes withoutBox(const Bytes& mp4, const std::string& type) {
  Bytes out;
  for (const Box& box : topLevelBoxes(mp4)) {
    if (box.type != type) out += mp4.substr(box.at, box.size);
  }
  return out;
}

// ---- Damage ----------------------------------------------------------------

// Draws are mapped by hand so the corpus does not depend on how a standard
// library implements its distributions.
std::size_t drawBelow(std::mt19937& rng, std::size_t bound) {
  // Scales a 32-bit draw to 0..bound-1 by keeping the upper half of the product: a draw of
  // 0x80000000 with bound 4096 gives 2048.
  return static_cast<std::size_t>((static_cast<std::uint64_t>(rng()) * bound) >> 32);
}

Bytes randomBytes(std::mt19937& rng, std::size_t count) {
  Bytes out(count, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Variant v overwrites 2^(v/2) bytes: even variants anywhere in the file, odd
// ones in the header region only.
Bytes corrupted(const Bytes& original, int variant) {
  // Each variant has its own generator, so adding or removing one leaves the bytes of the others
  // unchanged.
  std::mt19937 rng(kSeed + static_cast<std::uint32_t>(variant));
  Bytes out = original;
  const std::size_t region = variant % 2 == 0 ? out.size() : std::min(out.size(), kHeaderRegion);
  const int count = 1 << (variant / 2);
  // C++17 evaluates the right side first, so the new value is drawn before its position; swapping
  // the draws would change the corpus. A position may come up twice, so the count is an upper
  // limit on the bytes that differ.
  for (int i = 0; i < count; ++i) out[drawBelow(rng, region)] = static_cast<char>(rng());
  return out;
}

// ---- An odd-sized AVI, run-length coded ---------------------------------------

constexpr int kGreyLevels = 256;
// The run length is stored in one byte. A row of 641 equal pixels therefore becomes runs of 255,
// 255 and 131.
constexpr int kMaxRun = 255;
constexpr std::uint32_t kBiRle8 = 1;
constexpr std::uint32_t kAviKeyFrame = 0x10;
constexpr std::uint32_t kAviHasIndex = 0x10;
// One second over 25 frames; it has to agree with kFps and with the rate in the stream header.
constexpr std::uint32_t kFrameMicroseconds = 40000;

// One 8-bit picture in Microsoft RLE8, rows bottom-up: runs of one value,
// an end-of-line code after each row and an end-of-picture code last.
Bytes rle8(const cv::Mat& grey) {
  Bytes out;
  for (int y = grey.rows - 1; y >= 0; --y) {
    const unsigned char* row = grey.ptr<unsigned char>(y);
    for (int x = 0; x < grey.cols;) {
      int run = 1;
      while (x + run < grey.cols && run < kMaxRun && row[x + run] == row[x]) ++run;
      out.push_back(static_cast<char>(run));
      out.push_back(static_cast<char>(row[x]));
      x += run;
    }
    // The explicit length is needed because these codes begin with a zero byte, which would end an
    // ordinary C string. Row 0 is written last, so it takes the end-of-picture code in place of an
    // end-of-line code.
    out += y == 0 ? Bytes("\0\1", 2) : Bytes("\0\0", 2);
  }
  return out;
}

Bytes chunk(const std::string& id, const Bytes& data) {
  Bytes out = id;
  appendLe(out, static_cast<std::uint32_t>(data.size()), 4);
  out += data;
  // RIFF chunks start at even positions. The padding byte is not counted in the size field: 5
  // bytes of data give a size of 5 and a chunk of 14 bytes.
  if (data.size() % 2 != 0) out.push_back('\0');
  return out;
}

// A list is a chunk whose data starts with its type, so its size includes those four characters.
Bytes list(const std::string& type, const Bytes& content) { return chunk("LIST", type + content); }

Bytes aviHeaders(int width, int height, int frames) {
  Bytes avih;
  for (std::uint32_t v : {kFrameMicroseconds, 0u, 0u, kAviHasIndex, std::uint32_t(frames), 0u, 1u,
                          0u, std::uint32_t(width), std::uint32_t(height), 0u, 0u, 0u, 0u}) {
    appendLe(avih, v, 4);
  }
  Bytes strh = "vidsmrle";
  // The frame rate is stored as a rate over a scale, here 25 over 1, and the length is counted in
  // frames.
  for (std::uint32_t v : {0u, 0u, 0u, 1u, 25u, 0u, std::uint32_t(frames), 0u, 0xFFFFFFFFu, 0u}) {
    appendLe(strh, v, 4);
  }
  appendLe(strh, 0, 4);
  // Two 16-bit fields in one write, width in the lower half: 641x479 gives 0x01DF0281.
  appendLe(strh, std::uint32_t(width) | (std::uint32_t(height) << 16), 4);
  Bytes strf;
  // A positive height declares the rows bottom-up, which is the order rle8 writes them in.
  for (std::uint32_t v : {40u, std::uint32_t(width), std::uint32_t(height)}) appendLe(strf, v, 4);
  appendLe(strf, 1, 2);
  appendLe(strf, 8, 2);
  for (std::uint32_t v : {kBiRle8, 0u, 0u, 0u, std::uint32_t(kGreyLevels), 0u})
    appendLe(strf, v, 4);
  for (int level = 0; level < kGreyLevels; ++level) {
    // The palette maps each index to the grey of the same level, so pixel values pass through
    // unchanged: level 128 gives 0x808080, with the reserved top byte zero.
    appendLe(strf, std::uint32_t(level) * 0x010101u, 4);  // blue, green, red, reserved
  }
  return list("hdrl",
              chunk("avih", avih) + list("strl", chunk("strh", strh) + chunk("strf", strf)));
}

void writeRleAvi(const std::string& path, cv::Size size, int frames) {
  Bytes movi, index;
  for (int f = 0; f < frames; ++f) {
    const Bytes frameChunk = chunk("00dc", rle8(movingSquare(size, f, CV_8UC1)));
    index += "00dc";
    appendLe(index, kAviKeyFrame, 4);
    // Index offsets count from the "movi" type itself, so the first frame is at 4. This must run
    // before the frame is appended to movi, or the entry would point past its own chunk.
    appendLe(index, static_cast<std::uint32_t>(4 + movi.size()), 4);
    // Leaves out the 8-byte chunk header. rle8 writes bytes in pairs, so there is no padding byte
    // to subtract.
    appendLe(index, static_cast<std::uint32_t>(frameChunk.size() - 8), 4);
    movi += frameChunk;
  }
  const Bytes body = "AVI " + aviHeaders(size.width, size.height, frames) + list("movi", movi) +
                     chunk("idx1", index);
  Bytes riff = "RIFF";
  appendLe(riff, static_cast<std::uint32_t>(body.size()), 4);
  writeAll(path, riff + body);
}

// ---- The corpus ----------------------------------------------------------------

std::string join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

void notVideos(const std::string& out) {
  std::mt19937 rng(kSeed);
  writeAll(join(out, "empty.mp4"), "");
  writeAll(join(out, "random-bytes.mp4"), randomBytes(rng, kRandomFileBytes));
  writeAll(join(out, "text.mp4"), "This is not a video.\nJust a few lines of text,\nnamed .mp4.\n");
  std::filesystem::create_directories(join(out, "folder.mp4"));
  // mkfifo refuses an existing path, so a pipe left by an earlier run is kept. The check looks at
  // the name only and does not open the pipe, which could block.
  if (!std::filesystem::exists(join(out, "fifo.mp4")) &&
      mkfifo(join(out, "fifo.mp4").c_str(), 0644) != 0) {
    throw std::runtime_error("mkfifo failed");
  }
}

void damagedMp4s(const std::string& out, const std::string& work) {
  const cv::Size small(kSmallWidth, kSmallHeight);
  const std::string raw = join(work, "muxed.mp4");
  writeVideo(raw, "avc1", small, kFullLength, true, colourSquares(small));
  const Bytes whole = indexFirst(readAll(raw));
  writeAll(join(out, "h264-whole.mp4"), whole);
  // The index sits in front, so a cut removes media from the end. Multiplying before dividing
  // keeps the percentage exact to the byte.
  for (int percent : kTruncationPercents) {
    writeAll(join(out, "truncated-" + std::to_string(percent) + ".mp4"),
             whole.substr(0, whole.size() * static_cast<std::size_t>(percent) / 100));
  }
  for (int v = 0; v < kCorruptVariants; ++v) {
    // File numbers start at 01 while variants start at 0: corrupt-01 is variant 0, damaged
    // anywhere, and corrupt-02 is variant 1, damaged in the header region.
    const std::string n = (v < 9 ? "0" : "") + std::to_string(v + 1);
    writeAll(join(out, "corrupt-" + n + ".mp4"), corrupted(whole, v));
  }
  writeAll(join(out, "no-moov.mp4"), withoutBox(whole, "moov"));
}

void unusualVideos(const std::string& out, const std::string& work) {
  const cv::Size small(kSmallWidth, kSmallHeight), large(kLargeWidth, kLargeHeight);
  writeVideo(join(out, "one-frame.mp4"), "avc1", small, 1, true, colourSquares(small));
  // MPEG-TS streams may be joined end to end; the second has another size.
  const std::string first = join(work, "first.ts"), second = join(work, "second.ts");
  writeVideo(first, "avc1", small, kFramesBeforeSizeChange, true, colourSquares(small));
  writeVideo(second, "avc1", large, kFullLength - kFramesBeforeSizeChange, true,
             colourSquares(large));
  writeAll(join(out, "size-change.ts"), readAll(first) + readAll(second));
  writeRleAvi(join(out, "odd-641x479.avi"), cv::Size(kOddWidth, kOddHeight), kFullLength);
  const cv::Size uhd(kUhdWidth, kUhdHeight);
  writeVideo(join(out, "uhd-4k.mp4"), "avc1", uhd, kUhdFrames, true, colourSquares(uhd));
  const cv::Size grey(kGreyWidth, kGreyHeight);
  // The writer is opened for grey, so the frames must have one channel; colourSquares would supply
  // three.
  writeVideo(join(out, "grey-y800.avi"), "Y800", grey, kFullLength, false,
             [grey](int f) { return movingSquare(grey, f, CV_8UC1); });
}

// Videos about the frame size limit, and a stream that grows past it after
// the frames the open looks at.
void largeFrameVideos(const std::string& out, const std::string& work) {
  for (const LimitCase& c : kLimitCases) {
    const cv::Size size(c.width, c.height);
    writeVideo(join(out, c.name), "avc1", size, kLimitFrames, true, colourSquares(size));
  }
  const cv::Size small(kSmallWidth, kSmallHeight), grown(kGrownWidth, kGrownHeight);
  const std::string first = join(work, "before.ts"), second = join(work, "grown.ts");
  writeVideo(first, "avc1", small, kFramesBeforeSizeChange, true, colourSquares(small));
  writeVideo(second, "avc1", grown, kGrownFrames, true, colourSquares(grown));
  writeAll(join(out, "grows-to-8192x8192.ts"), readAll(first) + readAll(second));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make-corpus OUTPUT_FOLDER\n";
    return EXIT_FAILURE;
  }
  try {
    const std::string out = argv[1];
    const std::string work = join(out, ".work");
    std::filesystem::create_directories(work);
    notVideos(out);
    damagedMp4s(out, work);
    unusualVideos(out, work);
    largeFrameVideos(out, work);
    std::filesystem::remove_all(work);
    return EXIT_SUCCESS;
  } catch (const std::exception& e) {
    std::cerr << "make-corpus: " << e.what() << '\n';
    return EXIT_FAILURE;
  }
}
