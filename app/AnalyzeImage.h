// The analysis run over one video: the sampling pass (lead-in, reference
// frame, 400 loop frames, saturation check) and the final measures; and the
// whole run around it as the program makes it (camera check, run log
// entries, existence check), which is what the library offers hosts.
#pragma once

#include "FrameSource.h"
#include "OutcomeLines.h"
#include "Results.h"
#include "RunConstants.h"
#include "VideoInput.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>

extern const char kAlgorithmVersion[];

// What one run needs from whoever started it. Both are called on the run's
// own thread.
struct RunHooks {
  // Every change of the progress counter, with the fraction the host
  // prints; true asks the run to stop.
  std::function<bool(int counter, float fraction)> progress;
  // Set from any thread to stop the run before its next frame is decoded.
  const std::atomic<bool>* cancel = nullptr;
  // Every line of the host protocol, in order, without its line feed: what
  // the program prints on standard output.
  std::function<void(const std::string& line)> line;
  // Every frame the run measures, in grey as it measures it, read-only for
  // the call: the reference frame (sample kFrameReference) and each frame of
  // the series, by its place in it. Frames of a pass decoded again are given
  // again, from its reference frame.
  std::function<void(const cv::Mat& grey, int sample)> frame;
};

inline constexpr int kFrameReference = -1;

// What the run found, as it stands when the run ends (not the report's page
// of a run, which is motion-report's).
struct RunFindings {
  Results record;
  double series[run::kSeriesCapacity] = {};
  int count = 0;
  double baseline = 0;
  float tailMean = 0;
  int framesRead = 0;
  // Packets the decoder found damaged in the pass whose result stands.
  int damagedPackets = 0;
};

// How a run reads and measures its frames.
struct RunMethod {
  // The reader of each pass.
  ReaderFactory reader = makeFrameSourceReader;
  // Every frame measured on the decoding thread, as it comes, the pixel
  // formula evaluated at every pixel: the straightforward run the fast one
  // is held to. Otherwise the used frames are converted and measured on a
  // worker while decoding goes on, the terms looked up. Both give the same
  // bytes.
  bool straightforward = false;
};

// The method every request starts with: the fast path, unless the program
// chose another before its first run, as the reference program does.
void setProgramRunMethod(const RunMethod& method);
const RunMethod& programRunMethod();

struct RunRequest {
  std::string videoPath;  // tilde-expanded already
  std::string hostVersion;
  std::string cameraId;
  // Without one nothing is written: no run log, dump, history or JSON.
  std::optional<std::string> outputFolder;
  // A stream with larger frames (width x height) is a video that does not open.
  long long maxFramePixels = video::kDefaultMaxFramePixels;
  RunMethod method = programRunMethod();
  // The decoder's threads, and whether a worker measures beside it (more
  // than one); 0: the CPUs this process may use (host::usableCpus).
  int threads = 0;
};

// The analysis proper, inside analyzeVideo. Completed or Saturated when the run ran to its end or
// the saturation check stopped it (SaveFailed instead when that record could
// not be saved), Cancelled, the stop: the video did not open or a frame
// failed to arrive, or Failed: the run could not go on (a thread or memory
// it could not have, an internal error). Every exit but a cancel or a
// failure saves the result record.
ma_outcome AnalyzeImage(const RunRequest& request, const RunHooks& hooks, RunFindings& report);

// The outer of the two, which calls AnalyzeImage: the whole run, the camera
// check, the run log entries around the analysis ("Video file path", START,
// and END or the error that ended it) and the
// existence check, then AnalyzeImage; and every protocol line, from
// "File Path" to END or the error line, to the hooks' line sink.
ma_outcome analyzeVideo(const RunRequest& request, const RunHooks& hooks, RunFindings& report);
