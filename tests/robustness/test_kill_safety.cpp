// Runs killed with SIGKILL at seeded random moments, the saves included, all
// into one folder, then one normal run. No record a completed save wrote is
// ever lost, results.json and the signal dump are always whole, and a
// history left without its closing tag is kept byte for byte.
#include "support/Child.h"
#include "support/ResultFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

using namespace testing_support;

namespace {

constexpr int kKills = 54;              // runs ended by the signal, not by themselves
constexpr int kMostAttempts = 300;      // the hang guard of the loop
constexpr int kEveryNthInTheSaves = 3;  // one kill in three aims at the saves
constexpr std::uint32_t kSeed = 20240923u;
constexpr int kFrames = 701;
constexpr double kSpanBeyondARun = 1.2;  // kill moments reach past a normal run's end
constexpr int kSaveWindowMicros = 4000;  // after the last progress line
constexpr double kHangGuardSeconds = 120;
const char kLastProgressLine[] = "0.833333";  // printed right before the saves
const std::string kClosingTag("<\0/\0R\0e\0s\0u\0l\0t\0s\0>\0", 20);

std::string makeVideo(const TempDir& dir) {
  const std::string path = dir.file("clip.avi");
  writeLosslessVideo(path, kFrames, [](int f) {
    return greyFrame(20, 10, static_cast<unsigned char>(f <= 300 ? 100 : 100 + (f - 300) % 90));
  });
  return path;
}

double secondsOfOneRun(const std::string& video) {
  TempDir out;
  const auto start = std::chrono::steady_clock::now();
  runAnalyzer({video, knownCamera(), "timing", out.path()});
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Records of a history that may end in a partial one: the whole Result
// elements before the damage.
size_t wholeRecords(const std::string& bytes) {
  const std::string text = utf16LeToUtf8(bytes);
  size_t count = 0;
  for (size_t at = text.find("</Result>\n"); at != std::string::npos;
       at = text.find("</Result>\n", at + 1)) {
    ++count;
  }
  return count;
}

bool endsWithClosingTag(const std::string& bytes) {
  return bytes.size() >= kClosingTag.size() &&
         bytes.compare(bytes.size() - kClosingTag.size(), kClosingTag.size(), kClosingTag) == 0;
}

// What the folder holds between runs, and the checks that every state passes.
struct Folder {
  explicit Folder(std::string path) : path(std::move(path)) {}
  std::string path;
  std::string history;      // Tests.xml as the last run left it
  size_t savedRecords = 0;  // in Tests.xml and every set-aside copy

  std::string file(const std::string& name) const { return path + "/" + name; }

  // A run killed before its save leaves the damaged history where it was;
  // one that reached the save has set it aside. Either way every byte stays.
  void expectDamagedKeptWhole(const std::string& damaged) const {
    bool kept = false;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
      const std::string name = e.path().filename().string();
      const bool candidate = name == "Tests.xml" || name.rfind("Tests.xml.damaged-", 0) == 0;
      if (candidate && readFile(e.path().string()) == damaged) kept = true;
    }
    EXPECT_TRUE(kept) << "a damaged history was not kept byte for byte";
  }

  size_t setAsideCount() const {
    size_t count = 0;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
      if (e.path().filename().string().rfind("Tests.xml.damaged-", 0) == 0) ++count;
    }
    return count;
  }

  size_t recordsNow() const {
    size_t count = 0;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("Tests.xml", 0) == 0) count += wholeRecords(readFile(e.path().string()));
    }
    return count;
  }

  void expectWholeResultFiles() const {
    if (fileExists(file("results.json"))) {
      const auto json = readJson(file("results.json"));
      ASSERT_TRUE(json.has_value()) << "[" << readFile(file("results.json")) << "]";
      EXPECT_EQ(json->size(), recordFieldCount());
    }
    if (fileExists(file("clip.avitxt"))) {
      const auto lines = splitLines(readFile(file("clip.avitxt")));
      EXPECT_EQ(lines.size(), 80u);
      for (const auto& l : lines) EXPECT_TRUE(isDumpLine(l)) << l;
    }
  }

  // After one run: nothing saved is lost, at most one record is added, and
  // one is added when the run completed.
  void check(bool completed) {
    expectWholeResultFiles();
    if (!history.empty() && !endsWithClosingTag(history)) expectDamagedKeptWhole(history);
    const std::string now = readFile(file("Tests.xml"));
    if (!now.empty() && endsWithClosingTag(history) && now.size() > history.size()) {
      EXPECT_EQ(now.compare(0, history.size() - kClosingTag.size(), history, 0,
                            history.size() - kClosingTag.size()),
                0)
          << "earlier records rewritten";
    }
    const size_t records = recordsNow();
    EXPECT_GE(records, savedRecords + (completed ? 1 : 0));
    EXPECT_LE(records, savedRecords + 1);
    savedRecords = records;
    history = now;
  }
};

}  // namespace

TEST(KillSafety, RunsKilledAtRandomMomentsLoseNoSavedRecord) {
  TempDir dir, out;
  const std::string video = makeVideo(dir);
  const double span = kSpanBeyondARun * secondsOfOneRun(video);
  std::mt19937 rng(kSeed);
  Folder folder(out.path());
  int completedBeforeTheKill = 0, aimedAtSaves = 0, k = 0;
  for (; k - completedBeforeTheKill < kKills && k < kMostAttempts; ++k) {
    const bool inSaves = k % kEveryNthInTheSaves == kEveryNthInTheSaves - 1;
    Child run(analyzerPath(), {video, knownCamera(), "kill-" + std::to_string(k), out.path()},
              inSaves ? Stdout::Pipe : Stdout::File);
    if (inSaves) {
      std::string line;
      while (run.readLine(line, kHangGuardSeconds) && line != kLastProgressLine) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % kSaveWindowMicros));
      ++aimedAtSaves;
    } else {
      std::this_thread::sleep_for(
          std::chrono::microseconds(static_cast<long>(span * 1e6 * (rng() / 4294967296.0))));
    }
    run.kill(SIGKILL);
    const Outcome result = run.wait(kHangGuardSeconds);
    ASSERT_FALSE(result.hung);
    if (result.exited) ++completedBeforeTheKill;
    SCOPED_TRACE("kill " + std::to_string(k));
    folder.check(result.exited);
  }

  Child last(analyzerPath(), {video, knownCamera(), "after the kills", out.path()});
  const Outcome result = last.wait(kHangGuardSeconds);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(splitLines(result.out).back(), "END");
  folder.check(true);
  const History history = readHistory(out.file("Tests.xml"));
  ASSERT_TRUE(history.wellFormed);
  const auto json = readJson(out.file("results.json"));
  ASSERT_TRUE(json.has_value());
  expectJsonMatchesRecord(*json, history.records.back());
  EXPECT_EQ(history.records.back()[0].second, "after the kills");
  EXPECT_EQ(k - completedBeforeTheKill, kKills);
  std::cout << "killed " << k - completedBeforeTheKill << " of " << k << " runs (" << aimedAtSaves
            << " aimed at the saves, " << completedBeforeTheKill << " ended first); records saved "
            << folder.savedRecords << "; temporary files left by killed runs "
            << temporaryFiles(out.path()).size() << "; damaged histories set aside "
            << folder.setAsideCount() << "\n";
}
