// Runs, on each benchmark video, the floor (a), the floor that also converts
// the 82 frames a run uses (r), the program (b), optionally the
// straightforward reference program (c), and FFmpeg's own program decoding the
// same frames (f), alternating round after round, and prints the medians of
// wall time, CPU time and peak resident memory of each child, the ratios, and
// whether each target is met.
//
//   run-bench --runs N --floor PATH --analyzer PATH [--reference PATH]
//             [--ffmpeg PATH] [--ffprobe PATH] [--optional] VIDEO[:RUNS]...
//
// A video after --optional that does not exist is skipped: with a line saying
// why when its fetcher left one in VIDEO.missing, silently otherwise (a
// stand-in that was not needed).

#include "BenchSupport.h"

#include "app/RunConstants.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace bench;

constexpr int kMinRuns = 5;
// Fewer rounds for one video (a slow one on a small machine), stated in the table.
constexpr int kMinVideoRuns = 3;
constexpr int kFramesOfARun = run::kLeadInFrames + 1 + run::kLoopFrames;
const char kCameraId[] = "312";
const char kHostVersion[] = "bench";
const char kMissingSuffix[] = ".missing";

// The targets: the run no slower than OpenCV's grab-only decode (a noisy
// machine may show up to kNoisyMaxBOverA), close to FFmpeg's own decode, and
// no more memory than the floor's plus two BGR frames of the video.
constexpr double kMaxBOverA = 1.00;
constexpr double kNoisyMaxBOverA = 1.02;
constexpr double kMaxBOverF = 1.10;
constexpr int kRssFrames = 2;
constexpr int kBgrBytesPerPixel = 3;
constexpr double kBytesPerMb = 1024.0 * 1024.0;

enum Program { kFloor, kRetrieved, kAnalyzer, kReference, kFfmpeg, kPrograms };
const char* const kProgramNames[kPrograms] = {"a", "r", "b", "c", "f"};

struct Video {
  std::string path;
  int runs = 0;  // 0: the common number
  int width = 0, height = 0;
  std::array<std::vector<Sample>, kPrograms> samples;
};

struct Options {
  int runs = kMinRuns;
  std::array<std::string, kPrograms> programs;
  std::string ffprobe = "ffprobe";
  std::vector<Video> videos;
  std::vector<std::string> skipped;  // why, one line each
};

bool timed(const Options& o, int program) { return !o.programs[program].empty(); }

// "PATH[:RUNS]"
Video parseVideo(const std::string& arg) {
  Video v;
  const size_t colon = arg.rfind(':');
  v.path = arg.substr(0, colon);
  if (colon != std::string::npos) {
    v.runs = std::atoi(arg.c_str() + colon + 1);
    if (v.runs < kMinVideoRuns) fail("at least " + std::to_string(kMinVideoRuns) + " runs: " + arg);
  }
  return v;
}

// Why the fetcher could not provide a video; empty when it did not try.
std::string whyMissing(const std::string& path) {
  std::string reason = readFile(path + kMissingSuffix);
  while (!reason.empty() && reason.back() == '\n') reason.pop_back();
  return reason;
}

Options parseArgs(int argc, char** argv) {
  Options o;
  o.programs[kFfmpeg] = "ffmpeg";
  bool optional = false;  // for the next video only
  const OptionTable table{{{"--runs", into(o.runs)},
                           {"--floor", into(o.programs[kFloor])},
                           {"--analyzer", into(o.programs[kAnalyzer])},
                           {"--reference", into(o.programs[kReference])},
                           {"--ffmpeg", into(o.programs[kFfmpeg])},
                           {"--ffprobe", into(o.ffprobe)}},
                          {{"--optional", [&optional] { optional = true; }}}};
  parseOptions(argc, argv, table, [&](const std::string& arg) {
    Video v = parseVideo(arg);
    if (optional && !std::filesystem::exists(v.path)) {
      const std::string why = whyMissing(v.path);
      if (!why.empty()) o.skipped.push_back(why);
    } else {
      o.videos.push_back(v);
    }
    optional = false;
  });
  if (o.runs < kMinRuns) fail("at least " + std::to_string(kMinRuns) + " runs");
  o.programs[kRetrieved] = o.programs[kFloor];
  if (o.programs[kFloor].empty() || o.programs[kAnalyzer].empty())
    fail("--floor and --analyzer are needed");
  if (o.videos.empty()) fail("no video");
  return o;
}

// The frame count of FFmpeg's last progress line ("frame=  701 fps=...").
int framesDecoded(const std::string& ffmpegLog) {
  const size_t at = ffmpegLog.rfind("frame=");
  return at == std::string::npos ? -1 : std::atoi(ffmpegLog.c_str() + at + 6);
}

bool completed(Program program, int status, const std::string& folder) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  if (program == kFloor || program == kRetrieved) return true;
  if (program == kFfmpeg) return framesDecoded(readFile(folder + "/stderr")) == kFramesOfARun;
  const std::string out = readFile(folder + "/stdout");
  return out.size() >= 4 && out.compare(out.size() - 4, 4, "END\n") == 0;
}

std::vector<std::string> arguments(const Options& o, Program program, const std::string& video,
                                   const std::string& folder) {
  const std::string& path = o.programs[program];
  switch (program) {
    case kRetrieved:
      return {path, "--retrieve", video};
    case kAnalyzer:
    case kReference:
      return {path, video, kCameraId, kHostVersion, folder};
    case kFfmpeg:
      return {path, "-nostdin", "-threads",  "0",
              "-i", video,      "-frames:v", std::to_string(kFramesOfARun),
              "-f", "null",     "-"};
    default:
      return {path, video};
  }
}

// One run in a fresh output folder; what the analysis printed and wrote is
// returned for the comparison of b with c.
Sample runOnce(const Options& o, Program program, const std::string& video, std::string& result) {
  const std::string folder = makeTempFolder("ma-bench");
  int status = 0;
  const Sample s = runChild(arguments(o, program, video, folder),
                            {"", folder + "/stdout", folder + "/stderr"}, status);
  if (!completed(program, status, folder)) {
    fail(std::string(kProgramNames[program]) + " did not complete on " + video + ": " +
         readFile(folder + "/stderr"));
  }
  result = readFile(folder + "/stdout") + readFile(folder + "/results.json");
  std::filesystem::remove_all(folder);
  return s;
}

// The frame size, which sets the memory allowance.
void probeSize(const Options& o, Video& v) {
  const std::string folder = makeTempFolder("ma-bench-probe");
  int status = 0;
  runChild({o.ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
            "stream=width,height", "-of", "csv=p=0", v.path},
           {"", folder + "/stdout", folder + "/stderr"}, status);
  std::istringstream in(readFile(folder + "/stdout"));
  char comma = 0;
  in >> v.width >> comma >> v.height;
  std::filesystem::remove_all(folder);
  if (status != 0 || comma != ',' || v.width <= 0 || v.height <= 0)
    fail("cannot read the frame size of " + v.path);
}

int roundsOf(const Options& o, const Video& v) { return v.runs > 0 ? v.runs : o.runs; }

void measure(const Options& o, Video& v) {
  probeSize(o, v);
  std::fprintf(stderr, "run-bench: %s (%dx%d), %d rounds\n", v.path.c_str(), v.width, v.height,
               roundsOf(o, v));
  std::string result, analyzerResult, referenceResult;
  runOnce(o, kFloor, v.path, result);  // warms the file cache
  for (int round = 0; round < roundsOf(o, v); ++round) {
    for (int p = 0; p < kPrograms; ++p) {
      if (!timed(o, p)) continue;
      const auto program = static_cast<Program>(p);
      v.samples[p].push_back(runOnce(o, program, v.path, result));
      if (program == kAnalyzer) analyzerResult = result;
      if (program == kReference) referenceResult = result;
    }
  }
  if (timed(o, kReference) && analyzerResult != referenceResult)
    fail("b and c disagree on " + v.path);
}

std::string label(const Video& v) { return std::filesystem::path(v.path).filename().string(); }

void printHeader(const Options& o, const std::string& loadBefore) {
  std::printf("motion-analyzer benchmark: %ld cores online, %s; medians of %d alternating runs\n",
              sysconf(_SC_NPROCESSORS_ONLN), cpuModel().c_str(), o.runs);
  std::printf("load average (1 min) %s before, %s after\n", loadBefore.c_str(),
              loadAverage().c_str());
  std::printf(
      "a = grab-floor (OpenCV, decode only), r = grab-floor --retrieve (a + the 82 used frames "
      "converted),\nb = motion-analyzer, c = motion-analyzer-reference%s, "
      "f = ffmpeg -threads 0 -frames:v %d -f null;\nwall and CPU in s, peak RSS in MB\n",
      timed(o, kReference) ? "" : " (not run)", kFramesOfARun);
  for (const std::string& why : o.skipped) std::printf("skipped: %s\n", why.c_str());
  std::printf("\n%-16s %-9s |", "video", "size");
  for (int p = 0; p < kPrograms; ++p) {
    if (timed(o, p)) std::printf(" %s wall    CPU   RSS |", kProgramNames[p]);
  }
  std::printf("   b/a   r/a   b/f%s\n", timed(o, kReference) ? "   c/b" : "");
}

std::string sizeText(const Video& v) {
  return std::to_string(v.width) + "x" + std::to_string(v.height);
}

void printRow(const Options& o, const Video& v, const std::array<Sample, kPrograms>& m) {
  std::printf("%-16s %-9s |", label(v).c_str(), sizeText(v).c_str());
  for (int p = 0; p < kPrograms; ++p) {
    if (timed(o, p)) std::printf(" %6.3f %6.2f %5.0f |", m[p].wall, m[p].cpu, m[p].rssMb);
  }
  std::printf(" %5.3f %5.3f %5.3f", m[kAnalyzer].wall / m[kFloor].wall,
              m[kRetrieved].wall / m[kFloor].wall, m[kAnalyzer].wall / m[kFfmpeg].wall);
  if (timed(o, kReference)) std::printf("  %5.2f", m[kReference].wall / m[kAnalyzer].wall);
  if (v.runs > 0 && v.runs != o.runs) std::printf("  (%d rounds)", v.runs);
  std::printf("\n");
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

const char* floorVerdict(double ba) {
  if (ba <= kMaxBOverA) return "met";
  return ba <= kNoisyMaxBOverA ? "met within the noisy machine's allowance" : "MISSED";
}

void printTargets(const Video& v, const std::array<Sample, kPrograms>& m) {
  const double ba = m[kAnalyzer].wall / m[kFloor].wall;
  const double bf = m[kAnalyzer].wall / m[kFfmpeg].wall;
  const double extraRss = m[kAnalyzer].rssMb - m[kFloor].rssMb;
  const double allowance =
      static_cast<double>(kRssFrames) * v.width * v.height * kBgrBytesPerPixel / kBytesPerMb;
  std::printf(
      "%-16s b/a %.3f <= %.2f (%.2f) %s; b/f %.3f <= %.2f %s; RSS b - a %+.0f MB <= %.0f %s\n",
      label(v).c_str(), ba, kMaxBOverA, kNoisyMaxBOverA, floorVerdict(ba), bf, kMaxBOverF,
      verdict(bf <= kMaxBOverF), extraRss, allowance, verdict(extraRss <= allowance));
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);
  for (const std::string& why : o.skipped)
    std::fprintf(stderr, "run-bench: skipped: %s\n", why.c_str());
  const std::string loadBefore = loadAverage();
  for (Video& v : o.videos) measure(o, v);
  printHeader(o, loadBefore);
  std::vector<std::array<Sample, kPrograms>> medians;
  for (const Video& v : o.videos) {
    std::array<Sample, kPrograms> m;
    for (int p = 0; p < kPrograms; ++p) {
      if (timed(o, p)) m[p] = medianOf(v.samples[p]);
    }
    printRow(o, v, m);
    medians.push_back(m);
  }
  std::printf(
      "\ntargets: b/a <= %.2f (%.2f on a noisy machine), b/f <= %.2f, peak RSS b <= a + %d "
      "BGR frames\n",
      kMaxBOverA, kNoisyMaxBOverA, kMaxBOverF, kRssFrames);
  for (size_t i = 0; i < o.videos.size(); ++i) printTargets(o.videos[i], medians[i]);
  return 0;
}
