// The fast run against the straightforward reference program (every frame
// decoded to an image, the pixel formula at every pixel, one thread): on the
// same video both must print the same bytes and write the same files, the
// run log equal once its timestamps are masked.
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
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

// Everything one run left: standard output, the diagnostic line that counts
// damaged packets, the run log without its timestamps, and the bytes of
// every other file in the output folder.
struct RunOutput {
  std::string out;
  std::string damage;
  std::vector<std::string> log;
  std::map<std::string, std::string> files;
  std::string err;  // the diagnostic log, not compared
};

const char kDamageLine[] = "Damaged packets in the video: ";
// What the program stores when given no host version.
const char kDefaultHostVersion[] = "1.0.0";

std::string damageLine(const std::string& diagnostics) {
  for (const std::string& line : splitLines(diagnostics)) {
    if (line.rfind(kDamageLine, 0) == 0) return line;
  }
  return "";
}

// Runs the command with the video's arguments (the host version none when
// null) into the folder, then empties the folder so that the next run
// writes into the same place (the folder is part of the record).
RunOutput runInto(const std::vector<std::string>& command, const std::string& video,
                  const std::string& folder, const char* hostVersion = "2.0") {
  std::vector<std::string> args(command.begin() + 1, command.end());
  args.insert(args.end(), {video, knownCamera()});
  if (hostVersion != nullptr) args.emplace_back(hostVersion);
  args.push_back(folder);
  RunOutput r;
  const ProcessResult run = runProgram(command.front(), args);
  r.out = run.out;
  r.damage = damageLine(run.err);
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
  EXPECT_EQ(fast.damage, reference.damage);
  EXPECT_EQ(fast.log, reference.log);
  EXPECT_EQ(fast.files, reference.files);
}

// H264Foreign: in Matroska, audio beside it, in 1 ms packets for its first
// 0.6 seconds (a run of foreign packets the reader's first grab gives up on
// when its decoder has frame threads) or in the usual 21 ms ones throughout.
enum class Codec { Lossless, H264, H264ForeignRun, H264ForeignFew };
constexpr int kAudioRate = 48000;
constexpr int kShortPacket = kAudioRate / 1000, kUsualPacket = 1024;
constexpr int kForeignRunMilliseconds = 600, kForeignFewMilliseconds = 30000;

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

std::string caseVideo(const Case& c, const TempDir& videos) {
  switch (c.codec) {
    case Codec::Lossless: {
      const std::string video = videos.file("scene.avi");
      writeLosslessVideo(video, c.frames, c.make);
      return video;
    }
    case Codec::H264: {
      const std::string video = videos.file("scene.mp4");
      writeH264Video(video, c.frames, c.make);
      return video;
    }
    case Codec::H264ForeignRun:
      return videoWithForeignPackets("foreign-run.mkv", "160x120", c.frames, kShortPacket,
                                     kForeignRunMilliseconds);
    case Codec::H264ForeignFew:
      return videoWithForeignPackets("foreign-few.mkv", "160x120", c.frames, kUsualPacket,
                                     kForeignFewMilliseconds);
  }
  return "";
}

// The decoder on one, two, three and all the CPUs (the run's own choice
// from its affinity; the reference reads on one thread per online CPU).
const char* const kCoreSets[] = {"0", "0-1", "0-2", nullptr};

std::vector<std::string> onCores(const char* cores) {
  if (cores == nullptr) return {MOTION_ANALYZER_PATH};
  return {"taskset", "-c", cores, MOTION_ANALYZER_PATH};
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
      {"a run of foreign packets first", Codec::H264ForeignRun, 720, nullptr, "Final Results"},
      {"few foreign packets", Codec::H264ForeignFew, 720, nullptr, "Final Results"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir videos, out;
    const std::string video = caseVideo(c, videos);
    const RunOutput reference = runInto({MOTION_ANALYZER_REFERENCE_PATH}, video, out.path());
    ASSERT_EQ(runLogEnd(reference.log).rfind(c.lastLogEntry, 0), 0u)
        << "fixture: the run ends as intended, not " << runLogEnd(reference.log);
    for (const char* cores : kCoreSets) {
      SCOPED_TRACE(cores != nullptr ? cores : "all CPUs");
      expectSameRun(runInto(onCores(cores), video, out.path()), reference);
    }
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
  } cases[] = {{"176x144", "160x120", 150},
               {"160x120", "176x144", 150},
               {"176x144", "160x120", 300},
               {"160x120", "176x144", 500}};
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
// of the frames probed at the open. The reference program's reader shows the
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

namespace {

// The sources of the damaged streams: the damage sweep's (devtools), small
// so that many runs stay quick, and two larger ones with more B-frames.
struct DamageSource {
  const char* name;  // its extension is the container's
  const char* size;
  int frames;
  std::vector<std::string> encoder;
  // The size of the file the damage sweep's rows were found on (0: not
  // told). x264 on frame threads now and then encodes other bytes from the
  // same command (seen under a heavy load); a row's kind of damage belongs
  // to the sweep's bytes, its determinism to any.
  std::uintmax_t sweepBytes = 0;
};

const DamageSource kDamageSources[] = {
    {"h264.mp4", "160x120", 720, {"-c:v", "libx264", "-bf", "3"}, 440556},
    {"h264.mkv", "160x120", 720, {"-c:v", "libx264", "-bf", "3"}, 437039},
    {"mpeg4.avi", "160x120", 720, {"-c:v", "mpeg4", "-bf", "2"}},
    {"mjpeg.avi", "160x120", 720, {"-c:v", "mjpeg"}},
    {"h264-320.mp4", "320x240", kStreamFrames, {"-c:v", "libx264", "-bf", "3"}},
    {"mpeg4-320.avi", "320x240", kStreamFrames, {"-c:v", "mpeg4", "-bf", "2"}},
};

// Whether the source is the file the sweep's rows were found on.
bool isTheSweepsSource(const std::string& name, const std::string& path) {
  for (const DamageSource& s : kDamageSources) {
    if (name == s.name)
      return s.sweepBytes != 0 && std::filesystem::file_size(path) == s.sweepBytes;
  }
  return false;
}

std::string damageSource(const std::string& name) {
  for (const DamageSource& s : kDamageSources) {
    if (name == s.name) {
      return testPatternVideo("damage-" + name, s.size, s.frames, Pattern::MidGrey, s.encoder);
    }
  }
  ADD_FAILURE() << "no damage source " << name;
  return "";
}

struct DamagedStream {
  const char* source;
  Mutation mutation;
  // Its damage is an early H.264 slice end the decoder conceals without
  // refusing it: the routed log's concealment line tells of it under frame
  // threads, the frame's mark where the log is not routed.
  bool concealedOnly = false;
};

// Each a stream whose results varied from run to run, or between the
// program and a host that leaves FFmpeg's log unrouted, before damage was
// taken only from what the decoder reports on every run; the mutants are
// the damage sweep's rows (its seed 20260), as it printed them. The rows
// marked true varied in the unrouted host alone, until its decoder of such
// a stream kept to one thread.
const DamagedStream kDamagedStreams[] = {
    // 4 different results in 6 runs of the program that read through OpenCV.
    {"h264-320.mp4", {Mutation::Scramble, {0.35, 0.55, 0.75}, "", 0, 64, 0}},
    {"mpeg4-320.avi", {Mutation::Scramble, {0.1, 0.5, 0.9}, "", 0, 64, 0}},
    {"h264.mkv", {Mutation::Overwrite, {0.5853}, "", 0, 16, 1444628753u}},        // #0
    {"h264.mp4", {Mutation::Overwrite, {0.8052}, "", 0, 27, 2287430045u}},        // #1
    {"h264.mkv", {Mutation::Overwrite, {0.1050}, "", 0, 16, 1176288104u}},        // #4
    {"h264.mkv", {Mutation::Overwrite, {0.2792}, "", 0, 17, 2408275237u}},        // #8
    {"h264.mp4", {Mutation::Overwrite, {0.1011}, "", 0, 23, 2271504650u}},        // #9
    {"mpeg4.avi", {Mutation::Tag, {}, "movi", 22, 5, 2498865676u}},               // #11
    {"mpeg4.avi", {Mutation::Excise, {0.6645}, "", 0, 16, 1033954421u}},          // #15
    {"h264.mkv", {Mutation::Overwrite, {0.8728}, "", 0, 5, 3340306200u}},         // #16
    {"h264.mp4", {Mutation::Overwrite, {0.2116}, "", 0, 51, 3081787934u}},        // #17
    {"mpeg4.avi", {Mutation::Cut, {0.3566}, "", 0, 31, 915312303u}},              // #23
    {"mpeg4.avi", {Mutation::Overwrite, {0.8699}, "", 0, 41, 3054578344u}},       // #27
    {"h264.mkv", {Mutation::Overwrite, {0.4293}, "", 0, 61, 1225612330u}},        // #28
    {"mpeg4.avi", {Mutation::Excise, {0.4353}, "", 0, 26, 2230756446u}},          // #35
    {"h264.mkv", {Mutation::Overwrite, {0.6445}, "", 0, 51, 3650384695u}},        // #44
    {"h264.mp4", {Mutation::Overwrite, {0.4659}, "", 0, 12, 238838033u}},         // #45
    {"h264.mkv", {Mutation::Overwrite, {0.9661}, "", 0, 50, 3727989277u}, true},  // #48
    {"mpeg4.avi", {Mutation::Overwrite, {0.0439}, "", 0, 13, 2496588365u}},       // #51
    {"h264.mp4", {Mutation::Overwrite, {0.6600}, "", 0, 52, 1908438800u}},        // #61
    {"mpeg4.avi", {Mutation::Excise, {0.0069}, "", 0, 226, 1215991403u}},         // #67
    {"mpeg4.avi", {Mutation::Excise, {0.3467}, "", 0, 44, 3087414055u}},          // #71
    {"mpeg4.avi", {Mutation::Tag, {}, "movi", 22, 10, 2994374635u}},              // #75
    {"h264.mkv", {Mutation::Overwrite, {0.9468}, "", 0, 63, 1258785025u}},        // #80
    {"h264.mkv", {Mutation::Overwrite, {0.1401}, "", 0, 11, 4213619943u}},        // #84
    {"h264.mkv", {Mutation::Overwrite, {0.1546}, "", 0, 25, 5186673u}},           // #92
    {"h264.mkv", {Mutation::Overwrite, {0.8350}, "", 0, 11, 3214292893u}},        // #108
    {"h264.mkv", {Mutation::Overwrite, {0.8334}, "", 0, 3, 255515588u}},          // #112
    {"h264.mp4", {Mutation::Overwrite, {0.5433}, "", 0, 37, 3074627849u}},        // #113
    {"mpeg4.avi", {Mutation::Overwrite, {0.3790}, "", 0, 30, 3981947437u}},       // #115
    {"h264.mkv", {Mutation::Overwrite, {0.6967}, "", 0, 2, 1767684440u}},         // #120
    {"h264.mkv", {Mutation::Overwrite, {0.5121}, "", 0, 27, 2351737803u}},        // #124
    {"h264.mp4", {Mutation::Overwrite, {0.8094}, "", 0, 31, 3059407182u}},        // #125
    {"h264.mkv", {Mutation::Overwrite, {0.6057}, "", 0, 37, 40443394u}},          // #128
    {"mpeg4.avi", {Mutation::Overwrite, {0.3466}, "", 0, 17, 3961305468u}},       // #131
    {"h264.mp4", {Mutation::Overwrite, {0.0229}, "", 0, 47, 980385489u}},         // #133
    {"h264.mkv", {Mutation::Overwrite, {0.8921}, "", 0, 14, 4062895301u}},        // #136
    {"h264.mkv", {Mutation::Overwrite, {0.2417}, "", 0, 38, 2873029955u}},        // #144
    {"h264.mkv", {Mutation::Overwrite, {0.1172}, "", 0, 31, 2254342357u}},        // #160
    {"h264.mkv", {Mutation::Overwrite, {0.6976}, "", 0, 34, 4008959859u}},        // #168
    {"h264.mp4", {Mutation::Overwrite, {0.3432}, "", 0, 40, 1021661335u}},        // #169
    {"h264.mkv", {Mutation::Overwrite, {0.1023}, "", 0, 10, 135333306u}},         // #172
    {"h264.mkv", {Mutation::Excise, {0.9645}, "", 0, 102, 3573853255u}, true},    // #176
    {"h264.mkv", {Mutation::Overwrite, {0.2610}, "", 0, 6, 897160704u}},          // #184
    {"h264.mp4", {Mutation::Overwrite, {0.7482}, "", 0, 56, 544498782u}},         // #189
    {"h264.mp4", {Mutation::Overwrite, {0.3052}, "", 0, 18, 927069448u}},         // #197
    {"h264.mkv", {Mutation::Overwrite, {0.3416}, "", 0, 50, 813106494u}},         // #200
    {"h264.mp4", {Mutation::Overwrite, {0.5902}, "", 0, 27, 2998346056u}},        // #201
    {"mpeg4.avi", {Mutation::Cut, {0.8946}, "", 0, 8, 2817037883u}},              // #203
    {"h264.mkv", {Mutation::Excise, {0.6067}, "", 0, 234, 3907942799u}},          // #212
    {"mpeg4.avi", {Mutation::Excise, {0.0100}, "", 0, 47, 3156736011u}},          // #219
    {"mpeg4.avi", {Mutation::Excise, {0.0741}, "", 0, 26, 1783494179u}},          // #235
    {"h264.mkv", {Mutation::Overwrite, {0.2257}, "", 0, 50, 1099329893u}},        // #236
    {"h264.mp4", {Mutation::Overwrite, {0.2776}, "", 0, 25, 3093618794u}},        // #237
    {"h264.mkv", {Mutation::Excise, {0.6757}, "", 0, 71, 2825677535u}, true},     // #32
    {"h264.mkv", {Mutation::Overwrite, {0.2834}, "", 0, 42, 1816823179u}, true},  // #56
    {"h264.mp4", {Mutation::Overwrite, {0.4440}, "", 0, 18, 2962726095u}, true},  // #89
    {"h264.mkv", {Mutation::Overwrite, {0.0313}, "", 0, 46, 1349447171u}, true},  // #96
    {"h264.mp4", {Mutation::Overwrite, {0.6264}, "", 0, 13, 1185572339u}, true},  // #101
    {"h264.mkv", {Mutation::Overwrite, {0.2852}, "", 0, 6, 1099092215u}, true},   // #104
    {"h264.mp4", {Mutation::Overwrite, {0.1146}, "", 0, 23, 1455004452u}, true},  // #117
    {"h264.mp4", {Mutation::Overwrite, {0.6213}, "", 0, 7, 2945053467u}, true},   // #121
    {"h264.mkv", {Mutation::Overwrite, {0.4581}, "", 0, 22, 3054727766u}, true},  // #132
    {"h264.mkv", {Mutation::Excise, {0.2225}, "", 0, 224, 4119923933u}, true},    // #180
    {"h264.mp4", {Mutation::Overwrite, {0.2143}, "", 0, 46, 779844442u}, true},   // #185
    {"h264.mkv", {Mutation::Overwrite, {0.8741}, "", 0, 5, 731284959u}, true},    // #196
};

// The run as a host of the library that leaves FFmpeg's log alone gives
// it, with the program's default host version; unroutedAgain: one that
// routed the log and gave it back before the run.
RunOutput unroutedHostRunInto(const char* cores, const std::string& video,
                              const std::string& folder, bool unroutedAgain) {
  std::vector<std::string> host{"taskset", "-c", cores, ANALYZE_ONCE_PATH};
  if (unroutedAgain) host.push_back("--unrouted-again");
  RunOutput r = runInto(host, video, folder, nullptr);
  r.out.clear();  // the host prints its outcome, not the protocol
  return r;
}

// A row as its test's name shows it: the source, the kind and the seed.
const char* const kKindNames[] = {"overwrite", "tag", "excise", "cut", "scramble"};

void PrintTo(const DamagedStream& c, std::ostream* out) {
  *out << c.source << " " << kKindNames[c.mutation.kind] << " seed " << c.mutation.seed;
}

std::string rowName(const ::testing::TestParamInfo<DamagedStream>& info) {
  std::string name = std::to_string(info.index) + "_" + info.param.source + "_" +
                     kKindNames[info.param.mutation.kind];
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
  return name;
}

class DamagedStreams : public ::testing::TestWithParam<DamagedStream> {};

}  // namespace

// The sanitizer slows the decoder's threads several times over, and there
// the damage of a few of these H.264 streams is told on some runs and not
// on others (a refusal or a concealment line alike), their results the same
// either way (why is not yet known): that build checks the results, once
// per set of cores, and the plain build whether and how much damage was
// told too, where it holds.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kDamageCountHeld = false;
constexpr int kDamageRunsPerCoreSet = 1;
#else
constexpr bool kDamageCountHeld = true;
constexpr int kDamageRunsPerCoreSet = 2;
#endif

// Frame-threaded decoders conceal damage differently from run to run; a
// damaged stream is decoded on one thread, so every run, on any number of
// cores, with the decoder's log routed (the program) or not (a library
// host), gives the same bytes and the same count of damaged packets; a
// stream whose damage is only concealed is damaged on every run of both.
TEST_P(DamagedStreams, GiveOneResultOnAnyCoresLogRoutedOrNot) {
  const DamagedStream& c = GetParam();
  TempDir videos, out;
  const std::string source = damageSource(c.source);
  const std::string video =
      mutatedCopy(source, c.mutation, videos.file(std::string("damaged-") + c.source));
  RunOutput expected = runInto({MOTION_ANALYZER_PATH}, video, out.path(), kDefaultHostVersion);
  if (c.concealedOnly && kDamageCountHeld) {
    if (isTheSweepsSource(c.source, source)) {
      EXPECT_NE(expected.damage, "");
    } else {
      std::cout << "the encoder gave other bytes than the sweep's source: " << c.source
                << " is held to one result only\n";
    }
  }
  for (const char* cores : {"0", "0,1", "0-63"}) {
    SCOPED_TRACE(cores);
    for (int i = 0; i < kDamageRunsPerCoreSet; ++i) {
      RunOutput program = runInto({"taskset", "-c", cores, MOTION_ANALYZER_PATH}, video, out.path(),
                                  kDefaultHostVersion);
      // Every other run, a host that routed the log and gave it back.
      RunOutput host = unroutedHostRunInto(cores, video, out.path(), i % 2 == 1);
      host.out = expected.out;
      for (RunOutput* run : {&program, &host}) {
        if (kDamageCountHeld) {
          EXPECT_EQ(run->damage, expected.damage);
        }
        run->damage = expected.damage;
        expectSameRun(*run, expected);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ReferenceIdentity, DamagedStreams, ::testing::ValuesIn(kDamagedStreams),
                         rowName);
