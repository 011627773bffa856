// Shared test helpers: a temporary folder per test, small lossless videos
// written with cv::VideoWriter, the built program run as a child process,
// and readers for the result files.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct _xmlNode;  // libxml2's element node

namespace testing_support {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A uniform grey frame in blue-green-red order: equal channels convert to
// exactly this grey value.
cv::Mat greyFrame(int width, int height, unsigned char value);

// Writes frames 0 .. count-1 from make(index) with the lossless FFV1 codec,
// so every pixel reads back exactly as written.
void writeLosslessVideo(const std::string& path, int count,
                        const std::function<cv::Mat(int)>& make);

// A small video that a run completes: 20x10 uniform grey frames, flat up to
// the reference frame (300), then rising by `rise` grey levels towards a
// plateau with the time constant in frames. 701 frames, FFV1.
void writeRisingVideo(const std::string& path, double timeConstant = 60.0, int rise = 120);

// A file that FFmpeg reads through other files, all written under the
// folder: an HLS playlist named hls.mp4 listing a rising video in another
// folder, an ffconcat script named list.mp4 naming one beside it, or a text
// file named clip%d.jpg beside a rising video's frames as clip0.jpg,
// clip1.jpg, ... A run that read those files would complete.
enum class Lister { HlsPlaylist, ConcatScript, PicturePattern };
struct ListingFile {
  std::string path;
  const char* demuxer;  // FFmpeg's name of the demuxer that reads it
};
ListingFile writeListingFile(const std::string& folder, Lister kind);

struct ProcessResult {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

// Runs the built program with the arguments, in the given working folder
// (the current one when empty), and collects both output streams.
ProcessResult runAnalyzer(const std::vector<std::string>& args, const std::string& cwd = "");

// The camera IDs the library knows (ma_camera_at), in its order. A run whose
// camera is beside the point names knownCamera(); one that needs another
// calibration than that, knownCamera(1). Past the last known camera, the test
// fails there and the ID is "".
const std::vector<std::string>& knownCameras();
const std::string& knownCamera(std::size_t index = 0);

// The fields of a result record (ma_result_field_at): what each of its files holds.
std::size_t recordFieldCount();

// For a forked child before exec: standard input from /dev/null, and a
// stream pointed at a new file. Either exits the child with 127 on failure.
void stdinFromNothingInChild();
void redirectInChild(const std::string& path, int fd);

// Runs any program the same way (a name without "/" is looked up on PATH),
// with extra "NAME=value" entries added to its environment.
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd = "", const std::vector<std::string>& env = {});

// A video made once by the ffmpeg program with the arguments between its
// input options and the output path (-y and a quiet log are added), kept in
// the build tree's video cache under the name and reused by later runs.
std::string cachedFfmpegVideo(const std::string& name, const std::vector<std::string>& args);

// A writer of a video of `count` flat grey 20 x 10 frames (279: the lead-in
// ends early; 400: too short for the sampling).
std::function<void(const std::string&)> flatVideoWriter(int count);

// An MP4 cut off halfway, its index (at the end) lost: FFmpeg finds no
// "moov" atom and the video does not open.
void writeTruncatedMp4(const std::string& path);

// FFmpeg's moving test pattern of the size, encoded with the encoder's
// arguments, cached as above. Mid-grey pattern halves its grey levels
// around mid-grey, so that the saturation check lets a run go to its end.
enum class Pattern { AsIs, MidGrey };
std::string testPatternVideo(const std::string& name, const std::string& size, int frames,
                             Pattern pattern, const std::vector<std::string>& encoder);

// An H.264 video (Matroska) of the mid-grey pattern with an audio stream
// beside it whose packets hold samplesPerPacket samples at 48 kHz, for its
// first audioMilliseconds: few foreign packets among the video's, or a run
// of them. Cached as above.
std::string videoWithForeignPackets(const std::string& name, const std::string& size, int frames,
                                    int samplesPerPacket, int audioMilliseconds);

// Two raw H.264 streams one after the other as one raw stream, cached as
// above.
std::string joinedH264Stream(const std::string& name, const std::string& first,
                             const std::string& second);
// A raw H.264 stream in MPEG-TS, at 25 frames a second in stream order,
// cached as above.
std::string mpegTsOfH264Stream(const std::string& name, const std::string& stream);

// A copy of the video with a 64-byte block overwritten at each fraction of
// the file, written at path.
std::string damagedCopy(const std::string& video, const std::vector<double>& fractions,
                        const std::string& path);

// One mutant of a video: bytes rewritten at each fraction of the file, or
// after the first occurrence of a tag (a container's box, chunk or element
// ID; a file without it is copied unchanged), bytes cut out at a fraction,
// or the file cut short there. Rewritten bytes come from SplitMix64 seeded
// with `seed`, as in devtools/damage-sweep, so a row its sweep prints makes
// the same mutant here.
struct Mutation {
  // Scramble: each byte b at each fraction becomes 7b + 13 (no seed).
  enum Kind { Overwrite, Tag, Excise, Cut, Scramble };
  Kind kind;
  std::vector<double> at;
  std::string tag;
  int offset, length;
  uint32_t seed;
};
std::string mutatedCopy(const std::string& video, const Mutation& mutation,
                        const std::string& path);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
std::vector<std::string> splitLines(const std::string& text);

// Run log entries with their timestamps stripped (the text after the first
// space that follows "dd/MM/YYYY HH:mm:ss").
std::vector<std::string> runLogMessages(const std::string& folder);

// UTF-16LE bytes decoded to UTF-8 (byte-order marks kept as U+FEFF).
std::string utf16LeToUtf8(const std::string& bytes);

// The Result elements of a Tests.xml parsed with a real XML parser: for each,
// its child elements' names and texts in document order. Fails the test when
// the file is not well-formed.
using Record = std::vector<std::pair<std::string, std::string>>;
std::vector<Record> parseHistory(const std::string& xmlPath);
// The child elements' names and texts of one parsed Result element.
Record recordOf(const _xmlNode* element);
// CSV rows and cells as RFC 4180 quotes them (a quoted cell may hold commas,
// quotes and line feeds).
std::vector<std::vector<std::string>> parseCsv(const std::string& text);

// The text of the record's field with that tag ("SCORE", "R-sqr"); fails
// the test when the record has no such field.
std::string fieldOf(const Record& record, const std::string& tag);

}  // namespace testing_support
