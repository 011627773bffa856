#include "ResultFields.h"
#include "Results.h"
#include "support/Child.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <limits>

using namespace testing_support;

namespace {

// Kept as narrow text because the tests convert the history to UTF-8 before comparing; the
// encoding it declares is that of the bytes on disk.
const char kProlog[] = "<?xml version=\"1.0\" encoding=\"UTF-16\" standalone=\"yes\" ?>\n";

// The values are picked to show formatting: 0.0078125 is exact in binary, so six decimals print it
// as the tie 0.007812, and a score of 90 prints as >90 in the history but as the number 90 in the
// JSON.
Results sampleRecord(const std::string& folder, const std::string& movie = "test.mp4") {
  Results r;
  r.init("/videos/" + movie, "2.1.0", "169.0.0.7", folder, "312");
  r.setFSCR(1523.25f);
  r.setFVelocity(0.5f);
  r.setFVSCR(0.0078125f);
  r.setMSC(36.32f);
  r.setScore(90);
  r.setQC(false);
  r.setSLOPE(-3.25f);
  r.setRSQR(0.9f);
  r.setWhiteFull(0.15f);
  r.setBlackFull(0);
  r.setIsUnableToTest(true);
  return r;
}

// The history record as the host expects it, written out by hand.
std::string expectedRecord(const std::string& movie = "test.mp4") {
  // Each record carries the closing Results tag with it, so the file is complete after every save.
  // The opening tag is left out because only the first save writes it.
  return "<Result>\n<App-Version>2.1.0</App-Version>\n<Alg-Version>169.0.0.7</Alg-Version>\n"
         "<CameraID>312</CameraID>\n<FileName>" +
         movie +
         "</FileName>\n"
         "<FSCR>1523.250000</FSCR>\n<Velocity>0.500000</Velocity>\n<FVSCR>0.007812</FVSCR>\n"
         "<MSC>36.320000</MSC>\n<SCORE>>90</SCORE>\n<QC>false</QC>\n<SLOPE>-3.250000</SLOPE>\n"
         "<R-sqr>0.900000</R-sqr>\n<White-Full>0.150000</White-Full>\n"
         "<Black-Full>0.000000</Black-Full>\n<Is_Unable_To_Test>true</Is_Unable_To_Test>\n"
         "</Result>\n</Results>";
}

const char kExpectedJson[] =
    "{\"App_Version\":\"2.1.0\",\"Alg_Version\":\"169.0.0.7\",\"Camera_ID\":\"312\","
    "\"FileName\":\"test.mp4\",\"FSCR\":1523.250000,\"FVelocity\":0.500000,\"FVSCR\":0.007812,"
    "\"MSC\":36.320000,\"SCORE\":90,\"QC\":false,\"RSQR\":0.900000,\"SLOPE\":-3.250000,"
    "\"WhiteFull\":0.150000,\"BlackFull\":0.000000,\"IsUnableToTest\":true}";

const std::string kBom = "\xFF\xFE";

}  // namespace

// A fresh record counts as passing: QC starts true and the unable flag false. init keeps only the
// last part of the movie path.
TEST(Results, CreationDefaults) {
  TempDir dir;
  Results r;
  r.init("/a/b/clip.mp4", "1.0.0", "169.0.0.7", dir.path(), "119");
  EXPECT_EQ(r.MovieFileName(), "clip.mp4");
  EXPECT_TRUE(r.QC());
  EXPECT_FALSE(r.IsUnableToTest());
  EXPECT_EQ(r.Score(), 0);
  EXPECT_EQ(r.createJsonString(),
            "{\"App_Version\":\"1.0.0\",\"Alg_Version\":\"169.0.0.7\",\"Camera_ID\":\"119\","
            "\"FileName\":\"clip.mp4\",\"FSCR\":0.000000,\"FVelocity\":0.000000,"
            "\"FVSCR\":0.000000,\"MSC\":0.000000,\"SCORE\":0,\"QC\":true,\"RSQR\":0.000000,"
            "\"SLOPE\":0.000000,\"WhiteFull\":0.000000,\"BlackFull\":0.000000,"
            "\"IsUnableToTest\":false}");
}

// results.json writes every measure through "%f", a value that is not
// finite included; only the library's strict text gives null.
TEST(Results, MeasuresThatAreNotFiniteKeepTheResultsFileForm) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float value;
    const char* resultsFile;
  } cases[] = {{nan, "nan"}, {-nan, "-nan"}, {inf, "inf"}, {-inf, "-inf"}, {2.5f, "2.500000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resultsFile);
    TempDir dir;
    Results r;
    r.init("/a/clip.mp4", "1.0.0", "169.0.0.7", dir.path(), "312");
    r.setMSC(c.value);
    const std::string member = std::string("\"MSC\":") + c.resultsFile + ",";
    EXPECT_NE(r.createJsonString().find(member), std::string::npos) << r.createJsonString();
    const std::string strict = r.createJsonString(Results::JsonNumbers::Strict);
    const bool finite = std::isfinite(c.value);
    EXPECT_EQ(strict.find("\"MSC\":null,") != std::string::npos, !finite) << strict;
    if (finite) {
      EXPECT_EQ(strict, r.createJsonString());
    }
  }
}

// Each row of the field table reaches its own member of the record: a
// distinct value set through every row's setter is the one the JSON file
// prints under the row's key. A row holding another field's getter or
// setter, or a getter and a setter of two fields, fails here.
TEST(ResultFields, EachRowsAccessorsAreItsOwnField) {
  Results r;
  r.init("/a/clip.mp4", "", "", "", "");
  nlohmann::json expected;
  for (const ResultField& f : kResultFields) {
    const int n = static_cast<int>(f.field);
    switch (f.kind) {
      case FieldKind::Text:
        (r.*f.text.set)("text " + std::to_string(n));
        expected[f.jsonKey] = "text " + std::to_string(n);
        break;
      case FieldKind::Measure:
        (r.*f.measure.set)(n + 0.5f);
        expected[f.jsonKey] = n + 0.5;
        break;
      case FieldKind::Score:
        (r.*f.score.set)(n * 10);
        expected[f.jsonKey] = n * 10;
        break;
      case FieldKind::Flag:
        // Two flags, each the other's opposite and neither its default.
        (r.*f.flag.set)(n % 2 == 0);
        expected[f.jsonKey] = n % 2 == 0;
        break;
    }
  }
  EXPECT_EQ(nlohmann::json::parse(r.createJsonString()), expected);
}

TEST(Results, ScoreTextShowsAboveEightyAsGreaterThanNinety) {
  TempDir dir;
  // Only the first element names std::pair; the braced lists after it convert to the type deduced
  // from it.
  for (auto [score, text] :
       {std::pair{0, "<SCORE>0</SCORE>"}, {80, "<SCORE>80</SCORE>"}, {90, "<SCORE>>90</SCORE>"}}) {
    Results r;
    r.init("v.mp4", "1", "2", dir.path(), "312");
    r.setScore(score);
    EXPECT_NE(r.historyRecord().find(text), std::string::npos) << score;
  }
}

TEST(Results, FirstSaveCreatesTheHistorySecondAppendsOverTheClosingTag) {
  TempDir dir;
  saveResTofiles(sampleRecord(dir.path()));
  const std::string first = readFile(dir.file("Tests.xml"));
  ASSERT_EQ(first.substr(0, 2), kBom);
  EXPECT_EQ(utf16LeToUtf8(first.substr(2)),
            kProlog + std::string("<Results>\n") + expectedRecord());
  EXPECT_EQ(readFile(dir.file("results.json")), kExpectedJson);

  Results second = sampleRecord(dir.path(), "next.mp4");
  second.setScore(80);
  saveResTofiles(second);
  const std::string both = readFile(dir.file("Tests.xml"));
  std::string secondRecord = expectedRecord("next.mp4");
  // The search matches the second > of "<SCORE>>90", so replacing three characters leaves
  // "<SCORE>80".
  secondRecord.replace(secondRecord.find(">90"), 3, "80");
  // The old closing tag (20 bytes) is overwritten by a byte-order mark and the new record.
  EXPECT_EQ(both.size(), first.size() - 20 + 2 + 2 * secondRecord.size());
  // The closing tag is 10 characters, hence 20 bytes in UTF-16. Everything before it must stay
  // byte for byte; the next 2 bytes are the new mark, and the record text starts 18 bytes before
  // the old end.
  EXPECT_EQ(both.substr(0, first.size() - 20), first.substr(0, first.size() - 20));
  EXPECT_EQ(both.substr(first.size() - 20, 2), kBom);
  EXPECT_EQ(utf16LeToUtf8(both.substr(first.size() - 18)), secondRecord);

  const auto records = parseHistory(dir.file("Tests.xml"));
  ASSERT_EQ(records.size(), 2u);
  // Fields are indexed in the order they are written, so 3 is the file name and 8 the score.
  EXPECT_EQ(records[1][3], (std::pair<std::string, std::string>("FileName", "next.mp4")));
  EXPECT_EQ(records[1][8].second, "80");
  // Unlike the history, results.json is replaced by each save and holds just the latest record.
  const std::string json = readFile(dir.file("results.json"));
  EXPECT_EQ(nlohmann::json::parse(json)["FileName"], "next.mp4");
  EXPECT_EQ(nlohmann::json::parse(json)["SCORE"], 80);
}

TEST(Results, TextsAreEscapedSoNoInputBreaksEitherFile) {
  TempDir dir;
  Results r;
  const std::string hostile = "</App-Version><x>&\"\\\x01\xFF";
  r.init("/v/a<b>&c\".mp4", hostile, "169.0.0.7", dir.path(), "312");
  saveResTofiles(r);
  saveResTofiles(r);
  const auto records = parseHistory(dir.file("Tests.xml"));
  ASSERT_EQ(records.size(), 2u);
  const std::string cleaned = "</App-Version><x>&\"\\\xEF\xBF\xBD\xEF\xBF\xBD";
  EXPECT_EQ(records[1][0].second, cleaned);
  EXPECT_EQ(records[1][3].second, "a<b>&c\".mp4");
  EXPECT_EQ(records[1].size(), recordFieldCount());
  const auto json = nlohmann::json::parse(readFile(dir.file("results.json")));
  EXPECT_EQ(json["App_Version"], cleaned);
  EXPECT_EQ(json["FileName"], "a<b>&c\".mp4");
  EXPECT_EQ(json.size(), recordFieldCount());
  // Ordinary names keep their bytes in the history.
  EXPECT_NE(
      utf16LeToUtf8(readFile(dir.file("Tests.xml"))).find("<FileName>a&lt;b&gt;&amp;c\".mp4<"),
      std::string::npos);
}

TEST(Results, ForeignHistoryIsKeptWholeAndANewOneStarted) {
  // An empty file, plain text, and a file with the right mark but narrow text and no closing tag:
  // none can be appended to.
  const std::string foreign[] = {"", "not a history", kBom + "<Results>\n<Result>"};
  for (const std::string& bytes : foreign) {
    TempDir dir;
    writeFile(dir.file("Tests.xml"), bytes);
    // Occupies the first backup name, so the set-aside file must take number 2 and leave this one
    // alone.
    writeFile(dir.file("Tests.xml.damaged-1"), "older");
    saveResTofiles(sampleRecord(dir.path()));
    EXPECT_EQ(readFile(dir.file("Tests.xml.damaged-1")), "older");
    EXPECT_EQ(readFile(dir.file("Tests.xml.damaged-2")), bytes);
    EXPECT_EQ(parseHistory(dir.file("Tests.xml")).size(), 1u);
  }
}

TEST(Results, MissingFolderWritesNothingAndDoesNotFail) {
  TempDir dir;
  Results r = sampleRecord(dir.file("missing"));
  saveResTofiles(r);
  EXPECT_FALSE(fileExists(dir.file("missing")));
}

// Final-result rules.

namespace {
// The folder is never used, since these tests do not save. The fit limit of 0.85 is what the
// boundary cases are measured against.
Results ruleRecord(const char* camera, float tailMean) {
  Results r;
  r.init("v.mp4", "1.0.0", "169.0.0.7", "/nonexistent", camera);
  r.setRsqrLimit(0.85f);
  r.set20Kaverage(tailMean);
  return r;
}
}  // namespace

// The score is the MSC rounded to the nearest ten and capped at 90: 36.32 gives 40, 13.40 gives
// 10, 124.22 gives 90. An FVSCR of zero or less gives an MSC of 0, although the cubic for camera
// 312 would yield its constant 1.5068 at zero.
TEST(FinalResultRules, MscByCameraAndItsScore) {
  struct Case {
    const char* camera;
    float fvscr;
    double msc;
    int score;
  } cases[] = {
      {"312", 1.0f, 36.32, 40}, {"119", 1.0f, 25.12, 30},  {"119", 0.5f, 13.40, 10},
      {"312", 0.5f, 19.88, 20}, {"312", 5.0f, 124.22, 90}, {"312", 0.0f, 0.0, 0},
      {"119", -2.0f, 0.0, 0},
  };
  for (const Case& c : cases) {
    Results r = ruleRecord(c.camera, 0);
    r.GetFinalRes(1, 2, c.fvscr, 3, 0.9f);
    EXPECT_NEAR(r.MSC(), c.msc, 0.005) << c.camera << " " << c.fvscr;
    EXPECT_EQ(r.Score(), c.score) << c.camera << " " << c.fvscr;
    EXPECT_EQ(r.FSCR(), 1);
    EXPECT_EQ(r.FVelocity(), 2);
    EXPECT_EQ(r.FVSCR(), c.fvscr);
    EXPECT_EQ(r.SLOPE(), 3);
    EXPECT_EQ(r.RSQR(), 0.9f);
  }
}

TEST(FinalResultRules, MscIsTheDoubleCubicRoundedOnce) {
  Results r = ruleRecord("312", 0);
  const float f = 1.7f;
  r.GetFinalRes(0, 0, f, 0, 1);
  // Widens the float already rounded from 1.7, as the exact comparison needs the same input,
  // double arithmetic and order of operations, with a single rounding to float at the end.
  const double F = f;
  EXPECT_EQ(r.MSC(),
            static_cast<float>(((0.2862 * F * F * F - 4.2847 * F * F) + 38.811 * F) + 1.5068));
}

// A record is unable to test when the tail mean is at least 20000 and either R-squared is below
// the limit or the slope is above 6000. A bad fit or steep slope alone is not enough, as the
// 19999.9 rows show.
TEST(FinalResultRules, UnableToTestBoundaries) {
  struct Case {
    float rsqr, slope, tailMean;
    bool unable;
  } cases[] = {
      {0.85f, 0, 20000, false},         // R-squared equal to the limit is not below it
      {0.8499999f, 0, 20000, true},     // poor fit, tail mean exactly at the threshold
      {0.5f, 0, 19999.9f, false},       // poor fit, tail mean just below
      {0.95f, 6000, 1e6f, false},       // slope exactly at the limit
      {0.95f, 6000.001f, 20000, true},  // steep tail
      {0.95f, 7000, 19999.9f, false},
      {std::nanf(""), 0, 1e6f, false},  // comparisons with NaN are false
  };
  for (const Case& c : cases) {
    Results r = ruleRecord("312", c.tailMean);
    r.GetFinalRes(1, 1, 1.0f, c.slope, c.rsqr);
    EXPECT_EQ(r.IsUnableToTest(), c.unable) << c.rsqr << " " << c.slope << " " << c.tailMean;
    EXPECT_EQ(r.QC(), !c.unable);
    EXPECT_EQ(r.Score(), 40) << "the rule leaves the score as computed";
  }
}

// Texts read back from both files as they went in, once what XML cannot hold
// is replaced: line ends, tabs and carriage returns included.
TEST(Results, LineEndsInTextsReadBackUnchanged) {
  // XML parsers turn a raw carriage return, alone or before a line feed, into a line feed, so
  // these texts survive only if it is written as a character reference.
  const std::string texts[] = {"a\rb", "a\r\nb", "tab\there", "line\nend", "\r"};
  for (const std::string& text : texts) {
    TempDir dir;
    Results r;
    r.init("/v/clip.mp4", text, "169.0.0.7", dir.path(), "312");
    saveResTofiles(r);
    const auto records = parseHistory(dir.file("Tests.xml"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0][0].second, text);
    EXPECT_EQ(nlohmann::json::parse(readFile(dir.file("results.json")))["App_Version"], text);
  }
}

// A record that cannot be written whole (a full disk, here a file-size
// limit) leaves the history exactly as it was, still ending in its closing
// tag, instead of a partial record the next run would have to set aside.
TEST(Results, FailedAppendLeavesTheHistoryAsItWas) {
  TempDir dir;
  saveResTofiles(sampleRecord(dir.path()));
  const std::string before = readFile(dir.file("Tests.xml"));
  // The limit lets the append start but not finish: with the 20 bytes of the old closing tag there
  // is room for 120, while the record takes more than 800.
  const int status = withFileSizeLimit(before.size() + 100, [&] {
    saveResTofiles(sampleRecord(dir.path(), "next.mp4"));
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(dir.file("Tests.xml")), before);
  EXPECT_EQ(parseHistory(dir.file("Tests.xml")).size(), 1u);
}
