/*
 * Checks the pixel-difference measure, the saturation count and the grey conversion against values
 * worked out in the test code. literalTerm and literalSum rebuild the measure with plain powf and
 * pow calls, and the results are compared as raw bytes, so a difference in the last bit fails. The
 * sum tests loop over kSums, which puts CalcSumDiffWithFilter and CalcSumDiffLiteral under the
 * same inputs and holds both to literalSum. Random images come from fixed seeds, which makes a
 * failure repeatable.
 */
#include "AlgFunctions.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace {

// The per-pixel formula written out literally, as the reference the
// table-driven measure must match bit for bit.
float literalTerm(unsigned char a, unsigned char b, int filter) {
  // Both powers are rounded to float before the subtraction, and only the difference is widened
  // for scaling; computing in double throughout would change the last bits. For 0 and 30: 164.3 *
  // 0.0626 = 10.29.
  const float diff =
      std::fabs(powf(static_cast<float>(a), 1.5f) - powf(static_cast<float>(b), 1.5f));
  const float term = static_cast<float>(static_cast<double>(diff) * (255.0 / std::pow(255.0, 1.5)));
  return filter == 1 && term < 10.0f ? 0.0f : term;
}

float literalSum(const cv::Mat& ref, const cv::Mat& cmp, int filter) {
  float sum = 0.0f;
  // Pixels are added in storage order, because each float addition rounds and another order could
  // give another sum. The flat index needs continuous images and a cmp with at least as many
  // pixels as ref.
  for (int i = 0; i < ref.rows * ref.cols; ++i)
    sum += literalTerm(ref.data[i], cmp.data[i], filter);
  return sum;
}

// Both sums the run may take: the fast path's and the reference program's.
const struct {
  const char* name;
  float (*sum)(const cv::Mat&, const cv::Mat&, int);
} kSums[] = {{"tabled", CalcSumDiffWithFilter}, {"literal", CalcSumDiffLiteral}};

cv::Mat randomGrey(int rows, int cols, unsigned seed) {
  cv::Mat m(rows, cols, CV_8UC1);
  std::mt19937 gen(seed);
  for (int i = 0; i < rows * cols; ++i) m.data[i] = static_cast<unsigned char>(gen() & 0xFF);
  return m;
}

}  // namespace

TEST(PixelTerm, NoiseFloorExamples) {
  EXPECT_EQ(PixelTerm(0, 29, 1), 0.0f);
  EXPECT_NEAR(PixelTerm(0, 29, 0), 9.78, 0.005);
  EXPECT_NEAR(PixelTerm(0, 30, 1), 10.29, 0.005);
  EXPECT_NEAR(PixelTerm(30, 0, 1), 10.29, 0.005);
  EXPECT_GE(PixelTerm(255, 248, 1), 10.0f);
  EXPECT_EQ(PixelTerm(255, 249, 1), 0.0f);
  EXPECT_EQ(PixelTerm(0, 255, 1), 255.0f);
  EXPECT_EQ(PixelTerm(77, 77, 0), 0.0f);
}

TEST(PixelTerm, EveryPairMatchesTheLiteralFormulaBitForBit) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int filter : {0, 1}) {
        const float expected = literalTerm(a, b, filter);
        const float got = PixelTerm(a, b, filter);
        ASSERT_EQ(std::memcmp(&expected, &got, sizeof got), 0) << a << " " << b << " " << filter;
      }
    }
  }
}

TEST(PixelTerm, PowerIsNotReplacedBySquareRootProduct) {
  // x * sqrt(x) differs from powf(x, 1.5f) for some bytes; the terms follow powf.
  int differing = 0;
  // Proves the premise first: if both formulas agreed for all 256 bytes, the check on PixelTerm
  // below would tell nothing about which one is used.
  for (int x = 0; x < 256; ++x) {
    const float f = static_cast<float>(x);
    if (f * std::sqrt(f) != powf(f, 1.5f)) ++differing;
  }
  ASSERT_GT(differing, 0);
  EXPECT_EQ(PixelTerm(0, 6, 0), literalTerm(0, 6, 0));
}

TEST(CalcSumDiffWithFilter, MatchesTheSequentialSingleSum) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const cv::Mat ref = randomGrey(48, 64, seed), cmp = randomGrey(48, 64, seed + 100);
    for (int filter : {0, 1}) {
      const float expected = literalSum(ref, cmp, filter);
      for (const auto& s : kSums) {
        const float got = s.sum(ref, cmp, filter);
        EXPECT_EQ(std::memcmp(&expected, &got, sizeof got), 0)
            << s.name << " " << seed << " " << filter;
      }
    }
  }
  // A single-precision sum of many terms differs from a double one.
  const cv::Mat ref = randomGrey(480, 640, 9), cmp = randomGrey(480, 640, 10);
  // About 307,000 terms add up to some 27 million, beyond 2^24, where neighbouring floats are 2
  // apart. Rounding therefore shows, and a sum accumulated in double would be caught.
  double wide = 0;
  for (int i = 0; i < ref.rows * ref.cols; ++i) wide += literalTerm(ref.data[i], cmp.data[i], 1);
  for (const auto& s : kSums) EXPECT_NE(static_cast<double>(s.sum(ref, cmp, 1)), wide) << s.name;
}

// A compared frame close to the reference: most pixels within a few levels
// (terms under the noise floor, or just over it near white), a share far off.
cv::Mat nearlyEqual(const cv::Mat& ref, int spread, int farPercent, unsigned seed) {
  cv::Mat cmp = ref.clone();
  std::mt19937 gen(seed);
  for (size_t i = 0; i < cmp.total(); ++i) {
    const bool far = static_cast<int>(gen() % 100) < farPercent;
    // A far pixel's step cancels the reference, so the result is simply a random byte. A near one
    // moves by -spread to +spread: spread 9 takes gen() % 19 - 9. Steps past either end are
    // clamped, so 255 + 9 stays 255.
    const int step = far ? static_cast<int>(gen() % 256) - ref.data[i]
                         : static_cast<int>(gen() % (2 * spread + 1)) - spread;
    cmp.data[i] = static_cast<unsigned char>(std::clamp(ref.data[i] + step, 0, 255));
  }
  return cmp;
}

TEST(CalcSumDiffWithFilter, FramesCloseToTheReferenceMatchTheSequentialSum) {
  // Sizes around the 64 pixels compared at once; references from dark to
  // white, where a step of 7 levels already passes the noise floor.
  const struct {
    // 63 and 64 pixels lie just under and at one block; 3x65 is three blocks and 3 pixels over,
    // and 481x641 leaves 33 over.
    int rows, cols;
    int lowest;  // reference bytes lie in lowest .. 255
    int spread, farPercent;
  } cases[] = {{1, 1, 0, 9, 50},      {1, 63, 200, 9, 1},   {1, 64, 240, 8, 0},
               {3, 65, 0, 8, 2},      {48, 64, 245, 9, 0},  {480, 640, 0, 6, 0},
               {480, 640, 100, 9, 1}, {481, 641, 230, 8, 5}};
  for (const auto& c : cases) {
    cv::Mat ref = randomGrey(c.rows, c.cols, static_cast<unsigned>(c.rows * c.cols));
    for (size_t i = 0; i < ref.total(); ++i) {
      // Folds the byte into the wanted range: with lowest 240, a byte of 37 becomes 240 + 37 % 16
      // = 245. A lowest of 0 leaves it unchanged.
      ref.data[i] = static_cast<unsigned char>(c.lowest + ref.data[i] % (256 - c.lowest));
    }
    const cv::Mat cmp = nearlyEqual(ref, c.spread, c.farPercent, static_cast<unsigned>(c.cols));
    const float expected = literalSum(ref, cmp, 1);
    for (const auto& s : kSums) {
      const float got = s.sum(ref, cmp, 1);
      EXPECT_EQ(std::memcmp(&expected, &got, sizeof got), 0)
          << s.name << " " << c.rows << "x" << c.cols << " from " << c.lowest << ": " << expected
          << " " << got;
    }
  }
}

TEST(CalcSumDiffWithFilter, IdenticalAndNearImagesGiveZero) {
  const cv::Mat ref = randomGrey(10, 10, 5);
  cv::Mat near(10, 10, CV_8UC1, cv::Scalar(128)), other(10, 10, CV_8UC1, cv::Scalar(132));
  for (const auto& s : kSums) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.sum(ref, ref, 1), 0.0f);
    // 128 against 132 gives a term of about 4.3, under the floor of 10, so the filter clears each
    // pixel; unfiltered, the same terms add up.
    EXPECT_EQ(s.sum(near, other, 1), 0.0f);
    EXPECT_GT(s.sum(near, other, 0), 0.0f);
  }
}

TEST(CalcSumDiffWithFilter, NeverReadsPastASmallerComparedImage) {
  const cv::Mat ref(10, 10, CV_8UC1, cv::Scalar(0));
  const cv::Mat small(2, 2, CV_8UC1, cv::Scalar(255));
  // Only the 4 pixels that the smaller image holds may count, each at the full term of 255.
  for (const auto& s : kSums) EXPECT_EQ(s.sum(ref, small, 1), 4 * 255.0f) << s.name;
}

TEST(CountOutOfThreshold, BoundsAreStrict) {
  cv::Mat m(1, 6, CV_8UC1);
  // 245 and 50 sit exactly on the bounds and must not count. Each call switches the other side
  // off, since no byte is below 0 or above 255.
  const unsigned char px[] = {245, 246, 255, 50, 49, 0};
  std::memcpy(m.data, px, sizeof px);
  EXPECT_EQ(CountOutOfThreshold(m, 245, 0), 2);   // white: 246, 255
  EXPECT_EQ(CountOutOfThreshold(m, 255, 50), 2);  // black: 49, 0
}

TEST(ConvertToGray, EqualChannelsKeepTheirValue) {
  cv::Mat colour(2, 3, CV_8UC3, cv::Scalar(200, 200, 200)), grey;
  ConvertToGray(colour, grey);
  EXPECT_EQ(grey.type(), CV_8UC1);
  EXPECT_EQ(grey.size(), colour.size());
  EXPECT_EQ(cv::countNonZero(grey != 200), 0);
}
