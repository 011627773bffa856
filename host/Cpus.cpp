#include "Cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace host {

namespace {

// The CPU set's first size in CPUs, doubled while the kernel wants a larger
// one, up to the last.
constexpr int kFirstCpuSetSize = 1024, kLastCpuSetSize = 1 << 20;
constexpr char kCgroup2Type[] = "cgroup2";
constexpr char kQuotaFile[] = "/cpu.max";
constexpr char kNoQuota[] = "max";
// A cgroup v2 line of /proc/self/cgroup: hierarchy 0, no controllers.
constexpr char kUnifiedPrefix[] = "0::";
// mountinfo's fields: the mount's root within its file system and where it
// is mounted; the optional fields end at a lone "-", then the type.
constexpr size_t kRootField = 3, kMountPointField = 4;
constexpr char kOptionalFieldsEnd[] = "-";
constexpr int kOctalEscapeDigits = 3;

std::optional<long long> positiveNumber(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno != 0 || value <= 0) return {};
  return value;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// mountinfo writes a space, tab, newline or backslash in a path as \ooo.
std::string unescaped(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    const std::string digits = field.substr(i + 1, kOctalEscapeDigits);
    if (field[i] == '\\' && digits.size() == kOctalEscapeDigits &&
        digits.find_first_not_of("01234567") == std::string::npos) {
      out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
      i += kOctalEscapeDigits;
    } else {
      out += field[i];
    }
  }
  return out;
}

struct Mount {
  std::string root, point;
};

std::vector<Mount> cgroup2Mounts(const std::string& mountInfo) {
  std::ifstream in(mountInfo);
  std::vector<Mount> mounts;
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> f = words(line);
    const auto end = std::find(f.begin() + std::min(f.size(), kMountPointField + 1), f.end(),
                               kOptionalFieldsEnd);
    if (end == f.end() || end + 1 == f.end() || *(end + 1) != kCgroup2Type) continue;
    mounts.push_back({unescaped(f[kRootField]), unescaped(f[kMountPointField])});
  }
  return mounts;
}

std::optional<std::string> unifiedCgroup(const std::string& cgroupList) {
  std::ifstream in(cgroupList);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(kUnifiedPrefix, 0) == 0) return line.substr(sizeof kUnifiedPrefix - 1);
  }
  return {};
}

// The cgroup's path below the mount's root, "" for the root itself; nothing
// when the mount does not show it (another subtree, or a path that climbs
// out of the process's cgroup namespace).
std::optional<std::string> belowRoot(const std::string& cgroup, const std::string& root) {
  if (cgroup.empty() || cgroup[0] != '/' || cgroup.find("/..") != std::string::npos) return {};
  if (root == "/") return cgroup == "/" ? "" : cgroup;
  if (cgroup == root) return "";
  if (cgroup.rfind(root + "/", 0) != 0) return {};
  return cgroup.substr(root.size());
}

// One cgroup's quota in CPUs, rounded up; nothing for "max" or a file that
// is missing or malformed.
std::optional<int> quotaCpus(const std::string& folder) {
  std::ifstream in(folder + kQuotaFile);
  std::string line;
  if (!std::getline(in, line)) return {};
  const std::vector<std::string> f = words(line);
  if (f.size() != 2 || f[0] == kNoQuota) return {};
  const std::optional<long long> quota = positiveNumber(f[0]), period = positiveNumber(f[1]);
  if (!quota || !period) return {};
  const long long cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<int>(std::min<long long>(cpus, INT_MAX));
}

std::optional<int> smaller(std::optional<int> a, std::optional<int> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

int affinityCpus() {
  for (int size = kFirstCpuSetSize; size <= kLastCpuSetSize; size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(size);
    const bool got = sched_getaffinity(0, bytes, set) == 0;
    const int count = got ? CPU_COUNT_S(bytes, set) : 0;
    const bool tooSmall = !got && errno == EINVAL;
    CPU_FREE(set);
    if (got) return count;
    if (!tooSmall) break;
  }
  return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

std::optional<int> cgroupQuotaCpus(const std::string& mountInfo, const std::string& cgroupList) {
  const std::optional<std::string> cgroup = unifiedCgroup(cgroupList);
  if (!cgroup) return {};
  for (const Mount& mount : cgroup2Mounts(mountInfo)) {
    std::optional<std::string> below = belowRoot(*cgroup, mount.root);
    if (!below) continue;
    std::optional<int> least;
    // The cgroup, then each ancestor the mount shows, its root last.
    for (std::string path = *below;; path.erase(path.rfind('/'))) {
      least = smaller(least, quotaCpus(mount.point + path));
      if (path.empty()) break;
    }
    return least;
  }
  return {};
}

std::optional<int> slurmCpusPerTask(const char* value) {
  if (value == nullptr) return {};
  const std::optional<long long> cpus = positiveNumber(value);
  if (!cpus) return {};
  return static_cast<int>(std::min<long long>(*cpus, INT_MAX));
}

int usableCpus(int affinity, const CpuLimitSources& sources) {
  std::optional<int> least = smaller(affinity > 0 ? std::optional<int>(affinity) : std::nullopt,
                                     cgroupQuotaCpus(sources.mountInfo, sources.cgroupList));
  least = smaller(least, slurmCpusPerTask(sources.slurmCpusPerTask));
  return std::max(1, least.value_or(1));
}

int usableCpus() {
  CpuLimitSources sources;
  sources.slurmCpusPerTask = std::getenv("SLURM_CPUS_PER_TASK");
  return usableCpus(affinityCpus(), sources);
}

std::vector<int> cpusIn(const cpu_set_t& set) {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

std::vector<int> allowedCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
  return cpusIn(allowed);
}

std::optional<cpu_set_t> cpuShare(int count, int slot) {
  if (count < 1 || slot < 1) return {};
  const std::vector<int> cpus = allowedCpus();
  if (cpus.empty()) return {};
  cpu_set_t share;
  CPU_ZERO(&share);
  const std::size_t first = static_cast<std::size_t>(slot - 1) * static_cast<std::size_t>(count);
  for (std::size_t i = 0; i < static_cast<std::size_t>(count) && i < cpus.size(); ++i) {
    CPU_SET(cpus[(first + i) % cpus.size()], &share);
  }
  return share;
}

}  // namespace host
