// The batch figure: motion-batch over a set of videos with its default
// number of jobs, with half the cores and with one job, each against the
// floor of that parallelism: grab-floor (decoding only) run over the same
// videos by GNU parallel with the same --jobs. Settings alternate round after
// round; it prints the medians of wall time, videos per minute and the ratio
// batch / floor.
//
//   run-batch-bench --runs N --batch PATH --job PATH --analyzer PATH --floor PATH VIDEO...

#include "BenchSupport.h"

#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace bench;

constexpr int kMinRuns = 1;
constexpr double kSecondsPerMinute = 60.0;
const char kCameraId[] = "312";
const char kFinished[] = ",\"END\",";  // a summary row whose run ended with END

struct Setting {
  std::string label;
  std::string jobs;  // empty: the batch's default, and GNU parallel's for the floor
  std::vector<double> batchWall, floorWall;
};

struct Options {
  int runs = kMinRuns;
  std::string batch, job, analyzer, floor;
  std::vector<std::string> videos;
};

Options parseArgs(int argc, char** argv) {
  Options o;
  const OptionTable table{{{"--runs", into(o.runs)},
                           {"--batch", into(o.batch)},
                           {"--job", into(o.job)},
                           {"--analyzer", into(o.analyzer)},
                           {"--floor", into(o.floor)}},
                          {}};
  parseOptions(argc, argv, table, [&o](const std::string& arg) { o.videos.push_back(arg); });
  if (o.runs < kMinRuns) fail("at least " + std::to_string(kMinRuns) + " run");
  if (o.batch.empty() || o.job.empty() || o.analyzer.empty() || o.floor.empty())
    fail("--batch, --job, --analyzer and --floor are all needed");
  if (o.videos.empty()) fail("no video");
  return o;
}

// Runs the program (looked up on PATH) with the extra environment entries and
// both streams into the folder; its wall time, or a failure naming it.
double runTimed(const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::string& folder) {
  int status = 0;
  const Sample s =
      runChild(args, {"/dev/null", folder + "/stdout", folder + "/stderr"}, status, env);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail(args[0] + " failed: " + readFile(folder + "/stderr"));
  return s.wall;
}

size_t finishedRuns(const std::string& summary) {
  size_t count = 0;
  for (size_t at = summary.find(kFinished); at != std::string::npos;
       at = summary.find(kFinished, at + 1))
    ++count;
  return count;
}

// One batch into a fresh root; every video must end with END.
double runBatch(const Options& o, const Setting& s) {
  const std::string folder = makeTempFolder("ma-batch-bench");
  std::vector<std::string> args = {o.batch};
  if (!s.jobs.empty()) args.insert(args.end(), {"--jobs", s.jobs});
  args.insert(args.end(), {folder + "/runs", kCameraId});
  args.insert(args.end(), o.videos.begin(), o.videos.end());
  // The build's job program, not one an installed package put on PATH.
  const double wall =
      runTimed(args, {"MOTION_BATCH_JOB=" + o.job, "MOTION_ANALYZER=" + o.analyzer}, folder);
  if (finishedRuns(readFile(folder + "/runs/summary.csv")) != o.videos.size())
    fail("a run of the batch did not end with END (" + folder + " kept)");
  std::filesystem::remove_all(folder);
  return wall;
}

// The floor: only decoding each video, as many at once as the batch runs.
double runFloor(const Options& o, const Setting& s) {
  const std::string folder = makeTempFolder("ma-batch-bench");
  std::vector<std::string> args = {"parallel", "--halt", "now,fail=1"};
  if (!s.jobs.empty()) args.insert(args.end(), {"--jobs", s.jobs});
  args.insert(args.end(), {o.floor, ":::"});
  args.insert(args.end(), o.videos.begin(), o.videos.end());
  const double wall = runTimed(args, {}, folder);
  std::filesystem::remove_all(folder);
  return wall;
}

std::vector<Setting> settings() {
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  std::vector<Setting> s = {{"default (" + std::to_string(cores) + ")", "", {}, {}}};
  if (cores / 2 > 1) s.push_back({std::to_string(cores / 2), std::to_string(cores / 2), {}, {}});
  s.push_back({"1", "1", {}, {}});
  return s;
}

void printTable(const Options& o, const std::vector<Setting>& all, const std::string& loadBefore) {
  std::printf("motion-batch benchmark: %ld cores, %s; %zu videos (%s); medians of %d rounds\n",
              sysconf(_SC_NPROCESSORS_ONLN), cpuModel().c_str(), o.videos.size(),
              std::filesystem::path(o.videos.front()).filename().c_str(), o.runs);
  std::printf("load average (1 min) %s before, %s after\n", loadBefore.c_str(),
              loadAverage().c_str());
  std::printf(
      "batch = motion-batch --jobs J; floor = parallel --jobs J grab-floor (decode only); "
      "wall in s\n\n");
  std::printf("%-14s | %10s %11s | %10s %11s | %11s\n", "jobs", "batch wall", "videos/min",
              "floor wall", "videos/min", "batch/floor");
  for (const Setting& s : all) {
    const double batch = median(s.batchWall), floor = median(s.floorWall);
    const double count = static_cast<double>(o.videos.size());
    std::printf("%-14s | %10.2f %11.1f | %10.2f %11.1f | %11.3f\n", s.label.c_str(), batch,
                count * kSecondsPerMinute / batch, floor, count * kSecondsPerMinute / floor,
                batch / floor);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseArgs(argc, argv);
  const std::string loadBefore = loadAverage();
  std::vector<Setting> all = settings();
  runFloor(o, all.front());  // warms the file cache
  for (int round = 0; round < o.runs; ++round) {
    for (Setting& s : all) {
      std::fprintf(stderr, "run-batch-bench: round %d, jobs %s\n", round + 1, s.label.c_str());
      s.batchWall.push_back(runBatch(o, s));
      s.floorWall.push_back(runFloor(o, s));
    }
  }
  printTable(o, all, loadBefore);
  return 0;
}
