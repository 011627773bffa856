// The batch's own cost per path: a batch of many paths given as a list
// (--files-from -0), each a missing video that its run answers at once, so
// that what is timed is the batch around the runs: reading and checking the
// list, the fan-out through GNU parallel and a job per path, and the
// summary. Then --status, --summary and a --resume by ROOT alone (every run
// kept: the list read back and every folder judged, nothing run) over the
// same root. Prints each figure and its share per path; asserts nothing.
//
//   list-bench --batch PATH --job PATH --paths N [--jobs J] FOLDER

#include "BenchSupport.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace bench;

constexpr long kMinPaths = 1;
constexpr double kMillisecondsPerSecond = 1000;
// Paths spread over day folders, as an archive keeps them.
constexpr long kPathsPerDay = 1000;
const char kCamera[] = "312";

struct Options {
  std::string batch, job, folder, jobs;
  long paths = 0;
};

Options parse(int argc, char** argv) {
  Options o;
  OptionTable table;
  table.values = {{"--batch", into(o.batch)},
                  {"--job", into(o.job)},
                  {"--paths", into(o.paths)},
                  {"--jobs", into(o.jobs)}};
  parseOptions(argc, argv, table, into(o.folder));
  if (o.batch.empty() || o.job.empty() || o.folder.empty() || o.paths < kMinPaths)
    fail("usage: list-bench --batch PATH --job PATH --paths N [--jobs J] FOLDER");
  return o;
}

// N paths of missing videos, NUL-ended.
void writeList(const std::string& path, const std::string& archive, long paths) {
  std::ofstream list(path, std::ios::binary);
  char name[64];
  for (long i = 0; i < paths; ++i) {
    std::snprintf(name, sizeof name, "/day-%04ld/clip-%07ld.mp4", i / kPathsPerDay, i);
    list << archive << name << '\0';
  }
  if (!list) fail(path + " could not be written");
}

// One step of the batch, timed; a status other than 0 ends the benchmark.
double timed(const Options& o, const std::string& what, std::vector<std::string> args) {
  args.insert(args.begin(), o.batch);
  int status = 0;
  const Sample s = runChild(args, {"/dev/null", o.folder + "/out.txt", o.folder + "/err.txt"},
                            status, {"MOTION_BATCH_JOB=" + o.job});
  if (status != 0)
    fail(what + " ended with status " + std::to_string(status) + ": " +
         readFile(o.folder + "/err.txt").substr(0, 2000));
  std::printf("%-28s %9.2f s  %7.3f ms a path\n", what.c_str(), s.wall,
              s.wall * kMillisecondsPerSecond / static_cast<double>(o.paths));
  std::fflush(stdout);
  return s.wall;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::error_code ignored;
  std::filesystem::remove_all(o.folder, ignored);
  std::filesystem::create_directories(o.folder);
  const std::string list = o.folder + "/list", root = o.folder + "/root";
  writeList(list, o.folder + "/archive", o.paths);
  std::printf("motion-batch list benchmark: %ld cores, %s; %ld paths (missing videos), -j %s\n",
              sysconf(_SC_NPROCESSORS_ONLN), cpuModel().c_str(), o.paths,
              o.jobs.empty() ? "one per core" : o.jobs.c_str());
  std::printf("load average (1 min) %s before\n", loadAverage().c_str());
  std::vector<std::string> batch = {"-0", "--files-from", list};
  if (!o.jobs.empty()) batch.insert(batch.end(), {"-j", o.jobs});
  batch.insert(batch.end(), {root, kCamera});
  timed(o, "batch (list, runs, summary)", batch);
  timed(o, "--status ROOT", {"--status", root});
  timed(o, "--summary ROOT", {"--summary", root});
  timed(o, "--resume ROOT (all kept)", {"--resume", root});
  std::printf("load average (1 min) %s after\n", loadAverage().c_str());
  std::filesystem::remove_all(o.folder, ignored);
  return 0;
}
