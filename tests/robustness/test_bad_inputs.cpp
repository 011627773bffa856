// The bad-input corpus (devtools/make-corpus): whatever the program is given, it
// ends by itself with status 0 and a defined last line, adds exactly one
// record to the history and leaves the same record in results.json.
#include "Results.h"
#include "support/Child.h"
#include "support/ResultFiles.h"
#include "motion_analyzer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

using namespace testing_support;

namespace {

// Limit in seconds handed to Child::wait for one run; a run that reaches it is reported as hung
// and fails the case.
constexpr double kHangGuardSeconds = 180;
// Goes in as the run's third argument and must come back as App-Version in the record the run
// adds.
const char kHostVersion[] = "corpus";

// What the specified run makes of the case, where the input alone decides it.
enum class Expect { CannotOpen, LeadInFails, Completes, AnyDefined };

// The struct borrows the file name, so the string behind it must outlive the Case; the table uses
// literals, the regression loop a string that lives through the call.
struct Case {
  const char* file;
  Expect outcome;
};

const Case kCases[] = {
    {"empty.mp4", Expect::CannotOpen},
    {"random-bytes.mp4", Expect::CannotOpen},
    {"text.mp4", Expect::CannotOpen},
    {"folder.mp4", Expect::CannotOpen},
    {"fifo.mp4", Expect::CannotOpen},
    {"no-moov.mp4", Expect::CannotOpen},
    {"h264-whole.mp4", Expect::Completes},
    {"truncated-10.mp4", Expect::CannotOpen},  // cut inside the index (moov)
    {"truncated-50.mp4", Expect::AnyDefined},
    {"truncated-90.mp4", Expect::AnyDefined},
    {"corrupt-01.mp4", Expect::AnyDefined},
    {"corrupt-02.mp4", Expect::AnyDefined},
    {"corrupt-03.mp4", Expect::AnyDefined},
    {"corrupt-04.mp4", Expect::AnyDefined},
    {"corrupt-05.mp4", Expect::AnyDefined},
    {"corrupt-06.mp4", Expect::AnyDefined},
    {"corrupt-07.mp4", Expect::AnyDefined},
    {"corrupt-08.mp4", Expect::AnyDefined},
    {"corrupt-09.mp4", Expect::AnyDefined},
    {"corrupt-10.mp4", Expect::AnyDefined},
    {"corrupt-11.mp4", Expect::AnyDefined},
    {"corrupt-12.mp4", Expect::AnyDefined},
    {"one-frame.mp4", Expect::LeadInFails},
    {"size-change.ts", Expect::AnyDefined},
    {"odd-641x479.avi", Expect::Completes},
    {"uhd-4k.mp4", Expect::LeadInFails},
    {"grey-y800.avi", Expect::Completes},
};

// A folder whose history and results.json already hold one earlier record.
void seedEarlierRecord(const TempDir& out) {
  Results earlier;
  earlier.init("/videos/earlier.mp4", "earlier", ma_version(), out.path(), knownCamera());
  saveResTofiles(earlier);
}

// Checks only what sets one outcome apart, on standard output and in the run log; expectDefinedEnd
// checks what holds for every input.
void expectOutcome(Expect expected, const std::string& out, const TempDir& dir) {
  const std::vector<std::string> lines = splitLines(out);
  const std::vector<std::string> log = runLogMessages(dir.path());
  // Matches a whole log message, not a part of one.
  const auto has = [&log](const std::string& m) {
    return std::find(log.begin(), log.end(), m) != log.end();
  };
  switch (expected) {
    case Expect::CannotOpen:
      // Guards the index below: with a single line, size() - 2 would wrap round to a huge unsigned
      // value.
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[lines.size() - 2], "Error could not open video path");
      EXPECT_TRUE(has("Error could not open video path for reading using capture object"));
      break;
    case Expect::LeadInFails:
      EXPECT_EQ(lines.back(), "Error during reading frame");
      EXPECT_TRUE(has("Fail while skipping 300 frames."));
      break;
    case Expect::Completes:
      EXPECT_EQ(lines.back(), "END");
      EXPECT_EQ(lines[lines.size() - 2], "1.0");
      break;
    // The input doesn't settle how the run ends, so nothing is added to the general checks.
    case Expect::AnyDefined:
      break;
  }
}

// The case's file name in test reports.
void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }

class BadInput : public ::testing::TestWithParam<Case> {};

void expectOneAddedRecord(const TempDir& out, const std::string& file) {
  const History history = readHistory(out.file("Tests.xml"));
  ASSERT_TRUE(history.wellFormed);
  ASSERT_EQ(history.records.size(), 2u);
  const Record& added = history.records.back();
  EXPECT_EQ(fieldOf(added, "App-Version"), kHostVersion);
  EXPECT_EQ(fieldOf(added, "FileName"), file);
  const auto json = readJson(out.file("results.json"));
  ASSERT_TRUE(json.has_value()) << readFile(out.file("results.json"));
  expectJsonMatchesRecord(*json, added);
}

// Runs the program on the video; its diagnostic log must hold the line
// given, if one is. Returns that log, once every check of the case is made.
std::string expectDefinedEnd(const std::string& program, const std::string& video, Expect expected,
                             const std::string& diagnostic = "") {
  TempDir out;
  seedEarlierRecord(out);
  Child run(program, {video, knownCamera(), kHostVersion, out.path()});
  const Outcome result = run.wait(kHangGuardSeconds);

  EXPECT_FALSE(result.hung) << "still running after " << kHangGuardSeconds << " s";
  if (result.hung) return result.err;
  EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(sanitizerReport(result.err), "");
  expectProtocolOutput(result.out);
  expectOutcome(expected, result.out, out);
  EXPECT_NE(result.err.find(diagnostic), std::string::npos) << result.err;

  expectOneAddedRecord(out, std::filesystem::path(video).filename().string());
  EXPECT_TRUE(temporaryFiles(out.path()).empty());
  expectWholeRunLogLines(out.path());
  return result.err;
}

std::string expectDefinedEnd(const std::string& folder, const Case& c,
                             const std::string& program = analyzerPath()) {
  return expectDefinedEnd(program, folder + "/" + c.file, c.outcome);
}

TEST_P(BadInput, EndsByItselfWithOneCompleteRecord) { expectDefinedEnd(CORPUS_DIR, GetParam()); }

// Only the file the user named is read, in both builds: a file that FFmpeg
// would read through other files does not open, and the diagnostic log
// names the demuxer refused; a name that reads like a protocol or a
// pattern is a plain file, and opens as itself.
struct NamedFileCase {
  const char* label;
  ListingFile (*write)(const std::string& folder);
};

void PrintTo(const NamedFileCase& c, std::ostream* os) { *os << c.label; }

template <Lister kind>
ListingFile listing(const std::string& folder) {
  return writeListingFile(folder, kind);
}

ListingFile plainFileNamedLikeAProtocolAndAPattern(const std::string& folder) {
  const std::string video = folder + "/concat:a|clip%d.avi";
  writeRisingVideo(video);
  return {video, nullptr};
}

const NamedFileCase kNamedFileCases[] = {
    {"HlsPlaylist", &listing<Lister::HlsPlaylist>},
    {"ConcatScript", &listing<Lister::ConcatScript>},
    {"PicturePattern", &listing<Lister::PicturePattern>},
    {"PlainFileNamedLikeAProtocolAndAPattern", &plainFileNamedLikeAProtocolAndAPattern},
};

const char* const kPrograms[] = {MOTION_ANALYZER_PATH, MOTION_ANALYZER_REFERENCE_PATH};

class NamedFile : public ::testing::TestWithParam<std::tuple<NamedFileCase, const char*>> {};

TEST_P(NamedFile, IsTheOnlyFileRead) {
  const auto& [c, program] = GetParam();
  TempDir folder;
  const ListingFile named = c.write(folder.path());
  if (named.demuxer == nullptr) {
    expectDefinedEnd(program, named.path, Expect::Completes);
    return;
  }
  expectDefinedEnd(program, named.path, Expect::CannotOpen,
                   std::string("FFmpeg reads it with the ") + named.demuxer + " demuxer");
}

INSTANTIATE_TEST_SUITE_P(BothBuilds, NamedFile,
                         ::testing::Combine(::testing::ValuesIn(kNamedFileCases),
                                            ::testing::ValuesIn(kPrograms)),
                         [](const auto& info) {
                           const std::string program = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).label) +
                                  (program == MOTION_ANALYZER_PATH ? "_Program" : "_Reference");
                         });

// Every input on which the video reader's fuzz target ever failed stays a
// corpus case.
TEST(FuzzRegressions, EveryVideoThatOnceFailedEndsByItself) {
  const std::string folder = FUZZ_REGRESSIONS_DIR;
  std::vector<std::string> files;
  std::error_code ec;
  // With the error code, a folder that doesn't exist yields an empty range instead of an
  // exception, and the test is skipped below.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.is_regular_file()) files.push_back(e.path().filename().string());
  }
  if (files.empty()) GTEST_SKIP() << "no fuzz regressions in " << folder;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    // Only the general checks apply, as a bare file name doesn't tell which outcome to expect.
    expectDefinedEnd(folder, {file.c_str(), Expect::AnyDefined});
  }
}

// Frames about the limit of 7680 x 4320 pixels, a count of pixels whatever
// the shape: a stream over it, whether its parameters say so at the open or
// it grows past it later, is a video that does not open, with its record and
// a diagnostic line naming its size and the limit; one at the limit (8K UHD,
// upright too) opens, and these two-frame videos stop in the lead-in. The
// reference program reads through VideoCapture, which keeps the size of the
// first frames: it finds a stream over the limit at the open only, and the
// stream that grows is left out of it (VideoCapture decodes its large frames
// on every thread and cannot convert them, for minutes on a busy machine).
constexpr Expect kNotRun = Expect::AnyDefined;
struct LimitCase {
  const char* file;
  Expect program, reference;
  const char* size;  // in the diagnostic line of a stream over the limit
};
const char kOverLimitLine[] = "frames of %s pixels are over the limit of 33177600 pixels a frame";
const LimitCase kLimitCases[] = {
    {"frames-7680x4320.mp4", Expect::LeadInFails, Expect::LeadInFails, nullptr},
    {"frames-4320x7680.mp4", Expect::LeadInFails, Expect::LeadInFails, nullptr},
    {"frames-7696x4320.mp4", Expect::CannotOpen, Expect::CannotOpen, "7696x4320"},
    {"frames-8192x8192.mp4", Expect::CannotOpen, Expect::CannotOpen, "8192x8192"},
    {"grows-to-8192x8192.ts", Expect::CannotOpen, kNotRun, "8192x8192"},
};

std::string overLimitLine(const char* size) {
  char line[sizeof kOverLimitLine + 32];
  std::snprintf(line, sizeof line, kOverLimitLine, size);
  return line;
}

TEST(FrameSizeLimit, AStreamOverItIsAVideoThatDoesNotOpen) {
  struct Build {
    const char* path;
    Expect LimitCase::*expect;
  } const builds[] = {{MOTION_ANALYZER_PATH, &LimitCase::program},
                      {MOTION_ANALYZER_REFERENCE_PATH, &LimitCase::reference}};
  for (const Build& build : builds) {
    for (const LimitCase& c : kLimitCases) {
      SCOPED_TRACE(std::string(build.path) + " " + c.file);
      const Expect expected = c.*build.expect;
      if (build.expect == &LimitCase::reference && expected == kNotRun) continue;
      const std::string err = expectDefinedEnd(CORPUS_DIR, {c.file, expected}, build.path);
      if (expected == Expect::CannotOpen) {
        EXPECT_NE(err.find(overLimitLine(c.size)), std::string::npos) << err;
      } else {
        EXPECT_EQ(err.find("over the limit"), std::string::npos) << err;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, BadInput, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // GoogleTest takes only letters, digits and underscores here, so
                           // "truncated-10.mp4" becomes "truncated_10_mp4". Names must stay unique
                           // after this, so two files can't differ in punctuation alone.
                           std::string name = info.param.file;
                           for (char& ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
