// Generates the bundled sample video: small particles drifting over a smooth
// textured background, their motion dying away over time, so that the
// difference from any reference frame rises and then levels off. The
// benchmark uses the same scene at other sizes and in Motion JPEG.
//
// The H.264 encoder runs one thread per CPU it may use, and its output
// depends on that count; the generator pins itself to one CPU before opening
// the writer, so every machine writes the same bytes.

#include <getopt.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kDefaultFrames = 720;
constexpr int kMinFrames = 701;  // the analysis reads video frames 0..700
constexpr long kMaxFrames = 100000;
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kMinSide = 16;
constexpr int kMaxSide = 4096;
constexpr double kFps = 25.0;
constexpr std::uint32_t kSeed = 20240611u;
constexpr unsigned long kMaxSeed = 0xFFFFFFFFul;

// Background: two octaves of smooth noise plus a gentle diagonal gradient,
// kept in the mid-grey range so nothing clips.
constexpr int kCoarseCells = 8;
constexpr int kFineCells = 40;
constexpr double kCoarseAmplitude = 28.0;
constexpr double kFineAmplitude = 10.0;
constexpr double kGradientAmplitude = 14.0;
constexpr double kBackgroundLevel = 128.0;
constexpr double kTint[3] = {1.04, 1.0, 0.95};  // B, G, R: slightly warm light

// Particles: this many on a picture of the default size, in proportion on
// others so that every size looks alike.
constexpr int kParticleCount = 400;
constexpr double kRadiusMin = 2.0;
constexpr double kRadiusMax = 4.0;
constexpr double kEdgeSoftness = 1.2;  // px of the anti-aliased rim
constexpr double kLevelMin = 55.0;
constexpr double kLevelMax = 225.0;
constexpr double kColourSpread = 20.0;  // per-channel deviation from the level
// Two populations: a share of fast drifters that leave any reference position
// within a couple of frames, and slow settlers whose speed 1/u (u uniform) makes
// their departure times spread out evenly: together a prompt jump followed by
// a gradual, saturating rise. Speeds are px/frame at frame 0.
constexpr double kFastShare = 0.35;
constexpr double kFastSpeedMin = 25.0;
constexpr double kFastSpeedMax = 45.0;
constexpr double kSlowSpeedMin = 0.34;
constexpr double kSlowSpeedMax = 4.6;
constexpr double kDecayFrames = 150.0;  // time constant of the speed decay
constexpr double kJitter = 0.04;        // px/frame Brownian step deviation
// Particles leave the picture completely before wrapping to the far side.
constexpr double kWrapMargin = kRadiusMax + kEdgeSoftness + 1.0;

constexpr double kTwoPi = 6.283185307179586;

// Draws from mt19937 are mapped by hand so the scene does not depend on how a
// standard library implements its distributions.
class Rng {
 public:
  explicit Rng(std::uint32_t seed) : engine_(seed) {}

  // Uniform in the open interval (0, 1).
  double uniform() { return (static_cast<double>(engine_()) + 0.5) / 4294967296.0; }

  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }

  // Box-Muller; one value per call keeps the draw order simple.
  double normal() {
    const double u1 = uniform();
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
  }

 private:
  std::mt19937 engine_;
};

struct Particle {
  double x = 0.0;
  double y = 0.0;
  double vx = 0.0;  // initial velocity; decays with time
  double vy = 0.0;
  double radius = 0.0;
  cv::Vec3f colour;
};

struct Codec {
  const char* name;
  int fourcc;
};

const Codec kCodecs[] = {
    {"h264", cv::VideoWriter::fourcc('a', 'v', 'c', '1')},
    {"mjpeg", cv::VideoWriter::fourcc('M', 'J', 'P', 'G')},
};

struct Options {
  std::string output;
  int frames = kDefaultFrames;
  cv::Size size{kWidth, kHeight};
  Codec codec = kCodecs[0];
  std::uint32_t seed = kSeed;
};

int particleCount(cv::Size size) {
  const double area = static_cast<double>(size.area()) / (static_cast<double>(kWidth) * kHeight);
  return std::max(1, static_cast<int>(std::lround(kParticleCount * area)));
}

cv::Mat1f smoothNoise(Rng& rng, int cells, cv::Size size) {
  cv::Mat1f grid(cells + 1, cells + 1);
  for (int r = 0; r < grid.rows; ++r)
    for (int c = 0; c < grid.cols; ++c) grid(r, c) = static_cast<float>(rng.uniform(-1.0, 1.0));
  cv::Mat1f out;
  cv::resize(grid, out, size, 0, 0, cv::INTER_CUBIC);
  return out;
}

cv::Mat3f makeBackground(Rng& rng, cv::Size size) {
  const cv::Mat1f coarse = smoothNoise(rng, kCoarseCells, size);
  const cv::Mat1f fine = smoothNoise(rng, kFineCells, size);
  cv::Mat3f bg(size);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      const double ramp =
          (static_cast<double>(x) / size.width + static_cast<double>(y) / size.height) - 1.0;
      const double grey = kBackgroundLevel + kCoarseAmplitude * coarse(y, x) +
                          kFineAmplitude * fine(y, x) + kGradientAmplitude * ramp;
      for (int ch = 0; ch < 3; ++ch) bg(y, x)[ch] = static_cast<float>(grey * kTint[ch]);
    }
  }
  return bg;
}

double fastSpeed(Rng& rng) {
  return kFastSpeedMin * std::exp(rng.uniform() * std::log(kFastSpeedMax / kFastSpeedMin));
}

double slowSpeed(Rng& rng) { return 1.0 / rng.uniform(1.0 / kSlowSpeedMax, 1.0 / kSlowSpeedMin); }

Particle makeParticle(Rng& rng, cv::Size size) {
  Particle p;
  p.x = rng.uniform(-kWrapMargin, size.width + kWrapMargin);
  p.y = rng.uniform(-kWrapMargin, size.height + kWrapMargin);
  const double speed = rng.uniform() < kFastShare ? fastSpeed(rng) : slowSpeed(rng);
  const double heading = kTwoPi * rng.uniform();
  p.vx = speed * std::cos(heading);
  p.vy = speed * std::sin(heading);
  p.radius = rng.uniform(kRadiusMin, kRadiusMax);
  const double level = rng.uniform(kLevelMin, kLevelMax);
  for (int ch = 0; ch < 3; ++ch)
    p.colour[ch] = static_cast<float>(level + rng.uniform(-kColourSpread, kColourSpread));
  return p;
}

std::vector<Particle> makeParticles(Rng& rng, cv::Size size) {
  const int count = particleCount(size);
  std::vector<Particle> particles;
  particles.reserve(count);
  for (int i = 0; i < count; ++i) particles.push_back(makeParticle(rng, size));
  return particles;
}

double wrap(double v, double extent) {
  const double span = extent + 2.0 * kWrapMargin;
  return std::fmod(std::fmod(v + kWrapMargin, span) + span, span) - kWrapMargin;
}

// Moves every particle from frame `frame` to the next one.
void advance(std::vector<Particle>& particles, int frame, Rng& rng, cv::Size size) {
  const double decay = std::exp(-frame / kDecayFrames);
  for (Particle& p : particles) {
    p.x = wrap(p.x + p.vx * decay + kJitter * rng.normal(), size.width);
    p.y = wrap(p.y + p.vy * decay + kJitter * rng.normal(), size.height);
  }
}

// Soft-edged disk blended over the image, positioned to sub-pixel accuracy.
void drawParticle(cv::Mat3f& img, const Particle& p) {
  const double reach = p.radius + kEdgeSoftness;
  const int x0 = std::max(0, static_cast<int>(std::floor(p.x - reach)));
  const int x1 = std::min(img.cols - 1, static_cast<int>(std::ceil(p.x + reach)));
  const int y0 = std::max(0, static_cast<int>(std::floor(p.y - reach)));
  const int y1 = std::min(img.rows - 1, static_cast<int>(std::ceil(p.y + reach)));
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const double dist = std::hypot(x - p.x, y - p.y);
      const double alpha = std::clamp((reach - dist) / kEdgeSoftness, 0.0, 1.0);
      if (alpha > 0.0) img(y, x) += static_cast<float>(alpha) * (p.colour - img(y, x));
    }
  }
}

cv::Mat render(const cv::Mat3f& background, const std::vector<Particle>& particles) {
  cv::Mat3f canvas = background.clone();
  for (const Particle& p : particles) drawParticle(canvas, p);
  cv::Mat frame;
  canvas.convertTo(frame, CV_8UC3);
  return frame;
}

bool parseFrames(const char* text, int& frames) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (*end != '\0' || n < kMinFrames || n > kMaxFrames) return false;
  frames = static_cast<int>(n);
  return true;
}

// "WIDTHxHEIGHT"; both even, as the H.264 writer's 4:2:0 pictures need.
bool parseSize(const char* text, cv::Size& size) {
  int width = 0, height = 0;
  char tail = 0;
  if (std::sscanf(text, "%dx%d%c", &width, &height, &tail) != 2) return false;
  const auto fits = [](int side) { return side >= kMinSide && side <= kMaxSide && side % 2 == 0; };
  if (!fits(width) || !fits(height)) return false;
  size = cv::Size(width, height);
  return true;
}

bool parseSeed(const char* text, std::uint32_t& seed) {
  char* end = nullptr;
  errno = 0;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || n > kMaxSeed) return false;
  seed = static_cast<std::uint32_t>(n);
  return true;
}

bool parseCodec(std::string_view text, Codec& codec) {
  for (const Codec& c : kCodecs) {
    if (text == c.name) {
      codec = c;
      return true;
    }
  }
  return false;
}

// OUTPUT_PATH [FRAMES] [--size WxH] [--codec NAME] [--seed N], options in
// any order (getopt_long permutes them); --help prints the usage. An
// unknown option is refused rather than taken for the output path.
enum class Parsed { Run, Help, Wrong };
enum OptionId { kSizeOption = 256, kCodecOption, kSeedOption, kHelpOption };
const option kOptions[] = {{"size", required_argument, nullptr, kSizeOption},
                           {"codec", required_argument, nullptr, kCodecOption},
                           {"seed", required_argument, nullptr, kSeedOption},
                           {"help", no_argument, nullptr, kHelpOption},
                           {nullptr, 0, nullptr, 0}};

Parsed parseArgs(int argc, char** argv, Options& opts) {
  for (int id; (id = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1;) {
    bool ok = true;
    switch (id) {
      case kSizeOption:
        ok = parseSize(optarg, opts.size);
        break;
      case kCodecOption:
        ok = parseCodec(optarg, opts.codec);
        break;
      case kSeedOption:
        ok = parseSeed(optarg, opts.seed);
        break;
      case 'h':
      case kHelpOption:
        return Parsed::Help;
      default:
        ok = false;
    }
    if (!ok) return Parsed::Wrong;
  }
  const int operands = argc - optind;
  if (operands < 1 || operands > 2) return Parsed::Wrong;
  opts.output = argv[optind];
  if (operands == 2 && !parseFrames(argv[optind + 1], opts.frames)) return Parsed::Wrong;
  return Parsed::Run;
}

void printUsage(std::ostream& out) {
  out << "usage: make-sample OUTPUT_PATH [FRAMES] [--size WxH] [--codec h264|mjpeg]"
         " [--seed N]\n"
         "  FRAMES >= "
      << kMinFrames << ", default " << kDefaultFrames << "; size default " << kWidth << "x"
      << kHeight << ", even sides from " << kMinSide << " to " << kMaxSide
      << "; codec default h264; seed of the scene default " << kSeed << '\n';
}

// VideoWriter::write reports nothing, so the result is read back to confirm
// that every frame reached the file.
bool outputComplete(const std::string& path, int frames) {
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  if (ec || bytes == 0) return false;
  cv::VideoCapture cap(path, cv::CAP_FFMPEG);
  return cap.isOpened() && cap.get(cv::CAP_PROP_FRAME_COUNT) >= frames;
}

// The first CPU of the affinity mask, so the encoder counts one.
bool pinToOneCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
  }
  return false;
}

int generate(const Options& opts) {
  const cv::Size size = opts.size;
  if (!pinToOneCpu()) {
    std::cerr << "make-sample: cannot pin itself to one CPU: " << std::strerror(errno) << '\n';
    return EXIT_FAILURE;
  }
  cv::VideoWriter writer(opts.output, cv::CAP_FFMPEG, opts.codec.fourcc, kFps, size);
  if (!writer.isOpened()) {
    std::cerr << "make-sample: cannot open " << opts.codec.name << " writer for " << opts.output
              << '\n';
    return EXIT_FAILURE;
  }
  Rng rng(opts.seed);
  const cv::Mat3f background = makeBackground(rng, size);
  std::vector<Particle> particles = makeParticles(rng, size);
  for (int frame = 0; frame < opts.frames; ++frame) {
    writer.write(render(background, particles));
    advance(particles, frame, rng, size);
  }
  writer.release();
  if (!outputComplete(opts.output, opts.frames)) {
    std::cerr << "make-sample: writing " << opts.output << " failed\n";
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  const Parsed parsed = parseArgs(argc, argv, opts);
  if (parsed == Parsed::Help) {
    printUsage(std::cout);
    return EXIT_SUCCESS;
  }
  if (parsed == Parsed::Wrong) {
    printUsage(std::cerr);
    return EXIT_FAILURE;
  }
  try {
    return generate(opts);
  } catch (const std::exception& e) {
    std::cerr << "make-sample: " << e.what() << '\n';
    return EXIT_FAILURE;
  }
}
