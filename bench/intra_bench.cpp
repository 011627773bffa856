// Intra pictures decoded apart, against FFmpeg's own decode of the same file:
// the wall time of reading every frame through the frame source (on one
// thread, in order, and on one per CPU, pictures apart where they decode
// alone) and of `ffmpeg -threads 0 -i VIDEO -f null -`, in alternating
// rounds, with medians, each reader's peak resident memory and the load;
// then the row against the targets: the time at most a share of FFmpeg's,
// and the memory above one thread's at most the frames the pool may hold.
//
//   intra-bench VIDEO [ROUNDS] [--no-time-target]
//
// The time target is Motion JPEG's, whose decoder has no threads of its own;
// a codec FFmpeg decodes on frame threads (ProRes) is shown without one.

#include "app/video/FrameSource.h"
#include "app/video/ParallelIntraDecoder.h"
#include "host/Cpus.h"

extern "C" {
#include <libavutil/frame.h>
}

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
constexpr char kNoTimeTarget[] = "--no-time-target";
constexpr double kKilobytesPerMegabyte = 1024.0, kBytesPerMegabyte = 1024.0 * 1024.0;
// Besides the packets read ahead, each decoder keeps the last picture it
// gave, and the source the one it handed on.
constexpr int kPicturesKeptPerDecoder = 1, kPicturesHandedOn = 1;

struct Sample {
  double seconds;
  double cpuSeconds;  // user and system
  double peakMegabytes;
};

double secondsOf(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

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
  return {seconds, secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime),
          static_cast<double>(usage.ru_maxrss) / kKilobytesPerMegabyte};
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

double loadNow() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : 0.0;
}

// One decoded frame's buffers, and the stream's size, from its first frame.
struct FrameFacts {
  double megabytes = 0;
  int width = 0, height = 0;
};
FrameFacts frameFacts(const std::string& video) {
  FrameFacts facts;
  video::FrameSource source(1);
  if (!source.open(video) || !source.grab()) std::exit(kFailed);
  video::DecodedFrame frame;
  source.copyFrame(frame);
  for (int b = 0; b < AV_NUM_DATA_POINTERS && frame.frame().buf[b] != nullptr; ++b)
    facts.megabytes += static_cast<double>(frame.frame().buf[b]->size) / kBytesPerMegabyte;
  facts.width = source.picture().width;
  facts.height = source.picture().height;
  return facts;
}

struct Medians {
  double theirs, inOrder, apart, theirsMb, inOrderMb, apartMb;
};

// The row against both targets: the time, and the memory above one
// thread's (the floor) in frames against those the pool may hold.
void printRow(const std::string& video, int frames, const Medians& m, double loadBefore,
              bool timeTarget) {
  const FrameFacts facts = frameFacts(video);
  const int decoders = host::usableCpus();
  const int readAhead = video::ParallelIntraDecoder::depthFor(decoders);
  const int kept = decoders * kPicturesKeptPerDecoder;
  const int alive = readAhead + kept + kPicturesHandedOn;
  const double share = m.apart / m.theirs, above = m.apartMb - m.inOrderMb;
  std::printf("%s %dx%d, %d frames of %.2f MB, %d decoders; load %.2f before, %.2f after\n",
              video.c_str(), facts.width, facts.height, frames, facts.megabytes, decoders,
              loadBefore, loadNow());
  if (timeTarget) {
    std::printf("  time:   %.3f s against ffmpeg's %.3f s: share %.2f, target at most %.2f: %s\n",
                m.apart, m.theirs, share, kTargetShare, share <= kTargetShare ? "met" : "not met");
  } else {
    std::printf("  time:   %.3f s against ffmpeg's %.3f s: share %.2f (no target)\n", m.apart,
                m.theirs, share);
  }
  std::printf(
      "  memory: %.1f MB against one thread's %.1f MB: %+.1f MB, %.1f frames; target at "
      "most %d (%d read ahead, %d kept by the decoders, %d handed on): %s\n",
      m.apartMb, m.inOrderMb, above, above / facts.megabytes, alive, readAhead, kept,
      kPicturesHandedOn, above <= alive * facts.megabytes ? "met" : "not met");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool timeTarget = !(argc == 4 && std::string(argv[3]) == kNoTimeTarget);
  if (argc < 2 || argc > 4 || (argc == 4 && timeTarget)) {
    std::fprintf(stderr, "usage: intra-bench VIDEO [ROUNDS] [%s]\n", kNoTimeTarget);
    return 2;
  }
  const std::string video = argv[1];
  const int rounds = argc >= 3 ? std::max(1, std::atoi(argv[2])) : kDefaultRounds;
  const double loadBefore = loadNow();
  std::vector<double> inOrder, apart, theirs, inOrderMb, apartMb, theirsMb, inOrderCpu, apartCpu,
      theirsCpu;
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
    theirsCpu.push_back(f.cpuSeconds);
    inOrderCpu.push_back(one.cpuSeconds);
    apartCpu.push_back(all.cpuSeconds);
    std::printf("round %d: ffmpeg %.3f s, source 1 thread %.3f s, source all %.3f s, load %.2f\n",
                round + 1, f.seconds, one.seconds, all.seconds, loadNow());
    std::fflush(stdout);
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("%s: %d frames, medians of %d rounds, load %.2f %.2f %.2f\n", video.c_str(), frames,
              rounds, load[0], load[1], load[2]);
  std::printf("ffmpeg -threads 0 -f null: %.3f s, CPU %.3f s, peak %.1f MB\n", median(theirs),
              median(theirsCpu), median(theirsMb));
  std::printf("source, 1 thread:          %.3f s, CPU %.3f s, peak %.1f MB\n", median(inOrder),
              median(inOrderCpu), median(inOrderMb));
  std::printf("source, all threads:       %.3f s, CPU %.3f s, peak %.1f MB\n", median(apart),
              median(apartCpu), median(apartMb));
  // After the rounds: what the parent holds, a child's memory starts with.
  printRow(video, frames,
           {median(theirs), median(inOrder), median(apart), median(theirsMb), median(inOrderMb),
            median(apartMb)},
           loadBefore, timeTarget);
  return 0;
}
