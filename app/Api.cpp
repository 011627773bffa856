// The C interface over the analysis run: requests and results converted,
// callbacks bridged, and nothing thrown across the boundary.

#include "motion_analyzer.h"

#include "AnalyzeImage.h"
#include "host/Console.h"
#include "host/Paths.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <new>

struct ma_run {
  RunRequest request;
  bool hasVideo = false;
  void (*diagnostic)(const char* line, void* user) = nullptr;
  std::atomic<bool> cancel{false};
};

namespace {

const char kDefaultHostVersion[] = "1.0.0";
const char kCurrentFolder[] = ".";

// By number; the list only ever grows at its end.
const char* const kOutcomeNames[] = {
    "completed",          "saturated",      "wrong-camera",     "video-not-found",
    "open-failed",        "lead-in-failed", "reference-empty",  "frame-empty",
    "frame-size-differs", "cancelled",      "invalid-argument", "save-failed",
    "failed",
};
constexpr int kOutcomeCount = sizeof kOutcomeNames / sizeof kOutcomeNames[0];
static_assert(kOutcomeCount == static_cast<int>(Outcome::Failed) + 1, "one name per outcome");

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

void fill(const RunReport& report, Outcome outcome, ma_result& out) {
  const Results& r = report.record;
  out = ma_result{};
  out.outcome = static_cast<int>(outcome);
  out.fscr = r.FSCR();
  out.fvelocity = r.FVelocity();
  out.fvscr = r.FVSCR();
  out.msc = r.MSC();
  out.rsqr = r.RSQR();
  out.slope = r.SLOPE();
  out.white_full = r.WhiteFull();
  out.black_full = r.BlackFull();
  out.tail_mean = report.tailMean;
  out.score = r.Score();
  out.qc = r.QC() ? 1 : 0;
  out.unable_to_test = r.IsUnableToTest() ? 1 : 0;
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
  r.setFSCR(result.fscr);
  r.setFVelocity(result.fvelocity);
  r.setFVSCR(result.fvscr);
  r.setMSC(result.msc);
  r.setScore(result.score);
  r.setQC(result.qc != 0);
  r.setIsUnableToTest(result.unable_to_test != 0);
  r.setRSQR(result.rsqr);
  r.setSLOPE(result.slope);
  r.setWhiteFull(result.white_full);
  r.setBlackFull(result.black_full);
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

int invalid(ma_result* result) { return unrun(result, MA_INVALID_ARGUMENT); }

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
  RunReport report;
  const Outcome outcome = analyzeVideo(run.request, hooks, report);
  fill(report, outcome, result);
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
  if (run == nullptr || result == nullptr || !run->hasVideo) {
    return invalid(result);
  }
  try {
    return execute(*run, progress, user, *result);
  } catch (const std::exception& e) {
    // Nothing may escape into a C host. The run catches its own failures;
    // what is left (memory for the bridge, before the run starts) leaves no
    // result to report.
    if (run->diagnostic != nullptr) run->diagnostic(e.what(), user);
  } catch (...) {
  }
  return unrun(result, MA_FAILED);
}

void ma_run_cancel(ma_run* run) {
  if (run != nullptr) run->cancel = true;
}

void ma_run_free(ma_run* run) { delete run; }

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
      json = recordOf(requestOf(*request), *result).createJsonString();
    } catch (...) {
      json.clear();
    }
  }
  if (buffer != nullptr && size > 0) {
    const size_t n = std::min(json.size(), size - 1);
    std::memcpy(buffer, json.data(), n);
    buffer[n] = '\0';
  }
  return json.size();
}

}  // extern "C"
