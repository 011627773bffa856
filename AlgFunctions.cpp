#include "AlgFunctions.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr int kGreyLevels = 256;
constexpr float kDifferenceExponent = 1.5f;
constexpr double kMaxLevel = 255.0;
constexpr float kNoiseFloor = 10.0f;
// Bytes compared at once when looking for the pixels that add something:
// one bit of a 64-bit mask each.
constexpr size_t kBlock = 64;
constexpr size_t kVector = 16;

// The single-precision power of a byte value.
float power(unsigned char value) { return powf(static_cast<float>(value), kDifferenceExponent); }

// The unfiltered term from the two powers: the absolute difference in single
// precision, its product with the scale formed in double and rounded once.
float termOfPowers(float referencePower, float comparedPower) {
  const double scale = kMaxLevel / std::pow(kMaxLevel, 1.5);
  const float diff = std::fabs(referencePower - comparedPower);
  return static_cast<float>(static_cast<double>(diff) * scale);
}

// The per-pixel formula as written. powf, not x * sqrtf(x): the two differ
// in the last bit for many bytes.
float literalTerm(unsigned char reference, unsigned char compared, int filter) {
  const float term = termOfPowers(power(reference), power(compared));
  return filter == 1 && term < kNoiseFloor ? 0.0f : term;
}

// A pixel's term depends only on its two byte values, so it is computed once
// per pair from the 256 powers, exactly as the per-pixel formula would, and
// looked up after.
struct TermTables {
  std::array<float, kGreyLevels * kGreyLevels> raw;
  std::array<float, kGreyLevels * kGreyLevels> filtered;
  // The largest byte distance at which every filtered term is still 0.
  int quietDistance = kGreyLevels - 1;

  TermTables() {
    std::array<float, kGreyLevels> powers;
    for (int x = 0; x < kGreyLevels; ++x) powers[x] = power(static_cast<unsigned char>(x));
    for (int a = 0; a < kGreyLevels; ++a) {
      for (int b = 0; b < kGreyLevels; ++b) {
        const float term = termOfPowers(powers[a], powers[b]);
        raw[a * kGreyLevels + b] = term;
        filtered[a * kGreyLevels + b] = term < kNoiseFloor ? 0.0f : term;
        if (!(term < kNoiseFloor)) quietDistance = std::min(quietDistance, std::abs(a - b) - 1);
      }
    }
  }
};

const TermTables& termTables() {
  static const TermTables tables;
  return tables;
}

// Bit i is set when the bytes at i are farther apart than the distance: only
// those pixels can have a term other than 0.
std::uint64_t loudPixels(const unsigned char* ref, const unsigned char* cmp,
                         unsigned char distance) {
#if defined(__SSE2__)
  const __m128i limit = _mm_set1_epi8(static_cast<char>(distance));
  std::uint64_t loud = 0;
  for (size_t v = 0; v < kBlock; v += kVector) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + v));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cmp + v));
    const __m128i apart = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
    const __m128i quiet = _mm_cmpeq_epi8(_mm_subs_epu8(apart, limit), _mm_setzero_si128());
    const auto quietBits = static_cast<std::uint64_t>(_mm_movemask_epi8(quiet));
    loud |= (~quietBits & 0xFFFFu) << v;
  }
  return loud;
#else
  std::uint64_t loud = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const int apart = std::abs(static_cast<int>(ref[i]) - static_cast<int>(cmp[i]));
    loud |= static_cast<std::uint64_t>(apart > distance) << i;
  }
  return loud;
#endif
}

// The filtered sum, adding only the terms of loud pixels, still in memory
// order: every other term is exactly 0, and adding +0.0f to a sum that
// starts at +0.0f and only grows changes nothing, so the result is the
// sequential sum bit for bit.
float filteredSum(const unsigned char* ref, const unsigned char* cmp, size_t count) {
  const TermTables& tables = termTables();
  const float* table = tables.filtered.data();
  const auto distance = static_cast<unsigned char>(tables.quietDistance);
  float sum = 0.0f;
  size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    for (std::uint64_t loud = loudPixels(ref + i, cmp + i, distance); loud != 0; loud &= loud - 1) {
      const size_t j = i + static_cast<size_t>(__builtin_ctzll(loud));
      sum += table[ref[j] * kGreyLevels + cmp[j]];
    }
  }
  for (; i < count; ++i) sum += table[ref[i] * kGreyLevels + cmp[i]];
  return sum;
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

namespace {
// The pixels both sums add: the reference's, never past the compared image's end.
size_t pixelsCompared(const cv::Mat& reference, const cv::Mat& compared) {
  return std::min(static_cast<size_t>(reference.rows) * static_cast<size_t>(reference.cols),
                  compared.total() * compared.elemSize());
}
}  // namespace

float CalcSumDiffWithFilter(const cv::Mat& reference, const cv::Mat& compared, int filter) {
  const size_t count = pixelsCompared(reference, compared);
  const unsigned char* ref = reference.data;
  const unsigned char* cmp = compared.data;
  // The sum stays single precision and in memory order: its rounding is part
  // of the result.
  float sum = 0.0f;
  if (filter == 1) return filteredSum(ref, cmp, count);
  const float* table = termTables().raw.data();
  for (size_t i = 0; i < count; ++i) sum += table[ref[i] * kGreyLevels + cmp[i]];
  return sum;
}

float CalcSumDiffLiteral(const cv::Mat& reference, const cv::Mat& compared, int filter) {
  const size_t count = pixelsCompared(reference, compared);
  const unsigned char* ref = reference.data;
  const unsigned char* cmp = compared.data;
  float sum = 0.0f;
  for (size_t i = 0; i < count; ++i) sum += literalTerm(ref[i], cmp[i], filter);
  return sum;
}
