#include "AlgFunctions.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

constexpr int kGreyLevels = 256;
constexpr float kDifferenceExponent = 1.5f;
constexpr double kMaxLevel = 255.0;
constexpr float kNoiseFloor = 10.0f;

// A pixel's term depends only on its two byte values, so it is computed once
// per pair, exactly as the per-pixel formula would, and looked up after.
struct TermTables {
  std::array<float, kGreyLevels * kGreyLevels> raw;
  std::array<float, kGreyLevels * kGreyLevels> filtered;

  TermTables() {
    const double scale = kMaxLevel / std::pow(kMaxLevel, 1.5);
    for (int a = 0; a < kGreyLevels; ++a) {
      for (int b = 0; b < kGreyLevels; ++b) {
        // powf, not x * sqrtf(x): the two differ in the last bit for many bytes.
        const float diff = std::fabs(powf(static_cast<float>(a), kDifferenceExponent) -
                                     powf(static_cast<float>(b), kDifferenceExponent));
        // The product is formed in double and rounded once to single precision.
        const float term = static_cast<float>(static_cast<double>(diff) * scale);
        raw[a * kGreyLevels + b] = term;
        filtered[a * kGreyLevels + b] = term < kNoiseFloor ? 0.0f : term;
      }
    }
  }
};

const TermTables& termTables() {
  static const TermTables tables;
  return tables;
}

}  // namespace

void ConvertToGray(const cv::Mat& source, cv::Mat& destination) {
  cv::cvtColor(source, destination, cv::COLOR_BGR2GRAY, 0);
}

int CountOutOfThreshold(const cv::Mat& image, int upper, int lower) {
  const unsigned char* pixels = image.data;
  const size_t count = static_cast<size_t>(image.rows) * static_cast<size_t>(image.cols);
  int outside = 0;
  for (size_t i = 0; i < count; ++i) {
    if (pixels[i] < lower || pixels[i] > upper) ++outside;
  }
  return outside;
}

float PixelTerm(unsigned char reference, unsigned char compared, int filter) {
  const TermTables& tables = termTables();
  const auto& table = filter == 1 ? tables.filtered : tables.raw;
  return table[reference * kGreyLevels + compared];
}

float CalcSumDiffWithFilter(const cv::Mat& reference, const cv::Mat& compared, int filter) {
  const TermTables& tables = termTables();
  const float* table = filter == 1 ? tables.filtered.data() : tables.raw.data();
  const size_t count =
      std::min(static_cast<size_t>(reference.rows) * static_cast<size_t>(reference.cols),
               compared.total() * compared.elemSize());
  const unsigned char* ref = reference.data;
  const unsigned char* cmp = compared.data;
  // The sum stays single precision and in memory order: its rounding is part
  // of the result.
  float sum = 0.0f;
  for (size_t i = 0; i < count; ++i) sum += table[ref[i] * kGreyLevels + cmp[i]];
  return sum;
}
