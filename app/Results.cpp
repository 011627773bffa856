#include "Results.h"

#include "Cameras.h"
#include "Levmarq.h"
#include "OutputFiles.h"
#include "ResultFields.h"
#include "host/Console.h"
#include "host/Files.h"
#include "host/Format.h"
#include "host/InputFile.h"
#include "host/Paths.h"
#include "host/Text.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

const char kHistoryProlog[] = "<?xml version=\"1.0\" encoding=\"UTF-16\" standalone=\"yes\" ?>\n";
const char kClosingTag[] = "</Results>";
// The closing tag in UTF-16: every save overwrites it with the next record.
constexpr std::uint64_t kClosingTagBytes = 20;
const char kDamagedSuffix[] = ".damaged-";
constexpr int kDamagedNames = 10000;
// Looks at the history again when another run started or set one aside meanwhile.
constexpr int kHistoryAttempts = 100;
// Far more than the JSON form of any record: a larger results.json is not
// one this program wrote, and is not kept to be put back.
constexpr std::size_t kMaxKeptJsonBytes = std::size_t{4} << 20;

// Unable-to-test rule, single precision as the record holds its measures.
constexpr float kSlopeLimit = 6000.0f;
constexpr float kTailMeanLimit = 20000.0f;

// Texts from the command line and file names go into markup: any byte
// sequence must come out as well-formed XML and JSON.
std::string xmlText(const std::string& text) {
  return host::escapeXmlText(host::sanitizeForXml(text));
}
std::string jsonText(const std::string& text) {
  return host::escapeJsonText(host::sanitizeForXml(text));
}

// JSON has no form for an infinity or not-a-number: a strict text gives null.
const char kJsonNull[] = "null";

std::string jsonNumber(float value, Results::JsonNumbers numbers) {
  if (numbers == Results::JsonNumbers::Strict && !std::isfinite(value)) return kJsonNull;
  return host::format("%f", static_cast<double>(value));
}

std::string utf16ClosingTag() { return host::encodeUtf16LeWithBom(kClosingTag).substr(2); }

bool endsWithClosingTag(const std::string& tail) { return tail == utf16ClosingTag(); }

// Renames the file to the first free "<name>.damaged-N"; empty when it
// cannot be moved.
std::string moveAside(const std::string& xmlPath) {
  for (int n = 1; n <= kDamagedNames; ++n) {
    const std::string candidate = xmlPath + kDamagedSuffix + std::to_string(n);
    if (host::renameNoReplace(xmlPath, candidate)) return candidate;
    if (errno != EEXIST) break;
  }
  return "";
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
  const cameras::Calibration& c = cameras::ofType(checkCameraType());
  double m = (c.cube * std::pow(f, 3.0) + c.square * std::pow(f, 2.0)) + c.linear * f;
  if (c.addsConstant) m = m + c.constant;
  MSC_ = static_cast<float>(m);
}

int Results::checkCameraType() const {
  const cameras::Calibration* c = cameras::find(CameraId_);
  return c != nullptr ? c->type : cameras::kDefaultType;
}

std::string Results::scoreText() const {
  return Score_ <= kHighestScoreShownAsNumber ? host::format("%d", Score_) : ">90";
}

// One field's value as the history shows it.
std::string Results::xmlValue(const ResultField& f) const {
  switch (f.kind) {
    case FieldKind::Text:
      return xmlText((this->*f.text.get)());
    case FieldKind::Measure:
      return host::format("%f", static_cast<double>((this->*f.measure.get)()));
    case FieldKind::Score:
      return scoreText();
    case FieldKind::Flag:
      break;
  }
  return IsTrue((this->*f.flag.get)());
}

// One field's value as the JSON file shows it.
std::string Results::jsonValue(const ResultField& f, JsonNumbers numbers) const {
  switch (f.kind) {
    case FieldKind::Text:
      return "\"" + jsonText((this->*f.text.get)()) + "\"";
    case FieldKind::Measure:
      return jsonNumber((this->*f.measure.get)(), numbers);
    case FieldKind::Score:
      return host::format("%d", (this->*f.score.get)());
    case FieldKind::Flag:
      break;
  }
  return IsTrue((this->*f.flag.get)());
}

std::string Results::historyRecord() const {
  std::string record = "<Result>\n";
  for (const ResultField& f : kResultFields) {
    record += host::format("<%s>%s</%s>\n", f.xmlTag, xmlValue(f).c_str(), f.xmlTag);
  }
  return record + "</Result>\n</Results>";
}

std::string Results::folderFile(const char* name) const { return host::joinPath(SavePath_, name); }

bool Results::handlefile(const std::string& text, host::UpdateFile& history,
                         std::uint64_t& offset) const {
  std::uint64_t end = 0;
  const bool sized = history.size(end);
  host::diagLog(host::format("Offset number %llu", static_cast<unsigned long long>(end)));
  // Never write before the start, whatever file we were handed.
  offset = end >= kClosingTagBytes ? end - kClosingTagBytes : 0;
  if (!sized) return false;
  if (history.writeAt(offset, host::encodeUtf16LeWithBom(text)) && history.commit()) return true;
  restoreClosingTag(history, offset);
  return false;
}

// A record only partly written (a full disk, a file-size limit) or not
// synced would leave a history without its closing tag, which the next run
// has to set aside: cut the record off and put the old closing tag back.
bool Results::restoreClosingTag(host::UpdateFile& file, std::uint64_t offset) const {
  const bool restored =
      file.truncate(offset) && file.writeAt(offset, utf16ClosingTag()) && file.commit();
  host::diagLog(host::format(restored
                                 ? "%s: record could not be written; history left as it was"
                                 : "%s: record could not be written and the history is cut short",
                             kHistoryFile));
  return restored;
}

bool Results::startParse(host::UpdateFile& history, HistoryAddition& added) const {
  const std::string record = historyRecord();
  const std::string xmlPath = folderFile(kHistoryFile);
  for (int attempt = 0; attempt < kHistoryAttempts; ++attempt) {
    added = HistoryAddition();
    const Saved saved = saveToHistory(history, xmlPath, record, added);
    if (saved != Saved::TryAgain) return saved == Saved::Yes;
  }
  host::logNotSaved(xmlPath, "another run kept replacing it");
  return false;
}

// Appends to the history that is there, or starts one. Another run may start
// one, or set a damaged one aside, between our look and our write: then we
// look again.
Results::Saved Results::saveToHistory(host::UpdateFile& history, const std::string& xmlPath,
                                      const std::string& record, HistoryAddition& added) const {
  std::string why;
  switch (history.openLocked(xmlPath, &why)) {
    case host::UpdateFile::Locked::Yes:
      return appendToHistory(history, xmlPath, record, added);
    case host::UpdateFile::Locked::Missing:
      host::diagLog("XML file not exist.Create new one");
      added.newHistory = true;
      return createHistory(history, xmlPath, record);
    default:
      break;
  }
  host::logNotSaved(xmlPath, why);
  return Saved::No;
}

Results::Saved Results::appendToHistory(host::UpdateFile& history, const std::string& xmlPath,
                                        const std::string& record, HistoryAddition& added) const {
  std::string tail;
  if (!history.readTail(kClosingTagBytes, tail)) {
    host::logNotSaved(xmlPath, "it cannot be read");
    return Saved::No;
  }
  if (!endsWithClosingTag(tail)) {
    // Not a history we wrote (empty, truncated or edited): writing over its
    // last 20 bytes would lose data, so keep it whole under a telling name.
    const std::string keptAs = moveAside(xmlPath);
    if (keptAs.empty()) {
      host::logNotSaved(xmlPath, "it is damaged and could not be moved aside");
      return Saved::No;
    }
    host::diagLog(host::format("%s is damaged: kept as %s, new history started", kHistoryFile,
                               host::escapeControl(keptAs).c_str()));
    return Saved::TryAgain;
  }
  if (!handlefile(record, history, added.offset)) {
    host::logNotSaved(xmlPath, "the record could not be written whole");
    return Saved::No;
  }
  return Saved::Yes;
}

// The new history is complete, synced and locked before it gets its name,
// and it never takes the place of one another run has started meanwhile.
Results::Saved Results::createHistory(host::UpdateFile& history, const std::string& xmlPath,
                                      const std::string& record) const {
  const std::string text = host::format("%s<Results>\n%s", kHistoryProlog, record.c_str());
  const std::string bytes = host::encodeUtf16LeWithBom(text);
  host::PreparedFile prepared(xmlPath, bytes);
  std::string why;
  switch (prepared.linkNoReplace(history)) {
    case host::PreparedFile::Linked::Yes:
      if (host::syncFolderOf(xmlPath, &why)) return Saved::Yes;
      history.removeName(xmlPath);
      break;
    case host::PreparedFile::Linked::Existed:
      return Saved::TryAgain;
    case host::PreparedFile::Linked::Unsupported:
      return createHistoryInPlace(history, xmlPath, bytes);
    case host::PreparedFile::Linked::Failed:
      why = prepared.why();
      break;
  }
  host::logNotSaved(xmlPath, why);
  return Saved::No;
}

// Without hard links the history is created under its own name, locked
// before its first byte; other runs wait for an empty history to be written.
Results::Saved Results::createHistoryInPlace(host::UpdateFile& history, const std::string& xmlPath,
                                             const std::string& bytes) const {
  std::string why;
  switch (history.createLocked(xmlPath, &why)) {
    case host::UpdateFile::Locked::Yes:
      break;
    case host::UpdateFile::Locked::Taken:
      return Saved::TryAgain;
    default:
      host::logNotSaved(xmlPath, why);
      return Saved::No;
  }
  if (history.writeAt(0, bytes) && history.commit() && host::syncFolderOf(xmlPath, &why)) {
    return Saved::Yes;
  }
  if (why.empty()) why = std::strerror(errno);
  history.removeName(xmlPath);
  history.close();
  host::logNotSaved(xmlPath, why);
  return Saved::No;
}

bool Results::takeBack(host::UpdateFile& history, const HistoryAddition& added) const {
  const std::string xmlPath = folderFile(kHistoryFile);
  const bool takenBack = added.newHistory
                             ? history.removeName(xmlPath) && host::syncFolderOf(xmlPath)
                             : restoreClosingTag(history, added.offset);
  host::diagLog(host::format(takenBack ? "%s: this run's record taken back"
                                       : "%s: this run's record could not be taken back",
                             kHistoryFile));
  return takenBack;
}

std::string Results::createJsonString(JsonNumbers numbers) const {
  std::string json = "{";
  for (int position = 0; position < static_cast<int>(kResultFieldCount); ++position) {
    const ResultField& f = jsonField(position);
    json += host::format("%s\"%s\":%s", position == 0 ? "" : ",", f.jsonKey,
                         jsonValue(f, numbers).c_str());
  }
  return json + "}";
}

bool Results::writeToJsonFile(host::PreparedFile& json, const std::string& text) const {
  const std::string jsonPath = folderFile(kResultFile);
  std::string why;
  if (json.replace()) {
    if (host::syncFolderOf(jsonPath, &why)) return true;
  } else {
    why = json.why();
    // On a full disk there may be no room for a second copy while the old
    // file's own space, freed by truncating it, still takes the new bytes.
    if (host::canReplace(jsonPath, &why) &&
        host::writeWholeFile(jsonPath, text, host::WriteMode::Direct, &why)) {
      return true;
    }
  }
  host::logNotSaved(jsonPath, why);
  return false;
}

Results::EarlierJson Results::keepEarlierJson() const {
  EarlierJson earlier;
  earlier.content = host::readSmallFile(folderFile(kResultFile), kMaxKeptJsonBytes, earlier.bytes);
  return earlier;
}

// Once the record is taken back, the history's last record is the one the
// earlier JSON file held: that file is put back as it was.
bool Results::restoreEarlierJson(const EarlierJson& earlier) const {
  const std::string jsonPath = folderFile(kResultFile);
  std::string now;
  const host::Content content = host::readSmallFile(jsonPath, kMaxKeptJsonBytes, now);
  if (content == earlier.content && now == earlier.bytes) return true;
  if (earlier.content == host::Content::Missing) return host::removeOrEmpty(jsonPath);
  return earlier.content == host::Content::Read &&
         host::replaceOrEmpty(jsonPath, earlier.bytes) == host::Replaced::Written;
}

// A JSON file that no longer matches the history's last record must never
// pass for it: removed, or emptied where it cannot be removed.
void Results::dropJson() const {
  const std::string jsonPath = folderFile(kResultFile);
  const bool dropped = host::removeOrEmpty(jsonPath);
  host::diagLog(host::format(dropped ? "%s removed, no longer the history's last record: %s"
                                     : "%s could not be removed or emptied: %s",
                             kResultFile, host::escapeControl(jsonPath).c_str()));
}

bool saveResTofiles(const Results& results) {
  host::removeLeftoverTemporaries(results.SavePath_);
  // The JSON text is written and synced before the history changes, and put
  // in place right after the record, under the history's lock: runs saving
  // into one folder at once take turns, and the JSON file always holds the
  // history's last record. A failure at any step leaves both files as they
  // were, another run's saved record in both; a kill between the two leaves
  // the record in the history alone.
  const std::string text = host::encodeUtf8(results.createJsonString());
  host::PreparedFile json(results.folderFile(kResultFile), text);
  // Declared before the history, so that its lines reach the host only
  // once the lock is released.
  host::DeferredDiagnostics deferred;
  host::UpdateFile history;
  Results::HistoryAddition added;
  if (!results.startParse(history, added)) {
    json.discard();
    return false;
  }
  // Read under the lock: no other run changes it until the lock is released.
  const Results::EarlierJson earlier = results.keepEarlierJson();
  if (results.writeToJsonFile(json, text)) {
    host::diagLog("Saved to Xml file");
    return true;
  }
  if (!results.takeBack(history, added) || !results.restoreEarlierJson(earlier)) {
    results.dropJson();
  }
  return false;
}
