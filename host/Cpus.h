// How many CPUs this process may use. The online CPUs overstate it under
// taskset, a job's CPU binding, a cpuset or a CPU quota: threads beyond the
// CPUs the process may run on only wait for one, and each decoder thread
// holds frames of its own.
#pragma once

#include <sched.h>

#include <optional>
#include <string>
#include <vector>

namespace host {

// Where the limits are read: this process's own files by default; a test
// points them at a fixture tree.
struct CpuLimitSources {
  std::string mountInfo = "/proc/self/mountinfo";
  std::string cgroupList = "/proc/self/cgroup";
  // SLURM_CPUS_PER_TASK's value; null when it is not set.
  const char* slurmCpusPerTask = nullptr;
};

// The CPUs the scheduler lets this process run on (sched_getaffinity), or
// the online CPUs where that cannot be told.
int affinityCpus();

// The smallest CPU quota ("cpu.max") of the process's cgroup v2 and of its
// ancestors up to the cgroup2 mount, in CPUs rounded up; nothing when none
// sets one, or the cgroup cannot be found (no cgroup2 mount, a cgroup
// outside the mount's view). An unreadable or malformed file limits nothing.
std::optional<int> cgroupQuotaCpus(const std::string& mountInfo, const std::string& cgroupList);

// A positive whole number of CPUs; nothing for zero or anything else.
std::optional<int> slurmCpusPerTask(const char* value);

// The smallest of the affinity given, the cgroup quota and Slurm's CPUs per
// task (which tells the job's share where Slurm binds nothing), at least 1.
int usableCpus(int affinity, const CpuLimitSources& sources);
// The same for this process, as it stands now.
int usableCpus();

// The CPUs of the set, in order.
std::vector<int> cpusIn(const cpu_set_t& set);
// The CPUs this process may run on now (its affinity: taskset), in order;
// none when the mask cannot be read.
std::vector<int> allowedCpus();

// `count` of the CPUs this process may run on now, the share of job slot
// `slot` (from 1) of jobs that each take `count`: slot 1 the first ones,
// slot 2 the next, round again past the last; nothing when the mask cannot
// be read or the numbers are not positive. Made before a fork, so that the
// child only sets it (sched_setaffinity).
std::optional<cpu_set_t> cpuShare(int count, int slot);

}  // namespace host
