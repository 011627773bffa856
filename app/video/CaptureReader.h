// The reference program's reader: every frame read through OpenCV's
// VideoCapture. It lives in a library of its own, so that only the
// reference program and the tests load OpenCV's video I/O.
#pragma once

#include "VideoInput.h"

std::unique_ptr<VideoReader> makeCaptureReader(Decoding decoding, long long maxFramePixels,
                                               int threads);
