// Memory and time of `motion-report --history` on a long history: builds a
// Tests.xml of N records from one record a real run wrote, then exports it
// several times and prints the medians of wall time, CPU time and peak
// resident memory of the child (from wait4), and the rows it wrote.
//
//   history-bench --analyzer PATH --report PATH --records N --runs R WORK_FOLDER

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

struct Options {
  std::string analyzer, report, folder;
  long records = 0;
  int runs = 0;
};

Options parseArgs(int argc, char** argv) {
  Options o;
  const OptionTable table{{{"--analyzer", into(o.analyzer)},
                           {"--report", into(o.report)},
                           {"--records", into(o.records)},
                           {"--runs", into(o.runs)}},
                          {}};
  parseOptions(argc, argv, table, [&o](const std::string& arg) {
    if (!o.folder.empty()) fail("unexpected argument " + arg);
    o.folder = arg;
  });
  if (o.analyzer.empty() || o.report.empty() || o.folder.empty() || o.records < 1 || o.runs < 1) {
    fail("usage: history-bench --analyzer PATH --report PATH --records N --runs R WORK_FOLDER");
  }
  return o;
}

std::string utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// Runs the program with standard output to a file.
Sample runChild(const std::vector<std::string>& args, const std::string& outPath) {
  int status = 0;
  return bench::runChild(args, {"/dev/null", outPath, ""}, status);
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

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseArgs(argc, argv);
  const std::string big = o.folder + "/big";
  std::filesystem::create_directories(big);
  const std::uintmax_t bytes = writeHistory(o, big + "/Tests.xml");
  std::vector<double> walls, cpus, rss;
  const std::string csv = o.folder + "/history.csv";
  for (int r = 0; r < o.runs; ++r) {
    const Sample s = runChild({o.report, "--history", big}, csv);
    walls.push_back(s.wall);
    cpus.push_back(s.cpu);
    rss.push_back(s.rssMb);
  }
  std::printf("motion-report --history: %ld records, %.1f MB history; medians of %d runs\n",
              o.records, bytes / kBytesPerMb, o.runs);
  std::fflush(stdout);
  line("wall %.3f s, CPU %.3f s, peak RSS %.1f MB\n", median(walls), median(cpus), median(rss));
  std::printf("rows written: %ld (a header and one per record)\n", countLines(csv));
  std::fflush(stdout);
  return 0;
}
