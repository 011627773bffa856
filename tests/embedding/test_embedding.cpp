// Embedding: the C example built from an installed prefix through its
// pkg-config file and the Python example over the installed module; each
// gives what the program gives. The module's Debian package has its own
// test (tests/debian).
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

using namespace testing_support;

namespace {

const char kPythonDir[] = "/lib/python3/dist-packages";
// Every run here, by the program and by both examples, names this one camera, so differing output
// cannot come from a different calibration.
const std::string& kCamera = knownCamera();
// What the C example prints, under the results.json keys.
const char* const kHostKeys[] = {"FSCR", "FVelocity", "FVSCR", "MSC", "SCORE", "QC", "RSQR"};

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The record as the file prints it: each member's text as written.
std::map<std::string, std::string> jsonTexts(const std::string& json) {
  // A value is either a quoted string, kept with its quotes, or the bare text up to the next comma
  // or closing brace: "QC":true, gives QC the text true. Numbers stay text, so later comparisons
  // are of the printed digits, with no rounding or tolerance.
  static const std::regex member("\"([A-Za-z_]+)\":(\"[^\"]*\"|[^,}]*)");
  std::map<std::string, std::string> texts;
  for (std::sregex_iterator m(json.begin(), json.end(), member), end; m != end; ++m) {
    texts[(*m)[1]] = (*m)[2];
  }
  return texts;
}

// Gives the expected side of both tests: the command-line program analyses the same video into a
// folder of its own, and its results.json is split into texts. A failed run is only recorded here;
// a key missing from the record then makes the callers' at() throw.
std::map<std::string, std::string> programRecord(const std::string& video) {
  TempDir out;
  EXPECT_EQ(runAnalyzer({video, kCamera, "1.0.0", out.path()}).exitStatus, 0);
  return jsonTexts(readFile(out.file("results.json")));
}

// One `cmake --install` of the build tree for every test here.
class Embedding : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the suite. The prefix is stored before
  // the install runs, so the teardown still deletes it when the assertion fails.
  static void SetUpTestSuite() {
    prefix_ = new TempDir;
    const ProcessResult install =
        runProgram(CMAKE_COMMAND, {"--install", BUILD_DIR, "--prefix", prefix_->path()});
    ASSERT_EQ(install.exitStatus, 0) << install.out << install.err;
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
  }
  static std::string prefix() { return prefix_->path(); }
  // A fresh fixture object is made for each test, so this folder is per test while the installed
  // prefix is shared.
  TempDir work;

 private:
  static TempDir* prefix_;
};
TempDir* Embedding::prefix_ = nullptr;

TEST_F(Embedding, CHostBuiltWithPkgConfigPrintsTheProgramsMeasures) {
  const ProcessResult flags = runProgram("pkg-config", {"--cflags", "--libs", "motion-analyzer"},
                                         "", {"PKG_CONFIG_PATH=" + prefix() + "/lib/pkgconfig"});
  ASSERT_EQ(flags.exitStatus, 0) << flags.err;
  const std::string host = work.file("host");
  // Strict C99 with warnings as errors also holds the installed header to plain C, since the
  // example has to compile against it.
  std::vector<std::string> compile = {
      "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror", EXAMPLES_DIR "/host.c", "-o", host};
  // The pkg-config words go after the source file because a linker may resolve libraries in
  // command-line order, and the host's references must come first.
  for (const std::string& flag : words(flags.out)) compile.push_back(flag);
  const ProcessResult built = runProgram("gcc", compile);
  ASSERT_EQ(built.exitStatus, 0) << built.err;

  const std::string video = work.file("clip.avi");
  writeRisingVideo(video);
  const ProcessResult run = runProgram(host, {video, kCamera});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.err.find("] 100%"), std::string::npos) << run.err;
  std::map<std::string, std::string> printed;
  for (const std::string& line : splitLines(run.out)) {
    const std::vector<std::string> w = words(line);
    ASSERT_EQ(w.size(), 2u) << line;
    printed[w[0]] = w[1];
  }
  EXPECT_EQ(printed["outcome"], "completed");
  EXPECT_EQ(printed["frames_read"], "701");
  const auto expected = programRecord(video);
  // A measure the host did not print reads as an empty string through operator[] and fails the
  // comparison.
  for (const char* key : kHostKeys) EXPECT_EQ(printed[key], expected.at(key)) << key;

  const ProcessResult missing = runProgram(host, {work.file("none.avi"), kCamera});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(splitLines(missing.out).at(0), "outcome video-not-found");
}

TEST_F(Embedding, PythonExampleTabulatesAFolderWithTheInstalledModule) {
  const std::string folder = work.file("videos");
  std::filesystem::create_directory(folder);
  // name -> time constant; and a file that is not a video.
  const std::map<std::string, double> videos = {{"a.avi", 60}, {"b.avi", 15}};
  for (const auto& [name, tau] : videos) writeRisingVideo(folder + "/" + name, tau);
  // This file must cost only its own row: the script still exits with 0 and reports open-failed
  // for it.
  writeFile(folder + "/c.avi", "not a video");

  const ProcessResult run =
      runProgram(PYTHON, {EXAMPLES_DIR "/reanalyse.py", folder, kCamera, "--jobs", "3"}, "",
                 {"PYTHONPATH=" + prefix() + kPythonDir});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::vector<std::string> lines = splitLines(run.out);
  // One heading and three files, one of them unreadable, make four lines.
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(words(lines[0]), (std::vector<std::string>{"video", "outcome", "MSC", "SCORE", "QC"}));
  for (size_t i = 0; i < videos.size(); ++i) {
    const std::vector<std::string> row = words(lines[i + 1]);
    ASSERT_EQ(row.size(), 5u) << lines[i + 1];
    // The record is looked up by the name in the row, so a result attached to the wrong video by
    // the parallel jobs shows as a mismatch.
    const auto expected = programRecord(folder + "/" + row[0]);
    EXPECT_EQ(row[1], "completed");
    EXPECT_EQ(row[2], expected.at("MSC")) << row[0];
    EXPECT_EQ(row[3], expected.at("SCORE")) << row[0];
    EXPECT_EQ(row[4], expected.at("QC") == "true" ? "pass" : "fail") << row[0];
  }
  EXPECT_EQ(words(lines[3]).at(0), "c.avi");
  EXPECT_EQ(words(lines[3]).at(1), "open-failed");
  // The time constants 60 and 15 must lead to different MSC texts, or the row checks could not
  // tell the two videos apart.
  EXPECT_NE(words(lines[1]).at(2), words(lines[2]).at(2)) << "two different videos";
}

}  // namespace
