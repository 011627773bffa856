// motion-batch: many videos run locally through GNU parallel, two at a time,
// one output folder each, and the summary CSV gathered from the folders.
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

using namespace testing_support;

namespace {

// The batch script learns from this variable which analyzer to start, so the tests use the built
// program and not an installed one.
const std::string kAnalyzerEnv = std::string("MOTION_ANALYZER=") + MOTION_ANALYZER_PATH;

// A test passes its own analyzerEnv to make every run of the batch fail to start.
ProcessResult runBatch(const std::vector<std::string>& args,
                       const std::string& analyzerEnv = kAnalyzerEnv) {
  return runProgram(MOTION_BATCH_PATH, args, "", {analyzerEnv});
}

// Splits CSV rows as RFC 4180 quotes them.
std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
  // The text is cut into lines before quotes are looked at, so a cell must not contain a line
  // break.
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : splitLines(text)) {
    // A row starts with one empty cell and each comma outside quotes opens another, so "a,,b"
    // gives three cells and a trailing comma gives an empty last one.
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
      // A doubled quote inside quotes is one literal quote. This has to be tested before the
      // single quote below, which would otherwise close the field and reopen it, losing the
      // character.
      if (quoted && line[i] == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        cells.back() += '"';
        ++i;
      } else if (line[i] == '"') {
        quoted = !quoted;
      } else if (!quoted && line[i] == ',') {
        cells.emplace_back();
      } else {
        cells.back() += line[i];
      }
    }
    rows.push_back(cells);
  }
  return rows;
}

// A summary cell holds the results.json member: numbers compared as numbers.
void expectCell(const std::string& cell, const nlohmann::ordered_json& value,
                const std::string& key) {
  // Comparing values lets the two files write a number differently, such as 0.15 and 0.150000.
  if (value.is_number()) {
    EXPECT_DOUBLE_EQ(std::stod(cell), value.get<double>()) << key;
  } else if (value.is_boolean()) {
    EXPECT_EQ(cell, value.get<bool>() ? "true" : "false") << key;
  } else {
    // Every other member must be a string; get throws on a null, an array or an object.
    EXPECT_EQ(cell, value.get<std::string>()) << key;
  }
}

// ordered_json keeps the members in file order. Plain json would sort the keys, and the checks of
// the header and of the cells by position would no longer follow the file.
nlohmann::ordered_json resultsOf(const std::string& folder) {
  return nlohmann::ordered_json::parse(readFile(folder + "/results.json"));
}

// SetUp runs again with new folders for each test, so a test may delete or replace a video. root()
// is only a path inside out: the batch has to create it, which lets a test check that a refused
// batch created nothing.
class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    // a.avi and b.avi get different curves so that their results differ; c.avi exists but cannot
    // be decoded.
    writeRisingVideo(videos.file("a.avi"), 40.0);
    writeRisingVideo(videos.file("b.avi"), 90.0, 60);
    writeFile(videos.file("c.avi"), "not a video");
  }
  std::string root() const { return out.file("runs"); }
  std::vector<std::string> summary() const { return splitLines(readFile(root() + "/summary.csv")); }

  TempDir videos, out;
};

}  // namespace

TEST_F(Batch, SeveralVideosTwoAtATimeEachInItsFolder) {
  // missing.avi is never written, so the batch meets both an undecodable video and an absent one.
  // Neither makes it exit with an error, since both runs did start.
  const std::vector<std::string> names = {"a.avi", "b.avi", "c.avi", "missing.avi"};
  std::vector<std::string> args = {"-j", "2", root(), "312"};
  for (const auto& n : names) args.push_back(videos.file(n));
  const ProcessResult r = runBatch(args);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, root() + "/summary.csv\n");

  const auto rows = parseCsv(readFile(root() + "/summary.csv"));
  ASSERT_EQ(rows.size(), names.size() + 1);
  const auto a = resultsOf(root() + "/a.avi");
  std::vector<std::string> header = {"Folder", "Outcome"};
  for (const auto& member : a.items()) header.push_back(member.key());
  EXPECT_EQ(rows[0], header) << "the members of results.json, in its order";

  // Outcomes are matched to names by position: rows must follow the order of the arguments,
  // whichever run finishes first.
  const std::vector<std::string> outcomes = {"END", "END", "Error during reading frame",
                                             "Error file not found"};
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& row = rows[i + 1];
    ASSERT_EQ(row.size(), header.size()) << names[i];
    EXPECT_EQ(row[0], names[i]);
    EXPECT_EQ(row[1], outcomes[i]);
    const std::string folder = root() + "/" + names[i];
    EXPECT_TRUE(fileExists(folder + "/AlgorithmLog.txt")) << names[i];
    // A run that saved no results.json still has a full-width row, with every cell after Folder
    // and Outcome empty.
    if (!fileExists(folder + "/results.json")) {
      for (size_t k = 2; k < row.size(); ++k) EXPECT_EQ(row[k], "") << names[i];
      continue;
    }
    const auto results = resultsOf(folder);
    // Columns 0 and 1 are Folder and Outcome, so the members of results.json start at 2.
    size_t k = 2;
    for (const auto& member : results.items()) expectCell(row[k++], member.value(), member.key());
  }
  EXPECT_FALSE(fileExists(root() + "/missing.avi/results.json"));
  // If both videos gave the same score, rows filled from the wrong folder could pass the checks
  // above.
  EXPECT_NE(resultsOf(root() + "/a.avi")["FSCR"], resultsOf(root() + "/b.avi")["FSCR"])
      << "fixture: two different videos";
}

TEST_F(Batch, RunThatCannotStartFailsTheBatch) {
  const ProcessResult r =
      runBatch({"-j", "2", root(), "312", videos.file("a.avi"), videos.file("b.avi")},
               "MOTION_ANALYZER=" + out.file("no-such-program"));
  // Status 1 is kept for runs that never started. The summary is still written, with a row for
  // each of them.
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("the run for a.avi could not be started"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the run for b.avi could not be started"), std::string::npos) << r.err;
  const auto rows = parseCsv(readFile(root() + "/summary.csv"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][1], "not started");
  EXPECT_EQ(rows[2][1], "not started");
}

TEST_F(Batch, ARerunThatSavesNoResultLeavesNoStaleRow) {
  ASSERT_EQ(runBatch({root(), "312", videos.file("a.avi")}).exitStatus, 0);
  ASSERT_EQ(parseCsv(readFile(root() + "/summary.csv"))[1][1], "END");
  // The second run uses the same output folder, where the first left a results.json. Its values
  // must not show up in a row whose outcome is now an error.
  std::filesystem::remove(videos.file("a.avi"));
  ASSERT_EQ(runBatch({root(), "312", videos.file("a.avi")}).exitStatus, 0);
  const auto row = parseCsv(readFile(root() + "/summary.csv"))[1];
  EXPECT_EQ(row[1], "Error file not found");
  for (size_t k = 2; k < row.size(); ++k) EXPECT_EQ(row[k], "") << k;
  // One record means that the first run's entry survived and that the run without a video added
  // none.
  EXPECT_EQ(parseHistory(root() + "/a.avi/Tests.xml").size(), 1u) << "the history is kept";
}

TEST_F(Batch, SummaryAloneIsRebuiltFromTheFolders) {
  // c.avi is included so that the outcome of a failed run, too, has to be recovered from its
  // folder.
  ASSERT_EQ(runBatch({"-j", "2", root(), "119", videos.file("a.avi"), videos.file("b.avi"),
                      videos.file("c.avi")})
                .exitStatus,
            0);
  const auto written = summary();
  std::filesystem::remove(root() + "/summary.csv");
  // Only the root is given, so row order and outcomes must come from what the folders hold.
  const ProcessResult r = runBatch({"--summary", root()});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(summary(), written);
}

TEST_F(Batch, VideosOfOneNameAreRefusedBeforeAnyRun) {
  // The output folder is named after the video's file name alone, so these two videos would both
  // write to root()/a.avi.
  std::filesystem::create_directory(videos.file("other"));
  writeRisingVideo(videos.file("other/a.avi"));
  const ProcessResult r =
      runBatch({root(), "312", videos.file("a.avi"), videos.file("other/a.avi")});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(r.err.find("two videos are named a.avi"), std::string::npos) << r.err;
  EXPECT_FALSE(fileExists(root())) << "nothing is created";
}

TEST_F(Batch, SshLoginListPassesToParallel) {
  // ":" is this machine in GNU parallel's login list; "1/" allows one run there.
  const ProcessResult r =
      runBatch({"--sshlogin", "1/:", root(), "312", videos.file("a.avi"), videos.file("b.avi")});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const auto rows = parseCsv(readFile(root() + "/summary.csv"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][1], "END");
  EXPECT_EQ(rows[2][1], "END");
}

TEST_F(Batch, WrongUsage) {
  // In turn: no arguments, no video, an unknown option before otherwise complete arguments, -j
  // without its number, and --summary without a folder.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {root(), "312"}, {"--bogus", root(), "312", "x"}, {"-j"}, {"--summary"}}) {
    const ProcessResult r = runBatch(args);
    // The first case is an empty list, where args[0] would be undefined.
    EXPECT_EQ(r.exitStatus, 2) << (args.empty() ? "" : args[0]);
    EXPECT_NE(r.err.find("Usage: motion-batch"), std::string::npos);
  }
}

TEST_F(Batch, ProgressBarOnATerminal) {
  // script(1) gives the batch a terminal, as an operator's shell would.
  const std::string command = std::string(MOTION_BATCH_PATH) + " -j 2 " + root() + " 312 " +
                              videos.file("a.avi") + " " + videos.file("b.avi");
  // The e in -qec makes script return the command's own exit status, without which the status
  // check would say nothing about the batch. The terminal merges both output streams, so the bar
  // is looked for in r.out.
  const ProcessResult r = runProgram("script", {"-qec", command, "/dev/null"}, "", {kAnalyzerEnv});
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  // GNU parallel's bar shows the percentage, then jobs done and jobs left: two done, none left.
  EXPECT_NE(r.out.find("100% 2:0="), std::string::npos) << r.out;
}
