// Runs the floor (a), the floor that also converts the 82 frames a run uses
// (r), the program (b) and the straightforward reference build (c) on each
// benchmark video, alternating a, r, b, c round after round, and prints the
// medians of wall time, CPU time and peak resident memory of each child, the
// ratios b/a, r/a and c/b, and whether each target is met.
//
//   run-bench --runs N --floor PATH --analyzer PATH --reference PATH
//             VIDEO[:MAX_B_OVER_A[:MIN_C_OVER_B]]...

#include "BenchSupport.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

constexpr int kMinRuns = 5;
constexpr double kRssAllowanceMb = 32.0;
const char kCameraId[] = "312";
const char kHostVersion[] = "bench";

enum Program { kFloor, kRetrieved, kAnalyzer, kReference, kPrograms };
const char* const kProgramNames[kPrograms] = {"a", "r", "b", "c"};

struct Video {
  std::string path;
  double maxBOverA = 0;  // 0: no target
  double minCOverB = 0;
  std::array<std::vector<Sample>, kPrograms> samples;
};

struct Options {
  int runs = kMinRuns;
  std::array<std::string, kPrograms> programs;
  std::vector<Video> videos;
};

// "PATH[:MAX_B_OVER_A[:MIN_C_OVER_B]]"
Video parseVideo(const std::string& arg) {
  Video v;
  std::istringstream in(arg);
  std::getline(in, v.path, ':');
  std::string field;
  if (std::getline(in, field, ':')) v.maxBOverA = std::stod(field);
  if (std::getline(in, field, ':')) v.minCOverB = std::stod(field);
  return v;
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--runs" && hasValue) {
      o.runs = std::atoi(argv[++i]);
    } else if (arg == "--floor" && hasValue) {
      o.programs[kFloor] = argv[++i];
    } else if (arg == "--analyzer" && hasValue) {
      o.programs[kAnalyzer] = argv[++i];
    } else if (arg == "--reference" && hasValue) {
      o.programs[kReference] = argv[++i];
    } else {
      o.videos.push_back(parseVideo(arg));
    }
  }
  if (o.runs < kMinRuns) fail("at least " + std::to_string(kMinRuns) + " runs");
  o.programs[kRetrieved] = o.programs[kFloor];
  for (const std::string& p : o.programs) {
    if (p.empty()) fail("--floor, --analyzer and --reference are all needed");
  }
  if (o.videos.empty()) fail("no video");
  return o;
}

bool completed(Program program, int status, const std::string& folder) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  if (program == kFloor || program == kRetrieved) return true;
  const std::string out = readFile(folder + "/stdout");
  return out.size() >= 4 && out.compare(out.size() - 4, 4, "END\n") == 0;
}

// One run in a fresh output folder; what the analysis printed and wrote is
// returned for the comparison of b with c.
Sample runOnce(const Options& o, Program program, const std::string& video, std::string& result) {
  const std::string folder = makeTempFolder("ma-bench");
  std::vector<std::string> args = {o.programs[program], video};
  if (program == kRetrieved) args.insert(args.begin() + 1, "--retrieve");
  if (program == kAnalyzer || program == kReference) {
    args.insert(args.end(), {kCameraId, kHostVersion, folder});
  }
  int status = 0;
  const Sample s = runChild(args, {"", folder + "/stdout", folder + "/stderr"}, status);
  if (!completed(program, status, folder)) {
    fail(std::string(kProgramNames[program]) + " did not complete on " + video + ": " +
         readFile(folder + "/stderr"));
  }
  result = readFile(folder + "/stdout") + readFile(folder + "/results.json");
  std::filesystem::remove_all(folder);
  return s;
}

void measure(const Options& o, Video& v) {
  std::fprintf(stderr, "run-bench: %s, %d rounds\n", v.path.c_str(), o.runs);
  std::string result, analyzerResult, referenceResult;
  runOnce(o, kFloor, v.path, result);  // warms the file cache
  for (int round = 0; round < o.runs; ++round) {
    for (int p = 0; p < kPrograms; ++p) {
      const auto program = static_cast<Program>(p);
      v.samples[p].push_back(runOnce(o, program, v.path, result));
      if (program == kAnalyzer) analyzerResult = result;
      if (program == kReference) referenceResult = result;
    }
  }
  if (analyzerResult != referenceResult) fail("b and c disagree on " + v.path);
}

std::string label(const Video& v) { return std::filesystem::path(v.path).filename().string(); }

void printHeader(const Options& o, const std::string& loadBefore) {
  std::printf("motion-analyzer benchmark: %ld cores, %s; medians of %d alternating runs\n",
              sysconf(_SC_NPROCESSORS_ONLN), cpuModel().c_str(), o.runs);
  std::printf("load average (1 min) %s before, %s after\n", loadBefore.c_str(),
              loadAverage().c_str());
  std::printf(
      "a = grab-floor (decode only), r = grab-floor --retrieve (a + the 82 used frames "
      "converted),\nb = motion-analyzer, c = motion-analyzer-reference; "
      "wall and CPU in s, peak RSS in MB\n\n");
  std::printf("%-16s |", "video");
  for (const char* name : kProgramNames) std::printf(" %s wall    CPU   RSS |", name);
  std::printf("   b/a   r/a   c/b\n");
}

void printRow(const Video& v, const std::array<Sample, kPrograms>& m) {
  std::printf("%-16s |", label(v).c_str());
  for (const Sample& s : m) std::printf(" %6.3f %6.2f %5.0f |", s.wall, s.cpu, s.rssMb);
  std::printf(" %5.3f %5.3f %5.2f\n", m[kAnalyzer].wall / m[kFloor].wall,
              m[kRetrieved].wall / m[kFloor].wall, m[kReference].wall / m[kAnalyzer].wall);
}

void printTargets(const Video& v, const std::array<Sample, kPrograms>& m) {
  const double ba = m[kAnalyzer].wall / m[kFloor].wall;
  const double cb = m[kReference].wall / m[kAnalyzer].wall;
  const double extraRss = m[kAnalyzer].rssMb - m[kFloor].rssMb;
  const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  std::printf("%-16s  b/a %.3f <= %.2f %s; RSS b - a %+.0f MB <= %.0f %s", label(v).c_str(), ba,
              v.maxBOverA, verdict(ba <= v.maxBOverA), extraRss, kRssAllowanceMb,
              verdict(extraRss <= kRssAllowanceMb));
  if (v.minCOverB > 0)
    std::printf("; c/b %.2f >= %.1f %s", cb, v.minCOverB, verdict(cb >= v.minCOverB));
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);
  const std::string loadBefore = loadAverage();
  for (Video& v : o.videos) measure(o, v);
  printHeader(o, loadBefore);
  std::vector<std::array<Sample, kPrograms>> medians;
  for (const Video& v : o.videos) {
    std::array<Sample, kPrograms> m;
    for (int p = 0; p < kPrograms; ++p) m[p] = medianOf(v.samples[p]);
    printRow(v, m);
    medians.push_back(m);
  }
  std::printf("\ntargets\n");
  for (size_t i = 0; i < o.videos.size(); ++i) printTargets(o.videos[i], medians[i]);
  return 0;
}
