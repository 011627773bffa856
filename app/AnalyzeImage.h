// The analysis run over one video: the sampling pass (lead-in, reference
// frame, 400 loop frames, saturation check) and the final measures.
#pragma once

#include <string>

extern const char kAlgorithmVersion[];

// Returns 1 when the run completed or the saturation check stopped it, 0 when
// the video did not open or a frame failed to arrive. Every exit saves the
// result record to the output folder.
int AnalyzeImage(const std::string& videoPath, const std::string& hostVersion,
                 const std::string& outputFolder, const std::string& cameraId);
