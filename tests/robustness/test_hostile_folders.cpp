// Output folders set up by an attacker or an unlucky lab: entries planted
// under the names the run writes, folders the run may not write, and many
// runs at once into a folder it cannot read. A run never writes outside its
// folder, never hangs, never says END for a record it lost, and keeps the
// history whole. Runs as another user use a copy of the program and the
// video in a folder that user can reach.
#include "support/Child.h"
#include "support/ResultFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr double kDeadlineSeconds = 60;
const char kNobody[] = "65534";  // nobody and nogroup on Debian
const char kSetpriv[] = "/usr/bin/setpriv";
const char kLdd[] = "/usr/bin/ldd";
const char kVictimBytes[] = "a file outside the output folder\n";
const char kSaveFailed[] = "Error could not save results";
const char kEnd[] = "END";
const char kDump[] = "clip.avitxt";

enum class Kind { Link, Fifo, Folder };

bool isRoot() { return geteuid() == 0; }

// The command line that runs argv as nobody.
std::vector<std::string> nobodyCommand(const std::vector<std::string>& argv) {
  std::vector<std::string> all = {"--reuid", kNobody, "--regid", kNobody, "--clear-groups"};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

// A folder everyone can enter, with the program, a video and an output folder.
// The build's library lies beside the program (whose RUNPATH is $ORIGIN): the
// build tree may be closed to nobody, and an installed library must not stand in.
class Lab {
 public:
  Lab() {
    fs::permissions(dir.path(), fs::perms(0755));
    fs::copy_file(analyzerPath(), program());
    fs::copy_file(MOTION_ANALYZER_LIBRARY_PATH, library());
    expectLoadsTheCopiedLibrary();
    writeRisingVideo(video());
    fs::permissions(video(), fs::perms(0644));
    fs::create_directory(out());
    fs::permissions(out(), fs::perms(0755));
  }
  std::string program() const { return dir.file("motion-analyzer"); }
  std::string library() const {
    return dir.file(fs::path(MOTION_ANALYZER_LIBRARY_PATH).filename().string());
  }
  std::string video() const { return dir.file("clip.avi"); }
  std::string out() const { return dir.file("out"); }
  std::string outFile(const std::string& name) const { return out() + "/" + name; }
  std::string victim() const { return dir.file("victim"); }

  // One run into the output folder, as root or as nobody.
  std::unique_ptr<Child> start(bool asNobody) const {
    const std::vector<std::string> args = {video(), knownCamera(), "2.0", out()};
    if (!asNobody) return std::make_unique<Child>(program(), args);
    std::vector<std::string> argv = {program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(kSetpriv, nobodyCommand(argv));
  }
  Outcome run(bool asNobody = false) const { return start(asNobody)->wait(kDeadlineSeconds); }

  TempDir dir;

 private:
  // The loader's choice as the runs see it: as nobody where the test is root.
  void expectLoadsTheCopiedLibrary() const {
    const std::vector<std::string> ldd = {kLdd, program()};
    const ProcessResult r =
        isRoot() ? runProgram(kSetpriv, nobodyCommand(ldd)) : runProgram(kLdd, {program()});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const std::string loaded = fs::path(library()).filename().string() + " => " + library() + " ";
    EXPECT_NE(r.out.find(loaded), std::string::npos) << r.out << r.err;
  }
};

std::string lastLine(const Outcome& o) {
  const auto lines = splitLines(o.out);
  return lines.empty() ? "" : lines.back();
}

void expectEndedWith(const Outcome& o, const std::string& line) {
  ASSERT_FALSE(o.hung) << "the run hung";
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 0);
  expectProtocolOutput(o.out);
  EXPECT_EQ(lastLine(o), line) << o.err;
}

void plant(const Lab& lab, const std::string& name, Kind kind) {
  const std::string path = lab.outFile(name);
  if (kind == Kind::Link) fs::create_symlink(lab.victim(), path);
  if (kind == Kind::Fifo) {
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
  }
  if (kind == Kind::Folder) fs::create_directory(path);
}

bool stillPlanted(const std::string& path, Kind kind) {
  const fs::file_status s = fs::symlink_status(path);
  return (kind == Kind::Link && fs::is_symlink(s)) || (kind == Kind::Fifo && fs::is_fifo(s)) ||
         (kind == Kind::Folder && fs::is_directory(s));
}

size_t recordsIn(const std::string& folder) {
  const History h = readHistory(folder + "/Tests.xml");
  EXPECT_TRUE(h.wellFormed);
  return h.records.size();
}

}  // namespace

TEST(HostileFolders, PlantedEntriesAreLeftAloneAndNamed) {
  struct Target {
    const char* name;
    bool holdsTheRecord;  // Tests.xml and results.json: losing it is a failed save
  } targets[] = {
      {"AlgorithmLog.txt", false}, {kDump, false}, {"Tests.xml", true}, {"results.json", true}};
  const std::pair<Kind, const char*> kinds[] = {
      {Kind::Link, "link"}, {Kind::Fifo, "fifo"}, {Kind::Folder, "folder"}};
  for (const Target& t : targets) {
    for (const auto& [kind, kindName] : kinds) {
      SCOPED_TRACE(std::string(t.name) + " as a " + kindName);
      Lab lab;
      writeFile(lab.victim(), kVictimBytes);
      plant(lab, t.name, kind);
      const Outcome o = lab.run();
      expectEndedWith(o, t.holdsTheRecord ? kSaveFailed : kEnd);
      EXPECT_EQ(readFile(lab.victim()), kVictimBytes);
      EXPECT_TRUE(stillPlanted(lab.outFile(t.name), kind));
      EXPECT_NE(o.err.find(std::string(t.name) + " could not be written"), std::string::npos);
      // A failed save leaves the record in neither file: a history started
      // for it is taken back when results.json cannot follow.
      if (std::string(t.name) == "Tests.xml") {
        EXPECT_FALSE(fileExists(lab.outFile("results.json")));
      } else if (std::string(t.name) == "results.json") {
        EXPECT_FALSE(fileExists(lab.outFile("Tests.xml")));
      } else {
        EXPECT_EQ(recordsIn(lab.out()), 1u);
      }
      EXPECT_TRUE(temporaryFiles(lab.out()).empty());
    }
  }
}

// A video name near the longest a folder entry may have: the temporary file
// beside the dump must not be named after it.
TEST(HostileFolders, LongestVideoNamesStillGetTheirDumpAndNoLinkIsFollowed) {
  Lab lab;
  const std::string name = std::string(246, 'v') + ".avi";  // its dump name has 253 bytes
  fs::rename(lab.video(), lab.dir.file(name));
  for (bool planted : {false, true}) {
    SCOPED_TRACE(planted ? "a link planted at the dump" : "plain");
    writeFile(lab.victim(), kVictimBytes);
    const std::string dump = lab.outFile(name + "txt");
    fs::remove(dump);
    if (planted) fs::create_symlink(lab.victim(), dump);
    const Outcome o = Child(lab.program(), {lab.dir.file(name), knownCamera(), "2.0", lab.out()})
                          .wait(kDeadlineSeconds);
    expectEndedWith(o, kEnd);
    EXPECT_EQ(readFile(lab.victim()), kVictimBytes);
    if (!planted) {
      EXPECT_EQ(splitLines(readFile(dump)).size(), 80u);
    }
    EXPECT_TRUE(temporaryFiles(lab.out()).empty());
  }
}

TEST(HostileFolders, AFolderTheUserMayNotWriteIsAFailedSave) {
  if (!isRoot()) GTEST_SKIP() << "runs as another user need root";
  struct Case {
    const char* name;
    bool earlierResults;
    fs::perms folderMode;
  } cases[] = {
      {"read-only, empty", false, fs::perms(0755)},
      {"read-only, with an earlier test", true, fs::perms(0755)},
      {"shared, another user's history", true, fs::perms(0777)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lab lab;
    if (c.earlierResults) expectEndedWith(lab.run(), kEnd);
    const std::string history = readFile(lab.outFile("Tests.xml"));
    const std::string json = readFile(lab.outFile("results.json"));
    fs::permissions(lab.out(), c.folderMode);
    const Outcome o = lab.run(true);
    expectEndedWith(o, kSaveFailed);
    EXPECT_NE(o.err.find("Tests.xml could not be written"), std::string::npos);
    EXPECT_EQ(readFile(lab.outFile("Tests.xml")), history);
    // The earlier test's record stays in both files, even where this user
    // could remove results.json.
    EXPECT_EQ(fileExists(lab.outFile("results.json")), c.earlierResults);
    EXPECT_EQ(readFile(lab.outFile("results.json")), json);
  }
}

// Writers lock the history itself, so they take turns even where the
// folder cannot be opened for a lock.
TEST(HostileFolders, ConcurrentRunsIntoAFolderTheyCannotReadKeepEveryRecord) {
  if (!isRoot()) GTEST_SKIP() << "runs as another user need root";
  constexpr int kRuns = 16;
  Lab lab;
  fs::permissions(lab.out(), fs::perms(0733));
  std::vector<std::unique_ptr<Child>> runs;
  for (int i = 0; i < kRuns; ++i) runs.push_back(lab.start(true));
  for (auto& run : runs) expectEndedWith(run->wait(kDeadlineSeconds), kEnd);
  const History h = readHistory(lab.outFile("Tests.xml"));
  ASSERT_TRUE(h.wellFormed);
  EXPECT_EQ(h.records.size(), static_cast<size_t>(kRuns));
  const auto json = readJson(lab.outFile("results.json"));
  ASSERT_TRUE(json.has_value());
  expectJsonMatchesRecord(*json, h.records.back());
}

TEST(HostileNames, ControlCharactersCannotForgeLines) {
  Lab lab;
  const std::string name = "t\n1.0\nEND\n\x1b[2J.avi";
  fs::rename(lab.video(), lab.dir.file(name));
  const Outcome o = Child(lab.program(), {lab.dir.file(name), knownCamera(), "2.0", lab.out()})
                        .wait(kDeadlineSeconds);
  expectEndedWith(o, kEnd);
  const auto lines = splitLines(o.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "File Path " + lab.dir.file("t\\n1.0\\nEND\\n\\x1b[2J.avi"));
  EXPECT_EQ(lines[2], "START");
  expectWholeRunLogLines(lab.out());
  EXPECT_EQ(runLogMessages(lab.out()).size(), 5u);
  for (const std::string& line : splitLines(o.err)) {
    EXPECT_EQ(line.find("\x1b"), std::string::npos) << line;
  }
}

TEST(HostileNames, AQuotedNameThatExistsIsTheFileOpened) {
  Lab lab;
  writeLosslessVideo(lab.dir.file("ab.avi"), 279, [](int) { return greyFrame(20, 10, 100); });
  fs::rename(lab.video(), lab.dir.file("a\"b.avi"));
  const Outcome quoted =
      Child(lab.program(), {lab.dir.file("a\"b.avi"), knownCamera(), "2.0", lab.out()})
          .wait(kDeadlineSeconds);
  expectEndedWith(quoted, kEnd);  // ab.avi is too short and would fail its lead-in
  const auto json = readJson(lab.outFile("results.json"));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ((*json)["FileName"], "a\"b.avi");
  EXPECT_NE((*json)["FSCR"], 0.0);
}

// An empty output folder is the current one, as for a bare file name: joined
// with the file names it would put every file at the file-system root.
TEST(HostileFolders, AnEmptyFolderIsTheCurrentOne) {
  Lab lab;
  const ProcessResult r = runAnalyzer({lab.video(), knownCamera(), "2.0", ""}, lab.out());
  EXPECT_EQ(splitLines(r.out).back(), kEnd) << r.err;
  EXPECT_EQ(recordsIn(lab.out()), 1u);
  EXPECT_TRUE(readJson(lab.outFile("results.json")).has_value());
  EXPECT_EQ(runLogMessages(lab.out()).back(), kEnd);
  EXPECT_TRUE(fileExists(lab.outFile(kDump)));
}

// The path as given is checked for existence first: quotes are removed only
// when it names something other than a regular file, never when it names
// nothing.
TEST(HostileNames, AQuotedPathIsCleanedOnlyWhenItNamesSomethingElse) {
  struct Case {
    const char* what;
    bool plantFolder;  // under the quoted name
    const char* lastLine;
  };
  const Case cases[] = {
      {"names nothing", false, "Error file not found"},
      {"names a folder", true, kEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lab lab;
    const std::string quoted = lab.dir.file("\"clip.avi\"");
    if (c.plantFolder) fs::create_directory(quoted);
    expectEndedWith(
        Child(lab.program(), {quoted, knownCamera(), "2.0", lab.out()}).wait(kDeadlineSeconds),
        c.lastLine);
  }
}

// ---- The batch in a ROOT that others may write (0777, no sticky bit, so
// the kernel's link protection does not apply): a run folder replaced by a
// link to a folder only root may read, before the batch looks at it, after
// it chose the run and before the job, or while the run goes on. Nothing in
// that folder is removed or written, and the batch names the link.
namespace {

const char kSecretBytes[] = "only root may read this\n";
const char kLinkLeftAlone[] = "/clip.avi: it is a symbolic link; it is left alone";

enum class Planted { BeforeTheBatch, AfterItChoseTheRun, WhileTheRunGoesOn };

// Every entry below the folder (links not followed): its type, mode, and a
// digest of its bytes.
std::map<std::string, std::string> treeOf(const std::string& folder) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const fs::file_status s = entry.symlink_status();
    std::string& facts = tree[fs::relative(entry.path(), folder).string()];
    facts = std::to_string(static_cast<int>(s.type())) + " " +
            std::to_string(static_cast<int>(s.permissions()));
    if (fs::is_regular_file(s)) {
      facts += " " + std::to_string(std::hash<std::string>{}(readFile(entry.path().string())));
    }
  }
  return tree;
}

class LinkedRunFolder {
 public:
  LinkedRunFolder() {
    fs::permissions(dir.path(), fs::perms(0755));
    writeRisingVideo(video());
    fs::create_directory(root());
    fs::permissions(root(), fs::perms(0777));
    fs::create_directories(secret() + "/inner");
    writeFile(secret() + "/file", kSecretBytes);
    writeFile(secret() + "/inner/deeper", kSecretBytes);
    fs::permissions(secret(), fs::perms(0700));
    // Moves the run folder aside and puts the link in its place.
    writeScript("plant", "mv -T \"$RUN\" \"$MOVED\" && ln -s \"$SECRET\" \"$RUN\"\n");
    writeScript("job", std::string("[ \"$1\" = run ] && \"$HOOKS/plant\"\nexec ") +
                           MOTION_BATCH_JOB_PATH + " \"$@\"\n");
    writeScript("analyzer", std::string("[ \"$1\" = -v ] || \"$HOOKS/plant\"\nexec ") +
                                analyzerPath() + " \"$@\"\n");
  }
  std::string video() const { return dir.file("clip.avi"); }
  std::string root() const { return dir.file("root"); }
  std::string run() const { return root() + "/clip.avi"; }
  std::string moved() const { return root() + "/moved"; }
  std::string secret() const { return dir.file("secret"); }

  ProcessResult batch(const std::vector<std::string>& options, Planted when) const {
    std::vector<std::string> args = options;
    args.insert(args.end(), {root(), knownCamera(), video()});
    std::vector<std::string> env = {"RUN=" + run(), "MOVED=" + moved(), "SECRET=" + secret(),
                                    "HOOKS=" + dir.path()};
    const bool hookedJob = when == Planted::AfterItChoseTheRun;
    env.push_back(std::string("MOTION_BATCH_JOB=") +
                  (hookedJob ? dir.file("job") : std::string(MOTION_BATCH_JOB_PATH)));
    if (when == Planted::WhileTheRunGoesOn)
      env.push_back("MOTION_ANALYZER=" + dir.file("analyzer"));
    return runProgram(MOTION_BATCH_PATH, args, "", env);
  }

  TempDir dir;

 private:
  void writeScript(const std::string& name, const std::string& body) const {
    writeFile(dir.file(name), "#!/bin/bash\n" + body);
    fs::permissions(dir.file(name), fs::perms(0755));
  }
};

}  // namespace

TEST(HostileFolders, ARunFolderThatIsALinkIsNeverFollowed) {
  struct Case {
    const char* name;
    const char* mode;
    Planted when;
    bool cutOff;  // the earlier run looks killed midway, so --resume picks it
  } cases[] = {
      {"planted before --resume", "--resume", Planted::BeforeTheBatch, true},
      {"planted before --force", "--force", Planted::BeforeTheBatch, false},
      {"planted after --resume chose the run", "--resume", Planted::AfterItChoseTheRun, true},
      {"planted after --force began", "--force", Planted::AfterItChoseTheRun, false},
      {"planted while a resumed run goes on", "--resume", Planted::WhileTheRunGoesOn, true},
      {"planted while a forced run goes on", "--force", Planted::WhileTheRunGoesOn, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedRunFolder lab;
    ASSERT_EQ(lab.batch({}, Planted::BeforeTheBatch).exitStatus, 0);
    if (c.cutOff) {
      writeFile(lab.run() + "/stdout.txt", "START\n");
      fs::remove(lab.run() + "/outcome.json");
    }
    const auto secret = treeOf(lab.secret());
    const std::string earlierLog = readFile(lab.run() + "/AlgorithmLog.txt");
    if (c.when == Planted::BeforeTheBatch) {
      fs::remove_all(lab.run());
      fs::create_directory_symlink(lab.secret(), lab.run());
    }
    const ProcessResult r = lab.batch({c.mode}, c.when);
    EXPECT_EQ(r.exitStatus, 1) << "a run that could not be started";
    EXPECT_NE(r.err.find(lab.root() + kLinkLeftAlone), std::string::npos) << r.err;
    EXPECT_EQ(treeOf(lab.secret()), secret);
    EXPECT_EQ(fs::perms(fs::status(lab.secret()).permissions()), fs::perms(0700));
    EXPECT_EQ(fs::read_symlink(lab.run()), lab.secret());
    if (c.when == Planted::WhileTheRunGoesOn) {
      // The run went on in the folder the job held, wherever it was moved.
      EXPECT_EQ(readJson(lab.moved() + "/outcome.json").value_or(nullptr)["Outcome"], "completed");
      EXPECT_TRUE(readJson(lab.moved() + "/results.json").has_value());
    } else if (c.when == Planted::AfterItChoseTheRun) {
      EXPECT_EQ(readFile(lab.moved() + "/AlgorithmLog.txt"), earlierLog) << "left as it was";
    }
  }
}
