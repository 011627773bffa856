// The batch figure. Over a set of videos, N at a time under GNU parallel, at
// N = the CPUs the benchmark may use and at half that, in alternating rounds:
// FFmpeg decoding each video's frames of a run on one thread (and on two at
// half the CPUs, the better counted), the program on its job slot's share of
// the CPUs (as motion-batch starts a program, and as a host starting many
// should), the same program seeing every CPU, and motion-batch --jobs N;
// and the batch job's own work apart, N at a time over the same videos: the
// SHA-256 of each (sha256sum) and its run page (motion-report --html over
// the batch's folders). Then the one-CPU row: one run against FFmpeg's
// one-thread decode of the same frames (and of the whole video), all
// pinned to the same CPU. It prints the medians, the load average before and
// after, and each ratio against its target.
//
//   run-batch-bench --runs N --batch PATH --job PATH --analyzer PATH --report PATH
//                   [--ffmpeg PATH] [--cpu K] VIDEO...

#include "BenchSupport.h"

#include "app/RunConstants.h"
#include "host/Cpus.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace bench;

constexpr int kMinRuns = 5;
constexpr int kFramesOfARun = run::kLeadInFrames + 1 + run::kLoopFrames;
const char kCameraId[] = "312";
const char kHostVersion[] = "bench";
const char kFinished[] = ",\"END\",";  // a summary row whose run ended with END
const char kEndLine[] = "END";         // the program's last line on a finished run
// The targets: the program within this share of FFmpeg's one-thread decode,
// N at a time and alone on one CPU.
constexpr double kMaxProgramOverFfmpeg = 1.05;
constexpr double kMaxOneCpu = 1.05;

enum Variant { kFfmpegOne, kFfmpegTwo, kProgram, kUnpinned, kBatch, kHash, kPage, kVariants };
const char* const kVariantNames[kVariants] = {"ffmpeg T1", "ffmpeg T2", "program", "unpinned",
                                              "batch",     "hash",      "page"};
// The environment variable holding job slot K's CPUs is this and K; GNU
// parallel puts the slot in its place, the shell the list.
const char kSlotCpusVariable[] = "MA_BENCH_SLOT_CPUS_";

struct Setting {
  int jobs = 1;
  bool twoThreads = false;  // FFmpeg on two threads too
  std::array<std::vector<double>, kVariants> wall;
};

struct Options {
  int runs = kMinRuns, cpu = -1;
  std::string batch, job, analyzer, report, ffmpeg = "ffmpeg";
  std::vector<std::string> videos;
};

Options parseArgs(int argc, char** argv) {
  Options o;
  const OptionTable table{{{"--runs", into(o.runs)},
                           {"--batch", into(o.batch)},
                           {"--job", into(o.job)},
                           {"--analyzer", into(o.analyzer)},
                           {"--report", into(o.report)},
                           {"--ffmpeg", into(o.ffmpeg)},
                           {"--cpu", into(o.cpu)}},
                          {}};
  parseOptions(argc, argv, table, [&o](const std::string& arg) { o.videos.push_back(arg); });
  if (o.runs < kMinRuns) fail("at least " + std::to_string(kMinRuns) + " runs");
  if (o.batch.empty() || o.job.empty() || o.analyzer.empty() || o.report.empty())
    fail("--batch, --job, --analyzer and --report are all needed");
  if (o.videos.empty()) fail("no video");
  return o;
}

// Runs the program with both streams into the folder; its wall time, or a
// failure naming it.
double runTimed(const std::vector<std::string>& args, const std::string& folder,
                const std::vector<std::string>& env = {}) {
  int status = 0;
  const Sample s =
      runChild(args, {"/dev/null", folder + "/stdout", folder + "/stderr"}, status, env);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail(args[0] + " failed: " + readFile(folder + "/stderr"));
  return s.wall;
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

size_t endLines(const std::string& out) {
  std::istringstream lines(out);
  size_t count = 0;
  for (std::string line; std::getline(lines, line);) count += line == kEndLine;
  return count;
}

// GNU parallel running the command on each operand, jobs at a time; the
// first failure stops it.
std::vector<std::string> parallel(int jobs, std::vector<std::string> command,
                                  const std::vector<std::string>& operands) {
  std::vector<std::string> args = {"parallel", "--halt", "now,fail=1", "--jobs",
                                   std::to_string(jobs)};
  args.insert(args.end(), command.begin(), command.end());
  args.push_back(":::");
  args.insert(args.end(), operands.begin(), operands.end());
  return args;
}

std::vector<std::string> ffmpegDecode(const Options& o, int threads, const std::string& video) {
  return {o.ffmpeg,    "-nostdin",
          "-loglevel", "error",
          "-threads",  std::to_string(threads),
          "-i",        video,
          "-frames:v", std::to_string(kFramesOfARun),
          "-f",        "null",
          "-"};
}

std::vector<std::string> analyzerRun(const Options& o, const std::string& video,
                                     const std::string& folder) {
  return {o.analyzer, video, kCameraId, kHostVersion, folder};
}

double timeFfmpeg(const Options& o, int jobs, int threads) {
  const std::string scratch = makeTempFolder("ma-batch-bench");
  const double wall = runTimed(parallel(jobs, ffmpegDecode(o, threads, "{}"), o.videos), scratch);
  std::filesystem::remove_all(scratch);
  return wall;
}

// The CPUs of job slot `slot` of `jobs` as taskset takes them, by the rule
// motion-batch gives its programs: the CPUs divided by the jobs, at least one.
std::string slotCpus(int jobs, int slot, int cpus) {
  const std::optional<cpu_set_t> share = host::cpuShare(std::max(1, cpus / jobs), slot);
  if (!share) fail("the CPUs this benchmark may use cannot be read");
  std::string list;
  for (int cpu : host::cpusIn(*share)) list += (list.empty() ? "" : ",") + std::to_string(cpu);
  return list;
}

std::vector<std::string> slotCpusEnvironment(int jobs, int cpus) {
  std::vector<std::string> env;
  for (int slot = 1; slot <= jobs; ++slot)
    env.push_back(kSlotCpusVariable + std::to_string(slot) + "=" + slotCpus(jobs, slot, cpus));
  return env;
}

// Each run into a folder of its own (made beforehand), as a lab's would;
// when pinned, on the CPUs of its job slot.
double timeProgram(const Options& o, int jobs, int cpus, bool pinned) {
  const std::string scratch = makeTempFolder("ma-batch-bench");
  for (size_t i = 1; i <= o.videos.size(); ++i)
    std::filesystem::create_directory(scratch + "/" + std::to_string(i));
  std::vector<std::string> run = analyzerRun(o, "{}", scratch + "/{#}");
  if (pinned)
    run.insert(run.begin(), {"taskset", "-c", "$" + std::string(kSlotCpusVariable) + "{%}"});
  const double wall =
      runTimed(parallel(jobs, run, o.videos), scratch,
               pinned ? slotCpusEnvironment(jobs, cpus) : std::vector<std::string>{});
  if (endLines(readFile(scratch + "/stdout")) != o.videos.size())
    fail("a program run did not end with END (" + scratch + " kept)");
  std::filesystem::remove_all(scratch);
  return wall;
}

std::vector<std::string> runFolders(const std::string& root) {
  std::vector<std::string> folders;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (std::filesystem::exists(entry.path() / "results.json"))
      folders.push_back(entry.path().string());
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

// The batch into a fresh root, every video ending with END, in-process as
// by default (an inherited MOTION_ANALYZER cleared); then the job's own
// work apart over the same videos and the folders it left.
void timeBatch(const Options& o, Setting& s) {
  const std::string scratch = makeTempFolder("ma-batch-bench");
  const std::string root = scratch + "/runs";
  std::vector<std::string> args = {o.batch, "--jobs", std::to_string(s.jobs), root, kCameraId};
  args.insert(args.end(), o.videos.begin(), o.videos.end());
  s.wall[kBatch].push_back(
      runTimed(args, scratch, {"MOTION_BATCH_JOB=" + o.job, "MOTION_ANALYZER="}));
  if (countOf(readFile(root + "/summary.csv"), kFinished) != o.videos.size())
    fail("a run of the batch did not end with END (" + scratch + " kept)");
  s.wall[kHash].push_back(runTimed(parallel(s.jobs, {"sha256sum"}, o.videos), scratch));
  const std::vector<std::string> folders = runFolders(root);
  if (folders.size() != o.videos.size()) fail("the batch left too few run folders");
  s.wall[kPage].push_back(runTimed(parallel(s.jobs, {o.report, "--html"}, folders), scratch));
  std::filesystem::remove_all(scratch);
}

void measureRound(const Options& o, int cpus, Setting& s) {
  s.wall[kFfmpegOne].push_back(timeFfmpeg(o, s.jobs, 1));
  if (s.twoThreads) s.wall[kFfmpegTwo].push_back(timeFfmpeg(o, s.jobs, 2));
  s.wall[kProgram].push_back(timeProgram(o, s.jobs, cpus, true));
  s.wall[kUnpinned].push_back(timeProgram(o, s.jobs, cpus, false));
  timeBatch(o, s);
}

std::vector<Setting> settings(int cpus) {
  std::vector<Setting> all = {{cpus, false, {}}};
  if (cpus / 2 >= 1 && cpus / 2 != cpus) all.push_back({cpus / 2, true, {}});
  return all;
}

// The one-CPU row: both pinned to the same CPU; FFmpeg also decoding the
// whole video, what "no more than decoding the video" would compare with.
struct OneCpu {
  int cpu = 0;
  std::vector<double> ffmpeg, wholeVideo, program;
};

// FFmpeg's decode of the video to its end, not only a run's frames.
std::vector<std::string> toTheEnd(std::vector<std::string> decode) {
  const auto limit = std::find(decode.begin(), decode.end(), "-frames:v");
  if (limit != decode.end()) decode.erase(limit, limit + 2);
  return decode;
}

std::vector<std::string> pinned(int cpu, std::vector<std::string> command) {
  command.insert(command.begin(), {"taskset", "-c", std::to_string(cpu)});
  return command;
}

void measureOneCpu(const Options& o, OneCpu& one) {
  const std::string scratch = makeTempFolder("ma-batch-bench");
  std::filesystem::create_directory(scratch + "/run");
  const std::vector<std::string> decode = ffmpegDecode(o, 1, o.videos.front());
  one.ffmpeg.push_back(runTimed(pinned(one.cpu, decode), scratch));
  one.wholeVideo.push_back(runTimed(pinned(one.cpu, toTheEnd(decode)), scratch));
  one.program.push_back(
      runTimed(pinned(one.cpu, analyzerRun(o, o.videos.front(), scratch + "/run")), scratch));
  if (endLines(readFile(scratch + "/stdout")) != 1) fail("the one-CPU run did not end with END");
  std::filesystem::remove_all(scratch);
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

void printHeader(const Options& o, int cpus, const std::string& loadBefore) {
  std::printf("motion-batch benchmark: %d CPUs usable, %s; %zu videos (%s); medians of %d rounds\n",
              cpus, cpuModel().c_str(), o.videos.size(),
              std::filesystem::path(o.videos.front()).filename().c_str(), o.runs);
  std::printf("load average (1 min) %s before, %s after\n", loadBefore.c_str(),
              loadAverage().c_str());
  std::printf(
      "N at a time under GNU parallel: ffmpeg Tn = ffmpeg -threads n -i V -frames:v %d -f null -,\n"
      "program = taskset -c (its job slot's CPUs, CPUs / N each, as motion-batch starts a\n"
      "program) motion-analyzer V %s %s FOLDER, unpinned = the same seeing every CPU,\n"
      "batch = motion-batch --jobs N (in-process),\n"
      "the job's own work apart: hash = sha256sum V, page = motion-report --html FOLDER; wall in "
      "s\n\n",
      kFramesOfARun, kCameraId, kHostVersion);
  std::printf("%4s |", "N");
  for (const char* name : kVariantNames) std::printf(" %9s", name);
  std::printf(" | program/ffmpeg unpinned/ffmpeg batch/ffmpeg\n");
}

// FFmpeg's better of one and two threads a video.
double ffmpegBest(const Setting& s) {
  const double one = median(s.wall[kFfmpegOne]);
  return s.twoThreads ? std::min(one, median(s.wall[kFfmpegTwo])) : one;
}

void printSetting(const Setting& s) {
  std::printf("%4d |", s.jobs);
  for (int v = 0; v < kVariants; ++v) {
    if (s.wall[v].empty()) {
      std::printf(" %9s", "-");
    } else {
      std::printf(" %9.3f", median(s.wall[v]));
    }
  }
  const double ffmpeg = ffmpegBest(s);
  std::printf(" | %14.3f %15.3f %12.3f\n", median(s.wall[kProgram]) / ffmpeg,
              median(s.wall[kUnpinned]) / ffmpeg, median(s.wall[kBatch]) / ffmpeg);
}

void printTargets(const std::vector<Setting>& all, const OneCpu& one) {
  std::printf("\n");
  for (const Setting& s : all) {
    const double ratio = median(s.wall[kProgram]) / ffmpegBest(s);
    std::printf(
        "N=%d: program/ffmpeg %.3f <= %.2f %s (unpinned %.3f); batch - program %+.3f s (hash "
        "%.3f s, page %.3f s of it at most)\n",
        s.jobs, ratio, kMaxProgramOverFfmpeg, verdict(ratio <= kMaxProgramOverFfmpeg),
        median(s.wall[kUnpinned]) / ffmpegBest(s),
        median(s.wall[kBatch]) - median(s.wall[kProgram]), median(s.wall[kHash]),
        median(s.wall[kPage]));
  }
  const double ffmpeg = median(one.ffmpeg), program = median(one.program);
  std::printf(
      "one CPU (taskset -c %d): program %.3f s, ffmpeg -threads 1 %.3f s: %.3f <= %.2f %s\n",
      one.cpu, program, ffmpeg, program / ffmpeg, kMaxOneCpu,
      verdict(program / ffmpeg <= kMaxOneCpu));
  const double whole = median(one.wholeVideo);
  std::printf(
      "  against ffmpeg -threads 1 decoding the whole video there: %.3f s, %.3f (no target)\n",
      whole, program / whole);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseArgs(argc, argv);
  const std::vector<int> cpus = host::allowedCpus();
  if (cpus.empty()) fail("no CPU to run on");
  const int count = static_cast<int>(cpus.size());
  OneCpu one;
  one.cpu = o.cpu >= 0 ? o.cpu : cpus.back();
  const std::string loadBefore = loadAverage();
  std::vector<Setting> all = settings(count);
  timeFfmpeg(o, count, 1);  // warms the file cache
  for (int round = 0; round < o.runs; ++round) {
    for (Setting& s : all) {
      std::fprintf(stderr, "run-batch-bench: round %d, N=%d\n", round + 1, s.jobs);
      measureRound(o, count, s);
    }
    measureOneCpu(o, one);
  }
  printHeader(o, count, loadBefore);
  for (const Setting& s : all) printSetting(s);
  printTargets(all, one);
  return 0;
}
