// The frame strip of a video analysed here, for a run made outside the
// batch: one analysis through the library, with no output folder, so that
// nothing of the run is written anywhere.
#pragma once

#include "FrameStrip.h"

#include <string>

namespace report {

// camera: the run's camera when the library knows it, else one it knows
// (the frames do not depend on it). False, with the reason, when the run
// gave no reference frame and sample.
bool stripOfVideo(const std::string& video, const std::string& camera, std::string& png,
                  std::string& error);

}  // namespace report
