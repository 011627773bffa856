// The frame strip: its size and panels as drawn from frames of any shape,
// the batch job's strip and the run page that shows it, and motion-report
// --frames for a run made elsewhere, which adds only the strip and the page.
#include "FrameStrip.h"
#include "ReportTestSupport.h"
#include "host/VideoFacts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace testing_support;
using namespace report_testing;
namespace fs = std::filesystem;

namespace {

constexpr unsigned char kLevel = 100, kMoved = 140;

struct Rgb {
  unsigned char r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

Rgb pixelAt(const Png& png, int x, int y) {
  const size_t at = 3 * (static_cast<size_t>(y) * static_cast<size_t>(png.width) + x);
  return {png.rgb[at], png.rgb[at + 1], png.rgb[at + 2]};
}

// The colours of a box, each once.
std::vector<Rgb> coloursIn(const Png& png, const report::StripLayout::Box& box) {
  std::vector<Rgb> colours;
  for (int y = box.y; y < box.y + box.height; ++y) {
    for (int x = box.x; x < box.x + box.width; ++x) {
      const Rgb c = pixelAt(png, x, y);
      if (std::find(colours.begin(), colours.end(), c) == colours.end()) colours.push_back(c);
    }
  }
  return colours;
}

// A frame at kLevel whose left half is at movedLevel.
report::GreyFrame frameOf(int width, int height, unsigned char movedLevel) {
  report::GreyFrame f;
  f.width = width;
  f.height = height;
  f.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), kLevel);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width / 2; ++x) f.pixels[static_cast<size_t>(y * width + x)] = movedLevel;
  }
  return f;
}

Png drawn(const report::StripFrames& frames, const TempDir& dir) {
  std::string png, error;
  EXPECT_TRUE(report::frameStripPng(frames, png, error)) << error;
  const std::string path = dir.file("strip.png");
  writeFile(path, png);
  return readPng(path);
}

struct StripCase {
  const char* name;
  int width, height;
  bool moved;  // the last sample's left half moved
};

const StripCase kStrips[] = {
    {"a still video smaller than a panel", 24, 16, false},
    {"a still full HD video", 1920, 1080, false},
    {"a moving 4K video", 3840, 2160, true},
    {"a moving tall video", 100, 400, true},
    {"a still wide video", 4000, 100, false},
};

TEST(FrameStrip, FitsItsWidthAndDrawsEachPanel) {
  TempDir dir;
  for (const StripCase& c : kStrips) {
    SCOPED_TRACE(c.name);
    report::StripFrames frames;
    frames.reference = frameOf(c.width, c.height, kLevel);
    frames.first = frames.reference;
    frames.last = frameOf(c.width, c.height, c.moved ? kMoved : kLevel);
    frames.samples = 80;
    frames.lastIndex = 79;
    const Png png = drawn(frames, dir);
    ASSERT_TRUE(png.ok);
    const report::StripLayout layout = report::stripLayout(c.width, c.height);
    EXPECT_LE(png.width, report::kStripMaxWidth);
    EXPECT_EQ(png.width, layout.width);
    EXPECT_EQ(png.height, layout.height);
    // The grey panels hold the reference's grey.
    const std::vector<Rgb> reference =
        coloursIn(png, layout.panels[report::StripLayout::kReference]);
    ASSERT_EQ(reference.size(), 1u);
    EXPECT_TRUE(reference[0] == (Rgb{kLevel, kLevel, kLevel}));
    // The heat panel: the colour bar's bottom where nothing moved, its top
    // where the most did.
    const report::StripLayout::Box& bar = layout.bar;
    const Rgb zero = pixelAt(png, bar.x, bar.y + bar.height - 1), top = pixelAt(png, bar.x, bar.y);
    const std::vector<Rgb> heat = coloursIn(png, layout.panels[report::StripLayout::kHeat]);
    EXPECT_NE(std::find(heat.begin(), heat.end(), zero), heat.end());
    EXPECT_EQ(std::find(heat.begin(), heat.end(), top) != heat.end(), c.moved);
    if (!c.moved) {
      EXPECT_EQ(heat.size(), 1u);
    }
  }
}

TEST(FrameStrip, NeedsAReferenceAndASampleOfOneSize) {
  report::StripFrames frames;
  std::string png, error;
  EXPECT_FALSE(report::frameStripPng(frames, png, error));
  frames.reference = frameOf(24, 16, kLevel);
  frames.first = frames.last = frameOf(16, 24, kLevel);
  frames.samples = 1;
  EXPECT_FALSE(report::frameStripPng(frames, png, error));
  EXPECT_FALSE(error.empty());
}

std::map<std::string, std::string> filesOf(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(folder))
    files[e.path().filename().string()] = readFile(e.path().string());
  return files;
}

TEST(FrameStrip, TheBatchJobKeepsOneAndItsPageShowsIt) {
  TempDir dir;
  const std::string video = dir.file("rise.avi"), folder = dir.file("run");
  writeRisingVideo(video);
  const ProcessResult job = runProgram(MOTION_BATCH_JOB_PATH, {"run", folder, video, "312", "1.0"});
  ASSERT_EQ(job.exitStatus, 0) << job.err;
  const Png strip = readPng(folder + "/frames.png");
  ASSERT_TRUE(strip.ok);
  EXPECT_LE(strip.width, report::kStripMaxWidth);
  const std::string page = readFile(folder + "/rise.avi.html");
  EXPECT_NE(page.find("<img class=\"frames\" id=\"frames\""), std::string::npos);
}

// A run made by the program: --frames adds the strip and the page, and the
// page names the video; nothing of the run's files changes.
TEST(FrameStrip, MotionReportDrawsOneForARunMadeElsewhereAndWritesNothingElse) {
  TempDir dir;
  const std::string video = dir.file("rise.avi"), folder = dir.file("run");
  writeRisingVideo(video);
  fs::create_directory(folder);
  ASSERT_EQ(runAnalyzer({video, "312", "1.0", folder}).exitStatus, 0);
  const std::map<std::string, std::string> before = filesOf(folder);
  const ProcessResult report = runReport({"--html", "--frames", video, folder});
  ASSERT_EQ(report.exitStatus, 0) << report.err;
  std::map<std::string, std::string> after = filesOf(folder);
  const std::string page = after["rise.avi.html"];
  EXPECT_TRUE(readPng(folder + "/frames.png").ok);
  after.erase("rise.avi.html");
  after.erase("frames.png");
  EXPECT_EQ(after, before);
  host::VideoFacts facts = host::VideoFacts::of(video);
  facts.hash(video);
  EXPECT_NE(page.find("id=\"frames\""), std::string::npos);
  EXPECT_NE(page.find(video), std::string::npos);
  EXPECT_NE(page.find(facts.bytes + " bytes"), std::string::npos);
  EXPECT_NE(page.find(facts.sha256), std::string::npos);
  // Another video than the run's is refused.
  const std::string other = dir.file("other.avi");
  fs::copy_file(video, other);
  EXPECT_EQ(runReport({"--html", "--frames", other, folder}).exitStatus, 1);
  // Without --html it is wrong usage.
  EXPECT_EQ(runReport({"--frames", video, folder}).exitStatus, 2);
}

}  // namespace
