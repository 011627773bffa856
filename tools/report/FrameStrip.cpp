/*
 * Collects grey frames while a run hands them over and later composes them into one PNG.
 * StripFrames::receive copies each frame it is given: a reference starts a new set, and each
 * sample after it replaces the previous last one. frameStripPng then checks the set, has
 * stripLayout place the panels for that frame size, and draws pictures, heat map, colour bar and
 * titles onto one BGR canvas before encoding it. The two halves share only the StripFrames object,
 * without a lock, so drawing belongs after the callbacks have ended.
 */
#include "FrameStrip.h"

#include "host/Paths.h"
#include "tools/batch-job/BatchProtocol.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <new>

namespace report {

namespace {

constexpr int kMargin = 8;
constexpr int kPanelWidth = 216, kMaxPanelHeight = 216;
constexpr int kTitleHeight = 18, kTitleBaseline = 13;
constexpr int kBarWidth = 14, kLabelGap = 4, kLabelWidth = 34, kLabelHeight = 10;
// One margin and four slots of panel plus margin put the bar at 8 + 4 * (216 + 8) = 904. Bar, gap
// and labels bring the width to 904 + 14 + 4 + 34 = 956, so panels can grow by one pixel before
// the assertion below fails.
constexpr int kBarX = kMargin + StripLayout::kPanelCount * (kPanelWidth + kMargin);
constexpr int kStripWidth = kBarX + kBarWidth + kLabelGap + kLabelWidth;
static_assert(kStripWidth <= kStripMaxWidth, "the strip fits its width");

constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr double kFontScale = 0.4;
constexpr int kTopLevel = 255;
const cv::Scalar kPaper(255, 255, 255), kInk(0, 0, 0);
constexpr int kColourMap = cv::COLORMAP_INFERNO;

// The matrix borrows the frame's pixels instead of copying them, so the frame must outlive it and
// keep its buffer. The cast only satisfies OpenCV's constructor; the result is for reading.
cv::Mat viewOf(const GreyFrame& frame) {
  return cv::Mat(frame.height, frame.width, CV_8UC1,
                 const_cast<unsigned char*>(frame.pixels.data()));
}

void copyFrame(const ma_frame& from, GreyFrame& to) {
  to.width = from.width;
  to.height = from.height;
  to.pixels.resize(static_cast<size_t>(from.width) * static_cast<size_t>(from.height));
  // Source rows start step bytes apart, which may exceed the width, so they are copied one by one
  // to drop the padding; viewOf relies on the packed result.
  for (int row = 0; row < from.height; ++row) {
    std::memcpy(to.pixels.data() + static_cast<size_t>(row) * static_cast<size_t>(from.width),
                from.pixels + static_cast<size_t>(row) * from.step,
                static_cast<size_t>(from.width));
  }
}

// Scaled to its box: averaged down, or each pixel a block when the video is
// smaller than the box.
cv::Mat fitted(const cv::Mat& image, const StripLayout::Box& box) {
  cv::Mat out;
  const bool shrinks = box.width < image.cols;
  cv::resize(image, out, cv::Size(box.width, box.height), 0, 0,
             shrinks ? cv::INTER_AREA : cv::INTER_NEAREST);
  return out;
}

// The picture must already have the box's size and the strip's three-channel type, since copyTo
// writes through a view of the strip and does not scale.
void place(cv::Mat& strip, const cv::Mat& bgr, const StripLayout::Box& box) {
  bgr.copyTo(strip(cv::Rect(box.x, box.y, box.width, box.height)));
}

void placeGrey(cv::Mat& strip, const cv::Mat& grey, const StripLayout::Box& box) {
  cv::Mat bgr;
  cv::cvtColor(fitted(grey, box), bgr, cv::COLOR_GRAY2BGR);
  place(strip, bgr, box);
}

// libpng's own encoder, not OpenCV's image codecs: those would bring the
// programs' package a dependency on every image format OpenCV reads.
bool encodeBgr(const cv::Mat& bgr, std::string& png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(bgr.cols);
  image.height = static_cast<png_uint_32>(bgr.rows);
  image.format = PNG_FORMAT_BGR;
  const auto stride = static_cast<png_int_32>(bgr.step[0]);
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports in size how many bytes the PNG needs; the second call
  // writes them.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, bgr.data, stride, nullptr))
    return false;
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&image, &bytes[0], &size, 0, bgr.data, stride, nullptr)) {
    png_image_free(&image);
    return false;
  }
  // The second call sets size to the bytes really written. The caller's string is assigned only
  // after that, so a failure leaves it as it was.
  bytes.resize(size);
  png = std::move(bytes);
  return true;
}

void write(cv::Mat& strip, const std::string& text, int x, int baseline) {
  cv::putText(strip, text, cv::Point(x, baseline), kFont, kFontScale, kInk, 1, cv::LINE_AA);
}

// The difference stretched from its least to its greatest value; a
// difference that is the same everywhere is the scale's bottom colour.
cv::Mat heatOf(const cv::Mat& difference, double lowest, double highest,
               const StripLayout::Box& box) {
  cv::Mat stretched = cv::Mat::zeros(difference.size(), CV_8UC1);
  if (highest > lowest) {
    // Maps lowest to 0 and highest to 255. For differences from 10 to 60 the gain is 255 / 50 =
    // 5.1 and the offset -51, so 20 becomes 51. The test above keeps equal extremes from dividing
    // by zero.
    const double gain = kTopLevel / (highest - lowest);
    difference.convertTo(stretched, CV_8UC1, gain, -lowest * gain);
  }
  cv::Mat heat;
  cv::applyColorMap(fitted(stretched, box), heat, kColourMap);
  return heat;
}

cv::Mat colourBar(const StripLayout::Box& bar) {
  cv::Mat levels(bar.height, 1, CV_8UC1);
  for (int row = 0; row < bar.height; ++row) {
    // Row 0 is the top of the picture, so levels are counted from the bottom: a bar three rows
    // high gets 255, 128, 0.
    const int fromBottom = bar.height - 1 - row;
    levels.at<unsigned char>(row) = static_cast<unsigned char>(
        bar.height > 1 ? std::lround(double{kTopLevel} * fromBottom / (bar.height - 1)) : 0);
  }
  cv::Mat wide, bgr;
  cv::resize(levels, wide, cv::Size(bar.width, bar.height), 0, 0, cv::INTER_NEAREST);
  cv::applyColorMap(wide, bgr, kColourMap);
  return bgr;
}

std::string sampleName(int index) { return "sample " + std::to_string(index + 1); }

void drawHeat(cv::Mat& strip, const StripLayout& layout, const cv::Mat& reference,
              const cv::Mat& last) {
  cv::Mat difference;
  cv::absdiff(last, reference, difference);
  double lowest = 0, highest = 0;
  // The extremes come from the full-size difference, so the labels give true grey-level
  // differences even where shrinking the panel averages a small peak away.
  cv::minMaxLoc(difference, &lowest, &highest);
  place(strip, heatOf(difference, lowest, highest, layout.panels[StripLayout::kHeat]),
        layout.panels[StripLayout::kHeat]);
  place(strip, colourBar(layout.bar), layout.bar);
  const int labelX = layout.bar.x + layout.bar.width + kLabelGap;
  write(strip, std::to_string(std::lround(highest)), labelX, layout.bar.y + kLabelHeight);
  write(strip, std::to_string(std::lround(lowest)), labelX, layout.bar.y + layout.bar.height);
}

}  // namespace

void StripFrames::receive(const ma_frame* frame, void* user) {
  StripFrames& frames = *static_cast<StripFrames*>(user);
  // Nothing may be thrown into the library: a frame that cannot be kept
  // leaves no strip.
  try {
    if (frame->role == MA_FRAME_REFERENCE) {
      copyFrame(*frame, frames.reference);
      frames.samples = 0;
      return;
    }
    // The first sample after a reference is stored as both first and last, so a run with a single
    // sample still fills every panel.
    if (frames.samples == 0) copyFrame(*frame, frames.first);
    copyFrame(*frame, frames.last);
    frames.lastIndex = frame->index;
    ++frames.samples;
  } catch (const std::bad_alloc&) {
    // Emptying the reference makes complete() false, and it stays false through later samples
    // until another reference is copied.
    frames.reference = GreyFrame{};
  }
}

StripLayout stripLayout(int frameWidth, int frameHeight) {
  // The smaller ratio fits both sides without distortion: 640 x 480 scales by 0.3375 to 216 x 162.
  // The lower bound of 1 below keeps a very flat or narrow frame from rounding to an empty panel.
  const double scale = std::min(static_cast<double>(kPanelWidth) / frameWidth,
                                static_cast<double>(kMaxPanelHeight) / frameHeight);
  const int width = std::max(1, static_cast<int>(std::lround(frameWidth * scale)));
  const int height = std::max(1, static_cast<int>(std::lround(frameHeight * scale)));
  StripLayout layout;
  const int top = kMargin + kTitleHeight;
  for (int p = 0; p < StripLayout::kPanelCount; ++p) {
    const int slot = kMargin + p * (kPanelWidth + kMargin);
    // Centres a narrow picture in its slot: one 162 wide starts 27 pixels in.
    layout.panels[p] = {slot + (kPanelWidth - width) / 2, top, width, height};
  }
  layout.bar = {kBarX, top, kBarWidth, height};
  layout.width = kStripWidth;
  layout.height = top + height + kMargin;
  return layout;
}

std::string frameStripPath(const std::string& folder) {
  return host::joinPath(folder, batch::kFramesName);
}

bool frameStripPng(const StripFrames& frames, std::string& png, std::string& error) {
  const GreyFrame& r = frames.reference;
  // This comes before stripLayout, which divides by the frame's width and height.
  if (!frames.complete()) {
    error = "no frames of the run to draw";
    return false;
  }
  // The layout is computed from the reference alone, and absdiff needs matrices of equal size.
  for (const GreyFrame* f : {&frames.first, &frames.last}) {
    if (f->width != r.width || f->height != r.height) {
      error = "the run's frames differ in size";
      return false;
    }
  }
  const StripLayout layout = stripLayout(r.width, r.height);
  cv::Mat strip(layout.height, layout.width, CV_8UC3, kPaper);
  const cv::Mat reference = viewOf(r), last = viewOf(frames.last);
  placeGrey(strip, reference, layout.panels[StripLayout::kReference]);
  placeGrey(strip, viewOf(frames.first), layout.panels[StripLayout::kFirst]);
  placeGrey(strip, last, layout.panels[StripLayout::kLast]);
  drawHeat(strip, layout, reference, last);
  const std::string titles[StripLayout::kPanelCount] = {
      "reference", sampleName(0), sampleName(frames.lastIndex),
      "|" + sampleName(frames.lastIndex) + " - reference|"};
  for (int p = 0; p < StripLayout::kPanelCount; ++p) {
    // Titles start at the slot's edge, not the centred picture's, leaving them the full panel
    // width.
    const int slot = kMargin + p * (kPanelWidth + kMargin);
    write(strip, titles[p], slot, kMargin + kTitleBaseline);
  }
  if (!encodeBgr(strip, png)) {
    error = "the frame strip could not be encoded as PNG";
    return false;
  }
  return true;
}

}  // namespace report
