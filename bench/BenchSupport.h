// What the benchmark programs share: running a child with its streams in
// files and measuring it (wall time, and the child's own CPU time and peak
// resident memory from wait4), scratch folders, medians, and the machine
// facts printed beside every figure.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct Sample {
  double wall = 0, cpu = 0, rssMb = 0;
};

// Prints "<program>: message" on standard error and exits with status 1.
[[noreturn]] void fail(const std::string& message);

std::string readFile(const std::string& path);
// A fresh folder under the system's temporary folder, named prefix-XXXXXX.
std::string makeTempFolder(const std::string& prefix);

// Where a child's streams go; empty leaves a stream as it is.
struct Streams {
  std::string in = "/dev/null", out, err;
};

// Runs the program (looked up on PATH when it holds no "/") with the extra
// "NAME=value" environment entries, waits for it, and measures it. Its exit
// status goes to status.
Sample runChild(const std::vector<std::string>& args, const Streams& streams, int& status,
                const std::vector<std::string>& env = {});

// The benchmarks' command lines: "--name VALUE" options, each stored by its
// setter, and flags; every other argument is an operand, in order (an option
// name given last, without its value, too).
using Setter = std::function<void(const std::string&)>;
struct OptionTable {
  std::map<std::string, Setter> values;
  std::map<std::string, std::function<void()>> flags;
};
void parseOptions(int argc, char** argv, const OptionTable& table, const Setter& operand);
Setter into(std::string& target);
Setter into(int& target);
Setter into(long& target);

double median(std::vector<double> values);
Sample medianOf(const std::vector<Sample>& samples);
std::string cpuModel();
// Other work on the machine shows in every figure; the load tells how much.
std::string loadAverage();

}  // namespace bench
