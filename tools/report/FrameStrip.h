// A strip of what a run measured, for its page: the reference frame, the
// first and the last sample of the series, and the last sample's absolute
// difference to the reference as a heat map with its colour bar. The frames
// come from the library's frame receiver (ma_run_set_frame_fn).
#pragma once

#include "motion_analyzer.h"

#include <string>
#include <vector>

namespace report {

// No strip is wider, whatever the video's size.
inline constexpr int kStripMaxWidth = 960;

// A grey frame copied out of the library's, one byte a pixel, rows packed.
struct GreyFrame {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
};

// The frames a strip is drawn from, kept as a run hands them over. A
// reference frame starts again: a pass decoded again gives its frames anew.
struct StripFrames {
  GreyFrame reference, first, last;
  int samples = 0;  // given since the reference frame
  int lastIndex = 0;

  // An ma_frame_fn; user is the StripFrames.
  static void receive(const ma_frame* frame, void* user);
  // A reference frame and at least one sample.
  bool complete() const { return !reference.pixels.empty() && samples > 0; }
};

// The panels' places in a strip of frames of that size, for its readers.
struct StripLayout {
  struct Box {
    int x = 0, y = 0, width = 0, height = 0;
  };
  enum Panel { kReference, kFirst, kLast, kHeat, kPanelCount };
  Box panels[kPanelCount];
  Box bar;  // the heat map's colour bar, the highest value at the top
  int width = 0, height = 0;
};
StripLayout stripLayout(int frameWidth, int frameHeight);

// The strip as PNG bytes; false, with the reason, without complete frames
// of one size or when the picture cannot be encoded.
bool frameStripPng(const StripFrames& frames, std::string& png, std::string& error);

// The strip's file in a run's folder (batch::kFramesName).
std::string frameStripPath(const std::string& folder);

}  // namespace report
