// Installing: cmake --install into a fresh prefix; the programs run from
// there. The Debian packages have their own tests (tests/debian).
#include "motion_analyzer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

using namespace testing_support;

namespace {

// Strips newlines and spaces from the end only; a tab or any other character stops the loop.
// Testing empty() before back() lets empty text, or text that is all blanks, come back as an empty
// string.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Asking the built program keeps the expected version out of this file: the installed copy must
// give the same answer, whatever the number is.
std::string builtVersion() { return trimmed(runAnalyzer({"-v"}).out); }

// The program is a client of the library's C interface alone: no OpenCV
// (video reading or any other module) among its own dependencies.
void expectProgramLinksOnlyTheLibrary(const std::string& program) {
  // The dynamic section names direct dependencies only, so OpenCV reached through the library
  // itself does not count against the program.
  const ProcessResult elf = runProgram("readelf", {"-d", program});
  // A failed ASSERT returns from this helper alone; the calling test goes on with its next check.
  ASSERT_EQ(elf.exitStatus, 0) << elf.err;
  bool library = false;
  for (const std::string& line : splitLines(elf.out)) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    EXPECT_EQ(line.find("libopencv"), std::string::npos) << line;
    // The brackets pin the whole soname, so libmotion-analyzer.so.10 would not match. The flag is
    // gathered over all the lines because the library may stand anywhere among the entries.
    library = library || line.find("[libmotion-analyzer.so.1]") != std::string::npos;
  }
  EXPECT_TRUE(library) << elf.out;
}

// What any installed tree must hold, under its prefix.
void expectInstalledTree(const std::string& prefix) {
  const ProcessResult version = runProgram(prefix + "/bin/motion-analyzer", {"-v"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(trimmed(version.out), builtVersion());
  EXPECT_EQ(runProgram(prefix + "/bin/motion-report", {"--help"}).exitStatus, 0);
  EXPECT_EQ(runProgram(prefix + "/bin/motion-batch", {"--help"}).exitStatus, 0);
  EXPECT_EQ(runProgram(prefix + "/bin/motion-batch-job", {"--help"}).exitStatus, 0);
  for (const char* page :
       {"motion-analyzer.1", "motion-report.1", "motion-batch.1", "motion-batch-job.1"}) {
    EXPECT_TRUE(fileExists(prefix + "/share/man/man1/" + page)) << page;
  }
  EXPECT_EQ(readFile(prefix + "/share/doc/motion-analyzer/README.md"), readFile(README_PATH));
  expectProgramLinksOnlyTheLibrary(prefix + "/bin/motion-analyzer");
  expectProgramLinksOnlyTheLibrary(prefix + "/bin/motion-batch");
  // What a Slurm batch submits as each task, found from the program's folder.
  EXPECT_TRUE(fileExists(prefix + "/share/motion-analyzer/slurm-task.sh"));
  // The header, the library and the two package descriptions are what a host needs to compile,
  // link and load; HostsBuildAgainstAnInstalledPrefix puts such files to use.
  for (const char* file : {"include/motion_analyzer.h", "lib/libmotion-analyzer.so.1",
                           "lib/pkgconfig/motion-analyzer.pc",
                           "lib/cmake/MotionAnalyzer/MotionAnalyzerConfig.cmake"}) {
    EXPECT_TRUE(fileExists(prefix + "/" + file)) << file;
  }
}

std::string consumerSource(const char* name) { return std::string(CONSUMER_DIR) + "/" + name; }

}  // namespace

TEST(Install, CmakeInstallIntoAFreshPrefix) {
  TempDir prefix;
  // cmake --install copies what has been built and compiles nothing, so BUILD_DIR must hold a
  // finished build. The prefix given here overrides the configured one.
  const ProcessResult install =
      runProgram(CMAKE_COMMAND, {"--install", BUILD_DIR, "--prefix", prefix.path()});
  ASSERT_EQ(install.exitStatus, 0) << install.out << install.err;
  expectInstalledTree(prefix.path());
}

// An installed motion-batch submits the task script installed with it,
// found from its own folder wherever the prefix lies: an sbatch in its
// place records what it was given.
TEST(Install, AnInstalledSlurmBatchSubmitsItsOwnTaskScript) {
  TempDir prefix, tools, work;
  ASSERT_EQ(
      runProgram(CMAKE_COMMAND, {"--install", BUILD_DIR, "--prefix", prefix.path()}).exitStatus, 0);
  const std::string given = work.file("sbatch-arguments");
  writeFile(tools.file("sbatch"), R"(#!/bin/sh
printf '%s\n' "$@" >>"$GIVEN"
echo 42
)");
  std::filesystem::permissions(tools.file("sbatch"), std::filesystem::perms::owner_all);
  const std::string video = work.file("clip.avi");
  writeRisingVideo(video);
  const ProcessResult r =
      runProgram(prefix.path() + "/bin/motion-batch",
                 {"--slurm", "--no-wait", work.file("runs"), knownCamera(), video}, "",
                 {"PATH=" + tools.path() + ":" + std::getenv("PATH"), "GIVEN=" + given,
                  "MOTION_BATCH_JOB=" + prefix.path() + "/bin/motion-batch-job"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "42\n42\n") << "the array's ID and the summary job's";
  size_t scripts = 0;
  for (const std::string& argument : splitLines(readFile(given))) {
    // "/slurm-task.sh" has 14 characters. The length is tested first because size() - 14 is
    // unsigned and would wrap around for a shorter argument, making compare throw.
    if (argument.size() < 14 || argument.compare(argument.size() - 14, 14, "/slurm-task.sh") != 0)
      continue;
    // Resolving links and dot segments on both sides lets different spellings of one file compare
    // equal; canonical throws if the file does not exist.
    EXPECT_EQ(std::filesystem::canonical(argument),
              std::filesystem::canonical(prefix.path() + "/share/motion-analyzer/slurm-task.sh"));
    EXPECT_EQ(readFile(argument), readFile(SLURM_TASK_SOURCE));
    ++scripts;
  }
  // Without this count the loop would pass even if no argument named the script.
  EXPECT_EQ(scripts, 2u) << "the array and the summary job: " << readFile(given);
}

// A C99 host through pkg-config and a C++ host through find_package, both
// against an installed prefix, and neither needing LD_LIBRARY_PATH.
TEST(Install, HostsBuildAgainstAnInstalledPrefix) {
#ifdef MA_SANITIZE_BUILD
  // The skip returns from the test, so the rest is still compiled in a sanitizer build but does
  // not run.
  GTEST_SKIP() << "hosts built without the sanitizer cannot load the sanitized library";
#endif
  TempDir prefix, work, out, hostOut;
  ASSERT_EQ(
      runProgram(CMAKE_COMMAND, {"--install", BUILD_DIR, "--prefix", prefix.path()}).exitStatus, 0);
  const std::string video = work.file("clip.avi");
  writeRisingVideo(video);
  // This run's results.json is the expected result for both hosts below.
  runAnalyzer({video, knownCamera(), "2.0", out.path()});

  const std::string pcPath = "PKG_CONFIG_PATH=" + prefix.path() + "/lib/pkgconfig";
  const ProcessResult flags =
      runProgram("pkg-config", {"--cflags", "--libs", "motion-analyzer"}, "", {pcPath});
  ASSERT_EQ(flags.exitStatus, 0) << flags.err;
  // After sh -c, the first argument becomes $0 and the next $1: the source and the output, quoted
  // so that their paths stay whole. The flags are spliced into the command text instead, because
  // the shell must split them into words. They follow the source so that the linker already knows
  // which symbols to look for in the library.
  const ProcessResult cc = runProgram(
      "/bin/sh",
      {"-c", "gcc -std=c99 -pedantic -Wall -Wextra -Werror \"$0\" -o \"$1\" " + trimmed(flags.out),
       consumerSource("consumer.c"), work.file("c-host")});
  ASSERT_EQ(cc.exitStatus, 0) << cc.err;
  const ProcessResult c = runProgram(work.file("c-host"), {video, hostOut.path()});
  const std::string json = readFile(out.file("results.json"));
  EXPECT_EQ(c.out, "completed\n" + json + "\n") << c.err;
  // The host writes to a folder of its own, so this file cannot be the one the analyzer left in
  // out.
  EXPECT_EQ(readFile(hostOut.file("results.json")), json);

  const std::string build = work.file("cpp");
  // CMAKE_PREFIX_PATH lets find_package discover the config file under the prefix's
  // lib/cmake/MotionAnalyzer.
  ASSERT_EQ(runProgram(CMAKE_COMMAND,
                       {"-S", CONSUMER_DIR, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix.path()})
                .exitStatus,
            0);
  ASSERT_EQ(runProgram(CMAKE_COMMAND, {"--build", build}).exitStatus, 0);
  const ProcessResult cpp = runProgram(build + "/consumer", {video});
  // The host must print the score as a whole number: for a SCORE of 57 the line is the version,
  // then "completed 57".
  const int score = nlohmann::json::parse(json)["SCORE"];
  EXPECT_EQ(cpp.out, std::string(ma_version()) + " completed " + std::to_string(score) + "\n")
      << cpp.err;
}
