/*
 * Runs a benchmark's child process and turns what the kernel reports about it into figures.
 * runChild forks, points the streams at files, executes the program and waits; callers then read
 * those files back with readFile and reduce the collected samples with medianOf. A failure in the
 * parent ends the benchmark through fail, while one in the child before the program starts shows
 * only as exit status 127.
 */
#include "BenchSupport.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace bench {
namespace {

constexpr double kKbPerMb = 1024.0;

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

void redirect(const std::string& path, int fd) {
  if (path.empty()) return;
  const int flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
  const int file = ::open(path.c_str(), flags, 0644);
  // _exit skips the exit handlers and stdio buffers inherited from the parent.
  if (file < 0 || dup2(file, fd) < 0) _exit(127);
  ::close(file);
}

}  // namespace

void fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
  std::exit(1);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string makeTempFolder(const std::string& prefix) {
  // mkdtemp replaces the six X characters in place, so the same string then holds the folder's
  // real name.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(&pattern[0]) == nullptr) fail("mkdtemp failed");
  return pattern;
}

Sample runChild(const std::vector<std::string>& args, const Streams& streams, int& status,
                const std::vector<std::string>& env) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // putenv keeps the pointer it is given, so the entries need writable storage that lives until
  // the exec.
  std::vector<std::string> entries = env;
  std::fflush(stdout);  // or the child would print our pending lines again
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    redirect(streams.in, STDIN_FILENO);
    redirect(streams.out, STDOUT_FILENO);
    redirect(streams.err, STDERR_FILENO);
    for (auto& entry : entries) putenv(&entry[0]);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  rusage usage{};
  // wait4 reports the usage of this one child, so earlier children do not add to its CPU time or
  // peak memory.
  if (child < 0 || wait4(child, &status, 0, &usage) != child) fail("cannot run " + args[0]);
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  // Linux gives ru_maxrss in kilobytes: 51200 becomes 50 MB.
  return {wall.count(), seconds(usage.ru_utime) + seconds(usage.ru_stime),
          static_cast<double>(usage.ru_maxrss) / kKbPerMb};
}

void parseOptions(int argc, char** argv, const OptionTable& table, const Setter& operand) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = table.values.find(arg);
    const auto flag = table.flags.find(arg);
    // An option name in last place fails the second test and falls through to the operand.
    if (value != table.values.end() && i + 1 < argc) {
      value->second(argv[++i]);
    } else if (flag != table.flags.end()) {
      flag->second();
    } else {
      operand(arg);
    }
  }
}

// The setter holds a reference, so the target must outlive the option table.
Setter into(std::string& target) {
  return [&target](const std::string& v) { target = v; };
}
Setter into(int& target) {
  // Text that is not a number gives 0, which the benchmarks' minimum checks reject.
  return [&target](const std::string& v) { target = std::atoi(v.c_str()); };
}
Setter into(long& target) {
  return [&target](const std::string& v) { target = std::atol(v.c_str()); };
}

// Needs at least one value. 3, 1, 2 gives 2; 4, 1, 2, 3 gives 2.5, the mean of the middle two.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each field gets its own median, so the result may match no single run.
Sample medianOf(const std::vector<Sample>& samples) {
  std::vector<double> wall, cpu, rss;
  for (const Sample& s : samples) {
    wall.push_back(s.wall);
    cpu.push_back(s.cpu);
    rss.push_back(s.rssMb);
  }
  return {median(wall), median(cpu), median(rss)};
}

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string oneMinute;
  in >> oneMinute;
  return oneMinute.empty() ? "unknown" : oneMinute;
}

}  // namespace bench
