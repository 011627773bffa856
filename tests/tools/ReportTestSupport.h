// What the tests of motion-report share: the program run as a child (with a
// deadline where it could wait for ever), the files of a run written by hand,
// the PNG it draws read back, and one completed run on a generated video.
#pragma once

#include "support/Child.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace report_testing {

// A signal dump of count lines, each holding the value.
std::string dumpOf(int count, const std::string& value = "1523.250000");

testing_support::ProcessResult runReport(const std::vector<std::string>& args);

// Guards a child that could wait on a FIFO or on standard input for ever.
inline constexpr double kDeadlineSeconds = 30;

testing_support::Outcome runReportWithDeadline(const std::vector<std::string>& args);

struct Png {
  bool ok = false;
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

Png readPng(const std::string& path);

// A results.json of a completed run of the named video.
std::string resultsOf(const std::string& video, const std::string& camera = "312");

// A batch's summary.csv as far as the results' columns, and a row of it
// for a completed run.
inline constexpr char kSummaryHeader[] =
    "Folder,Outcome,App_Version,Alg_Version,Camera_ID,FileName,FSCR,FVelocity,FVSCR,MSC,SCORE,"
    "QC,RSQR,SLOPE,WhiteFull,BlackFull,IsUnableToTest";

std::string summaryRow(const std::string& folder, const std::string& camera, const std::string& msc,
                       const std::string& score, const std::string& qc, const std::string& unable);

// One completed run on a generated video, shared by the end-to-end tests.
class ReportOfRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static testing_support::TempDir* dir_;
};

}  // namespace report_testing
