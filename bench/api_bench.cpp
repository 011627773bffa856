// The library in-process against program runs: analyses per second on one
// video, one analysis at a time and one per core, against the program run as
// a process each time (the process and OpenCV start-up saved); and how long
// a cancel takes, from the request to the return, during the lead-in.
//
//   api-bench --analyzer PATH --runs N VIDEO CANCEL_VIDEO

#include "BenchSupport.h"
#include "motion_analyzer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bench;

using Clock = std::chrono::steady_clock;
constexpr int kCancelRounds = 5;
constexpr auto kCancelAfter = std::chrono::milliseconds(200);
const char kCameraId[] = "312";

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Both write every file into one scratch folder, as a lab's runs would.
std::string folder;

void runProgramOnce(const std::string& analyzer, const std::string& video) {
  int status = 0;
  runChild({analyzer, video, kCameraId, "bench", folder}, {"/dev/null", "/dev/null", "/dev/null"},
           status);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the program failed");
}

void analyzeOnce(const std::string& video) {
  const ma_request request{video.c_str(), kCameraId, "bench", folder.c_str(), nullptr};
  ma_result result;
  if (ma_analyze(&request, nullptr, nullptr, &result) != MA_COMPLETED) fail("an analysis failed");
}

double programRate(const std::string& analyzer, const std::string& video, int runs) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) runProgramOnce(analyzer, video);
  return runs / secondsSince(start);
}

double inProcessRate(const std::string& video, int runs, int threads) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (next.fetch_add(1) < runs) analyzeOnce(video);
    });
  }
  for (auto& thread : pool) thread.join();
  return runs / secondsSince(start);
}

// Cancels once the lead-in is under way; the time from the request to the
// return.
double cancelLatency(const std::string& video) {
  const ma_request request{video.c_str(), kCameraId, "bench", nullptr, nullptr};
  ma_run* run = ma_run_new(&request);
  std::atomic<bool> done{false};
  ma_result result;
  std::thread analysis([&] {
    ma_run_execute(run, nullptr, nullptr, &result);
    done = true;
  });
  std::this_thread::sleep_for(kCancelAfter);
  const auto asked = Clock::now();
  ma_run_cancel(run);
  analysis.join();
  const double latency = secondsSince(asked);
  if (result.outcome != MA_CANCELLED) fail("the run ended before the cancel");
  ma_run_free(run);
  return latency;
}

}  // namespace

int main(int argc, char** argv) {
  std::string analyzer;
  int runs = 0;
  std::vector<std::string> videos;
  const OptionTable table{{{"--analyzer", into(analyzer)}, {"--runs", into(runs)}}, {}};
  parseOptions(argc, argv, table, [&videos](const std::string& arg) { videos.push_back(arg); });
  if (analyzer.empty() || runs < 1 || videos.size() != 2) {
    fail("usage: api-bench --analyzer PATH --runs N VIDEO CANCEL_VIDEO");
  }
  folder = makeTempFolder("ma-api-bench");
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::printf("In-process analyses against program runs, %d runs of %s, %d cores\n", runs,
              videos[0].c_str(), cores);
  const double program = programRate(analyzer, videos[0], runs);
  const double oneThread = inProcessRate(videos[0], runs, 1);
  const double perCore = inProcessRate(videos[0], runs * cores, cores);
  std::printf("  program runs            %8.2f /s\n", program);
  std::printf("  in-process, one thread  %8.2f /s  (%.2fx)\n", oneThread, oneThread / program);
  std::printf("  in-process, %2d threads  %8.2f /s  (%.2fx)\n", cores, perCore, perCore / program);
  std::vector<double> latencies;
  for (int i = 0; i < kCancelRounds; ++i) latencies.push_back(cancelLatency(videos[1]));
  std::printf("Cancel latency during the lead-in of %s: median %.1f ms, worst %.1f ms\n",
              videos[1].c_str(), 1000 * median(latencies),
              1000 * *std::max_element(latencies.begin(), latencies.end()));
  std::filesystem::remove_all(folder);
  return 0;
}
