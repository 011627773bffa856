// Intra pictures decoded apart, against FFmpeg's own decode of the same file:
// the wall time of reading every frame through the frame source (on one
// thread, in order, and on one per CPU, pictures apart where they decode
// alone) and of `ffmpeg -threads 0 -i VIDEO -f null -`, in alternating
// rounds, with medians, each reader's peak resident memory and the load.
//
//   intra-bench VIDEO [ROUNDS]

#include "app/video/FrameSource.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kDefaultRounds = 5;
constexpr int kFailed = 3;
// The target: the frame source's wall time at most this share of FFmpeg's.
constexpr double kTargetShare = 0.35;
constexpr double kKilobytesPerMegabyte = 1024.0;

struct Sample {
  double seconds;
  double peakMegabytes;
};

// Runs the body in a child, that its peak memory is its own.
template <typename Body>
Sample inChild(Body body) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "intra-bench: a reader failed\n");
    std::exit(kFailed);
  }
  return {seconds, static_cast<double>(usage.ru_maxrss) / kKilobytesPerMegabyte};
}

Sample frameSource(const std::string& video, int threads, int& frames) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) std::exit(kFailed);
  const Sample s = inChild([&] {
    video::routeDecoderLog();
    video::FrameSource source(threads);
    if (!source.open(video)) return 1;
    int n = 0;
    while (source.grab()) ++n;
    return write(pipeEnds[1], &n, sizeof n) == sizeof n ? 0 : 1;
  });
  if (read(pipeEnds[0], &frames, sizeof frames) != sizeof frames) std::exit(kFailed);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  return s;
}

Sample ffmpeg(const std::string& video) {
  return inChild([&] {
    execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "error", "-threads", "0", "-i",
           video.c_str(), "-f", "null", "-", static_cast<char*>(nullptr));
    return 127;
  });
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: intra-bench VIDEO [ROUNDS]\n");
    return 2;
  }
  const std::string video = argv[1];
  const int rounds = argc == 3 ? std::max(1, std::atoi(argv[2])) : kDefaultRounds;
  double loadBefore[3] = {0, 0, 0};
  getloadavg(loadBefore, 3);
  std::vector<double> inOrder, apart, theirs, inOrderMb, apartMb, theirsMb;
  int frames = 0;
  for (int round = 0; round < rounds; ++round) {
    const Sample f = ffmpeg(video), one = frameSource(video, 1, frames),
                 all = frameSource(video, 0, frames);
    theirs.push_back(f.seconds);
    inOrder.push_back(one.seconds);
    apart.push_back(all.seconds);
    theirsMb.push_back(f.peakMegabytes);
    inOrderMb.push_back(one.peakMegabytes);
    apartMb.push_back(all.peakMegabytes);
    std::printf("round %d: ffmpeg %.3f s, source 1 thread %.3f s, source all %.3f s\n", round + 1,
                f.seconds, one.seconds, all.seconds);
    std::fflush(stdout);
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf(
      "%s: %d frames, medians of %d rounds, load %.2f %.2f %.2f before, %.2f %.2f %.2f after\n",
      video.c_str(), frames, rounds, loadBefore[0], loadBefore[1], loadBefore[2], load[0], load[1],
      load[2]);
  std::printf("ffmpeg -threads 0 -f null: %.3f s, peak %.1f MB\n", median(theirs),
              median(theirsMb));
  std::printf("source, 1 thread:          %.3f s, peak %.1f MB\n", median(inOrder),
              median(inOrderMb));
  std::printf("source, all threads:       %.3f s, peak %.1f MB\n", median(apart), median(apartMb));
  const double share = median(apart) / median(theirs);
  std::printf("share of ffmpeg's time: %.2f (target at most %.2f): %s\n", share, kTargetShare,
              share <= kTargetShare ? "met" : "not met");
  std::fflush(stdout);
  return 0;
}
