// The program's standard output and every file it leaves, byte for byte,
// against copies kept in tests/golden: a completed run (twice into one
// folder, so the history is created and then appended to) and each way a
// run stops. Timestamps and the video's temporary path are masked. Set
// MA_WRITE_GOLDEN=1 to write the copies anew after an intended change.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const cv::Size kStopSize(20, 10), kRisingSize(160, 120);
constexpr double kRise = 120, kTau = 2;
constexpr unsigned char kBackground = 100, kNearWhite = 250;
constexpr int kReferenceFrame = 300, kFullLength = 701, kRampLevels = 90;
const char kVideoMask[] = "<VIDEO>";
const char kTimestampMask[] = "<TIME>";
constexpr size_t kTimestampLength = 19;  // "dd/MM/YYYY HH:mm:ss"
const char kStdoutName[] = "stdout.txt";

struct Case {
  const char* name;
  int frames;  // 0: no video is written; -1: a text file stands in for one
  unsigned char loopLevel;
  const char* camera;
  int runs;
};

const Case kCases[] = {
    {"completed", 701, 0, "312", 2},          {"completed-119", 701, 0, "119", 1},
    {"saturated", 701, kNearWhite, "312", 1}, {"lead-in-failed", 279, 0, "312", 1},
    {"reference-empty", 300, 0, "312", 1},    {"frame-empty", 500, 0, "312", 1},
    {"open-failed", -1, 0, "312", 1},         {"wrong-camera", 701, 0, "999", 1},
    {"video-not-found", 0, 0, "312", 1},
};

// Uniform frames, flat up to the reference frame. A completed run's video
// is larger and rises towards a plateau, so that its measures and score are
// not zero; the stops get a ramp or the case's flat level.
void writeVideo(const Case& c, const std::string& path) {
  if (c.frames < 0) return writeFile(path, "not a video");
  if (c.frames == 0) return;
  const bool rising = c.frames == kFullLength && c.loopLevel == 0;
  const cv::Size size = rising ? kRisingSize : kStopSize;
  writeLosslessVideo(path, c.frames, [&](int f) {
    const int i = f - kReferenceFrame - 1;
    int level = c.loopLevel != 0 ? c.loopLevel : kBackground + (i < 0 ? 0 : i % kRampLevels);
    if (rising) level = kBackground + (i < 0 ? 0 : std::lround(kRise * (1 - std::exp(-i / kTau))));
    return greyFrame(size.width, size.height, f <= kReferenceFrame ? kBackground : level);
  });
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string maskTimestamps(const std::string& log) {
  std::string masked;
  for (const std::string& line : splitLines(log)) {
    masked += kTimestampMask + line.substr(std::min(line.size(), kTimestampLength)) + "\n";
  }
  return masked;
}

// Every file the runs left, by name, with the masks applied.
std::map<std::string, std::string> outputsOf(const std::string& folder, const std::string& out,
                                             const std::string& video) {
  std::map<std::string, std::string> files = {{kStdoutName, replaceAll(out, video, kVideoMask)}};
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    std::string bytes = readFile(e.path().string());
    if (name == "AlgorithmLog.txt") bytes = maskTimestamps(replaceAll(bytes, video, kVideoMask));
    files[name] = bytes;
  }
  return files;
}

std::map<std::string, std::string> goldenOf(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) {
    files[e.path().filename().string()] = readFile(e.path().string());
  }
  return files;
}

void writeGolden(const std::string& folder, const std::map<std::string, std::string>& files) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const auto& [name, bytes] : files) writeFile(folder + "/" + name, bytes);
}

}  // namespace

TEST(Golden, EveryOutcomeGivesTheKeptBytes) {
  const bool rewrite = std::getenv("MA_WRITE_GOLDEN") != nullptr;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir videos, out;
    const std::string video = videos.file("clip.avi");
    writeVideo(c, video);
    std::string stdoutText;
    for (int i = 0; i < c.runs; ++i) {
      stdoutText += runAnalyzer({video, c.camera, "2.0", out.path()}).out;
    }
    const auto actual = outputsOf(out.path(), stdoutText, video);
    const std::string golden = std::string(GOLDEN_DIR) + "/" + c.name;
    if (rewrite) writeGolden(golden, actual);
    const auto expected = goldenOf(golden);
    ASSERT_EQ(actual.size(), expected.size());
    for (const auto& [name, bytes] : expected) {
      ASSERT_TRUE(actual.count(name) != 0) << name;
      EXPECT_EQ(actual.at(name), bytes) << name;
    }
  }
}
