// The C interface over the analysis run: requests and results converted,
// callbacks bridged, and nothing thrown across the boundary.

#include "motion_analyzer.h"

#include "AnalyzeImage.h"
#include "Cameras.h"
#include "FrameSource.h"
#include "ResultFields.h"
#include "OutcomeLines.h"
#include "host/Console.h"
#include "host/Paths.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <string>

struct ma_run {
  RunRequest request;
  bool hasVideo = false;
  void (*diagnostic)(const char* line, void* user) = nullptr;
  ma_line_fn line = nullptr;
  ma_frame_fn frame = nullptr;
  void* frameUser = nullptr;
  std::atomic<bool> cancel{false};
  int damagedPackets = 0;  // of the last execution
  std::string reason;      // of the last execution
  // The last execution's record, every field of the table; none before an
  // execution gave a result.
  Results record;
  bool hasRecord = false;
};

namespace {

const char kDefaultHostVersion[] = "1.0.0";
const char kCurrentFolder[] = ".";

// By number; the list only ever grows at its end.
const char* const kOutcomeNames[] = {
    "completed",        "saturated",       "wrong-camera", "video-not-found",    "open-failed",
    "lead-in-failed",   "reference-empty", "frame-empty",  "frame-size-differs", "cancelled",
    "invalid-argument", "save-failed",     "failed",
};
constexpr int kOutcomeCount = sizeof kOutcomeNames / sizeof kOutcomeNames[0];
static_assert(kOutcomeCount == static_cast<int>(MA_FAILED) + 1, "one name per outcome");

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

RunRequest requestOf(const ma_request& r) {
  RunRequest request;
  request.videoPath = host::expandTilde(orEmpty(r.video_path));
  // No camera is a wrong camera: no ID matches the empty text.
  request.cameraId = orEmpty(r.camera_id);
  request.hostVersion = r.host_version != nullptr ? r.host_version : kDefaultHostVersion;
  // An empty folder is the current one, as for a bare file name: joined
  // with the file names it would name the file-system root.
  if (r.output_folder != nullptr) {
    request.outputFolder = *r.output_folder != '\0' ? r.output_folder : kCurrentFolder;
  }
  return request;
}

// The record's values as the result carries them, by the field table (a
// flag is 1 or 0 there); texts come from the request, and a field past the
// frozen layout from the run handle.
void copyOut(const Results& r, ma_result& out) {
  for (std::size_t i = 0; i < kFrozenFieldCount; ++i) {
    const ResultField& f = kResultFields[i];
    switch (f.kind) {
      case FieldKind::Text:
        break;
      case FieldKind::Measure:
        out.*f.measure.member = (r.*f.measure.get)();
        break;
      case FieldKind::Score:
        out.*f.score.member = (r.*f.score.get)();
        break;
      case FieldKind::Flag:
        out.*f.flag.member = (r.*f.flag.get)() ? 1 : 0;
        break;
    }
  }
}

void copyIn(const ma_result& in, Results& r) {
  for (std::size_t i = 0; i < kFrozenFieldCount; ++i) {
    const ResultField& f = kResultFields[i];
    switch (f.kind) {
      case FieldKind::Text:
        break;
      case FieldKind::Measure:
        (r.*f.measure.set)(in.*f.measure.member);
        break;
      case FieldKind::Score:
        (r.*f.score.set)(in.*f.score.member);
        break;
      case FieldKind::Flag:
        (r.*f.flag.set)(in.*f.flag.member != 0);
        break;
    }
  }
}

void copyValue(const Results& from, const ResultField& f, Results& to) {
  switch (f.kind) {
    case FieldKind::Text:
      break;
    case FieldKind::Measure:
      (to.*f.measure.set)((from.*f.measure.get)());
      break;
    case FieldKind::Score:
      (to.*f.score.set)((from.*f.score.get)());
      break;
    case FieldKind::Flag:
      (to.*f.flag.set)((from.*f.flag.get)());
      break;
  }
}

void fill(const RunFindings& report, ma_outcome outcome, ma_result& out) {
  out = ma_result{};
  out.outcome = static_cast<int>(outcome);
  copyOut(report.record, out);
  out.tail_mean = report.tailMean;
  out.baseline = report.baseline;
  out.series_count = report.count;
  std::copy(report.series, report.series + report.count, out.series);
  out.frames_read = report.framesRead;
}

// The record a result stands for, as the run would have saved it.
Results recordOf(const RunRequest& request, const ma_result& result) {
  Results r;
  r.init(request.videoPath, request.hostVersion, kAlgorithmVersion,
         request.outputFolder.value_or(""), request.cameraId);
  copyIn(result, r);
  return r;
}

// The run's record under the request's texts, as recordOf makes it for
// ma_result_json, with every value of the table the run's own.
Results runRecord(const ma_run& run) {
  Results r = recordOf(run.request, ma_result{});
  for (const ResultField& f : kResultFields) copyValue(run.record, f, r);
  return r;
}

// A result that no run filled in, with the record's defaults.
int unrun(ma_result* result, int outcome) {
  if (result != nullptr) {
    *result = ma_result{};
    result->qc = 1;
    result->outcome = outcome;
  }
  return outcome;
}

// Into a caller's buffer as snprintf does: the length without the NUL.
size_t copyText(const std::string& text, char* buffer, size_t size) {
  if (buffer != nullptr && size > 0) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return text.size();
}

// The video's folder, the current one for a bare file name, the root for
// a video there.
std::string defaultOutputFolder(const std::string& videoPath) {
  if (videoPath.find('/') == std::string::npos) return kCurrentFolder;
  const std::string folder = host::deletingLastPathComponent(videoPath);
  return folder.empty() ? "/" : folder;
}

int invalid(ma_result* result) { return unrun(result, MA_INVALID_ARGUMENT); }

// A run that could not start still ends its protocol as a failed run does.
void sayFailed(const ma_run& run, void* user) {
  if (run.line == nullptr) return;
  const std::string line = closingLine(MA_FAILED);
  try {
    run.line(line.c_str(), user);
  } catch (...) {
  }
}

std::function<void(const cv::Mat&, int)> frameHook(const ma_run& run) {
  return [&run](const cv::Mat& grey, int sample) {
    ma_frame frame{};
    frame.pixels = grey.ptr<unsigned char>();
    frame.width = grey.cols;
    frame.height = grey.rows;
    frame.step = grey.step[0];
    frame.role = sample == kFrameReference ? MA_FRAME_REFERENCE : MA_FRAME_SAMPLE;
    frame.index = sample == kFrameReference ? 0 : sample;
    run.frame(&frame, run.frameUser);
  };
}

int execute(ma_run& run, ma_progress_fn progress, void* user, ma_result& result) {
  host::DiagnosticScope scope([&run, user](const std::string& line) {
    if (run.diagnostic != nullptr) run.diagnostic(line.c_str(), user);
  });
  RunHooks hooks;
  if (progress != nullptr) {
    hooks.progress = [progress, user](int counter, float fraction) {
      return progress(counter, fraction, user) != 0;
    };
  }
  hooks.cancel = &run.cancel;
  if (run.line != nullptr) {
    hooks.line = [&run, user](const std::string& line) { run.line(line.c_str(), user); };
  }
  if (run.frame != nullptr) hooks.frame = frameHook(run);
  RunFindings report;
  const host::CauseScope causes;
  const ma_outcome outcome = analyzeVideo(run.request, hooks, report);
  run.damagedPackets = report.damagedPackets;
  // A run that gave its result failed at nothing: an error it went past
  // (a damaged packet) is no reason.
  run.reason = isTestResult(outcome) ? std::string() : causes.first();
  fill(report, outcome, result);
  run.record = report.record;
  run.hasRecord = true;
  return result.outcome;
}

}  // namespace

extern "C" {

const char* ma_outcome_name(int outcome) {
  return outcome >= 0 && outcome < kOutcomeCount ? kOutcomeNames[outcome] : "unknown";
}

const char* ma_version(void) { return kAlgorithmVersion; }

ma_run* ma_run_new(const ma_request* request) {
  if (request == nullptr) return nullptr;
  try {
    ma_run* run = new ma_run;
    run->request = requestOf(*request);
    run->diagnostic = request->diagnostic;
    run->hasVideo = request->video_path != nullptr;
    return run;
  } catch (...) {
    return nullptr;
  }
}

int ma_run_execute(ma_run* run, ma_progress_fn progress, void* user, ma_result* result) {
  if (run != nullptr) {
    run->reason.clear();
    run->hasRecord = false;
  }
  if (run == nullptr || result == nullptr || !run->hasVideo) {
    return invalid(result);
  }
  try {
    return execute(*run, progress, user, *result);
  } catch (const std::exception& e) {
    // Nothing may escape into a C host. The run catches its own failures;
    // what is left (memory for the bridge, before the run starts) leaves no
    // result to report.
    try {
      run->reason = e.what();
    } catch (...) {
    }
    if (run->diagnostic != nullptr) run->diagnostic(e.what(), user);
  } catch (...) {
  }
  sayFailed(*run, user);
  return unrun(result, MA_FAILED);
}

void ma_run_cancel(ma_run* run) {
  if (run != nullptr) run->cancel = true;
}

void ma_run_free(ma_run* run) { delete run; }

void ma_run_set_line_fn(ma_run* run, ma_line_fn line) {
  if (run != nullptr) run->line = line;
}

void ma_run_set_frame_fn(ma_run* run, ma_frame_fn frame, void* user) {
  if (run == nullptr) return;
  run->frame = frame;
  run->frameUser = user;
}

void ma_run_set_max_frame_pixels(ma_run* run, long long pixels) {
  if (run != nullptr)
    run->request.maxFramePixels = pixels > 0 ? pixels : video::kDefaultMaxFramePixels;
}

void ma_run_set_threads(ma_run* run, int count) {
  if (run != nullptr) run->request.threads = count > 0 ? count : 0;
}

const char* ma_camera_ids(void) {
  static const std::string ids = cameras::knownIds();
  return ids.c_str();
}

size_t ma_default_output_folder(const char* video_path, char* buffer, size_t size) {
  std::string folder;
  try {
    folder = defaultOutputFolder(host::expandTilde(orEmpty(video_path)));
  } catch (...) {
    folder.clear();
  }
  return copyText(folder, buffer, size);
}

void ma_set_opencv_threads(int count) { cv::setNumThreads(count); }

const char* ma_run_reason(const ma_run* run) { return run != nullptr ? run->reason.c_str() : ""; }

int ma_run_damaged_packets(const ma_run* run) { return run != nullptr ? run->damagedPackets : 0; }

void ma_route_ffmpeg_log(void) { video::routeDecoderLog(); }

void ma_unroute_ffmpeg_log(void) { video::unrouteDecoderLog(); }

void ma_set_ffmpeg_log_fn(ma_line_fn line, void* user) { video::setOtherLineFn(line, user); }

int ma_analyze(const ma_request* request, ma_progress_fn progress, void* user, ma_result* result) {
  if (request == nullptr || request->video_path == nullptr || result == nullptr) {
    return invalid(result);
  }
  // The request is there: only memory can be missing.
  ma_run* run = ma_run_new(request);
  if (run == nullptr) return unrun(result, MA_FAILED);
  const int outcome = ma_run_execute(run, progress, user, result);
  ma_run_free(run);
  return outcome;
}

size_t ma_result_json(const ma_request* request, const ma_result* result, char* buffer,
                      size_t size) {
  std::string json;
  if (request != nullptr && result != nullptr) {
    try {
      const Results record = recordOf(requestOf(*request), *result);
      json = record.createJsonString(Results::JsonNumbers::Strict);
    } catch (...) {
      json.clear();
    }
  }
  return copyText(json, buffer, size);
}

int ma_run_field_value(const ma_run* run, size_t position, double* value) {
  if (run == nullptr || value == nullptr || !run->hasRecord || position >= kResultFieldCount) {
    return 0;
  }
  return numericValue(run->record, jsonField(static_cast<int>(position)), *value) ? 1 : 0;
}

size_t ma_run_result_json(const ma_run* run, char* buffer, size_t size) {
  std::string json;
  if (run != nullptr && run->hasRecord) {
    try {
      json = runRecord(*run).createJsonString(Results::JsonNumbers::Strict);
    } catch (...) {
      json.clear();
    }
  }
  return copyText(json, buffer, size);
}

}  // extern "C"
