// The C interface of the shared library against the program: the same files
// byte for byte and the same measures, runs on many threads at once,
// cancelling from another thread, bad requests, and what the library exports.
#include "host/Cpus.h"
#include "host/Format.h"
#include "motion_analyzer.h"
#include "ResultFields.h"
#include "support/ResultFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// 701 is the 300 frames of the lead-in, one reference frame and the 400 frames of the loop.
// Counted from 0, the reference is therefore frame 300 and the loop starts at frame 301.
constexpr int kFullLength = 701, kReferenceFrame = 300;
constexpr unsigned char kBackground = 100, kNearWhite = 250;

// Every file of a folder; the run log with its timestamps stripped.
std::map<std::string, std::string> filesOf(const std::string& folder) {
  // Keyed by file name, so two folders compare equal whatever order the directory is listed in,
  // and a file missing from one side or extra on it fails the comparison as well as a differing
  // byte.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    std::string bytes = readFile(e.path().string());
    // The timestamps of two runs differ, so only the log's messages are kept, one per line; the
    // other files are compared exactly as they are on disk.
    if (name == "AlgorithmLog.txt") {
      bytes.clear();
      for (const std::string& m : runLogMessages(folder)) bytes += m + "\n";
    }
    files[name] = bytes;
  }
  return files;
}

ma_request requestFor(const std::string& video, const char* folder,
                      const char* camera = ma_camera_at(0)) {
  return ma_request{video.c_str(), camera, "2.0", folder, nullptr};
}

std::string jsonOf(const ma_request& request, const ma_result& result) {
  // The first call only measures. The second is told size + 1 bytes, because the text's closing
  // NUL counts as written; it lands on the string's own terminator.
  const size_t size = ma_result_json(&request, &result, nullptr, 0);
  std::string text(size, '\0');
  EXPECT_EQ(ma_result_json(&request, &result, &text[0], size + 1), size);
  return text;
}

// The record's JSON text without the fields past ma_result's frozen layout,
// which ma_result_json has no member to write from: a number or a flag,
// cut with the comma before it.
std::string frozenPart(std::string text) {
  for (size_t position = 0; const ma_result_field* f = ma_result_field_at(position); ++position) {
    if (f->kind == MA_FIELD_TEXT || f->offset != MA_FIELD_NO_MEMBER) continue;
    const size_t key = text.find(std::string(",\"") + f->json_key + "\":");
    if (key == std::string::npos) continue;
    text.erase(key, text.find_first_of(",}", key + 1) - key);
  }
  return text;
}

struct Video {
  const char* name;
  int frames;
  // With 0 the frames member is not used either: the rising video's length comes from its own
  // writer.
  unsigned char loopLevel;  // 0: the rising video
  int outcome;
};

// The line callback test picks these by index, so their order matters. The lead-in stop has 279
// frames where the lead-in wants 300: 21 reads find no frame, past the ten failed reads that are
// tolerated.
const Video kVideos[] = {
    {"full run", kFullLength, 0, MA_COMPLETED},
    {"saturation stop", kFullLength, kNearWhite, MA_SATURATED},
    {"lead-in stop", 279, kBackground, MA_LEAD_IN_FAILED},
};

void write(const Video& v, const std::string& path) {
  if (v.loopLevel == 0) return writeRisingVideo(path);
  writeLosslessVideo(path, v.frames, [&](int f) {
    // The reference, frame 300, still has the background level, so the step to loopLevel first
    // shows in frame 301, the first of the loop. In the lead-in stop both levels are the same.
    return greyFrame(20, 10, f <= kReferenceFrame ? kBackground : v.loopLevel);
  });
}

}  // namespace

TEST(Api, SameFilesAndMeasuresAsTheProgram) {
  for (const Video& v : kVideos) {
    SCOPED_TRACE(v.name);
    TempDir videos, byProgram, byLibrary;
    const std::string video = videos.file("clip.avi");
    write(v, video);
    runAnalyzer({video, knownCamera(), "2.0", byProgram.path()});
    const ma_request request = requestFor(video, byLibrary.path().c_str());
    ma_result result;
    EXPECT_EQ(ma_analyze(&request, nullptr, nullptr, &result), v.outcome);
    EXPECT_EQ(result.outcome, v.outcome);
    EXPECT_EQ(filesOf(byLibrary.path()), filesOf(byProgram.path()));
    EXPECT_EQ(frozenPart(jsonOf(request, result)),
              frozenPart(readFile(byProgram.file("results.json"))));
  }
}

TEST(Api, ResultHoldsTheRunsNumbers) {
  TempDir videos;
  const std::string video = videos.file("clip.avi");
  writeRisingVideo(video);
  ma_request request = requestFor(video, nullptr);
  ma_result result;
  ASSERT_EQ(ma_analyze(&request, nullptr, nullptr, &result), MA_COMPLETED);
  EXPECT_EQ(result.frames_read, kFullLength);
  EXPECT_EQ(result.series_count, MA_SERIES_CAPACITY);
  double sum = 0;
  // These are values 60 to 79 of the 80. The sum is kept in double and narrowed to float once,
  // after the division; the comparison is exact, so adding up in float could already differ in the
  // last digit.
  for (int i = MA_SERIES_CAPACITY - 20; i < MA_SERIES_CAPACITY; ++i) sum += result.series[i];
  EXPECT_EQ(result.tail_mean, static_cast<float>(sum / 20));
  EXPECT_GT(result.fscr, 0.0f);
  EXPECT_EQ(result.qc, 1);
  // Compute only: nothing appears beside the video.
  EXPECT_EQ(std::distance(fs::directory_iterator(videos.path()), fs::directory_iterator()), 1);
}

// A run stopped on a used frame counts the frames up to that one, however
// far decoding had run ahead of the frame's measuring: the same on every run.
TEST(Api, AStopOnAUsedFrameCountsTheFramesUpToIt) {
  TempDir videos;
  const std::string video = videos.file("clip.avi");
  write(kVideos[1], video);
  const ma_request request = requestFor(video, nullptr);
  constexpr int kRuns = 8;
  // The lead-in, the reference frame, and loop frames 0 and 1 (the check).
  constexpr int kUpToTheSaturationCheck = kReferenceFrame + 3;
  for (int run = 0; run < kRuns; ++run) {
    ma_result result;
    ASSERT_EQ(ma_analyze(&request, nullptr, nullptr, &result), MA_SATURATED);
    EXPECT_EQ(result.frames_read, kUpToTheSaturationCheck) << "run " << run;
  }
}

TEST(Api, EightThreadsGiveWhatEightProgramRunsGive) {
  constexpr int kThreads = 8;
  TempDir videos, root;
  std::vector<std::string> paths;
  for (int i = 0; i < kThreads; ++i) {
    paths.push_back(videos.file("clip" + std::to_string(i) + ".avi"));
    writeRisingVideo(paths.back(), 20.0 + 10 * i, 60 + 10 * i);
    fs::create_directories(root.file("lib" + std::to_string(i)));
    fs::create_directories(root.file("prog" + std::to_string(i)));
    runAnalyzer({paths.back(), knownCamera(), "2.0", root.file("prog" + std::to_string(i))});
  }
  std::vector<std::thread> threads;
  std::vector<int> outcomes(kThreads, -1);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string folder = root.file("lib" + std::to_string(i));
      const ma_request request = requestFor(paths[i], folder.c_str());
      ma_result result;
      outcomes[i] = ma_analyze(&request, nullptr, nullptr, &result);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(outcomes[i], MA_COMPLETED) << i;
    EXPECT_EQ(filesOf(root.file("lib" + std::to_string(i))),
              filesOf(root.file("prog" + std::to_string(i))))
        << i;
  }
}

namespace {

// Another thread that cancels the run when told to, while the run waits.
class Canceller {
 public:
  explicit Canceller(ma_run* run)
      : thread_([this, run] {
          std::unique_lock<std::mutex> lock(mutex_);
          // The condition is tested under the lock, so a request made before this thread gets here
          // is not missed and a spurious wake-up does not cancel the run.
          changed_.wait(lock, [this] { return asked_; });
          ma_run_cancel(run);
          // Set only after ma_run_cancel has returned, so that whoever waits in cancelNow knows
          // the request has reached the run.
          done_ = true;
          changed_.notify_all();
        }) {}
  // The thread waits until it is asked, so joining it without asking first would hang when the
  // awaited step never came. This also means that destruction cancels the run: the handle must
  // still be valid then.
  ~Canceller() {
    cancelNow();
    thread_.join();
  }
  // Blocks the caller, here the run's own thread inside a callback, until the other thread has
  // cancelled. The run therefore cannot move on to another frame before the request is in place. A
  // second call returns at once, since done_ stays true.
  void cancelNow() {
    std::unique_lock<std::mutex> lock(mutex_);
    asked_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false, done_ = false;
  // Declared last because members are initialised in this order: the thread starts at once and
  // uses the mutex, the condition variable and both flags.
  std::thread thread_;
};

// One object serves both callbacks as their user pointer. A case uses one trigger and leaves the
// other idle: a null diagnostic is skipped, and a counter of 0 matches no step, as the first one
// reported is 10.
struct CancelAt {
  const char* when;
  const char* diagnostic;  // cancel on this diagnostic line
  int counter;             // or at this progress counter
  Canceller* canceller = nullptr;
};

void onDiagnostic(const char* line, void* user) {
  auto* at = static_cast<CancelAt*>(user);
  if (at->diagnostic != nullptr && std::strcmp(line, at->diagnostic) == 0) {
    at->canceller->cancelNow();
  }
}

int onProgress(int counter, float, void* user) {
  auto* at = static_cast<CancelAt*>(user);
  if (counter == at->counter) at->canceller->cancelNow();
  // The answer is always to go on, so a run that stops was stopped by ma_run_cancel and not by the
  // callback.
  return 0;
}

}  // namespace

TEST(Api, CancelFromAnotherThreadStopsBeforeTheNextFrame) {
  CancelAt cases[] = {{"in the lead-in", "File Read OK", 0}, {"in the sampling loop", nullptr, 30}};
  TempDir videos;
  const std::string video = videos.file("clip.avi");
  writeRisingVideo(video);
  for (CancelAt& at : cases) {
    SCOPED_TRACE(at.when);
    TempDir out;
    runAnalyzer({video, knownCamera(), "earlier", out.path()});
    const std::string history = readFile(out.file("Tests.xml"));
    const std::string json = readFile(out.file("results.json"));
    ma_request request = requestFor(video, out.path().c_str());
    request.diagnostic = onDiagnostic;
    ma_run* run = ma_run_new(&request);
    ASSERT_NE(run, nullptr);
    ma_result result;
    int outcome = -1;
    {
      Canceller canceller(run);
      at.canceller = &canceller;
      outcome = ma_run_execute(run, onProgress, &at, &result);
    }
    ma_run_free(run);
    EXPECT_EQ(outcome, MA_CANCELLED);
    EXPECT_LT(result.frames_read, kFullLength);
    if (at.counter == 0) {
      EXPECT_EQ(result.frames_read, 0);
    }
    EXPECT_EQ(readFile(out.file("Tests.xml")), history);
    EXPECT_EQ(readFile(out.file("results.json")), json);
    const auto log = runLogMessages(out.path());
    EXPECT_EQ(log.back(),
              "Cancelled after " + std::to_string(result.frames_read) + " frames read ");
  }
}

namespace {

// Frames read when the last sample is decoded: the lead-in, the reference
// and loop frames 0 to 395.
constexpr int kFramesAtTheLastSample = 697;
// The lead-in brings the counter to 10 and each of the 80 samples adds one, which gives 90; the
// final measures then take it to 100.
constexpr int kLastSampleCounter = 90, kLastCounter = 100;

struct LateCancel {
  const char* how;
  int counter;
  bool byHandle;     // ma_run_cancel from the callback, which answers 0
  int fewestFrames;  // the last sample's step may come before the loop's last frames
  bool dumpWritten;  // the dump is written just before the last step
};

struct LateCancelAsked {
  // A reference, so the case must outlive the run; the array in the test does.
  const LateCancel& c;
  ma_run* run;
};

// Steps other than the awaited one are answered with 0. At the awaited step exactly one of the two
// ways of cancelling is used, so each is tested by itself.
int cancelLate(int counter, float, void* user) {
  const auto* asked = static_cast<const LateCancelAsked*>(user);
  if (counter != asked->c.counter) return 0;
  if (!asked->c.byHandle) return 1;
  ma_run_cancel(asked->run);
  return 0;
}

}  // namespace

TEST(Api, ACancelAtTheLastStepsSavesNoRecord) {
  const LateCancel cases[] = {
      {"answer at 100", kLastCounter, false, kFullLength, true},
      {"ma_run_cancel at 100", kLastCounter, true, kFullLength, true},
      {"answer at 90", kLastSampleCounter, false, kFramesAtTheLastSample, false},
  };
  TempDir videos;
  const std::string video = videos.file("clip.avi");
  writeRisingVideo(video);
  for (const LateCancel& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir out;
    runAnalyzer({video, knownCamera(), "earlier", out.path()});
    const std::string history = readFile(out.file("Tests.xml"));
    const std::string json = readFile(out.file("results.json"));
    // So that a dump seen afterwards is this run's.
    fs::remove(out.file("clip.avitxt"));
    const ma_request request = requestFor(video, out.path().c_str());
    ma_run* run = ma_run_new(&request);
    ASSERT_NE(run, nullptr);
    LateCancelAsked asked{c, run};
    ma_result result;
    EXPECT_EQ(ma_run_execute(run, cancelLate, &asked, &result), MA_CANCELLED);
    ma_run_free(run);
    EXPECT_GE(result.frames_read, c.fewestFrames);
    EXPECT_LE(result.frames_read, kFullLength);
    EXPECT_TRUE(readFile(out.file("Tests.xml")) == history) << "the history changed";
    EXPECT_EQ(readFile(out.file("results.json")), json);
    EXPECT_EQ(runLogMessages(out.path()).back(),
              "Cancelled after " + std::to_string(result.frames_read) + " frames read ");
    EXPECT_EQ(fileExists(out.file("clip.avitxt")), c.dumpWritten);
  }
}

// Where a run stands when its worker thread cannot start: after the lead-in
// and the reference frame.
constexpr int kFramesBeforeTheWorker = 301;

TEST(Api, ARunThatCannotStartItsThreadFailsAndSavesNothing) {
#ifdef MA_SANITIZE_BUILD
  GTEST_SKIP() << "the sanitizer runtime must come first in the process and intercepts "
                  "pthread_create itself, so the preloaded fault never acts";
#endif
  if (host::usableCpus() < 2) GTEST_SKIP() << "on one CPU a run starts no worker thread";
  TempDir videos;
  const std::string video = videos.file("clip.avi");
  writeRisingVideo(video);
  const std::string framesRead = std::to_string(kFramesBeforeTheWorker);
  const std::vector<std::string> failedRunEnd = {"START", "Skiped first 300 frames",
                                                 "Run failed after " + framesRead + " frames read ",
                                                 "Error during reading frame"};
  struct Host {
    const char* name;
    std::vector<std::string> command;  // the program or the C host; the folder is appended
    std::string lastLine;              // of standard output
  };
  const Host hosts[] = {
      {"program",
       {MOTION_ANALYZER_PATH, video, knownCamera(), "2.0"},
       "Error during reading frame"},
      {"C interface", {ANALYZE_ONCE_PATH, video, knownCamera()}, "failed " + framesRead},
  };
  for (const Host& host : hosts) {
    SCOPED_TRACE(host.name);
    TempDir out;
    runAnalyzer({video, knownCamera(), "earlier", out.path()});
    const std::string history = readFile(out.file("Tests.xml"));
    const std::string json = readFile(out.file("results.json"));
    std::vector<std::string> args(host.command.begin() + 1, host.command.end());
    args.push_back(out.path());
    const ProcessResult run = runProgram(host.command.front(), args, "",
                                         {std::string("LD_PRELOAD=") + FAIL_STD_THREAD_PRELOAD});
    EXPECT_EQ(splitLines(run.out).back(), host.lastLine);
    EXPECT_NE(run.err.find(std::strerror(EAGAIN)), std::string::npos) << run.err;
    const std::vector<std::string> log = runLogMessages(out.path());
    ASSERT_GE(log.size(), failedRunEnd.size());
    EXPECT_EQ(std::vector<std::string>(log.end() - failedRunEnd.size(), log.end()), failedRunEnd);
    EXPECT_TRUE(readFile(out.file("Tests.xml")) == history) << "the history changed";
    EXPECT_EQ(readFile(out.file("results.json")), json);
  }
}

// A host's limit on the frame size, for the handle's runs alone: the default
// takes the usual fixtures; a lower limit makes them videos that do not open
// (their record saved), the diagnostic line naming the size and the limit;
// 0 or less gives the default back. The fixture's frames are 20 x 10.
TEST(Api, TheFrameSizeLimitIsTheHandles) {
  constexpr long long kFixturePixels = 20 * 10;
  constexpr long long kNotSet = 1;  // a limit the case leaves alone is not this
  const std::string overLine = "frames of 20x10 pixels are over the limit of 199 pixels a frame";
  struct Case {
    const char* name;
    long long limit;
    int outcome;
  } const cases[] = {
      {"the default", kNotSet, MA_COMPLETED},
      {"at the fixture's size", kFixturePixels, MA_COMPLETED},
      {"a pixel below it", kFixturePixels - 1, MA_OPEN_FAILED},
      {"0: the default", 0, MA_COMPLETED},
      {"negative: the default", -kFixturePixels, MA_COMPLETED},
  };
  static_assert(MA_DEFAULT_MAX_FRAME_PIXELS == 7680LL * 4320, "8K UHD");
  TempDir videos;
  const std::string video = videos.file("clip.avi");
  writeRisingVideo(video);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    std::vector<std::string> lines;
    ma_request request = requestFor(video, out.path().c_str());
    request.diagnostic = [](const char* line, void* user) {
      static_cast<std::vector<std::string>*>(user)->push_back(line);
    };
    ma_run* run = ma_run_new(&request);
    ASSERT_NE(run, nullptr);
    if (c.limit != kNotSet) ma_run_set_max_frame_pixels(run, c.limit);
    ma_result result;
    EXPECT_EQ(ma_run_execute(run, nullptr, &lines, &result), c.outcome);
    ma_run_free(run);
    const bool toldOver = std::find(lines.begin(), lines.end(), overLine) != lines.end();
    EXPECT_EQ(toldOver, c.outcome == MA_OPEN_FAILED) << testing::PrintToString(lines);
    EXPECT_EQ(parseHistory(out.file("Tests.xml")).size(), 1u) << "the record is saved";
  }
  ma_run_set_max_frame_pixels(nullptr, kFixturePixels);  // a NULL handle is ignored
}

namespace {

// This process's threads now.
int threadsNow() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

}  // namespace

// The handle's thread count: the decoder's threads and, past one, the
// worker, besides the host's own thread that runs it; 0 or less the
// automatic count. The same files on any.
TEST(Api, TheThreadCountIsTheHandles) {
  // Routed, as the program is: an unrouted host's H.264 keeps to one thread.
  ma_route_ffmpeg_log();
  const std::string video = testPatternVideo("threads-320x240.mp4", "320x240", 720,
                                             Pattern::MidGrey, {"-c:v", "libx264", "-bf", "3"});
  const int automatic = host::usableCpus();
  const struct {
    int count, threads;  // given, and the decoder's threads it means
  } cases[] = {{1, 1}, {2, 2}, {3, 3}, {0, automatic}, {-1, automatic}};
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    TempDir out;
    const ma_request request = requestFor(video, out.path().c_str());
    ma_run* run = ma_run_new(&request);
    ASSERT_NE(run, nullptr);
    ma_run_set_threads(run, c.count);
    ma_run_set_line_fn(run, [](const char*, void* user) {
      int& most = *static_cast<int*>(user);
      most = std::max(most, threadsNow());
    });
    const int before = threadsNow();
    int most = 0;
    ma_result result;
    EXPECT_EQ(ma_run_execute(run, nullptr, &most, &result), MA_COMPLETED);
    ma_run_free(run);
    const int worker = c.threads > 1 ? 1 : 0;
    EXPECT_LE(most, before + c.threads + worker);
    // Lines come while the decoder is open: its threads are seen.
    EXPECT_GE(most, before + (c.threads > 1 ? c.threads : 0));
    const std::string json = readFile(out.file("results.json"));
    if (expected.empty()) expected = json;
    EXPECT_EQ(json, expected);
  }
  ma_run_set_threads(nullptr, 1);  // a NULL handle is ignored
}

// A host that loads the library with dlopen, routes FFmpeg's log and unloads
// the library again must be able to log afterwards: FFmpeg keeps calling the
// library's callback, so the library is never unloaded.
TEST(Api, AnUnloadedLibraryLeavesFfmpegsLogWorking) {
  const ProcessResult host = runProgram(UNLOAD_HOST_PATH, {MOTION_ANALYZER_LIBRARY});
  EXPECT_EQ(host.exitStatus, 0) << host.err;
  EXPECT_NE(host.err.find("logged after the library was unloaded"), std::string::npos) << host.err;
}

TEST(Api, BadRequestsWriteNothing) {
  TempDir out;
  const std::string folder = out.path();
  ma_result result;
  const ma_request noVideo{nullptr, ma_camera_at(0), nullptr, folder.c_str(), nullptr};
  EXPECT_EQ(ma_analyze(nullptr, nullptr, nullptr, &result), MA_INVALID_ARGUMENT);
  EXPECT_EQ(ma_analyze(&noVideo, nullptr, nullptr, &result), MA_INVALID_ARGUMENT);
  const ma_request video{"/none.avi", ma_camera_at(0), nullptr, folder.c_str(), nullptr};
  EXPECT_EQ(ma_analyze(&video, nullptr, nullptr, nullptr), MA_INVALID_ARGUMENT);
  EXPECT_EQ(ma_run_execute(nullptr, nullptr, nullptr, &result), MA_INVALID_ARGUMENT);
  EXPECT_EQ(ma_run_new(nullptr), nullptr);
  EXPECT_TRUE(fs::is_empty(folder));
  // A NULL camera is a wrong camera, logged as the program logs it.
  const ma_request noCamera{"/none.avi", nullptr, nullptr, folder.c_str(), nullptr};
  EXPECT_EQ(ma_analyze(&noCamera, nullptr, nullptr, &result), MA_WRONG_CAMERA);
  EXPECT_EQ(runLogMessages(folder), std::vector<std::string>{"Error wrong camera ID entered."});
}

TEST(Api, NamesVersionAndJsonSizing) {
  const char* names[] = {
      "completed",        "saturated",       "wrong-camera", "video-not-found",    "open-failed",
      "lead-in-failed",   "reference-empty", "frame-empty",  "frame-size-differs", "cancelled",
      "invalid-argument", "save-failed",     "failed"};
  constexpr int kNames = sizeof names / sizeof names[0];
  static_assert(kNames == MA_FAILED + 1, "a name for every outcome");
  for (int i = 0; i < kNames; ++i) EXPECT_STREQ(ma_outcome_name(i), names[i]);
  for (int other : {-1, kNames, 1000}) EXPECT_STREQ(ma_outcome_name(other), "unknown");
  // The library's version is the one the program answers; the JSON's text
  // below is an output, spelled out.
  EXPECT_EQ(runAnalyzer({"-v"}).out, std::string(ma_version()) + "\n");
  const ma_request request{"/videos/a.mp4", "119", nullptr, nullptr, nullptr};
  ma_result result{};
  result.qc = 1;
  const std::string json = jsonOf(request, result);
  EXPECT_EQ(json.rfind("{\"App_Version\":\"1.0.0\",\"Alg_Version\":\"169.0.0.7\","
                       "\"Camera_ID\":\"119\",\"FileName\":\"a.mp4\",",
                       0),
            0u);
  char small[8];
  EXPECT_EQ(ma_result_json(&request, &result, small, sizeof small), json.size());
  EXPECT_EQ(std::string(small), json.substr(0, 7));
}

// JSON has no infinity or not-a-number: each such measure is null, and the
// rest of the record reads as it would with a finite one.
TEST(Api, JsonOfMeasuresThatAreNotFiniteIsStillJson) {
  const struct {
    const char* key;
    float ma_result::*measure;
  } measures[] = {
      {"FSCR", &ma_result::fscr},
      {"FVelocity", &ma_result::fvelocity},
      {"FVSCR", &ma_result::fvscr},
      {"MSC", &ma_result::msc},
      {"RSQR", &ma_result::rsqr},
      {"SLOPE", &ma_result::slope},
      {"WhiteFull", &ma_result::white_full},
      {"BlackFull", &ma_result::black_full},
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float values[] = {nan, -nan, inf, -inf, 1.5f};
  const ma_request request{"/videos/a.mp4", ma_camera_at(0), nullptr, nullptr, nullptr};
  for (const auto& m : measures) {
    for (float value : values) {
      SCOPED_TRACE(std::string(m.key) + " = " + std::to_string(value));
      ma_result result{};
      result.qc = 1;
      result.*m.measure = value;
      const std::string text = jsonOf(request, result);
      const auto json = nlohmann::json::parse(text, nullptr, false);
      ASSERT_FALSE(json.is_discarded()) << text;
      if (std::isfinite(value)) {
        EXPECT_EQ(json[m.key], value);
      } else {
        EXPECT_TRUE(json[m.key].is_null()) << text;
      }
      result.*m.measure = 0;
      auto finite = nlohmann::json::parse(jsonOf(request, result));
      finite[m.key] = json[m.key];
      EXPECT_EQ(json, finite);
    }
  }
}

// Each row of the field table names its own member of ma_result: a distinct
// value in every row's member is the one the record's JSON shows under the
// row's key, a flag's 1 or 0 as true or false.
TEST(Api, EachFieldsMemberOfTheResultReachesItsKey) {
  const ma_request request{"/videos/a.mp4", ma_camera_at(0), nullptr, nullptr, nullptr};
  ma_result result{};
  nlohmann::json expected = nlohmann::json::parse(jsonOf(request, result));
  for (const ResultField& f : kResultFields) {
    // A field past the frozen layout keeps its default here.
    if (!result_fields_check::hasMember(f)) continue;
    const int n = static_cast<int>(f.field);
    switch (f.kind) {
      case FieldKind::Text:
        break;
      case FieldKind::Measure:
        result.*f.measure.member = n + 0.25f;
        expected[f.jsonKey] = n + 0.25;
        break;
      case FieldKind::Score:
        result.*f.score.member = n * 10;
        expected[f.jsonKey] = n * 10;
        break;
      case FieldKind::Flag:
        result.*f.flag.member = n % 2;
        expected[f.jsonKey] = n % 2 != 0;
        break;
    }
  }
  EXPECT_EQ(nlohmann::json::parse(jsonOf(request, result)), expected);
}

namespace {

std::string runJsonOf(const ma_run* run) {
  const size_t size = ma_run_result_json(run, nullptr, 0);
  std::string text(size, '\0');
  EXPECT_EQ(ma_run_result_json(run, &text[0], size + 1), size);
  return text;
}

// The member a field's offset names, as a double (a flag 1 or 0).
double memberAt(const ma_result& result, const ma_result_field& f) {
  const char* at = reinterpret_cast<const char*>(&result) + f.offset;
  if (f.kind == MA_FIELD_MEASURE) {
    float value;
    std::memcpy(&value, at, sizeof value);
    return value;
  }
  int value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// A field's value as results.json holds it, a flag as 1 or 0.
double jsonValue(const nlohmann::json& record, const ma_result_field& f) {
  const nlohmann::json& value = record.at(f.json_key);
  if (f.kind == MA_FIELD_FLAG) return value.get<bool>() ? 1 : 0;
  return value.get<double>();
}

}  // namespace

// The handle's record holds every field: its text is results.json's and
// ma_result_json's, and each field's value is its member's where there is
// one and results.json's value in any case.
TEST(Api, TheRunHandleGivesEveryFieldOfTheRecord) {
  for (const Video& v : kVideos) {
    SCOPED_TRACE(v.name);
    TempDir videos, out;
    const std::string video = videos.file("clip.avi");
    write(v, video);
    const ma_request request = requestFor(video, out.path().c_str());
    ma_run* run = ma_run_new(&request);
    ASSERT_NE(run, nullptr);
    ma_result result;
    EXPECT_EQ(ma_run_execute(run, nullptr, nullptr, &result), v.outcome);
    const std::string json = runJsonOf(run);
    EXPECT_EQ(json, readFile(out.file("results.json")));
    EXPECT_EQ(frozenPart(json), frozenPart(jsonOf(request, result)));
    const nlohmann::json record = nlohmann::json::parse(json);
    for (size_t position = 0; const ma_result_field* f = ma_result_field_at(position); ++position) {
      SCOPED_TRACE(f->json_key);
      double value = -1;
      if (f->kind == MA_FIELD_TEXT) {
        EXPECT_EQ(ma_run_field_value(run, position, &value), 0);
        EXPECT_EQ(value, -1);
        continue;
      }
      ASSERT_EQ(ma_run_field_value(run, position, &value), 1);
      if (f->offset != MA_FIELD_NO_MEMBER) {
        EXPECT_EQ(value, memberAt(result, *f));
      }
      if (f->kind == MA_FIELD_MEASURE) {  // results.json holds "%f" of the value
        EXPECT_EQ(host::format("%f", value), host::format("%f", jsonValue(record, *f)));
      } else {
        EXPECT_EQ(value, jsonValue(record, *f));
      }
    }
    ma_run_free(run);
  }
}

// No value and no text without a result to give them from.
TEST(Api, TheRunHandleRefusesWhatItHasNot) {
  TempDir videos;
  const std::string video = videos.file("clip.avi");
  writeRisingVideo(video);
  const ma_request request = requestFor(video, nullptr);
  const ma_request noVideo{nullptr, ma_camera_at(0), nullptr, nullptr, nullptr};
  ma_run* run = ma_run_new(&request);
  ma_run* invalid = ma_run_new(&noVideo);
  ASSERT_NE(run, nullptr);
  ASSERT_NE(invalid, nullptr);
  size_t measure = 0;
  while (ma_result_field_at(measure)->kind != MA_FIELD_MEASURE) ++measure;
  double value = -1;
  char text[8] = "#";
  EXPECT_EQ(ma_run_field_value(run, measure, &value), 0) << "before any run";
  EXPECT_EQ(ma_run_result_json(run, text, sizeof text), 0u);
  EXPECT_STREQ(text, "");
  ma_result result;
  ASSERT_EQ(ma_run_execute(run, nullptr, nullptr, &result), MA_COMPLETED);
  EXPECT_EQ(ma_run_execute(invalid, nullptr, nullptr, &result), MA_INVALID_ARGUMENT);
  size_t count = 0;
  while (ma_result_field_at(count) != nullptr) ++count;
  const struct {
    const char* what;
    const ma_run* run;
    size_t position;
    double* value;
  } refused[] = {
      {"no handle", nullptr, measure, &value},
      {"no value", run, measure, nullptr},
      {"past the last field", run, count, &value},
      {"a run that did not start", invalid, measure, &value},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ma_run_field_value(c.run, c.position, c.value), 0);
    EXPECT_EQ(value, -1);
  }
  EXPECT_EQ(ma_run_result_json(nullptr, nullptr, 0), 0u);
  EXPECT_EQ(ma_run_result_json(invalid, nullptr, 0), 0u);
  // Sized as snprintf, as ma_result_json.
  const std::string json = runJsonOf(run);
  EXPECT_EQ(ma_run_result_json(run, text, sizeof text), json.size());
  EXPECT_EQ(std::string(text), json.substr(0, sizeof text - 1));
  EXPECT_EQ(ma_run_field_value(run, measure, &value), 1);
  ma_run_free(invalid);
  ma_run_free(run);
}

TEST(Api, OnlyTheInterfaceIsExported) {
  const ProcessResult nm =
      runProgram("nm", {"-D", "--defined-only", "--format=posix", MOTION_ANALYZER_LIBRARY});
  ASSERT_EQ(nm.exitStatus, 0) << nm.err;
  std::set<std::string> exported;
  for (const std::string& line : splitLines(nm.out)) {
    const std::string symbol = line.substr(0, line.find(' '));
    if (symbol.rfind("MA_", 0) != 0) exported.insert(symbol);  // MA_1...: the version nodes
  }
  const std::set<std::string> interface = {"ma_outcome_name@@MA_1",
                                           "ma_version@@MA_1",
                                           "ma_analyze@@MA_1",
                                           "ma_result_json@@MA_1",
                                           "ma_run_new@@MA_1",
                                           "ma_run_execute@@MA_1",
                                           "ma_run_cancel@@MA_1",
                                           "ma_run_free@@MA_1",
                                           "ma_run_set_line_fn@@MA_1.1",
                                           "ma_camera_ids@@MA_1.1",
                                           "ma_default_output_folder@@MA_1.1",
                                           "ma_set_opencv_threads@@MA_1.1",
                                           "ma_run_damaged_packets@@MA_1.2",
                                           "ma_route_ffmpeg_log@@MA_1.2",
                                           "ma_run_set_max_frame_pixels@@MA_1.3",
                                           "ma_run_set_threads@@MA_1.3",
                                           "ma_unroute_ffmpeg_log@@MA_1.3",
                                           "ma_set_ffmpeg_log_fn@@MA_1.3",
                                           "ma_output_file_name@@MA_1.3",
                                           "ma_signal_dump_name@@MA_1.3",
                                           "ma_signal_dump_stem@@MA_1.3",
                                           "ma_camera_known@@MA_1.3",
                                           "ma_camera_at@@MA_1.3",
                                           "ma_closing_line@@MA_1.3",
                                           "ma_stop_entry@@MA_1.3",
                                           "ma_result_field_at@@MA_1.3",
                                           "ma_score_band@@MA_1.3",
                                           "ma_run_reason@@MA_1.3",
                                           "ma_run_set_frame_fn@@MA_1.3",
                                           "ma_run_field_value@@MA_1.3",
                                           "ma_run_result_json@@MA_1.3"};
  EXPECT_EQ(exported, interface);
}

// An empty output folder is the current one: joined with the file names it
// would put every file at the file-system root.
TEST(Api, AnEmptyOutputFolderIsTheCurrentOne) {
  TempDir videos, out;
  const std::string video = videos.file("clip.avi");
  writeRisingVideo(video);
  const fs::path before = fs::current_path();
  fs::current_path(out.path());
  const ma_request request = requestFor(video, "");
  ma_result result;
  const int outcome = ma_analyze(&request, nullptr, nullptr, &result);
  // The current folder belongs to the whole process, so it is put back before anything is checked.
  fs::current_path(before);
  EXPECT_EQ(outcome, MA_COMPLETED);
  for (const char* name : {"AlgorithmLog.txt", "Tests.xml", "results.json", "clip.avitxt"}) {
    EXPECT_TRUE(fileExists(out.file(name))) << name;
  }
}

// A host whose diagnostic callback starts another analysis into the same
// folder must not wait on the history's lock that its own run holds.
TEST(Api, ADiagnosticCallbackMayRunAnotherAnalysisIntoTheFolder) {
  TempDir videos, out;
  const std::string video = videos.file("clip.avi");
  writeRisingVideo(video);
  const ma_request first = requestFor(video, out.path().c_str());
  ma_result result;
  ASSERT_EQ(ma_analyze(&first, nullptr, nullptr, &result), MA_COMPLETED);
  struct Nested {
    const ma_request* request;
    // -1 means that the nested run has not started yet; the callback tests it so that only the
    // first matching line starts one.
    int outcome = -1;
  } nested{&first};
  ma_request outer = first;
  // The callback is a plain C function pointer, so the lambda captures nothing and gets its state
  // through the user pointer.
  outer.diagnostic = [](const char* line, void* user) {
    auto& n = *static_cast<Nested*>(user);
    if (n.outcome != -1 || std::strncmp(line, "Offset number", 13) != 0) return;
    ma_result inner;
    // The nested request is the first one, which has no diagnostic callback, so this run cannot
    // call back into here.
    n.outcome = ma_analyze(n.request, nullptr, nullptr, &inner);
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ma_analyze(&outer, nullptr, &nested, &result), MA_COMPLETED);
  EXPECT_EQ(nested.outcome, MA_COMPLETED);
  // The library waits up to 30 seconds for the history's lock. A run waiting on the lock it holds
  // itself would use up that time, so finishing within 20 shows that it did not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // One record each from the first run, the nested one and the outer one.
  EXPECT_EQ(readHistory(out.file("Tests.xml")).records.size(), 3u);
}

// The program prints the lines the library hands it and derives none: a C
// host collecting them through the callback gets the program's standard
// output, for a full run, a saturation stop and each error line.
TEST(Api, TheLineCallbackGivesTheProgramsOutput) {
  struct Case {
    const char* name;
    std::function<void(const std::string& video)> make;  // nothing: no video
    const char* camera;
    bool folderMissing;
    const char* lastLine;
  };
  const auto video = [](const Video& v) {
    return [v](const std::string& path) { write(v, path); };
  };
  const Case cases[] = {
      {"full run", video(kVideos[0]), ma_camera_at(0), false, "END"},
      {"saturation stop", video(kVideos[1]), ma_camera_at(1), false, "END"},
      {"lead-in stop", video(kVideos[2]), ma_camera_at(0), false, "Error during reading frame"},
      {"save failed", video(kVideos[0]), ma_camera_at(0), true, "Error could not save results"},
      {"wrong camera", video(kVideos[0]), "999", false, "Error wrong camera ID entered."},
      {"no camera", video(kVideos[0]), nullptr, false, "Error wrong camera ID entered."},
      {"no video", nullptr, ma_camera_at(0), false, "Error file not found"},
      {"not a video", [](const std::string& path) { writeFile(path, "not a video"); },
       ma_camera_at(0), false, "Error during reading frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir videos, out;
    const std::string path = videos.file("a\nclip.avi");  // its name is escaped on both
    if (c.make) c.make(path);
    const std::string folder = c.folderMissing ? out.file("missing") : out.path();
    std::vector<std::string> args = {path};
    if (c.camera != nullptr) args.insert(args.end(), {c.camera, "2.0", folder});
    const ProcessResult program = runAnalyzer(args);
    std::string collected;
    const ma_request request{path.c_str(), c.camera, "2.0",
                             c.camera != nullptr ? folder.c_str() : nullptr, nullptr};
    ma_run* run = ma_run_new(&request);
    ASSERT_NE(run, nullptr);
    ma_run_set_line_fn(run, [](const char* line, void* user) {
      *static_cast<std::string*>(user) += std::string(line) + "\n";
    });
    ma_result result;
    ma_run_execute(run, nullptr, &collected, &result);
    ma_run_free(run);
    EXPECT_EQ(collected, program.out);
    EXPECT_EQ(splitLines(program.out).back(), c.lastLine);
  }
}

TEST(Api, TheProgramsQuestionsAnsweredByTheLibrary) {
  EXPECT_STREQ(ma_camera_ids(), "312 or 119");
  const std::pair<const char*, const char*> folders[] = {
      {"clip.avi", "."},
      {"/videos/clip.avi", "/videos"},
      {"/clip.avi", "/"},
      {"a/b/c.mp4", "a/b"},
  };
  for (const auto& [video, folder] : folders) {
    char buffer[64];
    EXPECT_EQ(ma_default_output_folder(video, buffer, sizeof buffer), std::strlen(folder));
    EXPECT_STREQ(buffer, folder) << video;
  }
  const char* home = getenv("HOME");
  ASSERT_NE(home, nullptr);
  char buffer[4096];
  ma_default_output_folder("~/clip.avi", buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer), std::string(home));
}

// FFmpeg's log is the host's to route: without the library's routing the
// decoder's lines stay out of the run's diagnostics; with it they are there.
// The damage counted on the handle is the same either way.
TEST(Api, TheDecoderLogReachesTheRunOnlyOnceRouted) {
  const std::string source = testPatternVideo("api-damage-source.mp4", "320x240", 760,
                                              Pattern::MidGrey, {"-c:v", "libx264", "-bf", "3"});
  TempDir videos;
  const std::string video = damagedCopy(source, {0.5}, videos.file("damaged.mp4"));
  const auto decoderLines = [&video](int& damaged) {
    std::vector<std::string> lines;
    ma_request request = requestFor(video, nullptr);
    request.diagnostic = [](const char* line, void* user) {
      static_cast<std::vector<std::string>*>(user)->push_back(line);
    };
    ma_run* run = ma_run_new(&request);
    ma_result result;
    ma_run_execute(run, nullptr, &lines, &result);
    damaged = ma_run_damaged_packets(run);
    ma_run_free(run);
    int fromDecoder = 0;
    for (const std::string& line : lines) fromDecoder += line.rfind("[h264 @", 0) == 0;
    return fromDecoder;
  };
  int damagedBefore = -1, damagedAfter = -1;
  EXPECT_EQ(decoderLines(damagedBefore), 0);
  ma_route_ffmpeg_log();
  EXPECT_GT(decoderLines(damagedAfter), 0);
  EXPECT_GT(damagedBefore, 0);
  EXPECT_EQ(damagedAfter, damagedBefore);
  EXPECT_EQ(ma_run_damaged_packets(nullptr), 0);
}

// Once routed, FFmpeg's lines of no run reach the host's receiver whole (a
// line logged in pieces comes once), at FFmpeg's error level and above; with
// no receiver, or once unrouted, they go to FFmpeg's own callback again, and
// the log level the library set is put back.
TEST(Api, FfmpegsLinesOfNoRunGoToTheHostsReceiverWhileRouted) {
  std::vector<std::string> lines;
  const auto keep = [](const char* line, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(line);
  };
  const auto logSome = [] {
    av_log(nullptr, AV_LOG_ERROR, "%s\n", "whole");
    av_log(nullptr, AV_LOG_ERROR, "in ");
    av_log(nullptr, AV_LOG_ERROR, "%s\n", "pieces");
    av_log(nullptr, AV_LOG_INFO, "below the level\n");
  };
  ma_unroute_ffmpeg_log();  // an earlier test in this process may have routed it
  const int levelBefore = av_log_get_level();
  ma_set_ffmpeg_log_fn(keep, &lines);
  logSome();
  EXPECT_TRUE(lines.empty());  // not routed yet: FFmpeg's own callback
  ma_route_ffmpeg_log();
  logSome();
  EXPECT_EQ(lines, (std::vector<std::string>{"whole", "in pieces"}));
  ma_set_ffmpeg_log_fn(nullptr, nullptr);
  logSome();
  EXPECT_EQ(lines.size(), 2u);
  ma_set_ffmpeg_log_fn(keep, &lines);
  ma_unroute_ffmpeg_log();
  EXPECT_EQ(av_log_get_level(), levelBefore);
  logSome();
  EXPECT_EQ(lines.size(), 2u);
  ma_unroute_ffmpeg_log();  // a second time changes nothing
  EXPECT_EQ(av_log_get_level(), levelBefore);
  ma_set_ffmpeg_log_fn(nullptr, nullptr);
}

// The run decodes through FFmpeg itself: neither the library nor the
// program loads OpenCV's video I/O (and the 200-odd libraries behind it).
TEST(Api, NoOpenCvVideoIo) {
  for (const char* binary : {MOTION_ANALYZER_LIBRARY, MOTION_ANALYZER_PATH}) {
    SCOPED_TRACE(binary);
    // The dynamic section names the libraries a binary asks for directly, not those that they load
    // in turn.
    const ProcessResult needed = runProgram("readelf", {"-d", binary});
    ASSERT_EQ(needed.exitStatus, 0) << needed.err;
    EXPECT_EQ(needed.out.find("libopencv_videoio"), std::string::npos);
  }
  const ProcessResult library = runProgram("readelf", {"-d", MOTION_ANALYZER_LIBRARY});
  // Finding libavcodec in the same kind of listing shows that libraries do appear there, so the
  // absence checked above means something.
  EXPECT_NE(library.out.find("libavcodec"), std::string::npos) << library.out;
}
