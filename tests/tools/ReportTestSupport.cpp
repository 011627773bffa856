/*
 * Builds the inputs of the report program by hand (dumps, results, summary rows), runs it, and
 * decodes the PNG it draws into RGB bytes. The fixture instead makes one real analyzer run, kept
 * in a folder that lives as long as the test suite.
 */
#include "tools/ReportTestSupport.h"

#include <png.h>

namespace report_testing {

using namespace testing_support;

std::string dumpOf(int count, const std::string& value) {
  std::string text;
  for (int i = 0; i < count; ++i) text += value + ",\n";
  return text;
}

ProcessResult runReport(const std::vector<std::string>& args) {
  return runProgram(MOTION_REPORT_PATH, args);
}

Png readPng(const std::string& path) {
  Png png;
  png_image image{};
  // libpng checks the version before it reads. The format must be set before the size is taken: 20
  // by 10 pixels in RGB need 600 bytes.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return png;
  image.format = PNG_FORMAT_RGB;
  png.rgb.resize(PNG_IMAGE_SIZE(image));
  png.ok = png_image_finish_read(&image, nullptr, png.rgb.data(), 0, nullptr) != 0;
  png.width = static_cast<int>(image.width);
  png.height = static_cast<int>(image.height);
  return png;
}

Outcome runReportWithDeadline(const std::vector<std::string>& args) {
  Child child(MOTION_REPORT_PATH, args);
  return child.wait(kDeadlineSeconds);
}

std::string resultsOf(const std::string& video, const std::string& camera) {
  return R"({"App_Version":"1","Alg_Version":"169.0.0.7","Camera_ID":")" + camera +
         R"(","FileName":")" + video +
         R"(","FSCR":1.0,"FVelocity":0.1,"FVSCR":0.1,"MSC":1.0,"SCORE":0,"QC":true,)"
         R"("RSQR":0.9,"SLOPE":0.0,"WhiteFull":0.0,"BlackFull":0.0,"IsUnableToTest":false})";
}

std::string summaryRow(const std::string& folder, const std::string& camera, const std::string& msc,
                       const std::string& score, const std::string& qc, const std::string& unable) {
  // The order follows kSummaryHeader, 17 cells in all; folder fills both Folder and FileName. No
  // newline is added.
  return "\"" + folder + "\",\"END\",\"1\",\"169.0.0.7\",\"" + camera + "\",\"" + folder +
         "\",1.0,0.1,0.1," + msc + "," + score + "," + qc + ",0.9,0.0,0.0,0.0," + unable;
}

TempDir* ReportOfRun::dir_ = nullptr;

// Runs once before the suite's first test, so the tests share these files and should leave them
// unchanged.
void ReportOfRun::SetUpTestSuite() {
  dir_ = new TempDir;
  writeRisingVideo(dir_->file("run.avi"));
  runAnalyzer({dir_->file("run.avi"), knownCamera(), "1.0", dir_->path()});
}

void ReportOfRun::TearDownTestSuite() { delete dir_; }

}  // namespace report_testing
