// The sample generator writes the same bytes whatever the number of CPUs it
// may use: the H.264 encoder's output follows its thread count, which the
// generator pins to one.
#include "host/Cpus.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <vector>

using namespace testing_support;

namespace {

// A small clip: the encoder still runs several threads on it.
const std::vector<std::string> kClip = {"701", "--size", "160x120"};

std::string cpuList(const std::vector<int>& cpus) {
  std::string list;
  for (int cpu : cpus) list += (list.empty() ? "" : ",") + std::to_string(cpu);
  return list;
}

// Generates under taskset's CPU list and returns the video's bytes.
std::string generateOn(const std::string& cpus, const std::string& path,
                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-c", cpus, MAKE_SAMPLE_PATH, path};
  args.insert(args.end(), kClip.begin(), kClip.end());
  args.insert(args.end(), extra.begin(), extra.end());
  const ProcessResult r = runProgram("taskset", args);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  return readFile(path);
}

}  // namespace

TEST(MakeSample, SameBytesOnOneCpuAndOnMany) {
  const std::vector<int> cpus = host::allowedCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs to compare";
  TempDir dir;
  // One CPU, then every other one but that: the second run can pin itself
  // only to a different CPU from a larger set.
  const std::string one = generateOn(std::to_string(cpus[0]), dir.file("one.mp4"));
  const std::string many =
      generateOn(cpuList(std::vector<int>(cpus.begin() + 1, cpus.end())), dir.file("many.mp4"));
  ASSERT_FALSE(one.empty());
  EXPECT_TRUE(one == many) << "the video depends on the CPUs the generator may use";
  const std::string otherScene = generateOn(cpuList(cpus), dir.file("seed.mp4"), {"--seed", "7"});
  EXPECT_FALSE(otherScene == one) << "--seed changes nothing";
}

// --help is the usage, not an output path; an unknown option is refused
// rather than made a video of.
TEST(MakeSample, HelpAndUnknownOptions) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    int status;
    bool usageOnStdout, usageOnStderr;
  } cases[] = {
      {{"--help"}, 0, true, false},
      {{"-h"}, 0, true, false},
      {{dir.file("v.mp4"), "--bogus"}, 1, false, true},
      {{dir.file("v.mp4"), "--size"}, 1, false, true},
      {{}, 1, false, true},
  };
  for (const auto& c : cases) {
    const ProcessResult r = runProgram(MAKE_SAMPLE_PATH, c.args);
    const std::string shown = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(r.exitStatus, c.status) << shown;
    EXPECT_EQ(r.out.rfind("usage: make-sample OUTPUT_PATH", 0) == 0, c.usageOnStdout) << shown;
    EXPECT_EQ(r.err.find("usage: make-sample OUTPUT_PATH") != std::string::npos, c.usageOnStderr)
        << shown << r.err;
    EXPECT_FALSE(fileExists(dir.file("v.mp4"))) << shown;
    EXPECT_FALSE(fileExists("--help"));
  }
}
