#include "Results.h"

#include "Levmarq.h"
#include "host/Console.h"
#include "host/Files.h"
#include "host/Format.h"
#include "host/Paths.h"
#include "host/Text.h"

#include <cmath>

namespace {

const char kHistoryFile[] = "Tests.xml";
const char kJsonFile[] = "results.json";
const char kHistoryProlog[] = "<?xml version=\"1.0\" encoding=\"UTF-16\" standalone=\"yes\" ?>\n";
const char kClosingTag[] = "</Results>";
// The closing tag in UTF-16: every save overwrites it with the next record.
constexpr std::uint64_t kClosingTagBytes = 20;
const char kDamagedSuffix[] = ".damaged-";
constexpr int kHighestScoreShownAsNumber = 80;

// Unable-to-test rule, single precision as the record holds its measures.
constexpr float kSlopeLimit = 6000.0f;
constexpr float kTailMeanLimit = 20000.0f;

// Calibrations of MSC from FVSCR, by camera type.
const char kCameraType1Id[] = "119";
constexpr double kCam1Cube = 0.2182, kCam1Square = -3.6927, kCam1Linear = 28.593;
constexpr double kCam0Cube = 0.2862, kCam0Square = -4.2847, kCam0Linear = 38.811,
                 kCam0Constant = 1.5068;

// Texts from the command line and file names go into markup: any byte
// sequence must come out as well-formed XML and JSON.
std::string xmlText(const std::string& text) {
  return host::escapeXmlText(host::sanitizeForXml(text));
}
std::string jsonText(const std::string& text) {
  return host::escapeJsonText(host::sanitizeForXml(text));
}

std::string utf16ClosingTag() { return host::encodeUtf16LeWithBom(kClosingTag).substr(2); }

bool endsWithClosingTag(const std::string& tail) { return tail == utf16ClosingTag(); }

// A free name beside the history for a file we must not write over.
std::string damagedName(const std::string& xmlPath) {
  for (int n = 1;; ++n) {
    const std::string candidate = xmlPath + kDamagedSuffix + std::to_string(n);
    if (!host::exists(candidate)) return candidate;
  }
}

}  // namespace

void Results::init(const std::string& videoPath, const std::string& hostVersion,
                   const std::string& algVersion, const std::string& outputFolder,
                   const std::string& cameraId) {
  *this = Results();
  App_Version_ = hostVersion;
  Alg_version_ = algVersion;
  SavePath_ = outputFolder;
  CameraId_ = cameraId;
  MovieFileName_ = host::lastPathComponent(videoPath);
  path_ = host::deletingLastPathComponent(videoPath);
}

void Results::GetFinalRes(float fscr, float fvelocity, float fvscr, float slope, float rsqr) {
  FSCR_ = fscr;
  FVSCR_ = fvscr;
  FVelocity_ = fvelocity;
  calcMSC();
  Score_ = CalcTalvoScore(static_cast<double>(MSC_));
  SLOPE_ = slope;
  RSQR_ = rsqr;
  if ((RSQR_ < RsqrLimit_ || SLOPE_ > kSlopeLimit) && calcAvgLast20points_ >= kTailMeanLimit) {
    QC_ = false;
    IsUnableToTest_ = true;
    host::diagLog("Test fail because slope or R-sqr very low");
  }
}

void Results::calcMSC() {
  if (FVSCR_ <= 0) {
    MSC_ = 0;
    return;
  }
  const double f = FVSCR_;
  double m;
  if (checkCameraType() == 1) {
    m = (kCam1Cube * std::pow(f, 3.0) + kCam1Square * std::pow(f, 2.0)) + kCam1Linear * f;
  } else {
    m = ((kCam0Cube * std::pow(f, 3.0) + kCam0Square * std::pow(f, 2.0)) + kCam0Linear * f) +
        kCam0Constant;
  }
  MSC_ = static_cast<float>(m);
}

int Results::checkCameraType() const { return CameraId_ == kCameraType1Id ? 1 : 0; }

std::string Results::scoreText() const {
  return Score_ <= kHighestScoreShownAsNumber ? host::format("%d", Score_) : ">90";
}

std::string Results::historyRecord() const {
  return host::format(
      "<Result>\n<App-Version>%s</App-Version>\n<Alg-Version>%s</Alg-Version>\n"
      "<CameraID>%s</CameraID>\n<FileName>%s</FileName>\n<FSCR>%f</FSCR>\n"
      "<Velocity>%f</Velocity>\n<FVSCR>%f</FVSCR>\n<MSC>%f</MSC>\n<SCORE>%s</SCORE>\n"
      "<QC>%s</QC>\n<SLOPE>%f</SLOPE>\n<R-sqr>%f</R-sqr>\n<White-Full>%f</White-Full>\n"
      "<Black-Full>%f</Black-Full>\n<Is_Unable_To_Test>%s</Is_Unable_To_Test>\n"
      "</Result>\n</Results>",
      xmlText(App_Version_).c_str(), xmlText(Alg_version_).c_str(), xmlText(CameraId_).c_str(),
      xmlText(MovieFileName_).c_str(), FSCR_, FVelocity_, FVSCR_, MSC_, scoreText().c_str(),
      IsTrue(QC_).c_str(), SLOPE_, RSQR_, WhiteFull_, BlackFull_, IsTrue(IsUnableToTest_).c_str());
}

void Results::handlefile(const std::string& text, const std::string& fileName) const {
  host::UpdateFile file(host::format("%s/%s", SavePath_.c_str(), fileName.c_str()));
  std::uint64_t offset = file.seekToEnd();
  host::diagLog(host::format("Offset number %llu", static_cast<unsigned long long>(offset)));
  if (fileName == kHistoryFile) {
    // Never seek before the start, whatever file we were handed.
    offset = offset >= kClosingTagBytes ? offset - kClosingTagBytes : 0;
  }
  if (file.seek(offset) && !file.write(host::encodeUtf16LeWithBom(text)) &&
      fileName == kHistoryFile) {
    restoreClosingTag(file, offset);
  }
  file.close();
}

// A record only partly written (a full disk) would leave a history without
// its closing tag, which the next run has to set aside: cut the partial
// record off and put the old closing tag back.
void Results::restoreClosingTag(host::UpdateFile& file, std::uint64_t offset) const {
  const bool restored = file.truncate(offset) && file.seek(offset) && file.write(utf16ClosingTag());
  host::diagLog(restored ? "Tests.xml: record could not be written; history left as it was"
                         : "Tests.xml: record could not be written and the history is cut short");
}

void Results::startParse() const {
  const std::string record = historyRecord();
  const std::string xmlPath = host::format("%s/%s", SavePath_.c_str(), kHistoryFile);
  if (host::exists(xmlPath)) {
    appendToHistory(xmlPath, record);
  } else {
    host::diagLog("XML file not exist.Create new one");
    createHistory(xmlPath, record);
  }
}

void Results::appendToHistory(const std::string& xmlPath, const std::string& record) const {
  std::string tail;
  if (host::readTail(xmlPath, kClosingTagBytes, tail) && !endsWithClosingTag(tail)) {
    // Not a history we wrote (empty, truncated or edited): writing over its
    // last 20 bytes would lose data, so keep it whole under a telling name.
    const std::string keptAs = damagedName(xmlPath);
    if (!host::renameNoReplace(xmlPath, keptAs)) {
      host::diagLog(
          host::format("Tests.xml is damaged and could not be moved aside; "
                       "record not added: %s",
                       xmlPath.c_str()));
      return;
    }
    host::diagLog(
        host::format("Tests.xml is damaged: kept as %s, new history started", keptAs.c_str()));
    createHistory(xmlPath, record);
    return;
  }
  handlefile(record, kHistoryFile);
  host::diagLog("Saved to Xml file");
}

void Results::createHistory(const std::string& xmlPath, const std::string& record) const {
  const std::string text = host::format("%s<Results>\n%s", kHistoryProlog, record.c_str());
  host::writeWholeFile(xmlPath, host::encodeUtf16LeWithBom(text), host::WriteMode::Atomic);
}

std::string Results::createJsonString() const {
  return host::format(
      "{\"App_Version\":\"%s\",\"Alg_Version\":\"%s\",\"Camera_ID\":\"%s\",\"FileName\":\"%s\","
      "\"FSCR\":%f,\"FVelocity\":%f,\"FVSCR\":%f,\"MSC\":%f,\"SCORE\":%d,\"QC\":%s,"
      "\"RSQR\":%f,\"SLOPE\":%f,\"WhiteFull\":%f,\"BlackFull\":%f,\"IsUnableToTest\":%s}",
      jsonText(App_Version_).c_str(), jsonText(Alg_version_).c_str(), jsonText(CameraId_).c_str(),
      jsonText(MovieFileName_).c_str(), FSCR_, FVelocity_, FVSCR_, MSC_, Score_,
      IsTrue(QC_).c_str(), RSQR_, SLOPE_, WhiteFull_, BlackFull_, IsTrue(IsUnableToTest_).c_str());
}

void Results::writeToJsonFile() const {
  const std::string text = createJsonString();
  const std::string jsonPath = host::format("%s/%s", SavePath_.c_str(), kJsonFile);
  // Through a temporary file, so a reader, a killed run or a concurrent one
  // never sees a partial record; the bytes on disk are the same.
  if (host::replaceOrEmpty(jsonPath, host::encodeUtf8(text)) == host::Replaced::Emptied) {
    host::diagLog(
        host::format("results.json could not be written and is left empty: %s", jsonPath.c_str()));
  }
}

void saveResTofiles(const Results& results) {
  // Held from the history's existence test to the end of the JSON write, so
  // runs saving into one folder at once append one after the other and the
  // JSON file holds the history's last record.
  host::FolderLock lock(results.SavePath_);
  results.startParse();
  results.writeToJsonFile();
}
