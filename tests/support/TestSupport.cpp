/*
 * Makes the inputs of the tests, runs programs on them and reads back what they wrote. Small
 * videos are drawn frame by frame with OpenCV; larger ones come from ffmpeg through
 * cachedFfmpegVideo, which keeps them under a name derived from their arguments, so equal requests
 * share a file. Damaged variants are copies written by mutatedCopy and leave the cached original
 * alone. runProgram is the one way to a child process here: it waits for the end and returns both
 * streams as text.
 */
#include "support/TestSupport.h"

#include "motion_analyzer.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <opencv2/videoio.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace testing_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ma-test-XXXXXX").string();
  // mkdtemp writes the chosen characters over the X's in place, so it needs the string's own
  // buffer, and the path is taken only afterwards.
  if (mkdtemp(&pattern[0]) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code reports failures without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

cv::Mat greyFrame(int width, int height, unsigned char value) {
  // cv::Mat takes rows before columns, hence height first. Three equal channels make grey.
  return cv::Mat(height, width, CV_8UC3, cv::Scalar(value, value, value));
}

void writeLosslessVideo(const std::string& path, int count,
                        const std::function<cv::Mat(int)>& make) {
  // The first frame is made ahead of the loop because the writer needs its size; the loop reuses
  // it, so make is called once per index. The other frames must have the same size.
  const cv::Mat first = make(0);
  cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 25,
                         first.size());
  ASSERT_TRUE(writer.isOpened()) << path;
  for (int i = 0; i < count; ++i) writer.write(i == 0 ? first : make(i));
  writer.release();
}

void writeRisingVideo(const std::string& path, double timeConstant, int rise) {
  constexpr int kWidth = 20, kHeight = 10, kFrames = 701, kReferenceFrame = 300;
  constexpr int kBackground = 100;
  writeLosslessVideo(path, kFrames, [&](int f) {
    // Frames 0 to 301 stay at the background, since i is negative up to 300 and 0 at 301. With a
    // rise of 50 and a time constant of 100, frame 401 has i = 100: 50 * (1 - 1/e) = 31.6 rounds
    // to 32, giving grey 132. The rise may be at most 155, or the sum no longer fits a byte.
    const int i = f - kReferenceFrame - 1;
    const long level = i < 0 ? 0 : std::lround(rise * (1.0 - std::exp(-i / timeConstant)));
    return greyFrame(kWidth, kHeight, static_cast<unsigned char>(kBackground + level));
  });
}

namespace {

// Each frame of the rising video as a picture, numbered from 0 by the
// pattern's %d.
void writeRisingPictures(const std::string& pattern, const std::string& scratch) {
  writeRisingVideo(scratch);
  cv::VideoCapture frames(scratch, cv::CAP_FFMPEG);
  cv::Mat frame;
  // One frame is read ahead for the picture size, and the loop writes before it reads so that this
  // frame is not lost.
  ASSERT_TRUE(frames.read(frame)) << scratch;
  cv::VideoWriter pictures(pattern, cv::CAP_IMAGES, 0, 0, frame.size());
  ASSERT_TRUE(pictures.isOpened()) << pattern;
  do {
    pictures.write(frame);
  } while (frames.read(frame));
  // The scratch video lies in the same folder as the pictures, where it would count as one more
  // video.
  std::filesystem::remove(scratch);
}

}  // namespace

// Builds a file named like a video or picture that makes FFmpeg open other files, and returns its
// path with the name of the FFmpeg demuxer that handles it. The three kinds differ in how they
// point elsewhere: a playlist, a script, or the file name itself.
ListingFile writeListingFile(const std::string& folder, Lister kind) {
  const std::string videos = folder + "/videos";
  std::filesystem::create_directories(videos);
  switch (kind) {
    case Lister::HlsPlaylist:
      std::filesystem::create_directories(folder + "/elsewhere");
      writeRisingVideo(folder + "/elsewhere/rise.mkv");
      // 28.04 seconds are the 701 frames of the rising video at 25 per second. The entry leads out
      // of the videos folder through "..".
      writeFile(videos + "/hls.mp4",
                "#EXTM3U\n#EXT-X-TARGETDURATION:30\n#EXTINF:28.04,\n../elsewhere/rise.mkv\n"
                "#EXT-X-ENDLIST\n");
      return {videos + "/hls.mp4", "hls"};
    case Lister::ConcatScript:
      writeRisingVideo(videos + "/other.avi");
      // The entry is relative to the script's own folder, where other.avi was just written.
      writeFile(videos + "/list.mp4", "ffconcat version 1.0\nfile 'other.avi'\n");
      return {videos + "/list.mp4", "concat"};
    case Lister::PicturePattern:
      writeRisingPictures(videos + "/clip%d.jpg", videos + "/frames.avi");
      // The pictures are clip0.jpg, clip1.jpg and so on; this file carries the pattern itself as
      // its name. It exists and holds plain text, yet read as a pattern its name leads to the
      // pictures.
      writeFile(videos + "/clip%d.jpg", "not a video\n");
      return {videos + "/clip%d.jpg", "image2"};
  }
  return {};
}

// For use between fork and exec. _exit leaves without running the exit handlers or flushing the
// buffers inherited from the test, which exit would do a second time. 127 is the status shells use
// for a command that could not be run.
void stdinFromNothingInChild() {
  const int none = ::open("/dev/null", O_RDONLY);
  if (none < 0 || dup2(none, STDIN_FILENO) < 0) _exit(127);
}

// Truncates the file and puts it in place of fd; the extra descriptor is closed so that the
// program does not inherit it.
void redirectInChild(const std::string& path, int fd) {
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (file < 0 || dup2(file, fd) < 0) _exit(127);
  ::close(file);
}

ProcessResult runAnalyzer(const std::vector<std::string>& args, const std::string& cwd) {
  // The Debian package's test runs the golden cases against the packaged
  // program; every other run takes the one built beside the tests.
  const char* other = std::getenv("MA_PROGRAM_UNDER_TEST");
  // A variable that is set but empty counts as unset.
  return runProgram(other != nullptr && *other != '\0' ? other : MOTION_ANALYZER_PATH, args, cwd);
}

const std::vector<std::string>& knownCameras() {
  // The library is asked once, at the first call, index by index until it returns null.
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> known;
    for (std::size_t index = 0; const char* id = ma_camera_at(index); ++index) known.push_back(id);
    return known;
  }();
  return ids;
}

// Returns a reference to static storage in both cases, so it stays valid after the call. The index
// counts from 0: asking for 3 when there are three cameras fails the test with "knows 3 cameras,
// not 4".
const std::string& knownCamera(std::size_t index) {
  static const std::string none;
  if (index < knownCameras().size()) return knownCameras()[index];
  ADD_FAILURE() << "the library knows " << knownCameras().size() << " cameras, not " << index + 1;
  return none;
}

std::size_t recordFieldCount() {
  std::size_t count = 0;
  while (ma_result_field_at(count) != nullptr) ++count;
  return count;
}

// Both streams go to files, not pipes, so a program that prints much cannot block while this
// function merely waits. The wait has no time limit. A program that cannot be started shows as
// status 127; one ended by a signal leaves exitStatus at its initial value.
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd, const std::vector<std::string>& env) {
  TempDir streams;
  const std::string outPath = streams.file("out"), errPath = streams.file("err");
  std::vector<std::string> argvText = {program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argvText, which must not change from here on. execvp needs the closing
  // null.
  for (auto& a : argvText) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // putenv takes writable strings and keeps the pointers, hence a copy that lives until exec.
  std::vector<std::string> envText = env;

  const pid_t child = fork();
  if (child == 0) {
    // No child may wait on the test's own standard input.
    stdinFromNothingInChild();
    redirectInChild(outPath, STDOUT_FILENO);
    redirectInChild(errPath, STDERR_FILENO);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    // Done in the child, so the test's own environment stays as it was.
    for (auto& entry : envText) putenv(&entry[0]);
    // A program name without a slash is searched in PATH; a relative path with one is resolved
    // after the chdir above.
    execvp(argv[0], argv.data());
    _exit(127);
  }
  ProcessResult result;
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  }
  // Read before the function ends, when the temporary folder is removed with both files.
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

// Written under a name of this process and renamed into place, so that
// tests running side by side never read a half-made video.
// The cached file's name carries a digest of the arguments, so a changed
// fixture never reuses a video made from other arguments.
std::string cachedFfmpegVideo(const std::string& given, const std::vector<std::string>& args) {
  const std::filesystem::path cache = MA_TEST_VIDEO_CACHE;
  std::string joined;
  // The zero byte after each argument keeps the boundaries in the digest: "ab","c" and "a","bc"
  // would otherwise join to the same text.
  for (const std::string& a : args) joined += a + '\0';
  const std::filesystem::path ext = std::filesystem::path(given).extension();
  const std::string name = std::filesystem::path(given).stem().string() + "-" +
                           std::to_string(std::hash<std::string>{}(joined) % 1000000007) +
                           ext.string();
  const std::string path = (cache / name).string();
  if (fileExists(path)) return path;
  std::filesystem::create_directories(cache);
  // The extension is repeated at the end because ffmpeg picks the container from it: clip-5.mp4 is
  // made as clip-5.mp4.part77.mp4.
  const std::string partial =
      (cache / (name + ".part" + std::to_string(getpid()) + ext.string())).string();
  std::vector<std::string> command = {"-nostdin", "-loglevel", "error", "-y"};
  command.insert(command.end(), args.begin(), args.end());
  // The output path goes last and is not part of args, so callers pass the options without it.
  command.push_back(partial);
  const ProcessResult made = runProgram("ffmpeg", command);
  EXPECT_EQ(made.exitStatus, 0) << "ffmpeg " << name << ": " << made.err;
  // If ffmpeg left no file at all, rename throws. Two processes that made the same video simply
  // replace one with the other.
  std::filesystem::rename(partial, path);
  return path;
}

std::function<void(const std::string&)> flatVideoWriter(int count) {
  // The count is captured by value, so the returned function can outlive this call.
  return [count](const std::string& path) {
    writeLosslessVideo(path, count, [](int) { return greyFrame(20, 10, 100); });
  };
}

void writeTruncatedMp4(const std::string& path) {
  const std::string whole = cachedFfmpegVideo(
      "truncatable-whole.mp4",
      {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-frames:v", "400", "-c:v", "mpeg4"});
  const std::string bytes = readFile(whole);
  // ffmpeg puts an MP4's index after the frame data unless told otherwise, so the first half holds
  // frames without the index needed to find them.
  writeFile(path, bytes.substr(0, bytes.size() / 2));
}

// Scrambles 64 bytes at each fraction of the file's length. Scrambling depends only on the bytes
// already there, so the seed of 0 has no effect.
std::string damagedCopy(const std::string& video, const std::vector<double>& fractions,
                        const std::string& path) {
  constexpr int kBlock = 64;
  return mutatedCopy(video, {Mutation::Scramble, fractions, "", 0, kBlock, 0}, path);
}

namespace {

// SplitMix64, whose every step is a fixed formula, so that another
// language's sweep draws the same bytes.
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    // The sum and the products wrap modulo 2^64, which unsigned arithmetic defines and the
    // sequence depends on.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
};

// Rounds down: 0.5 of 1001 bytes is 500. A fraction of 1 gives the size, one past the last byte.
size_t atFraction(const std::string& bytes, double fraction) {
  return static_cast<size_t>(static_cast<double>(bytes.size()) * fraction);
}

// The generator starts anew from the seed on each call, so a mutation with several places writes
// the same bytes at each. A block that reaches past the end is cut there, and a start beyond the
// end changes nothing.
void overwrite(std::string& bytes, size_t start, const Mutation& m) {
  SplitMix64 random(m.seed);
  const size_t end = std::min(start + static_cast<size_t>(m.length), bytes.size());
  for (size_t i = start; i < end; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    // Scramble maps a byte b to 7b + 13 modulo 256, so 16 becomes 125. The difference, 6b + 13, is
    // odd and so cannot be a multiple of 256: no byte is left as it was. Overwrite takes the low
    // byte of each random number.
    bytes[i] = static_cast<char>(m.kind == Mutation::Scramble ? byte * 7 + 13 : random.next());
  }
}

}  // namespace

std::string mutatedCopy(const std::string& video, const Mutation& m, const std::string& path) {
  std::string bytes = readFile(video);
  switch (m.kind) {
    case Mutation::Overwrite:
    case Mutation::Scramble:
      // The places are handled in the given order; where two blocks overlap, the shared bytes are
      // changed twice.
      for (const double f : m.at) overwrite(bytes, atFraction(bytes, f), m);
      break;
    case Mutation::Tag: {
      const size_t found = bytes.find(m.tag);
      // The offset counts from the end of the tag's first occurrence: "moov" at 100 with an offset
      // of 4 starts at 108. If the tag is absent the copy equals the original.
      if (found != std::string::npos) overwrite(bytes, found + m.tag.size() + m.offset, m);
      break;
    }
    case Mutation::Excise: {
      // Clamped because erase throws for a start beyond the end. A length that reaches too far
      // just removes the rest.
      const size_t start = std::min(atFraction(bytes, m.at.at(0)), bytes.size());
      bytes.erase(start, static_cast<size_t>(m.length));
      break;
    }
    case Mutation::Cut:
      // The clamp keeps a fraction above 1 from growing the file, which resize would pad with zero
      // bytes.
      bytes.resize(std::min(atFraction(bytes, m.at.at(0)), bytes.size()));
      break;
  }
  writeFile(path, bytes);
  return path;
}

namespace {

// x264 takes its thread count from the CPUs it sees, and its bytes depend on
// that count (frame threads change its rate control). Each video is encoded
// with the count a 15-CPU machine picks, half a thread per 16-pixel row and
// at most one and a half per CPU, so that every machine makes the bytes the
// damaged-stream tables were found on.
constexpr int kEncoderReferenceCpus = 15;
constexpr int kEncoderRowsPerThread = 2;
constexpr int kMacroblockRows = 16;

// SIZE: "WIDTHxHEIGHT".
std::string pinnedX264Threads(const std::string& size) {
  // For "640x480" the height is 480: 30 macroblock rows, so 15 threads, below the cap of 15 * 3 /
  // 2 = 22. "1920x1080" has 68 rows and would get 34, so the cap gives 22. The max keeps very low
  // pictures at one thread.
  const int height = std::stoi(size.substr(size.find('x') + 1));
  const int byRows =
      std::max(1, (height + kMacroblockRows - 1) / kMacroblockRows / kEncoderRowsPerThread);
  const int byCpus = kEncoderReferenceCpus * 3 / 2;
  return std::to_string(std::min(byRows, byCpus));
}

std::vector<std::string> withPinnedEncoderThreads(std::vector<std::string> encoder,
                                                  const std::string& size) {
  // A caller's own -threads wins, and other encoders are left alone.
  const bool x264 = std::find(encoder.begin(), encoder.end(), "libx264") != encoder.end();
  const bool given = std::find(encoder.begin(), encoder.end(), "-threads") != encoder.end();
  if (x264 && !given) encoder.insert(encoder.end(), {"-threads", pinnedX264Threads(size)});
  return encoder;
}

}  // namespace

std::string testPatternVideo(const std::string& name, const std::string& size, int frames,
                             Pattern pattern, const std::vector<std::string>& encoder) {
  std::vector<std::string> args = {"-f",        "lavfi",
                                   "-i",        "testsrc2=size=" + size + ":rate=25",
                                   "-frames:v", std::to_string(frames)};
  // Halves the luma's range and lifts it: 0 to 255 becomes 64 to 191, so no pixel is near black or
  // white.
  if (pattern == Pattern::MidGrey) args.insert(args.end(), {"-vf", "lutyuv=y=val/2+64"});
  const std::vector<std::string> pinned = withPinnedEncoderThreads(encoder, size);
  // These come after the input, where ffmpeg applies them to the output; ahead of -i they would
  // set up the input instead. As part of args the thread count also enters the cached name.
  args.insert(args.end(), pinned.begin(), pinned.end());
  return cachedFfmpegVideo(name, args);
}

std::string videoWithForeignPackets(const std::string& name, const std::string& size, int frames,
                                    int samplesPerPacket, int audioMilliseconds) {
  // At 48000 samples a second a packet of 480 samples lasts 10 ms, so samplesPerPacket sets how
  // densely audio packets fall among the video's.
  const std::string audio =
      "sine=frequency=440:sample_rate=48000:samples_per_frame=" + std::to_string(samplesPerPacket) +
      ":duration=" + std::to_string(audioMilliseconds) + "ms";
  // PCM needs no encoder frame size of its own, so the packets keep the requested number of
  // samples. The container is Matroska whatever the extension of the name.
  return cachedFfmpegVideo(name, {"-f",        "lavfi",
                                  "-i",        "testsrc2=size=" + size + ":rate=25",
                                  "-f",        "lavfi",
                                  "-i",        audio,
                                  "-frames:v", std::to_string(frames),
                                  "-vf",       "lutyuv=y=val/2+64",
                                  "-c:v",      "libx264",
                                  "-bf",       "3",
                                  "-pix_fmt",  "yuv420p",
                                  "-c:a",      "pcm_s16le",
                                  "-f",        "matroska",
                                  "-threads",  pinnedX264Threads(size)});
}

// The concat protocol joins the two files byte by byte, which works for raw H.264 because it has
// no file header, and -c copy keeps the encoded frames. The paths must not contain "|", which
// separates them.
std::string joinedH264Stream(const std::string& name, const std::string& first,
                             const std::string& second) {
  return cachedFfmpegVideo(name,
                           {"-i", "concat:" + first + "|" + second, "-c", "copy", "-f", "h264"});
}

std::string mpegTsOfH264Stream(const std::string& name, const std::string& stream) {
  // A raw stream has no timestamps to copy: each packet gets its frame's
  // time in the 90 kHz clock of MPEG-TS.
  constexpr int kFramesPerSecond = 25, kTicksPerSecond = 90000;
  // 90000 / 25 = 3600 ticks per frame, so packet 25 gets 90000, one second.
  const std::string ticks = std::to_string(kTicksPerSecond / kFramesPerSecond);
  return cachedFfmpegVideo(
      name, {"-framerate", std::to_string(kFramesPerSecond), "-i", stream, "-c", "copy", "-bsf:v",
             "setts=ts=N*" + ticks + ":duration=" + ticks, "-f", "mpegts"});
}

// A file that is missing or cannot be opened reads as empty text, with no failure; callers that
// must tell the two apart ask fileExists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// True for anything stat can reach, not just regular files: SlurmCluster::start waits for a socket
// with it.
bool fileExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// A line feed at the end adds no empty line, so "a" with and without one both give a single line.
// Empty lines in between are kept.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> runLogMessages(const std::string& folder) {
  std::vector<std::string> messages;
  for (const std::string& line : splitLines(readFile(folder + "/AlgorithmLog.txt"))) {
    // "dd/MM/YYYY HH:mm:ss " is 20 characters.
    messages.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return messages;
}

std::string utf16LeToUtf8(const std::string& bytes) {
  std::string out;
  // Takes two bytes at a time, low byte first; an odd byte at the end is dropped. A byte order
  // mark is converted like any other character.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    unsigned cp =
        static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < bytes.size()) {
      const unsigned low = static_cast<unsigned char>(bytes[i + 2]) |
                           (static_cast<unsigned char>(bytes[i + 3]) << 8);
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written
      // below as F0 9F 98 80. The extra step of 2 skips the second half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // Two bytes carry 5 and 6 bits: 0xE9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Keeps the order of the document, which expectJsonMatchesRecord relies on when it looks fields up
// by position. The white space between elements appears as text nodes and is skipped.
Record recordOf(const xmlNode* element) {
  Record record;
  for (const xmlNode* field = element->children; field != nullptr; field = field->next) {
    if (field->type != XML_ELEMENT_NODE) continue;
    // libxml2 returns a fresh copy that the caller must free; the record has copied the text by
    // then.
    xmlChar* content = xmlNodeGetContent(field);
    record.emplace_back(reinterpret_cast<const char*>(field->name),
                        content != nullptr ? reinterpret_cast<const char*>(content) : "");
    xmlFree(content);
  }
  return record;
}

// The strict counterpart of readHistory: malformed XML or an unexpected element name fails the
// test.
std::vector<Record> parseHistory(const std::string& xmlPath) {
  std::vector<Record> records;
  xmlDocPtr doc = xmlReadFile(xmlPath.c_str(), nullptr, XML_PARSE_NONET);
  if (doc == nullptr) {
    ADD_FAILURE() << xmlPath << " is not well-formed XML";
    return records;
  }
  const xmlNode* root = xmlDocGetRootElement(doc);
  EXPECT_STREQ(reinterpret_cast<const char*>(root->name), "Results");
  for (const xmlNode* node = root->children; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    EXPECT_STREQ(reinterpret_cast<const char*>(node->name), "Result");
    records.push_back(recordOf(node));
  }
  xmlFreeDoc(doc);
  return records;
}

std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
  // Starts with one row holding one empty field, so back() is valid from the first character.
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside quotes a doubled quote stands for one, and the second is skipped. This has to be
    // tested before the single quote, which would end the quoted part.
    if (quoted && c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
      rows.back().back() += '"';
      ++i;
    } else if (c == '"') {
      // Between quotes commas and line feeds fall through to the last branch and become part of
      // the field.
      quoted = !quoted;
    } else if (!quoted && c == ',') {
      rows.back().emplace_back();
    } else if (!quoted && c == '\n') {
      rows.emplace_back(1);
    } else {
      rows.back().back() += c;
    }
  }
  // The line feed after the last row has opened an empty one, which is removed; for the same
  // reason an empty text gives no rows.
  if (rows.back() == std::vector<std::string>(1)) rows.pop_back();
  return rows;
}

// Returns the first field with the tag. A missing one fails the test but still returns, so the
// caller goes on with an empty text.
std::string fieldOf(const Record& record, const std::string& tag) {
  for (const auto& [name, text] : record) {
    if (name == tag) return text;
  }
  ADD_FAILURE() << "no field " << tag;
  return "";
}

}  // namespace testing_support
