// The result record of one analysis run, the rules that complete it, and its
// two files in the output folder (named in OutputFiles.h): the XML history
// (UTF-16, one Result element appended per save) and the JSON file of the
// latest record.
#pragma once

#include <cstdint>
#include <string>

namespace host {
class PreparedFile;
class UpdateFile;
enum class Content;
}  // namespace host

// A row of the field table (ResultFields.h), which names these accessors.
struct ResultField;

class Results {
 public:
  // Fills the record from the run's texts and sets the creation defaults.
  void init(const std::string& videoPath, const std::string& hostVersion,
            const std::string& algVersion, const std::string& outputFolder,
            const std::string& cameraId);

  void setRsqrLimit(float limit) { RsqrLimit_ = limit; }
  void set20Kaverage(float average) { calcAvgLast20points_ = average; }

  // Final-result rules: store the measures, derive MSC and the score, and
  // mark a high-tail test with a poor fit or steep tail as unable to test.
  void GetFinalRes(float fscr, float fvelocity, float fvscr, float slope, float rsqr);
  void calcMSC();
  int checkCameraType() const;

  static std::string IsTrue(bool value) { return value ? "true" : "false"; }

  // Where a save put the record in the history, so that it can still be
  // taken back while the history's lock is held.
  struct HistoryAddition {
    bool newHistory = false;
    std::uint64_t offset = 0;  // of the record, in an appended history
  };

  // Writes text over the open history's 20-byte closing tag and syncs it;
  // the offset written at goes to offset. False when the text could not be
  // written whole and synced; the history is then left as it was.
  bool handlefile(const std::string& text, host::UpdateFile& history, std::uint64_t& offset) const;
  // Adds the record to the XML history, on disk, which it leaves open and
  // locked in history; false, with the reason on the diagnostic log, when it
  // could not: the history is then as it was.
  bool startParse(host::UpdateFile& history, HistoryAddition& added) const;
  // Removes the record that startParse added, under the lock it still holds.
  bool takeBack(host::UpdateFile& history, const HistoryAddition& added) const;
  // How a measure that is not finite is written: AsResultsFile keeps the
  // "%f" form results.json has always had ("nan", "-nan", "inf"); Strict
  // writes null, so that any JSON reader takes the text.
  enum class JsonNumbers { AsResultsFile, Strict };
  std::string createJsonString(JsonNumbers numbers = JsonNumbers::AsResultsFile) const;
  // Puts the prepared JSON text in place of the JSON result file, on disk.
  bool writeToJsonFile(host::PreparedFile& json, const std::string& text) const;
  std::string historyRecord() const;

  bool QC() const { return QC_; }
  bool IsUnableToTest() const { return IsUnableToTest_; }
  float FSCR() const { return FSCR_; }
  float FVelocity() const { return FVelocity_; }
  float FVSCR() const { return FVSCR_; }
  float MSC() const { return MSC_; }
  int Score() const { return Score_; }
  float RSQR() const { return RSQR_; }
  float SLOPE() const { return SLOPE_; }
  float WhiteFull() const { return WhiteFull_; }
  float BlackFull() const { return BlackFull_; }
  const std::string& MovieFileName() const { return MovieFileName_; }
  const std::string& AppVersion() const { return App_Version_; }
  const std::string& AlgVersion() const { return Alg_version_; }
  const std::string& CameraId() const { return CameraId_; }

  void setQC(bool v) { QC_ = v; }
  void setIsUnableToTest(bool v) { IsUnableToTest_ = v; }
  void setFSCR(float v) { FSCR_ = v; }
  void setFVelocity(float v) { FVelocity_ = v; }
  void setFVSCR(float v) { FVSCR_ = v; }
  void setMSC(float v) { MSC_ = v; }
  void setScore(int v) { Score_ = v; }
  void setRSQR(float v) { RSQR_ = v; }
  void setSLOPE(float v) { SLOPE_ = v; }
  void setWhiteFull(float v) { WhiteFull_ = v; }
  void setBlackFull(float v) { BlackFull_ = v; }
  void setMovieFileName(const std::string& v) { MovieFileName_ = v; }
  void setAppVersion(const std::string& v) { App_Version_ = v; }
  void setAlgVersion(const std::string& v) { Alg_version_ = v; }
  void setCameraId(const std::string& v) { CameraId_ = v; }

 private:
  enum class Saved { Yes, No, TryAgain };
  std::string scoreText() const;
  std::string xmlValue(const ResultField& f) const;
  std::string jsonValue(const ResultField& f, JsonNumbers numbers) const;
  std::string folderFile(const char* name) const;
  Saved saveToHistory(host::UpdateFile& history, const std::string& xmlPath,
                      const std::string& record, HistoryAddition& added) const;
  Saved appendToHistory(host::UpdateFile& history, const std::string& xmlPath,
                        const std::string& record, HistoryAddition& added) const;
  Saved createHistory(host::UpdateFile& history, const std::string& xmlPath,
                      const std::string& record) const;
  Saved createHistoryInPlace(host::UpdateFile& history, const std::string& xmlPath,
                             const std::string& bytes) const;
  bool restoreClosingTag(host::UpdateFile& file, std::uint64_t offset) const;
  // The JSON file as it was before this save, to be put back when the save
  // fails after the history took the record.
  struct EarlierJson {
    host::Content content;
    std::string bytes;
  };
  EarlierJson keepEarlierJson() const;
  bool restoreEarlierJson(const EarlierJson& earlier) const;
  void dropJson() const;
  friend bool saveResTofiles(const Results& results);

  float RsqrLimit_ = 0;
  float calcAvgLast20points_ = 0;
  std::string SavePath_;
  bool QC_ = true;
  bool IsUnableToTest_ = false;
  float FSCR_ = 0;
  float FVelocity_ = 0;
  float FVSCR_ = 0;
  float MSC_ = 0;
  int Score_ = 0;
  float RSQR_ = 0;
  float SLOPE_ = 0;
  float WhiteFull_ = 0;
  float BlackFull_ = 0;
  std::string App_Version_;
  std::string Alg_version_;
  std::string MovieFileName_;
  std::string CameraId_;
};

// Saves the record: one more record of the XML history, then the JSON file.
// True only when the record reached both files; otherwise the diagnostic
// log names each file that could not be written and why.
bool saveResTofiles(const Results& results);
