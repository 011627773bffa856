// Frame measures of the analysis run: grey conversion, saturation counts and
// the motion value of a frame against the reference frame. Pure functions
// over 8-bit images; no files, no messages.
#pragma once

#include <opencv2/core.hpp>

// Blue-green-red to 8-bit grey.
void ConvertToGray(const cv::Mat& source, cv::Mat& destination);

// Pixels strictly below lower or strictly above upper, in memory order.
int CountOutOfThreshold(const cv::Mat& image, int upper, int lower);

// Sum over all pixels of |ref^1.5 - cmp^1.5| / sqrt(255), each term rounded
// to single precision and, with filter 1, dropped below the noise floor of 10;
// added in memory order to a single-precision sum. Both images are grey and
// continuous; pixels of cmp beyond its end are never read.
float CalcSumDiffWithFilter(const cv::Mat& reference, const cv::Mat& compared, int filter);

// The same sum with the formula evaluated at every pixel, as the
// straightforward program does: the reference run's, which holds the fast
// sum to the same bits.
float CalcSumDiffLiteral(const cv::Mat& reference, const cv::Mat& compared, int filter);

// One pixel's term as the sum above adds it.
float PixelTerm(unsigned char reference, unsigned char compared, int filter);
