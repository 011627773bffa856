#include "VideoFrames.h"

#include "motion_analyzer.h"

#include <memory>

namespace report {

namespace {

const char kHostVersion[] = "motion-report";

struct RunDeleter {
  void operator()(ma_run* run) const { ma_run_free(run); }
};

// The record's camera, or any known one: the frames do not depend on it.
std::string knownCamera(const std::string& camera) {
  return ma_camera_known(camera.c_str()) != 0 ? camera : ma_camera_at(0);
}

}  // namespace

bool stripOfVideo(const std::string& video, const std::string& camera, std::string& png,
                  std::string& error) {
  const std::string cameraId = knownCamera(camera);
  // No output folder: the run writes no file at all.
  const ma_request request{video.c_str(), cameraId.c_str(), kHostVersion, nullptr, nullptr};
  const std::unique_ptr<ma_run, RunDeleter> run(ma_run_new(&request));
  if (!run) {
    error = "out of memory";
    return false;
  }
  StripFrames frames;
  ma_run_set_frame_fn(run.get(), &StripFrames::receive, &frames);
  // As the program does, so that its frames are decoded as the run's were.
  ma_route_ffmpeg_log();
  ma_result result;
  const int outcome = ma_run_execute(run.get(), nullptr, nullptr, &result);
  if (!frames.complete()) {
    const std::string reason = ma_run_reason(run.get());
    error = video + ": no frames to draw, the analysis ended " + ma_outcome_name(outcome) +
            (reason.empty() ? "" : " (" + reason + ")");
    return false;
  }
  return frameStripPng(frames, png, error);
}

}  // namespace report
