// The version option answers before anything of a run starts: no capture
// (it would touch the video and start decoder threads), no file opened for
// writing, nothing written but the answer. Checked on the system calls the
// program makes, traced with strace; the same checks on a real run show
// that they see a capture and the run's files.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testing_support;

namespace {

// What a traced process did that a version answer must not do.
struct Findings {
  bool startedThread = false;
  bool touchedVideo = false;
  bool openedForWriting = false;
  bool wroteElsewhere = false;  // any write but to standard output
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

Findings examine(const std::string& trace, const std::string& video) {
  Findings f;
  for (const std::string& line : splitLines(trace)) {
    if (contains(line, "execve(")) continue;  // the command line names the video
    if (contains(line, "clone(") || contains(line, "clone3(")) f.startedThread = true;
    if (contains(line, video)) f.touchedVideo = true;
    if (contains(line, "open") &&
        (contains(line, "O_WRONLY") || contains(line, "O_RDWR") || contains(line, "O_CREAT"))) {
      f.openedForWriting = true;
    }
    if (contains(line, "write(") && !contains(line, "write(1,")) f.wroteElsewhere = true;
  }
  return f;
}

Findings traced(const std::vector<std::string>& args, const std::string& video,
                const TempDir& dir) {
  const std::string trace = dir.file("trace");
  std::vector<std::string> command = {"-f",
                                      "-qq",
                                      "-o",
                                      trace,
                                      "-e",
                                      "trace=open,openat,creat,clone,clone3,write",
                                      MOTION_ANALYZER_PATH};
  command.insert(command.end(), args.begin(), args.end());
  const ProcessResult r = runProgram("strace", command, dir.path());
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  return examine(readFile(trace), video);
}

}  // namespace

TEST(VersionOption, StartsNoCaptureAndWritesNoFile) {
  TempDir dir;
  const std::string video = dir.file("scene.avi");
  writeLosslessVideo(video, 10,
                     [](int f) { return greyFrame(16, 16, static_cast<unsigned char>(f)); });

  const Findings run = traced({video, knownCamera(), "1.0", dir.path()}, video, dir);
  ASSERT_TRUE(run.touchedVideo && run.startedThread && run.openedForWriting && run.wroteElsewhere)
      << "fixture: the checks see what a real run does";

  for (const char* option : {"-v", "-version"}) {
    const Findings f = traced({option, video, knownCamera(), "1.0", dir.path()}, video, dir);
    EXPECT_FALSE(f.startedThread) << option;
    EXPECT_FALSE(f.touchedVideo) << option;
    EXPECT_FALSE(f.openedForWriting) << option;
    EXPECT_FALSE(f.wroteElsewhere) << option;
  }
}
