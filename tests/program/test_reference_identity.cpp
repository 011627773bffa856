// The fast run against the straightforward reference build (every frame
// decoded to an image, the pixel formula at every pixel, one thread): on the
// same video both must print the same bytes and write the same files, the
// run log equal once its timestamps are masked.
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>
#include <map>

using namespace testing_support;

namespace {

// Not a multiple of the 64-byte blocks the fast sum compares at once.
constexpr int kWidth = 100, kHeight = 70;
constexpr int kCompleteRun = 701;
constexpr int kLoopFrameOne = 302;

// A scene with every kind of pixel pair: a static textured background with
// small frame-to-frame noise below the noise floor, and a few bright and dark
// squares drifting at different speeds.
cv::Mat sceneFrame(int f) {
  cv::Mat m(kHeight, kWidth, CV_8UC3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const int noise = static_cast<int>((x * 7 + y * 13 + f * 31) % 5) - 2;
      const auto level = static_cast<unsigned char>(60 + (x + 2 * y) % 120 + noise);
      m.at<cv::Vec3b>(y, x) = cv::Vec3b(level, static_cast<unsigned char>(level + 3),
                                        static_cast<unsigned char>(level - 4));
    }
  }
  const struct {
    int size, speed;
    unsigned char level;
  } squares[] = {{8, 1, 250}, {12, 2, 5}, {6, 3, 200}, {10, 0, 30}};
  for (const auto& s : squares) {
    const int x = (f * s.speed / 3) % (kWidth - s.size), y = (f * s.speed / 5) % (kHeight - s.size);
    m(cv::Rect(x, y, s.size, s.size)).setTo(cv::Scalar(s.level, s.level, s.level));
  }
  return m;
}

// The scene with most of loop frame 1 burnt out white.
cv::Mat saturatedFrame(int f) {
  cv::Mat m = sceneFrame(f);
  if (f == kLoopFrameOne) m(cv::Rect(0, 0, kWidth / 2, kHeight)).setTo(cv::Scalar(255, 255, 255));
  return m;
}

void writeH264Video(const std::string& path, int count, const std::function<cv::Mat(int)>& make) {
  cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('a', 'v', 'c', '1'), 25,
                         cv::Size(kWidth, kHeight));
  ASSERT_TRUE(writer.isOpened()) << path;
  for (int i = 0; i < count; ++i) writer.write(make(i));
  writer.release();
}

// Everything one run left: standard output, the run log without its
// timestamps, and the bytes of every other file in the output folder.
struct RunOutput {
  std::string out;
  std::vector<std::string> log;
  std::map<std::string, std::string> files;
  std::string err;  // the diagnostic log, not compared
};

// Runs the command with the video's arguments into the folder, then empties
// the folder so that the next run writes into the same place (the folder is
// part of the record).
RunOutput runInto(const std::vector<std::string>& command, const std::string& video,
                  const std::string& folder) {
  std::vector<std::string> args(command.begin() + 1, command.end());
  args.insert(args.end(), {video, "312", "2.0", folder});
  RunOutput r;
  const ProcessResult run = runProgram(command.front(), args);
  r.out = run.out;
  r.err = run.err;
  r.log = runLogMessages(folder);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "AlgorithmLog.txt") r.files[name] = readFile(entry.path().string());
    std::filesystem::remove(entry.path());
  }
  return r;
}

void expectSameRun(const RunOutput& fast, const RunOutput& reference) {
  EXPECT_EQ(fast.out, reference.out);
  EXPECT_EQ(fast.log, reference.log);
  EXPECT_EQ(fast.files, reference.files);
}

enum class Codec { Lossless, H264 };

struct Case {
  const char* name;
  Codec codec;
  int frames;
  std::function<cv::Mat(int)> make;
  const char* lastLogEntry;  // the entry that tells how the run ended
};

std::string runLogEnd(const std::vector<std::string>& log) {
  return log.size() >= 2 ? log[log.size() - 2] : "";
}

}  // namespace

TEST(ReferenceIdentity, FastRunMatchesTheReferenceBuildByteForByte) {
  const Case cases[] = {
      {"lossless complete run", Codec::Lossless, kCompleteRun, sceneFrame, "Final Results"},
      {"H.264 complete run", Codec::H264, 720, sceneFrame, "Final Results"},
      {"saturation stop", Codec::Lossless, kCompleteRun, saturatedFrame,
       "Exceed full white or black threshold."},
      {"700 frames", Codec::Lossless, 700, sceneFrame, "Frame is empty after 699 frames read "},
      {"no reference frame", Codec::Lossless, 290, sceneFrame,
       "Reference frame is empty after 300 frames read "},
      {"lead-in fails", Codec::Lossless, 279, sceneFrame, "Fail while skipping 300 frames."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir videos, out;
    const std::string video = videos.file(c.codec == Codec::H264 ? "scene.mp4" : "scene.avi");
    if (c.codec == Codec::H264) {
      writeH264Video(video, c.frames, c.make);
    } else {
      writeLosslessVideo(video, c.frames, c.make);
    }
    const RunOutput fast = runInto({MOTION_ANALYZER_PATH}, video, out.path());
    const RunOutput reference = runInto({MOTION_ANALYZER_REFERENCE_PATH}, video, out.path());
    ASSERT_EQ(runLogEnd(reference.log).rfind(c.lastLogEntry, 0), 0u)
        << "fixture: the run ends as intended, not " << runLogEnd(reference.log);
    expectSameRun(fast, reference);
  }
}

TEST(ReferenceIdentity, ResultsDoNotDependOnCoresOrThreads) {
  TempDir videos, out;
  const std::string video = videos.file("scene.mp4");
  writeH264Video(video, kCompleteRun, sceneFrame);
  const RunOutput reference = runInto({MOTION_ANALYZER_REFERENCE_PATH}, video, out.path());
  ASSERT_EQ(reference.files.size(), 3u) << "fixture: a complete run with its dump";
  // The decoder's threads, the worker and the main thread all on one core,
  // then on two: a different interleaving, the same bytes.
  for (const char* cores : {"0", "0,1"}) {
    SCOPED_TRACE(cores);
    expectSameRun(runInto({"taskset", "-c", cores, MOTION_ANALYZER_PATH}, video, out.path()),
                  reference);
  }
}

namespace {

constexpr int kStreamFrames = 760;

std::string testsrcStream(const std::string& name, const std::string& size, int frames,
                          const std::vector<std::string>& x264) {
  std::vector<std::string> encoder = {"-c:v", "libx264"};
  encoder.insert(encoder.end(), x264.begin(), x264.end());
  encoder.insert(encoder.end(), {"-f", "h264"});
  return testPatternVideo(name, size, frames, Pattern::MidGrey, encoder);
}

// One raw H.264 stream of two parts with different frame sizes, encoded
// with the encoder's own settings and these.
std::string sizeChangeStream(const std::string& first, const std::string& second, int at,
                             const std::vector<std::string>& x264 = {}) {
  const std::string tag = first + "-" + second + "-" + std::to_string(at);
  const std::string a = testsrcStream("a-" + tag + ".h264", first, at, x264);
  const std::string b = testsrcStream("b-" + tag + ".h264", second, kStreamFrames - at, x264);
  return joinedH264Stream("change-" + tag + ".h264", a, b);
}

// Runs on one, two and all cores, several times each, give the bytes the
// expected run gave.
void expectOneResultOnAnyCores(const std::string& video, const RunOutput& expected,
                               const std::string& folder) {
  constexpr int kRunsPerCoreSet = 4;
  for (const char* cores : {"0", "0,1", "0-63"}) {
    for (int i = 0; i < kRunsPerCoreSet; ++i) {
      SCOPED_TRACE(cores);
      expectSameRun(runInto({"taskset", "-c", cores, MOTION_ANALYZER_PATH}, video, folder),
                    expected);
    }
  }
}

}  // namespace

// A stream whose frame size changes (in the lead-in, at the reference frame
// or in the loop, shrinking or growing) gives what reading every frame gives.
TEST(ReferenceIdentity, StreamsWhoseFrameSizeChangesGiveTheReferenceResult) {
  const struct {
    const char* first;
    const char* second;
    int at;
  } cases[] = {{"176x144", "160x120", 150}, {"160x120", "176x144", 150},
               {"176x144", "160x120", 300}, {"160x120", "176x144", 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " to " + c.second + " at " + std::to_string(c.at));
    TempDir out;
    const std::string video = sizeChangeStream(c.first, c.second, c.at);
    const RunOutput reference = runInto({MOTION_ANALYZER_REFERENCE_PATH}, video, out.path());
    const RunOutput fast = runInto({MOTION_ANALYZER_PATH}, video, out.path());
    ASSERT_EQ(runLogEnd(reference.log).rfind("Final Results", 0), 0u)
        << "fixture: a complete run, not " << runLogEnd(reference.log);
    expectSameRun(fast, reference);
  }
}

// A stream whose first frame is smaller than the rest, without B-frames:
// that frame comes out before the decoder sees the change, so the reader's
// conversion buffer is made at its size while the container has the size
// of the frames probed at the open. The reference build's reader shows the
// container's size over that buffer, past its end, and its result varies
// from run to run; the run converts every frame in order on one decoding
// thread into an image that stays inside the buffer, and gives one result
// on any cores, with only the stream's own pixels: the mid-grey pattern has
// none that the saturation check counts.
TEST(ReferenceIdentity, StreamsWhoseFirstFrameIsSmallerGiveOneResultOnAnyCores) {
  const std::string raw = sizeChangeStream("320x120", "320x240", 1, {"-bf", "0"});
  const struct {
    const char* name;
    std::string video;
  } cases[] = {{"raw H.264", raw}, {"MPEG-TS", mpegTsOfH264Stream("first-smaller.ts", raw)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    const RunOutput expected = runInto({MOTION_ANALYZER_PATH}, c.video, out.path());
    EXPECT_NE(expected.err.find("converting every frame"), std::string::npos) << expected.err;
    const nlohmann::json record = nlohmann::json::parse(expected.files.at("results.json"));
    EXPECT_EQ(record.at("WhiteFull").get<double>(), 0.0);
    EXPECT_EQ(record.at("BlackFull").get<double>(), 0.0);
    ASSERT_EQ(runLogEnd(expected.log).rfind("Final Results", 0), 0u)
        << "no saturation stop on the mid-grey pattern: a complete run, not "
        << runLogEnd(expected.log);
    expectOneResultOnAnyCores(c.video, expected, out.path());
  }
}

// Frame-threaded decoders conceal damage differently from run to run; a
// damaged stream is decoded on one thread, so every run, on any number of
// cores, gives the same bytes and says how many packets were damaged.
TEST(ReferenceIdentity, DamagedStreamsGiveOneResultOnAnyCores) {
  const std::string mpeg4 = testPatternVideo("damage-source.avi", "320x240", kStreamFrames,
                                             Pattern::MidGrey, {"-c:v", "mpeg4", "-bf", "2"});
  const std::string h264 = testPatternVideo("damage-source.mp4", "320x240", kStreamFrames,
                                            Pattern::MidGrey, {"-c:v", "libx264", "-bf", "3"});
  TempDir videos, out, firstOut;
  const std::vector<std::string> damaged = {
      damagedCopy(mpeg4, {0.1, 0.5, 0.9}, videos.file("mpeg4-damaged.avi")),
      // Damaged so: 4 different results in 6 runs of the program that read
      // through OpenCV, on this test's machine.
      damagedCopy(h264, {0.35, 0.55, 0.75}, videos.file("h264-damaged.mp4"))};
  for (const std::string& video : damaged) {
    SCOPED_TRACE(video);
    const ProcessResult first =
        runProgram(MOTION_ANALYZER_PATH, {video, "312", "2.0", firstOut.path()});
    EXPECT_NE(first.err.find("Damaged packets in the video: "), std::string::npos) << first.err;
    const RunOutput expected = runInto({MOTION_ANALYZER_PATH}, video, out.path());
    ASSERT_EQ(runLogEnd(expected.log).rfind("Final Results", 0), 0u)
        << "fixture: a complete run, not " << runLogEnd(expected.log);
    expectOneResultOnAnyCores(video, expected, out.path());
  }
}
