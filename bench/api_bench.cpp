// The library in-process against program runs: analyses per second on one
// video, one analysis at a time and one per core, against the program run as
// a process each time (the process and OpenCV start-up saved); and how long
// a cancel takes, from the request to the return, during the lead-in. With
// --scaling, the in-process scaling row: T threads each running analyses of
// that video on one decoder thread (ma_run_set_threads(1)), each into a
// folder of its own, for T = 1, 2, 4, 8 and 15 (those the CPUs allow, and
// their count): runs per second against T times one thread's, and whether
// every analysis gave the same result.
//
//   api-bench --analyzer PATH --runs N [--scaling VIDEO --scaling-runs M] VIDEO CANCEL_VIDEO

#include "BenchSupport.h"
#include "host/Cpus.h"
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
const int kScalingThreads[] = {1, 2, 4, 8, 15};
// The target: T threads at least this share of T times one thread's rate.
constexpr double kMinScaling = 0.85;
constexpr size_t kResultJsonBytes = 1 << 16;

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

// One analysis on one decoder thread; its results.json text.
std::string analyzeOnOneThread(const std::string& video, const std::string& into) {
  const ma_request request{video.c_str(), kCameraId, "bench", into.c_str(), nullptr};
  ma_run* run = ma_run_new(&request);
  if (run == nullptr) fail("no run");
  ma_run_set_threads(run, 1);
  ma_result result;
  if (ma_run_execute(run, nullptr, nullptr, &result) != MA_COMPLETED) fail("an analysis failed");
  ma_run_free(run);
  std::vector<char> json(kResultJsonBytes);
  ma_result_json(&request, &result, json.data(), json.size());
  return json.data();
}

// T threads, each analyses in a row; runs per second, and the results
// (every analysis's) added to results.
double scalingRate(const std::string& video, int threads, int each,
                   std::vector<std::string>& results) {
  std::vector<std::vector<std::string>> got(static_cast<size_t>(threads));
  std::vector<std::string> folders;
  for (int t = 0; t < threads; ++t) {
    folders.push_back(folder + "/scaling-" + std::to_string(threads) + "-" + std::to_string(t));
    std::filesystem::create_directory(folders.back());
  }
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) got[t].push_back(analyzeOnOneThread(video, folders[t]));
    });
  }
  for (auto& thread : pool) thread.join();
  const double rate = threads * each / secondsSince(start);
  for (const auto& mine : got) results.insert(results.end(), mine.begin(), mine.end());
  return rate;
}

std::vector<int> scalingCounts(int cores) {
  std::vector<int> counts;
  for (int t : kScalingThreads) {
    if (t <= cores) counts.push_back(t);
  }
  if (counts.back() != cores) counts.push_back(cores);
  return counts;
}

void printScaling(const std::string& video, int each, int cores) {
  const std::string loadBefore = loadAverage();
  std::vector<std::string> results;
  std::vector<std::pair<int, double>> rates;
  for (int threads : scalingCounts(cores)) {
    rates.push_back({threads, scalingRate(video, threads, each, results)});
  }
  const bool identical = std::all_of(results.begin(), results.end(),
                                     [&](const std::string& r) { return r == results[0]; });
  std::printf("In-process scaling, %s: T threads, %d analyses each on one decoder thread\n",
              video.c_str(), each);
  std::printf("load average (1 min) %s before, %s after\n", loadBefore.c_str(),
              loadAverage().c_str());
  const double one = rates.front().second;
  for (const auto& [threads, rate] : rates) {
    std::printf("  T = %2d  %8.2f /s  %5.2f x one thread (%5.3f of T x one)\n", threads, rate,
                rate / one, rate / (one * threads));
  }
  const auto& [most, rate] = rates.back();
  const double share = rate / (one * most);
  std::printf("target at T = %d: %.3f of %d x one >= %.2f %s; results identical in all %zu: %s\n",
              most, share, most, kMinScaling, share >= kMinScaling ? "met" : "MISSED",
              results.size(), identical ? "yes" : "NO");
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
  std::string analyzer, scaling;
  int runs = 0, scalingRuns = 1;
  std::vector<std::string> videos;
  const OptionTable table{{{"--analyzer", into(analyzer)},
                           {"--runs", into(runs)},
                           {"--scaling", into(scaling)},
                           {"--scaling-runs", into(scalingRuns)}},
                          {}};
  parseOptions(argc, argv, table, [&videos](const std::string& arg) { videos.push_back(arg); });
  if (analyzer.empty() || runs < 1 || scalingRuns < 1 || videos.size() != 2) {
    fail(
        "usage: api-bench --analyzer PATH --runs N [--scaling VIDEO --scaling-runs M] VIDEO "
        "CANCEL_VIDEO");
  }
  folder = makeTempFolder("ma-api-bench");
  const int cores = static_cast<int>(std::max<size_t>(1, host::allowedCpus().size()));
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
  if (!scaling.empty()) printScaling(scaling, scalingRuns, cores);
  std::filesystem::remove_all(folder);
  return 0;
}
