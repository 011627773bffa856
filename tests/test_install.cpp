// Installing: the Debian package built by CPack, unpacked into a fresh
// prefix, and cmake --install into another; the programs run from there.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace testing_support;

namespace {

// Returns an empty string when there is no package, which the caller must check. A second package
// is reported with EXPECT, since the ASSERT macros cannot be used in a function that returns a
// value.
std::string onlyDebIn(const std::string& folder) {
  std::string found;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().extension() == ".deb") {
      EXPECT_TRUE(found.empty()) << "one package only";
      found = e.path().string();
    }
  }
  return found;
}

// Only trailing newlines and spaces go, so that the output of a command can be compared with a
// plain string.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Asks the program in the build tree, so no version number has to be kept up to date in these
// tests.
std::string builtVersion() { return trimmed(runAnalyzer({"-v"}).out); }

// What any installed tree must hold, under its prefix.
void expectInstalledTree(const std::string& prefix) {
  const ProcessResult version = runProgram(prefix + "/bin/motion-analyzer", {"-v"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(trimmed(version.out), builtVersion());
  EXPECT_EQ(runProgram(prefix + "/bin/motion-report", {"--help"}).exitStatus, 0);
  EXPECT_EQ(runProgram(prefix + "/bin/motion-batch", {"--help"}).exitStatus, 0);
  for (const char* page : {"motion-analyzer.1", "motion-report.1", "motion-batch.1"}) {
    EXPECT_TRUE(fileExists(prefix + "/share/man/man1/" + page)) << page;
  }
  EXPECT_EQ(readFile(prefix + "/share/doc/motion-analyzer/README.md"), readFile(README_PATH));
}

}  // namespace

TEST(Install, DebianPackageUnpacksAndRuns) {
  TempDir work, root;
  // -B sends the package to a temporary folder, so onlyDebIn cannot pick up one left by an earlier
  // build.
  const ProcessResult pack = runProgram(
      CPACK_COMMAND, {"-G", "DEB", "--config", BUILD_DIR "/CPackConfig.cmake", "-B", work.path()});
  ASSERT_EQ(pack.exitStatus, 0) << pack.out << pack.err;
  const std::string deb = onlyDebIn(work.path());
  ASSERT_FALSE(deb.empty()) << pack.out;

  EXPECT_EQ(trimmed(runProgram("dpkg-deb", {"-f", deb, "Package"}).out), "motion-analyzer");
  EXPECT_EQ(trimmed(runProgram("dpkg-deb", {"-f", deb, "Version"}).out), builtVersion());
  const std::string depends = runProgram("dpkg-deb", {"-f", deb, "Depends"}).out;
  // From the linked libraries (shlibdeps), and the run-time needs it cannot see.
  for (const char* needed : {"libc6", "libopencv-videoio", "libplplot17", "libxml2",
                             "plplot-driver-cairo", "parallel", "jq"}) {
    // The search is for part of a name, so libopencv-videoio also matches a package name with a
    // version suffix.
    EXPECT_NE(depends.find(needed), std::string::npos) << needed << " in " << depends;
  }
  // -x only unpacks the files: it installs no dependencies, runs no package scripts and needs no
  // root rights.
  ASSERT_EQ(runProgram("dpkg-deb", {"-x", deb, root.path()}).exitStatus, 0);
  expectInstalledTree(root.path() + "/usr");
}

TEST(Install, CmakeInstallIntoAFreshPrefix) {
  TempDir prefix;
  const ProcessResult install =
      runProgram(CMAKE_COMMAND, {"--install", BUILD_DIR, "--prefix", prefix.path()});
  ASSERT_EQ(install.exitStatus, 0) << install.out << install.err;
  expectInstalledTree(prefix.path());
}
