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
  // The curve starts at frame 301 with no rise. Frame 302 gets 100 + 1.98, rounded to 102, and the
  // last sampled frame, 696, gets 220. The levels stay clear of the saturation bounds 50 and 245,
  // so an unaltered rising video is not stopped by them.
  if (f <= 300) return kBackground;
  const int i = f - 301;
  return static_cast<unsigned char>(kBackground + std::lround(120.0 * (1.0 - std::exp(-i / 60.0))));
}

cv::Mat risingFrame(int f) { return greyFrame(kWidth, kHeight, risingLevel(f)); }

std::string videoOf(const TempDir& dir, int frames,
                    const std::function<cv::Mat(int)>& make = risingFrame) {
  // The name is fixed, so a folder holds one test video at a time, and the dump checked later
  // takes its name from it.
  const std::string path = dir.file("test.avi");
  writeLosslessVideo(path, frames, make);
  return path;
}

// The motion value of a uniform frame against the uniform reference: the
// same term at every pixel, added one by one in single precision.
double uniformMotion(unsigned char ref, unsigned char cmp) {
  // Multiplying the term by 200 could round differently from 200 float additions, so the loop
  // repeats them. Levels 100 and 102 differ by a term of about 1.9, which the filter turns into 0.
  float sum = 0;
  const float term = PixelTerm(ref, cmp, 1);
  for (int i = 0; i < kWidth * kHeight; ++i) sum += term;
  return sum;
}

std::string sixDecimals(double value) {
  char text[64];
  // Expected numbers pass through the same six-decimal text as the output, so comparisons happen
  // at the written precision, not at that of the float.
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

// Counter 10 gives 0.083333, 90 gives 0.750000 and 100 gives 0.833333. The division is done in
// float before the value is printed.
std::string progressLine(int counter) { return sixDecimals(static_cast<float>(counter) / 120.0f); }

std::vector<std::string> expectedStdoutUpTo(const std::string& video, int samples) {
  // The line for counter 10 comes once the lead-in has passed, then one line follows per sample,
  // so 80 samples end at counter 90.
  std::vector<std::string> lines = {"File Path " + video, "", "START", progressLine(10)};
  for (int s = 1; s <= samples; ++s) lines.push_back(progressLine(10 + s));
  return lines;
}

}  // namespace

TEST(SamplingPass, TooFewFramesFailInTheLeadIn) {
  TempDir dir;
  // One frame fewer than the 280 that get past the lead-in in the next test. Here no progress line
  // appears and the result is marked unable to test, yet the process still exits with 0.
  const std::string video = videoOf(dir, 279);
  const ProcessResult r = runAnalyzer({video, knownCamera(), "1.0", dir.path()});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(splitLines(r.out), (std::vector<std::string>{"File Path " + video, "", "START",
                                                         "Error during reading frame"}));
  EXPECT_EQ(
      runLogMessages(dir.path()),
      (std::vector<std::string>{"Video file path " + video, "START",
                                "Fail while skipping 300 frames.", "Error during reading frame"}));
  const auto json = nlohmann::json::parse(readFile(dir.file("results.json")));
  EXPECT_EQ(json["IsUnableToTest"], true);
  EXPECT_EQ(json["QC"], true);
  EXPECT_EQ(parseHistory(dir.file("Tests.xml")).size(), 1u);
}

TEST(SamplingPass, LeadInWithTenFailuresButNoReferenceFrameStops) {
  // Both videos end before frame 300, so the lead-in passes but there is no reference frame.
  // Unlike a failure in the lead-in, this leaves IsUnableToTest false.
  for (int frames : {280, 290}) {
    TempDir dir;
    const std::string video = videoOf(dir, frames);
    const ProcessResult r = runAnalyzer({video, knownCamera(), "1.0", dir.path()});
    EXPECT_EQ(splitLines(r.out),
              (std::vector<std::string>{"File Path " + video, "", "START", progressLine(10),
                                        "Error during reading frame"}))
        << frames;
    EXPECT_EQ(
        runLogMessages(dir.path()),
        (std::vector<std::string>{"Video file path " + video, "START", "Skiped first 300 frames",
                                  "Reference frame is empty after 300 frames read ",
                                  "Error during reading frame"}));
    const auto json = nlohmann::json::parse(readFile(dir.file("results.json")));
    EXPECT_EQ(json["IsUnableToTest"], false);
  }
}

TEST(SamplingPass, SevenHundredFramesStopAtTheLastLoopFrame) {
  TempDir dir;
  // One frame short of the 701 that a full run needs. All 80 samples are still printed; the run
  // then ends with the read error instead of the final progress line and END.
  const std::string video = videoOf(dir, 700);
  const ProcessResult r = runAnalyzer({video, knownCamera(), "1.0", dir.path()});
  auto expected = expectedStdoutUpTo(video, 80);
  expected.push_back("Error during reading frame");
  EXPECT_EQ(splitLines(r.out), expected);
  const auto log = runLogMessages(dir.path());
  // Stops the test here if messages are missing, since the next line indexes into the list.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[3], "Frame is empty after 699 frames read ");
  EXPECT_FALSE(fileExists(dir.file("test.txt"))) << "no final measures, no dump";
  EXPECT_EQ(parseHistory(dir.file("Tests.xml")).size(), 1u);
}

TEST(SamplingPass, SaturationOnLoopFrameOne) {
  // The pairs sit on both sides of each limit. White counts levels above 245 and stops at 30 of
  // 200 pixels, 0.15; black counts levels below 50 and stops at 20, 0.10. Levels 245 and 50 do not
  // count, even with 60 pixels.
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
        // Fills the frame row by row from the top left: 30 pixels cover row 0 and half of row 1.
        for (int p = 0; p < c.pixels; ++p)
          m.at<cv::Vec3b>(p / kWidth, p % kWidth) = cv::Vec3b(c.level, c.level, c.level);
      }
      return m;
    });
    const ProcessResult r = runAnalyzer({video, knownCamera(), "1.0", dir.path()});
    const auto lines = splitLines(r.out);
    const auto json = nlohmann::json::parse(readFile(dir.file("results.json")));
    const float fraction = static_cast<float>(c.pixels) / 200.0f;
    const bool white = c.level > 200;
    // The fraction is reported whether or not it stops the run, so 29 white pixels give 0.145.
    // Pixels exactly on a bound give 0.
    EXPECT_EQ(json[white ? "WhiteFull" : "BlackFull"].get<double>(),
              std::stod(sixDecimals(c.level == 245 || c.level == 50 ? 0.0 : fraction)))
        << int(c.level) << " " << c.pixels;
    EXPECT_EQ(json["IsUnableToTest"], c.stops);
    if (c.stops) {
      // Only loop frame 0 has been sampled when the run stops, so one sample line precedes END.
      // This stop prints no read error and leaves the measures at 0.
      auto expected = expectedStdoutUpTo(video, 1);
      expected.push_back("END");
      EXPECT_EQ(lines, expected);
      EXPECT_EQ(runLogMessages(dir.path())[3], "Exceed full white or black threshold.");
      EXPECT_EQ(json["FSCR"], 0.0);
    } else {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "END");
      // Three opening lines, 82 progress lines (counters 10 to 90, then 100), and finally "1.0"
      // and END.
      EXPECT_EQ(lines.size(), 3u + 82u + 2u);
    }
  }
}

// The whole run.

namespace {

// The final measures recomputed in the test from the known frames.
struct Expected {
  // Kept beside the smoothed values because smoothing works in place and the dump check needs
  // both.
  double raw[80];
  double smoothed[80];
  double baseline = 0, slope = 0, tailMean = 0, rsqr = 0;
  float fscr = 0, fvelocity = 0, fvscr = 0, msc = 0;
  int score = 0;
};

Expected expectedFor(const std::function<unsigned char(int)>& level) {
  Expected e;
  const unsigned char ref = level(300);
  // The baseline comes from loop frame 1, frame 302, which is not among the samples: those are
  // every fifth frame, 301, 306 and so on up to 696.
  e.baseline = uniformMotion(ref, level(302));
  for (int i = 0; i < 80; ++i) e.raw[i] = e.smoothed[i] = uniformMotion(ref, level(301 + 5 * i));
  // Must come before the slope, the tail mean, the fit and FSCR, since all of them read the
  // smoothed array.
  RunningAvgB(e.smoothed, 0, 2, 80);
  e.slope = LinearFit(e.smoothed, 60, 5, 80);
  e.tailMean = calculateAverage(e.smoothed, 60, 80);
  LMstat st;
  // The fit state is initialised before StartFitting receives it. The 0.85f passed there is
  // widened from float, slightly above the double 0.85, and the same widened value is used in the
  // comparison further down.
  levmarq_init(&st);
  double p[4];
  e.rsqr = StartFitting(4, p, 80, e.smoothed, nullptr, 5, &st, static_cast<double>(0.85f));
  float sum = 0;
  // Averages every second sample of the tail, 60, 62 up to 78, which makes ten values. Each
  // addition is done in double and narrowed back to float, and that rounding at every step is part
  // of the expected result.
  for (int i = 60; i < 80; i += 2)
    sum = static_cast<float>(static_cast<double>(sum) + e.smoothed[i]);
  e.fscr = sum / 10.0f;
  // Keeps the logarithm's argument above 0; otherwise the velocity stays 0. One logarithm is
  // single precision and the other double, so with a baseline of 0 only their rounding difference
  // remains.
  if (e.baseline < e.fscr) {
    e.fvelocity = static_cast<float>(static_cast<double>(logf(e.fscr)) -
                                     std::log(static_cast<double>(e.fscr) - e.baseline));
  }
  e.fvscr = e.fscr * e.fvelocity / 1000000.0f;
  // Both conditions are needed to clear FVSCR: a low tail and a poor fit. A poor fit on a high
  // tail keeps the value, and the run is reported as unable to test instead.
  if (e.tailMean < 20000 && e.rsqr < static_cast<double>(0.85f)) e.fvscr = 0;
  // Without this guard an FVSCR of 0 would give the polynomial's constant, 1.5068, where a run
  // that measures nothing must report 0. For an FVSCR of 1 the result is about 36.32.
  if (e.fvscr > 0) {
    const double f = e.fvscr;
    e.msc = static_cast<float>(((0.2862 * std::pow(f, 3) - 4.2847 * std::pow(f, 2)) + 38.811 * f) +
                               1.5068);
  }
  e.score = CalcTalvoScore(e.msc);
  return e;
}

std::string finalLogLine(const Expected& e) {
  return "Final Results FVSCR: " + sixDecimals(e.fvscr) + " MSC: " + sixDecimals(e.msc) +
         " Score: " + std::to_string(e.score) + " Rsqr: " + sixDecimals(static_cast<float>(e.rsqr));
}

void expectResultFiles(const TempDir& dir, const Expected& e, bool unable) {
  const auto json = nlohmann::json::parse(readFile(dir.file("results.json")));
  EXPECT_EQ(json["FSCR"].get<double>(), std::stod(sixDecimals(e.fscr)));
  EXPECT_EQ(json["FVelocity"].get<double>(), std::stod(sixDecimals(e.fvelocity)));
  EXPECT_EQ(json["FVSCR"].get<double>(), std::stod(sixDecimals(e.fvscr)));
  EXPECT_EQ(json["MSC"].get<double>(), std::stod(sixDecimals(e.msc)));
  EXPECT_EQ(json["SCORE"], e.score);
  EXPECT_EQ(json["RSQR"].get<double>(), std::stod(sixDecimals(static_cast<float>(e.rsqr))));
  EXPECT_EQ(json["SLOPE"].get<double>(), std::stod(sixDecimals(static_cast<float>(e.slope))));
  // In the completed runs checked here QC is the opposite of IsUnableToTest. That does not hold
  // for a failed lead-in, where both are true.
  EXPECT_EQ(json["QC"], !unable);
  EXPECT_EQ(json["IsUnableToTest"], unable);
  const auto records = parseHistory(dir.file("Tests.xml"));
  ASSERT_FALSE(records.empty());
  const Record& last = records.back();
  // The positions used below rely on a complete record in its fixed field order; the later fields
  // are looked up by name.
  ASSERT_EQ(last.size(), recordFieldCount());
  EXPECT_EQ(last[4], (std::pair<std::string, std::string>("FSCR", sixDecimals(e.fscr))));
  EXPECT_EQ(last[6], (std::pair<std::string, std::string>("FVSCR", sixDecimals(e.fvscr))));
  EXPECT_EQ(fieldOf(last, "R-sqr"), sixDecimals(static_cast<float>(e.rsqr)));
  EXPECT_EQ(fieldOf(last, "Is_Unable_To_Test"), unable ? "true" : "false");
}

}  // namespace

TEST(WholeRun, TypicalRunPrintsAndWritesEveryResult) {
  TempDir dir;
  const std::string video = videoOf(dir, 701);
  const ProcessResult r = runAnalyzer({video, knownCamera(), "3.1", dir.path()});
  EXPECT_EQ(r.exitStatus, 0);
  auto lines = expectedStdoutUpTo(video, 80);
  lines.insert(lines.end(), {progressLine(100), "1.0", "END"});
  EXPECT_EQ(splitLines(r.out), lines);

  const Expected e = expectedFor(risingLevel);
  // Tail levels of 219 and 220 against 100 give about 28,000 per frame, so the rule for low tails
  // plays no part in this run.
  ASSERT_GE(e.tailMean, 20000) << "fixture: a high tail";
  EXPECT_EQ(runLogMessages(dir.path()),
            (std::vector<std::string>{"Video file path " + video, "START",
                                      "Skiped first 300 frames", finalLogLine(e), "END"}));
  const auto dump = splitLines(readFile(dir.file("test.avitxt")));
  ASSERT_EQ(dump.size(), 80u);
  for (int i = 0; i < 80; ++i) {
    // The dump holds the first two and last two samples as measured and the 76 between them
    // smoothed, each followed by a comma.
    const bool sampled = i < 2 || i >= 78;
    EXPECT_EQ(dump[i], sixDecimals(sampled ? e.raw[i] : e.smoothed[i]) + ",") << i;
  }
  EXPECT_NE(e.raw[40], e.smoothed[40]) << "fixture: smoothing changes the middle";
  expectResultFiles(dir, e, false);
  EXPECT_GT(e.fvscr, 0);
}

TEST(WholeRun, StaticVideoMeasuresNothing) {
  TempDir dir;
  // Each frame equals the reference, so all terms are 0. The baseline is then not below FSCR, the
  // velocity stays 0, and the zeros carry through to the score. The run still counts as able to
  // test.
  const std::string video = videoOf(dir, 701, [](int) { return greyFrame(kWidth, kHeight, 90); });
  const ProcessResult r = runAnalyzer({video, knownCamera(1), "3.1", dir.path()});
  EXPECT_EQ(splitLines(r.out).back(), "END");
  const auto json = nlohmann::json::parse(readFile(dir.file("results.json")));
  for (const char* key : {"FSCR", "FVelocity", "FVSCR", "MSC", "RSQR", "SLOPE"}) {
    EXPECT_EQ(json[key].get<double>(), 0.0) << key;
  }
  EXPECT_EQ(json["SCORE"], 0);
  EXPECT_EQ(json["QC"], true);
  EXPECT_EQ(json["IsUnableToTest"], false);
  EXPECT_EQ(runLogMessages(dir.path())[3],
            "Final Results FVSCR: 0.000000 MSC: 0.000000 Score: 0 Rsqr: 0.000000");
}

TEST(WholeRun, HighTailWithPoorFitIsUnableToTest) {
  // Loop frames jump between bright levels: a tail far above 20000 that no
  // smooth curve follows.
  const auto level = [](int f) -> unsigned char {
    if (f <= 300) return kBackground;
    // Consecutive samples, five frames apart, rise by 3 levels and wrap: 235, 238 up to 253, then
    // 200. Even level 200 gives about 22,900 against 100, so the tail mean stays above 20000.
    // Frame 302 gets 202, which does not count as saturated.
    return static_cast<unsigned char>(200 + (f * 7919) % 56);
  };
  const Expected e = expectedFor(level);
  ASSERT_GE(e.tailMean, 20000) << "fixture";
  ASSERT_LT(e.rsqr, 0.85) << "fixture";
  TempDir dir;
  const std::string video =
      videoOf(dir, 701, [&](int f) { return greyFrame(kWidth, kHeight, level(f)); });
  const ProcessResult r = runAnalyzer({video, knownCamera(), "3.1", dir.path()});
  EXPECT_EQ(splitLines(r.out).back(), "END");
  expectResultFiles(dir, e, true);
  EXPECT_NE(e.fvscr, 0) << "a high tail keeps FVSCR as computed";
}

TEST(WholeRun, TwoRunsIntoOneFolderKeepBothRecords) {
  TempDir dir;
  const std::string video = videoOf(dir, 701);
  runAnalyzer({video, knownCamera(), "first", dir.path()});
  runAnalyzer({video, knownCamera(1), "second", dir.path()});
  const auto records = parseHistory(dir.file("Tests.xml"));
  // The history and the log grow with each run, to two records and 2 * 5 messages, while
  // results.json and the dump hold the last run only.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(fieldOf(records[0], "App-Version"), "first");
  EXPECT_EQ(fieldOf(records[1], "App-Version"), "second");
  EXPECT_EQ(fieldOf(records[1], "CameraID"), knownCamera(1));
  const auto json = nlohmann::json::parse(readFile(dir.file("results.json")));
  EXPECT_EQ(json["App_Version"], "second");
  EXPECT_EQ(json["Camera_ID"], knownCamera(1));
  EXPECT_EQ(splitLines(readFile(dir.file("test.avitxt"))).size(), 80u);
  EXPECT_EQ(runLogMessages(dir.path()).size(), 10u);
}
