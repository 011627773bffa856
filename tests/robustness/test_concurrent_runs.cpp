// Sixteen runs at once into one output folder: the history gains sixteen
// whole records, the run log only whole lines, and results.json and the
// signal dump each hold one run's complete content.
#include "support/Child.h"
#include "support/ResultFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

using namespace testing_support;

namespace {

constexpr int kRuns = 16;
constexpr int kVideos = 4;  // each saved under the same name, so their dumps collide
constexpr int kFrames = 701;
constexpr double kHangGuardSeconds = 300;

// Video v: its own rising level, so every video has its own series and dump.
std::string makeVideo(const TempDir& dir, int v) {
  const std::string folder = dir.file("v" + std::to_string(v));
  std::filesystem::create_directory(folder);
  const std::string path = folder + "/clip.avi";
  writeLosslessVideo(path, kFrames, [v](int f) {
    const int rise = f <= 300 ? 0 : std::min(120, (f - 300) * (v + 1) / 3);
    return greyFrame(20, 10, static_cast<unsigned char>(90 + rise));
  });
  return path;
}

// Host versions of different lengths: records mixed from two runs show.
std::string hostVersion(int run) { return "run-" + std::string(run + 1, 'x'); }

std::string dumpOfLoneRun(const std::string& video) {
  TempDir out;
  runAnalyzer({video, knownCamera(), "lone", out.path()});
  return readFile(out.file("clip.avitxt"));
}

}  // namespace

TEST(ConcurrentRuns, SixteenRunsIntoOneFolderKeepEveryRecordWhole) {
  TempDir videos, out;
  std::vector<std::string> paths;
  std::set<std::string> dumps;
  for (int v = 0; v < kVideos; ++v) {
    paths.push_back(makeVideo(videos, v));
    dumps.insert(dumpOfLoneRun(paths.back()));
  }
  ASSERT_EQ(dumps.size(), static_cast<size_t>(kVideos)) << "fixture: distinct dumps";

  std::vector<std::unique_ptr<Child>> runs;
  for (int r = 0; r < kRuns; ++r) {
    runs.push_back(std::make_unique<Child>(
        analyzerPath(),
        std::vector<std::string>{paths[r % kVideos], knownCamera(), hostVersion(r), out.path()}));
  }
  for (auto& run : runs) {
    const Outcome result = run->wait(kHangGuardSeconds);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(splitLines(result.out).back(), "END");
    EXPECT_EQ(sanitizerReport(result.err), "");
  }

  const History history = readHistory(out.file("Tests.xml"));
  ASSERT_TRUE(history.wellFormed);
  ASSERT_EQ(history.records.size(), static_cast<size_t>(kRuns));
  std::multiset<std::string> versions;
  for (const Record& record : history.records) versions.insert(fieldOf(record, "App-Version"));
  for (int r = 0; r < kRuns; ++r) EXPECT_EQ(versions.count(hostVersion(r)), 1u) << r;

  const auto json = readJson(out.file("results.json"));
  ASSERT_TRUE(json.has_value());
  expectJsonMatchesRecord(*json, history.records.back());

  expectWholeRunLogLines(out.path());
  std::map<std::string, int> entries;
  for (const std::string& m : runLogMessages(out.path())) ++entries[m.substr(0, 5)];
  for (const char* start : {"Video", "START", "Skipe", "Final", "END"}) {
    EXPECT_EQ(entries[start], kRuns) << start;
  }
  EXPECT_EQ(dumps.count(readFile(out.file("clip.avitxt"))), 1u) << "one run's whole dump";
  EXPECT_TRUE(temporaryFiles(out.path()).empty());
}
