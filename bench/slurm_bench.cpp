// The videos-per-task figure: one batch of short videos run on a one-node
// test cluster (the tests' own, support/Daemons.h: two CPUs, loopback
// ports, its own munge) with each --videos-per-task given, round after
// round, alternating. Prints the median wall time of each, videos per
// minute and the ratio to one video per task. It needs root, as the
// cluster's daemons do.
//
//   slurm-bench --batch PATH --job PATH --videos N --runs R PER_TASK...

#include "BenchSupport.h"

#include "support/Daemons.h"
#include "support/TestSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace bench;

constexpr int kMinRuns = 1;
constexpr int kMaxArraySize = 1001;  // Slurm's default: no batch here needs two arrays
constexpr double kSecondsPerMinute = 60;
const char kCamera[] = "312";

struct Options {
  std::string batch, job;
  int videos = 0, runs = kMinRuns;
  std::vector<std::string> perTask;
};

Options parseArgs(int argc, char** argv) {
  Options o;
  const OptionTable table{{{"--batch", into(o.batch)},
                           {"--job", into(o.job)},
                           {"--videos", into(o.videos)},
                           {"--runs", into(o.runs)}},
                          {}};
  parseOptions(argc, argv, table, [&o](const std::string& arg) { o.perTask.push_back(arg); });
  if (o.batch.empty() || o.job.empty() || o.videos < 1 || o.runs < kMinRuns || o.perTask.empty())
    fail("--batch, --job, --videos (at least 1), --runs and one or more PER_TASK are needed");
  return o;
}

// Wall time of one waiting batch of the videos into a fresh root.
double timeBatch(const Options& o, const testing_support::SlurmCluster& cluster,
                 const std::vector<std::string>& videos, const std::string& perTask,
                 const std::string& scratch) {
  const std::string root = scratch + "/root";
  std::filesystem::remove_all(root);
  std::vector<std::string> args = {o.batch, "--slurm", "--videos-per-task", perTask, root, kCamera};
  args.insert(args.end(), videos.begin(), videos.end());
  int status = 0;
  const Sample s = runChild(args, {"/dev/null", scratch + "/out", scratch + "/err"}, status,
                            {"MOTION_BATCH_JOB=" + o.job, cluster.confEnv()});
  if (status != 0) fail("the batch failed: " + readFile(scratch + "/err"));
  return s.wall;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseArgs(argc, argv);
  if (geteuid() != 0) fail("the test cluster's daemons need root");
  const testing_support::TempDir work, etc;
  std::vector<std::string> videos;
  for (int i = 0; i < o.videos; ++i) {
    videos.push_back(work.file("clip-" + std::to_string(i) + ".avi"));
    testing_support::writeRisingVideo(videos.back());
  }
  testing_support::Daemons daemons;
  const testing_support::SlurmCluster cluster(daemons, etc.path(), kMaxArraySize);
  if (!cluster.start()) fail("the test cluster's node never became idle");
  const std::string before = loadAverage();
  std::map<std::string, std::vector<double>> walls;
  for (int round = 0; round < o.runs; ++round) {
    for (const std::string& perTask : o.perTask) {
      walls[perTask].push_back(timeBatch(o, cluster, videos, perTask, work.path()));
    }
  }
  std::printf("motion-batch --slurm benchmark: test cluster of one node, 2 CPUs; %s\n",
              cpuModel().c_str());
  std::printf("%d short videos (the tests' generated clip, %s); medians of %d rounds\n", o.videos,
              "small frames", o.runs);
  std::printf("load average (1 min) %s before, %s after\n\n", before.c_str(),
              loadAverage().c_str());
  std::printf("videos per task | tasks | wall (s) | videos/min | wall / 1 per task\n");
  const double one = median(walls[o.perTask.front()]);
  for (const std::string& perTask : o.perTask) {
    const int per = std::atoi(perTask.c_str());
    const double wall = median(walls[perTask]);
    std::printf("%15s | %5d | %8.2f | %10.1f | %17.3f\n", perTask.c_str(),
                (o.videos + per - 1) / per, wall, o.videos * kSecondsPerMinute / wall, wall / one);
  }
  return 0;
}
