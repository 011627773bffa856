// Memory and time of `motion-report --history` on a long history: builds a
// Tests.xml of N records from one record a real run wrote, then exports it
// several times and prints the medians of wall time, CPU time and peak
// resident memory of the child (from wait4), and the rows it wrote. With
// --python, the same for motion_analyzer.read_history in that interpreter
// (the package found on PYTHONPATH), beside the interpreter's peak when it
// only imports the package: the difference is what the records cost.
//
//   history-bench --analyzer PATH --report PATH --records N --runs R
//                 [--python PATH --python-path DIR] WORK_FOLDER

#include "BenchSupport.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace bench;

constexpr double kBytesPerMb = 1024.0 * 1024.0;
const char kCameraId[] = "312";
const char kMarker[] = "@";  // the host version of the template record
const char kBom[] = "\xFF\xFE";

// Prints the records read (a reader that lost some shows it) and their own
// size: each dict's and its values', as sys.getsizeof gives them.
const char kReadHistory[] =
    "import sys, motion_analyzer\n"
    "records = motion_analyzer.read_history(sys.argv[1])\n"
    "print(len(records), sum(sys.getsizeof(r) + sum(map(sys.getsizeof, r.values()))"
    " for r in records))\n";
const char kImportOnly[] = "import motion_analyzer";

struct Options {
  std::string analyzer, report, python, pythonPath, folder;
  long records = 0;
  int runs = 0;
};

Options parseArgs(int argc, char** argv) {
  Options o;
  const OptionTable table{{{"--analyzer", into(o.analyzer)},
                           {"--report", into(o.report)},
                           {"--records", into(o.records)},
                           {"--python", into(o.python)},
                           {"--python-path", into(o.pythonPath)},
                           {"--runs", into(o.runs)}},
                          {}};
  parseOptions(argc, argv, table, [&o](const std::string& arg) {
    if (!o.folder.empty()) fail("unexpected argument " + arg);
    o.folder = arg;
  });
  if (o.analyzer.empty() || o.report.empty() || o.folder.empty() || o.records < 1 || o.runs < 1) {
    fail(
        "usage: history-bench --analyzer PATH --report PATH --records N --runs R "
        "[--python PATH --python-path DIR] WORK_FOLDER");
  }
  if (o.python.empty() != o.pythonPath.empty()) fail("--python needs --python-path");
  return o;
}

std::string utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// Runs the program with standard output to a file.
Sample runChild(const std::vector<std::string>& args, const std::string& outPath,
                const std::vector<std::string>& env = {}) {
  int status = 0;
  return bench::runChild(args, {"/dev/null", outPath, ""}, status, env);
}

// One record as a run writes it, and the text around it.
void templateRecord(const Options& o, std::string& prefix, std::string& record) {
  const std::string one = o.folder + "/one";
  std::filesystem::create_directories(one);
  std::ofstream(one + "/broken.mp4") << "not a video";
  std::filesystem::remove(one + "/Tests.xml");
  runChild({o.analyzer, one + "/broken.mp4", kCameraId, kMarker, one}, one + "/stdout.txt");
  const std::string file = readFile(one + "/Tests.xml");
  const size_t start = file.find(utf16("<Result>"));
  const size_t end = file.find(utf16("</Results>"));
  if (start == std::string::npos || end == std::string::npos) fail("no record in " + one);
  prefix = file.substr(0, start);
  record = file.substr(start, end - start);
}

// Each record gets its own host version; written record by record.
std::uintmax_t writeHistory(const Options& o, const std::string& path) {
  std::string prefix, record;
  templateRecord(o, prefix, record);
  const std::string marker = utf16(kMarker);
  const size_t at = record.find(marker);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << prefix;
  for (long i = 1; i <= o.records; ++i) {
    if (i > 1) out << kBom;
    out << record.substr(0, at) << utf16("run-" + std::to_string(i))
        << record.substr(at + marker.size());
  }
  out << utf16("</Results>");
  out.close();
  if (!out) fail("cannot write " + path);
  return std::filesystem::file_size(path);
}

long countLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
}

void line(const char* format, double a, double b, double c) {
  std::printf(format, a, b, c);
  std::fflush(stdout);
}

// The medians of runs of one command, its standard output kept in outPath.
Sample medianRuns(const Options& o, const std::vector<std::string>& args,
                  const std::string& outPath, const std::vector<std::string>& env = {}) {
  std::vector<Sample> samples;
  for (int r = 0; r < o.runs; ++r) samples.push_back(runChild(args, outPath, env));
  return medianOf(samples);
}

void printSample(const Sample& s) {
  line("wall %.3f s, CPU %.3f s, peak RSS %.1f MB\n", s.wall, s.cpu, s.rssMb);
}

void printSample(const char* what, const Sample& s) {
  std::printf("%s: ", what);
  printSample(s);
}

void benchPython(const Options& o, const std::string& big, std::uintmax_t bytes) {
  const std::vector<std::string> env = {"PYTHONPATH=" + o.pythonPath};
  const std::string shown = o.folder + "/python.txt";
  const Sample imported = medianRuns(o, {o.python, "-c", kImportOnly}, "/dev/null", env);
  const Sample read = medianRuns(o, {o.python, "-c", kReadHistory, big}, shown, env);
  std::printf("motion_analyzer.read_history, medians of %d runs\n", o.runs);
  printSample("import alone", imported);
  printSample("read_history", read);
  long records = 0;
  double recordBytes = 0;
  std::istringstream(readFile(shown)) >> records >> recordBytes;
  const double historyMb = bytes / kBytesPerMb, costMb = read.rssMb - imported.rssMb;
  std::printf("records read: %ld, %.1f MB as Python objects\n", records, recordBytes / kBytesPerMb);
  line("peak RSS above the import: %.1f MB, %.2f times the history's %.1f MB\n", costMb,
       costMb / historyMb, historyMb);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseArgs(argc, argv);
  const std::string big = o.folder + "/big";
  std::filesystem::create_directories(big);
  const std::uintmax_t bytes = writeHistory(o, big + "/Tests.xml");
  const std::string csv = o.folder + "/history.csv";
  const Sample exported = medianRuns(o, {o.report, "--history", big}, csv);
  std::printf("motion-report --history: %ld records, %.1f MB history; medians of %d runs\n",
              o.records, bytes / kBytesPerMb, o.runs);
  std::fflush(stdout);
  printSample(exported);
  std::printf("rows written: %ld (a header and one per record)\n", countLines(csv));
  std::fflush(stdout);
  if (!o.python.empty()) benchPython(o, big, bytes);
  return 0;
}
