// motion-batch's summary gathered from the run folders: its columns, each
// cell as the folder's files hold it, rebuilt alone, its file mode, and
// the pages and frame strips of the runs linked from the batch's report.
#include "ResultFields.h"
#include "support/TestSupport.h"
#include "tools/BatchTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace testing_support;
using namespace batch_testing;

TEST_F(Batch, SummaryAloneIsRebuiltFromTheFolders) {
  ASSERT_EQ(runBatch(batchArgs({"-j", "2", root(), knownCamera(1)}, {"a.avi", "b.avi", "c.avi"}))
                .exitStatus,
            0);
  const auto written = summary();
  std::filesystem::remove(root() + "/summary.csv");
  const ProcessResult r = runBatch({"--summary", root()});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(summary(), written);
}

TEST_F(Batch, SummaryTakesTheModeTheUmaskGives) {
  const mode_t saved = umask(022);
  const ProcessResult r = runBatch({root(), knownCamera(), videos.file("c.avi")});
  struct stat info {};
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  ASSERT_EQ(stat((root() + "/summary.csv").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  umask(027);
  EXPECT_EQ(runBatch({"--summary", root()}).exitStatus, 0);
  ASSERT_EQ(stat((root() + "/summary.csv").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  umask(saved);
}

// Each run gets its page, named after the video as results.json names it
// (U+FFFD for each byte that is not UTF-8) and linked from report.html, its
// dump found by the bytes on disk; a page that cannot be made is said. The
// last name loses "mp4" from between the bytes of one character, so its dump
// is named by a character its record does not hold.
TEST_F(Batch, EveryRunGetsItsPageOrSaysWhyNot) {
  const struct {
    std::string video, page, link;  // the page in the run's folder, "" for none
  } cases[] = {
      {"a.avi", "a.avi.html", "a.avi/a.avi.html"},
      {"\xFF( bad.avi", "\xEF\xBF\xBD( bad.avi.html",
       "%FF%28%20bad.avi/%EF%BF%BD%28%20bad.avi.html"},
      {"\xE2mp4\x82\xAC.avi", "", ""},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) {
    writeRisingVideo(videos.file(c.video));
    names.push_back(c.video);
  }
  const ProcessResult r = runBatch(batchArgs({root(), knownCamera()}, names));
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const std::string links = readFile(root() + "/report.html");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video);
    const std::string folder = root() + "/" + c.video;
    const std::string said = "no run page for " + videos.file(c.video);
    EXPECT_TRUE(fileExists(folder + "/results.json"));
    EXPECT_EQ(r.err.find(said) == std::string::npos, !c.page.empty()) << r.err;
    if (c.page.empty()) continue;
    EXPECT_NE(readFile(folder + "/" + c.page).find("<h2>Measures</h2>"), std::string::npos);
    EXPECT_NE(links.find("href=\"" + c.link + "\""), std::string::npos);
  }
}

// Each cell of a folder's row as results.json and provenance.json hold it:
// numbers, true and false verbatim, texts decoded; a damaged, missing or
// non-object file gives empty cells, a nested member an empty cell of its
// own; texts that begin like a formula are neutralised, numbers never.
TEST(BatchSummary, CellsAreCopiedVerbatimAndDamagedFoldersStillGetTheirRow) {
  TempDir root;
  struct Case {
    std::string folder, results, provenance;
    std::map<std::string, std::string> cells;  // column -> cell; "" for empty
  };
  const std::string good = R"j({"App_Version":"1.0.0","FSCR":762167.375000,"SCORE":0,"QC":true,)j"
                           R"j("IsUnableToTest":false,"SLOPE":-1.5})j";
  const std::vector<Case> cases = {
      {"good.avi",
       good,
       R"j({"VideoPath":"/v/good.avi","VideoBytes":1234})j",
       {{"App_Version", "1.0.0"},
        {"FSCR", "762167.375000"},
        {"SCORE", "0"},
        {"QC", "true"},
        {"IsUnableToTest", "false"},
        {"SLOPE", "-1.5"},
        {"VideoPath", "/v/good.avi"},
        {"VideoBytes", "1234"}}},
      {"damaged.avi",
       R"j({"FSCR":1.5,"SCORE":)j",
       R"j({"VideoPath":"/v/damaged.avi")j",
       {{"FSCR", ""}, {"SCORE", ""}, {"VideoPath", ""}}},
      {"missing.avi", "", "", {{"FSCR", ""}, {"VideoPath", ""}}},
      {"array.avi", "[1.5, 2]", R"j("just a text")j", {{"FSCR", ""}, {"VideoPath", ""}}},
      {"nested.avi",
       R"j({"FSCR":{"a":1},"MSC":[1,2],"SCORE":7,"QC":null})j",
       "{}",
       {{"FSCR", ""}, {"MSC", ""}, {"SCORE", "7"}, {"QC", ""}}},
      {"huge.avi",
       R"j({"FSCR":1e999,"MSC":-0.0E+00,"FVSCR":123456789012345678901234567890})j",
       "{}",
       {{"FSCR", "1e999"}, {"MSC", "-0.0E+00"}, {"FVSCR", "123456789012345678901234567890"}}},
      {"=HYPERLINK(1).avi",
       R"j({"FileName":"+SUM(A1)","Camera_ID":"-2","App_Version":"@x","SLOPE":-2.5})j",
       R"j({"VideoPath":"=cmd|' /C calc'!A0","Host":"\tnode"})j",
       {{"Folder", "'=HYPERLINK(1).avi"},
        {"FileName", "'+SUM(A1)"},
        {"Camera_ID", "'-2"},
        {"App_Version", "'@x"},
        {"SLOPE", "-2.5"},
        {"VideoPath", "'=cmd|' /C calc'!A0"},
        {"Host", "'\tnode"}}},
  };
  for (const Case& c : cases) {
    const std::string dir = root.file(c.folder);
    std::filesystem::create_directory(dir);
    writeFile(dir + "/stdout.txt", "START\nEND\n");
    if (!c.results.empty()) writeFile(dir + "/results.json", c.results);
    if (!c.provenance.empty()) writeFile(dir + "/provenance.json", c.provenance);
  }
  const ProcessResult r = runBatch({"--summary", root.path()});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const auto rows = summaryByFolder(root.path());
  ASSERT_EQ(rows.size(), cases.size());
  for (const Case& c : cases) {
    const std::string key = c.cells.count("Folder") ? c.cells.at("Folder") : c.folder;
    ASSERT_EQ(rows.count(key), 1u) << key;
    const SummaryRow& row = rows.at(key);
    EXPECT_EQ(row.at("Outcome"), "END") << c.folder;
    for (const auto& [column, cell] : c.cells)
      EXPECT_EQ(row.at(column), cell) << c.folder << column;
  }
  const std::string csv = readFile(root.file("summary.csv"));
  EXPECT_NE(csv.find(",762167.375000,"), std::string::npos) << "numbers unquoted: " << csv;
  EXPECT_NE(csv.find(",0,true,"), std::string::npos) << "numbers unquoted: " << csv;
  EXPECT_NE(csv.find("\"'=HYPERLINK(1).avi\""), std::string::npos) << "texts quoted: " << csv;
}

// The summary's result columns are the JSON file's members in its order,
// as the field table gives them, then the provenance.
TEST(BatchSummary, ResultColumnsFollowTheFieldTable) {
  TempDir root;
  const ProcessResult r = runBatch({"--summary", root.path()});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::vector<std::string> expected = {"Folder", "Outcome"};
  for (int position = 0; position < static_cast<int>(kResultFieldCount); ++position) {
    expected.push_back(jsonField(position).jsonKey);
  }
  expected.insert(expected.end(), kProvenanceKeys.begin(), kProvenanceKeys.end());
  expected.insert(expected.end(), {kNoteColumn, "Outcome name", "Reason"});
  const auto rows = parseCsv(readFile(root.file("summary.csv")));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], expected);
}

// The report shows a folder's strip only when the folder holds it as a
// file of its own: not one reached through a link, nor a folder so named.
TEST_F(Batch, OnlyAStripOfTheRunsOwnIsShown) {
  const std::string png = "\x89PNG\r\n\x1a\n";
  writeFile(videos.file("outside.png"), png);
  const struct {
    const char* folder;
    std::function<void(const std::string&)> plant;  // given the strip's path
    bool shown;
  } cases[] = {
      {"kept.avi", [&](const std::string& p) { writeFile(p, png); }, true},
      {"linked.avi",
       [&](const std::string& p) {
         std::filesystem::create_symlink(videos.file("outside.png"), p);
       },
       false},
      {"folder.avi", [](const std::string& p) { std::filesystem::create_directory(p); }, false},
      {"none.avi", [](const std::string&) {}, false},
  };
  for (const auto& c : cases) {
    const std::string folder = root() + "/" + c.folder;
    std::filesystem::create_directories(folder);
    writeFile(folder + "/stdout.txt", "END\n");
    c.plant(folder + "/frames.png");
  }
  const ProcessResult r = runBatch({"--summary", root()});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const std::string html = readFile(root() + "/report.html");
  for (const auto& c : cases) {
    const std::string thumbnail = std::string("src=\"") + c.folder + "/frames.png\"";
    EXPECT_EQ(html.find(thumbnail) != std::string::npos, c.shown) << c.folder;
  }
}
