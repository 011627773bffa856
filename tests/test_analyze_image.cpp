// The analysis run end to end: the built program on small lossless videos
// whose pixels the tests choose, so every expected number is computed here
// from the known frames.
#include "AlgFunctions.h"
#include "Levmarq.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

using namespace testing_support;

namespace {

constexpr int kWidth = 20, kHeight = 10;  // 200 pixels: 15 % is 30, 10 % is 20
constexpr unsigned char kBackground = 100;

// Grey level of video frame f: flat through the lead-in and the reference
// frame (300), then rising and levelling off over the loop frames.
unsigned char risingLevel(int f) {
  // Frame 300 is the reference and frame 301 starts the rise at i = 0, where the formula also
  // gives 100, so the first loop frame equals the reference.
  if (f <= 300) return kBackground;
  const int i = f - 301;
  // At i = 60 the rise is 120 * (1 - 1/e) = 75.85, rounded to 76, so the level is 176. The level
  // cannot pass 220, which keeps it inside unsigned char and inside the 50 to 245 band that
  // SaturationOnLoopFrameOne shows is not counted as saturated.
  return static_cast<unsigned char>(kBackground + std::lround(120.0 * (1.0 - std::exp(-i / 60.0))));
}

cv::Mat risingFrame(int f) { return greyFrame(kWidth, kHeight, risingLevel(f)); }

// The file name is fixed, so each video needs its own TempDir. Frames are numbered from 0: a video
// of 701 frames ends with frame 700.
std::string videoOf(const TempDir& dir, int frames,
                    const std::function<cv::Mat(int)>& make = risingFrame) {
  const std::string path = dir.file("test.avi");
  writeLosslessVideo(path, frames, make);
  return path;
}

// The motion value of a uniform frame against the uniform reference: the
// same term at every pixel, added one by one in single precision.
double uniformMotion(unsigned char ref, unsigned char cmp) {
  float sum = 0;
  const float term = PixelTerm(ref, cmp, 1);
  for (int i = 0; i < kWidth * kHeight; ++i) sum += term;
  return sum;
}

// Matches the "%f" form of the program's printed numbers; 0.1 becomes "0.100000". Tests that
// compare numbers parse this text back, so both sides carry the same rounding.
std::string sixDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

std::string progressLine(int counter) {
  // The division is done in single precision and only then widened for printing. Counter 10 gives
  // "0.083333".
  return sixDecimals(static_cast<float>(counter) / 120.0f);
}

std::vector<std::string> expectedStdoutUpTo(const std::string& video, int samples) {
  // The lead-in accounts for counter 10 and each sample adds one. With samples = 1 the last line
  // is 11/120, "0.091667"; with 80 it is 90/120, "0.750000", and the list has 84 lines.
  std::vector<std::string> lines = {"File Path " + video, "", "START", progressLine(10)};
  for (int s = 1; s <= samples; ++s) lines.push_back(progressLine(10 + s));
  return lines;
}

}  // namespace

// 279 is the largest count that still fails in the lead-in; the next test shows 280 getting
// through it. The failed run still exits with 0, writes results.json and adds one history record.
TEST(SamplingPass, TooFewFramesFailInTheLeadIn) {
  TempDir dir;
  const std::string video = videoOf(dir, 279);
  const ProcessResult r = runAnalyzer({video, "312", "1.0", dir.path()});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(splitLines(r.out), (std::vector<std::string>{"File Path " + video, "", "START",
                                                         "Error during reading frame"}));
  EXPECT_EQ(runLogMessages(dir.path()),
            (std::vector<std::string>{"Video file path " + video, "START",
                                      "Fail while skipping 300 frames.",
                                      "Error during reading frame"}));
  const auto json = nlohmann::json::parse(readFile(dir.file("results.json")));
  EXPECT_EQ(json["IsUnableToTest"], true);
  EXPECT_EQ(json["QC"], true);
  EXPECT_EQ(parseHistory(dir.file("Tests.xml")).size(), 1u);
}

// Here the lead-in is reported as done, so progressLine(10) appears, and it is the reference frame
// that is missing. Unlike a lead-in failure, this leaves IsUnableToTest false.
TEST(SamplingPass, LeadInWithTenFailuresButNoReferenceFrameStops) {
  for (int frames : {280, 290}) {
    TempDir dir;
    const std::string video = videoOf(dir, frames);
    const ProcessResult r = runAnalyzer({video, "312", "1.0", dir.path()});
    EXPECT_EQ(splitLines(r.out), (std::vector<std::string>{"File Path " + video, "", "START",
                                                           progressLine(10),
                                                           "Error during reading frame"}))
        << frames;
    EXPECT_EQ(runLogMessages(dir.path()),
              (std::vector<std::string>{"Video file path " + video, "START",
                                        "Skiped first 300 frames",
                                        "Reference frame is empty after 300 frames read ",
                                        "Error during reading frame"}));
    const auto json = nlohmann::json::parse(readFile(dir.file("results.json")));
    EXPECT_EQ(json["IsUnableToTest"], false);
  }
}

// Frames 0 to 699 exist and frame 700 does not. All 80 sample lines are printed before the missing
// frame is met, so the error follows a full set of progress lines.
TEST(SamplingPass, SevenHundredFramesStopAtTheLastLoopFrame) {
  TempDir dir;
  const std::string video = videoOf(dir, 700);
  const ProcessResult r = runAnalyzer({video, "312", "1.0", dir.path()});
  auto expected = expectedStdoutUpTo(video, 80);
  expected.push_back("Error during reading frame");
  EXPECT_EQ(splitLines(r.out), expected);
  const auto log = runLogMessages(dir.path());
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[3], "Frame is empty after 699 frames read ");
  EXPECT_FALSE(fileExists(dir.file("test.txt"))) << "no final measures, no dump";
  EXPECT_EQ(parseHistory(dir.file("Tests.xml")).size(), 1u);
}

TEST(SamplingPass, SaturationOnLoopFrameOne) {
  // The cases sit on both sides of each limit. White: 30 of 200 pixels is 0.15 and stops the run,
  // 29 is 0.145 and does not. Black: 20 is 0.10 and stops, 19 is 0.095 and does not. Levels 245
  // and 50 do not count even over 60 pixels, 30 % of the frame.
  struct Case {
    unsigned char level;  // the saturated pixels' grey level
    int pixels;
    bool stops;
  } cases[] = {{246, 30, true}, {246, 29, false}, {245, 60, false},
               {49, 20, true},  {49, 19, false},  {50, 60, false}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string video = videoOf(dir, 701, [&](int f) {
      cv::Mat m = risingFrame(f);
      if (f == 302) {  // loop frame 1
        // Pixels are filled row by row, so 60 of them cover rows 0 to 2. The rest of the frame
        // keeps its rising level of 102, which counts as neither white nor black.
        for (int p = 0; p < c.pixels; ++p) m.at<cv::Vec3b>(p / kWidth, p % kWidth) = cv::Vec3b(c.level, c.level, c.level);
      }
      return m;
    });
    const ProcessResult r = runAnalyzer({video, "312", "1.0", dir.path()});
    const auto lines = splitLines(r.out);
    const auto json = nlohmann::json::parse(readFile(dir.file("results.json")));
    const float fraction = static_cast<float>(c.pixels) / 200.0f;
    const bool white = c.level > 200;
    // The fraction is recorded whether or not the run stops; only the uncounted levels 245 and 50
    // expect 0.
    EXPECT_EQ(json[white ? "WhiteFull" : "BlackFull"].get<double>(),
              std::stod(sixDecimals(c.level == 245 || c.level == 50 ? 0.0 : fraction)))
        << int(c.level) << " " << c.pixels;
    EXPECT_EQ(json["IsUnableToTest"], c.stops);
    if (c.stops) {
      // The stop comes after the first sample's progress line, and the output closes with END, not
      // with an error line.
      auto expected = expectedStdoutUpTo(video, 1);
      expected.push_back("END");
      EXPECT_EQ(lines, expected);
      EXPECT_EQ(runLogMessages(dir.path())[3], "Exceed full white or black threshold.");
      EXPECT_EQ(json["FSCR"], 0.0);
    } else {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "END");
      EXPECT_EQ(lines.size(), 3u + 82u + 2u);
    }
  }
}
