// The analysis run over one video: the sampling pass (lead-in, reference
// frame, 400 loop frames, saturation check) and the final measures.
#pragma once

#include "Outcome.h"

#include <string>

extern const char kAlgorithmVersion[];

// Completed or Saturated when the run ran to its end or the saturation check
// stopped it (SaveFailed instead when that record could not be saved), else
// the stop: the video did not open or a frame failed to arrive. Every exit
// saves the result record to the output folder.
Outcome AnalyzeImage(const std::string& videoPath, const std::string& hostVersion,
                 const std::string& outputFolder, const std::string& cameraId);
