// The CPUs a run may use, from fixture trees that stand for
// /proc/self/mountinfo, /proc/self/cgroup and the cgroup2 file system.
#include "host/Cpus.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <utility>
#include <vector>

using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Larger than the limits most cases set, so a result of 8 there shows that the limit was ignored.
constexpr int kAffinity = 8;
constexpr char kMountFolder[] = "cgroup";
// The space makes the path in mountinfo differ from the real one, so the reader has to undo the
// escape to find the quota file.
constexpr char kMountFolderWithSpace[] = "cgroup fs";

// One row of the table: the files to lay out, the other two limits and the CPU count they must
// lead to. A null slurm means no value from Slurm, which is a separate case from an empty one.
struct QuotaCase {
  const char* name;
  const char* mountType;
  const char* mountRoot;  // the mount's root within the hierarchy
  // /proc/self/cgroup's text; null: no such file.
  const char* cgroupList;
  // cpu.max of each folder, given below the mount point ("" its root).
  std::vector<std::pair<const char*, const char*>> quotas;
  const char* slurm;
  int affinity;
  int expected;
  // Comes last with a default, so that only the row about escaping has to name a folder.
  const char* mountFolder = kMountFolder;
};

// The cgroup2 entry of the list: hierarchy 0, no controllers, then the path. Quotas may therefore
// apply at /a/b, at /a and at the mount's root.
const char kLeaf[] = "0::/a/b\n";

// A quota is the first number of cpu.max divided by the second, rounded up: 50000 / 100000 gives 1
// and 150000 / 100000 gives 2. The smallest along the path wins, so 4 at the leaf and 1.2 at the
// root give 2. Malformed text, a zero period or a negative number sets no limit and leaves the
// other levels in force. For a mount of /job, that prefix is taken off the cgroup path before
// folders are looked up.
const QuotaCase kQuotaCases[] = {
    {"no quota files", "cgroup2", "/", kLeaf, {}, nullptr, kAffinity, kAffinity},
    {"no quota", "cgroup2", "/", kLeaf, {{"/a/b", "max 100000"}}, nullptr, kAffinity, kAffinity},
    {"half a CPU", "cgroup2", "/", kLeaf, {{"/a/b", "50000 100000"}}, nullptr, kAffinity, 1},
    {"one and a half", "cgroup2", "/", kLeaf, {{"/a/b", "150000 100000"}}, nullptr, kAffinity, 2},
    {"exactly three", "cgroup2", "/", kLeaf, {{"/a/b", "300000 100000"}}, nullptr, kAffinity, 3},
    {"smaller ancestor",
     "cgroup2",
     "/",
     kLeaf,
     {{"/a/b", "400000 100000"}, {"/a", "max 100000"}, {"", "120000 100000"}},
     nullptr,
     kAffinity,
     2},
    {"smaller leaf",
     "cgroup2",
     "/",
     kLeaf,
     {{"/a/b", "100000 50000"}, {"/a", "500000 100000"}},
     nullptr,
     kAffinity,
     2},
    {"quota above affinity", "cgroup2", "/", kLeaf, {{"/a/b", "1600000 100000"}}, nullptr, 3, 3},
    {"garbage quota",
     "cgroup2",
     "/",
     kLeaf,
     {{"/a/b", "lots 100000"}},
     nullptr,
     kAffinity,
     kAffinity},
    {"zero period", "cgroup2", "/", kLeaf, {{"/a/b", "100000 0"}}, nullptr, kAffinity, kAffinity},
    {"one field", "cgroup2", "/", kLeaf, {{"/a/b", "100000"}}, nullptr, kAffinity, kAffinity},
    {"three fields",
     "cgroup2",
     "/",
     kLeaf,
     {{"/a/b", "100000 100000 1"}},
     nullptr,
     kAffinity,
     kAffinity},
    {"empty file", "cgroup2", "/", kLeaf, {{"/a/b", ""}}, nullptr, kAffinity, kAffinity},
    {"negative quota",
     "cgroup2",
     "/",
     kLeaf,
     {{"/a/b", "-100000 100000"}},
     nullptr,
     kAffinity,
     kAffinity},
    {"garbage leaf, ancestor counts",
     "cgroup2",
     "/",
     kLeaf,
     {{"/a/b", "x y"}, {"/a", "200000 100000"}},
     nullptr,
     kAffinity,
     2},
    {"quota in the root cgroup",
     "cgroup2",
     "/",
     "0::/\n",
     {{"", "100000 100000"}},
     nullptr,
     kAffinity,
     1},
    // A container's or a job's view: the mount shows a subtree.
    {"mount of a subtree",
     "cgroup2",
     "/job",
     "0::/job/step/task\n",
     {{"/step", "200000 100000"}, {"", "max 100000"}},
     nullptr,
     kAffinity,
     2},
    {"the subtree's top",
     "cgroup2",
     "/job",
     "0::/job\n",
     {{"", "100000 100000"}},
     nullptr,
     kAffinity,
     1},
    {"cgroup outside the mount",
     "cgroup2",
     "/job",
     "0::/other/task\n",
     {{"/task", "100000 100000"}, {"", "100000 100000"}},
     nullptr,
     kAffinity,
     kAffinity},
    {"cgroup above the namespace",
     "cgroup2",
     "/",
     "0::/../a\n",
     {{"", "100000 100000"}},
     nullptr,
     kAffinity,
     kAffinity},
    {"cgroup v1 only",
     "cgroup",
     "/",
     "4:cpu,cpuacct:/a/b\n",
     {{"/a/b", "100000 100000"}},
     nullptr,
     kAffinity,
     kAffinity},
    {"hybrid hierarchy",
     "cgroup2",
     "/",
     "4:cpu,cpuacct:/x\n0::/a/b\n",
     {{"/a/b", "100000 100000"}},
     nullptr,
     kAffinity,
     1},
    {"no cgroup list",
     "cgroup2",
     "/",
     nullptr,
     {{"", "100000 100000"}},
     nullptr,
     kAffinity,
     kAffinity},
    {"escaped mount point",
     "cgroup2",
     "/",
     kLeaf,
     {{"/a/b", "100000 100000"}},
     nullptr,
     kAffinity,
     1,
     kMountFolderWithSpace},
    // Slurm's share where it binds nothing, however the value is spelt.
    {"Slurm's CPUs per task", "cgroup2", "/", kLeaf, {}, "3", kAffinity, 3},
    {"Slurm's above the quota",
     "cgroup2",
     "/",
     kLeaf,
     {{"/a/b", "200000 100000"}},
     "6",
     kAffinity,
     2},
    {"Slurm's zero", "cgroup2", "/", kLeaf, {}, "0", kAffinity, kAffinity},
    {"Slurm's empty", "cgroup2", "/", kLeaf, {}, "", kAffinity, kAffinity},
    {"Slurm's negative", "cgroup2", "/", kLeaf, {}, "-2", kAffinity, kAffinity},
    {"Slurm's garbage", "cgroup2", "/", kLeaf, {}, "2x", kAffinity, kAffinity},
    {"Slurm's overflow", "cgroup2", "/", kLeaf, {}, "99999999999999999999", kAffinity, kAffinity},
    {"affinity unknown", "cgroup2", "/", kLeaf, {}, nullptr, 0, 1},
};

// mountinfo writes a space in a path as \040.
std::string escaped(const std::string& path) {
  std::string out;
  // "cgroup fs" becomes "cgroup\040fs"; other characters are copied as they are.
  for (char c : path) out += c == ' ' ? std::string("\\040") : std::string(1, c);
  return out;
}

// The case's fixture tree in the folder: a mountinfo with an unrelated
// mount first and the case's, its cgroup list, and its quota files.
host::CpuLimitSources writeFixture(const TempDir& dir, const QuotaCase& c) {
  // The folder on disk keeps its plain name; only the text in mountinfo is escaped.
  const std::string mountPoint = dir.file(c.mountFolder);
  for (const auto& [folder, quota] : c.quotas) {
    // Creates the parents too, so a row may list a leaf without its ancestors, which then simply
    // have no cpu.max. The empty folder name stands for the mount point itself.
    std::filesystem::create_directories(mountPoint + folder);
    writeFile(mountPoint + folder + "/cpu.max", std::string(quota) + "\n");
  }
  host::CpuLimitSources sources;
  sources.mountInfo = dir.file("mountinfo");
  sources.cgroupList = dir.file("cgroup-list");
  // In each line the fourth field is the mount's root, the fifth its mount point, and the type
  // follows the lone dash. The ext4 line comes first so that a reader that takes the first mount
  // unseen fails.
  writeFile(sources.mountInfo,
            "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/root rw\n"
            "30 22 0:26 " +
                std::string(c.mountRoot) + " " + escaped(mountPoint) +
                " rw,nosuid,nodev shared:9 - " + c.mountType + " cgroup2 rw,nsdelegate\n");
  // The path is set in the sources either way, so a null list tests a path where no file exists.
  if (c.cgroupList != nullptr) writeFile(sources.cgroupList, c.cgroupList);
  sources.slurmCpusPerTask = c.slurm;
  return sources;
}

}  // namespace

TEST(Cpus, TheSmallestOfAffinityQuotaAndSlurmsShareAtLeastOne) {
  for (const QuotaCase& c : kQuotaCases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so quota files from one row cannot limit the next.
    TempDir dir;
    EXPECT_EQ(host::usableCpus(c.affinity, writeFixture(dir, c)), c.expected);
  }
}

// The affinity is the calling thread's: pinned to one CPU it is one, and
// what this process may use (whatever else limits it) is one too.
TEST(Cpus, AffinityFollowsThePinning) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  ASSERT_EQ(host::affinityCpus(), CPU_COUNT(&before));
  // CPU 0 may be outside the allowed set, and pinning to a CPU that is not allowed fails. With
  // CPUs 4 to 7 allowed, this picks 4.
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Both values are read while pinned and checked only after the old mask is back, so a wrong
  // count does not leave the thread pinned for later tests.
  const int pinned = host::affinityCpus(), usable = host::usableCpus();
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(pinned, 1);
  // Holds under any quota or Slurm share on the machine: those can only lower the count, and it
  // does not go below 1.
  EXPECT_EQ(usable, 1);
}
