// The help option of motion-analyzer and its man page: what they promise, and
// that every other first argument keeps its old meaning.
#include "motion_analyzer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <regex>
#include <sstream>

using namespace testing_support;

namespace {

bool isEmptyFolder(const std::string& folder) {
  return std::filesystem::is_empty(std::filesystem::path(folder));
}

// The man page source with roff's escaped hyphens and font changes undone,
// so its words compare with plain text.
std::string manPageText() {
  std::string text = readFile(MAN_PAGE_PATH);
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\\-") == 0) {
      plain += '-';
      ++i;
    } else if (text.compare(i, 2, "\\f") == 0 && i + 2 < text.size()) {
      i += 2;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

// What a reader needs from either text: the options, the arguments with
// every camera ID the library knows, the output files and the exit status.
const char* const kPromised[] = {"-v",        "-h",           "--help",        "VIDEO",
                                 "CAMERA_ID", "HOST_VERSION", "OUTPUT_FOLDER", "AlgorithmLog.txt",
                                 "Tests.xml", "results.json", "1.0.0"};

std::vector<std::string> promised() {
  std::vector<std::string> words(std::begin(kPromised), std::end(kPromised));
  words.insert(words.end(), knownCameras().begin(), knownCameras().end());
  return words;
}

}  // namespace

TEST(Help, ExactOptionPrintsUsageAndWritesNothing) {
  TempDir cwd, out;
  const std::vector<std::vector<std::string>> lines = {
      {"-h"},
      {"--help"},
      {"-h", knownCamera()},
      {"--help", "video.mp4", knownCamera(), "1.0", out.path()}};
  for (const auto& args : lines) {
    const ProcessResult r = runAnalyzer(args, cwd.path());
    EXPECT_EQ(r.exitStatus, 0) << args[0];
    EXPECT_EQ(r.out.rfind("Usage: motion-analyzer VIDEO CAMERA_ID", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(isEmptyFolder(cwd.path()));
  EXPECT_TRUE(isEmptyFolder(out.path()));
}

TEST(Help, UsageNamesArgumentsCamerasFilesAndExitStatus) {
  const std::string usage = runAnalyzer({"--help"}).out;
  for (const std::string& word : promised()) {
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  }
  EXPECT_NE(usage.find("Exit status: 0"), std::string::npos);
}

TEST(Help, ManPageSaysTheSame) {
  const std::string page = manPageText();
  for (const std::string& word : promised()) {
    EXPECT_NE(page.find(word), std::string::npos) << word;
  }
  EXPECT_NE(page.find(".SH EXIT STATUS\n0 on every outcome"), std::string::npos);
}

TEST(Help, ManPagesFormatWithoutWarnings) {
  for (const char* page : {MAN_PAGE_PATH, API_MAN_PAGE_PATH}) {
    const ProcessResult r = runProgram("groff", {"-man", "-ww", "-z", page});
    EXPECT_EQ(r.exitStatus, 0) << page;
    EXPECT_EQ(r.err, "") << page;
  }
}

// Every exported function of the version script, as "name;" lines under its
// node, is documented in the API's man page (named as "name ()" or in the
// synopsis), so a function added to the library fails here until it is.
TEST(Help, ApiManPageNamesEveryExportedFunction) {
  const std::regex exported(R"(^\s*(ma_[a-z0-9_]+);)");
  const std::string page = readFile(API_MAN_PAGE_PATH);
  std::istringstream script(readFile(VERSION_SCRIPT_PATH));
  int functions = 0;
  for (std::string line; std::getline(script, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, exported)) continue;
    ++functions;
    const std::string name = match[1];
    EXPECT_NE(page.find(".BR " + name + " ()"), std::string::npos) << name << " has no entry";
    EXPECT_NE(page.find(name + "("), std::string::npos) << name << " is not in the synopsis";
  }
  EXPECT_GE(functions, 16);
}

TEST(Help, LookalikesAreVideoPaths) {
  TempDir out;
  for (const std::string arg :
       {"-H", "-help", "--Help", "--HELP", "---help", "-h ", "--help=1", "h"}) {
    const ProcessResult r = runAnalyzer({arg, knownCamera(), "1.0", out.path()});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "File Path " + arg + "\nError file not found\n");
  }
}

TEST(Help, OtherFirstArgumentsKeepTheirMeaning) {
  TempDir cwd;
  EXPECT_EQ(runAnalyzer({}, cwd.path()).out, "Error No argument enter\n");
  // The version option is answered first, whatever follows it.
  const std::string version = std::string(ma_version()) + "\n";
  EXPECT_EQ(runAnalyzer({"-v", "--help"}, cwd.path()).out, version);
  EXPECT_EQ(runAnalyzer({"-version", "-h"}, cwd.path()).out, version);
  // Help is taken only as argument 1.
  EXPECT_EQ(runAnalyzer({cwd.file("none.mp4"), "--help"}, cwd.path()).out,
            "Error wrong camera ID entered.\n");
}
