/*
 * Gathers the points of a trend from one of two sources. readTrendSource sends a folder to the
 * history reader and any other path to readSummary, where CsvRows splits the bytes into rows and
 * SummaryReader takes the first as the header and the rest as runs. Both ways wrap a record in a
 * Lookup and hand it to pointFrom, so the same checks on the measures hold for both. A record that
 * fails them is noted and left out, and reading goes on; a missing column or an overlong row ends
 * the reading with an error.
 */
#include "Trend.h"

#include "BatchReport.h"
#include "Bounds.h"
#include "History.h"
#include "host/InputFile.h"
#include "OutputFiles.h"
#include "ResultFields.h"
#include "host/Clock.h"
#include "tools/batch-job/BatchProtocol.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

namespace report {

namespace {

// The measures a trend point takes: the history names them by their XML
// tags, the summary by their JSON keys.
enum Measure { kCamera, kMsc, kScore, kQc, kUnable, kMeasureCount };
// Indexed by Measure, so the order here must follow the enum; a swap would read one measure under
// another's name.
constexpr Field kMeasureFields[kMeasureCount] = {Field::CameraId, Field::MSC, Field::Score,
                                                 Field::QC, Field::IsUnableToTest};

const char* historyName(int measure) { return resultField(kMeasureFields[measure]).xmlTag; }
const char* summaryName(int measure) { return resultField(kMeasureFields[measure]).jsonKey; }

const char kTopScoreText[] = ">90";
constexpr int kTopScore = 90;
const char kTrue[] = "true", kFalse[] = "false";
const char kSummaryPositions[] = "Row number in summary.csv";
const char kSummaryTimes[] = "Start of the run (UTC)";
std::string historyPositions() {
  return std::string("Record number in ") + kHistoryFile + " (1 = oldest)";
}

const Rgb kSeriesColours[kSeriesColourCount] = {{31, 96, 180},  {214, 80, 32},  {20, 130, 60},
                                                {150, 60, 170}, {160, 110, 20}, {0, 150, 170},
                                                {200, 60, 120}, {90, 90, 90}};

// A summary row longer than this is not one motion-batch wrote.
constexpr std::size_t kMaxCsvRowBytes = std::size_t{4} << 20;

using Lookup = std::function<const std::string*(Measure)>;

// Only the exact lower-case words count; on any other text flag keeps its old value.
bool parseFlag(const std::string& text, bool& flag) {
  if (text != kTrue && text != kFalse) return false;
  flag = text == kTrue;
  return true;
}

// Why the measures do not make a point, or empty when they do.
std::string pointFrom(const Lookup& field, TrendPoint& point) {
  // Presence is checked for all measures first, because the lines below dereference the lookups
  // without a test.
  for (int m = 0; m < kMeasureCount; ++m) {
    if (field(static_cast<Measure>(m)) == nullptr) {
      return std::string("it has no ") + historyName(m);
    }
  }
  // The point is filled as the checks go, so after a non-empty reason it is half set and the
  // callers drop it.
  point.camera = *field(kCamera);
  bool qc = true;
  if (point.camera.empty()) return "it names no camera";
  if (!parseFiniteNumber(*field(kMsc), point.msc)) return "its MSC is not a number";
  if (!isRunValue(point.msc)) return "its MSC is " + beyondRunValues(point.msc);
  if (!parseScore(*field(kScore), point.score)) return "its score is not one of the scale";
  if (!parseFlag(*field(kQc), qc) || !parseFlag(*field(kUnable), point.unableToTest)) {
    return "its QC or unable-to-test flag is neither true nor false";
  }
  // The files store whether QC passed, the point whether it failed: "false" becomes qcFailed =
  // true.
  point.qcFailed = !qc;
  return "";
}

void readHistoryPoints(const host::HistoryRecord& record, TrendData& data, std::ostream& notes) {
  const auto note = [&](const std::string& why) {
    notes << "motion-report: " << kHistoryFile << " record " << record.number
          << " left out: " << why << '\n';
  };
  if (!record.ok) return note(record.error);
  const Lookup field = [&](Measure m) -> const std::string* {
    for (const auto& f : record.fields) {
      // The first field with the tag wins if a record repeats it.
      if (f.first == historyName(m)) return &f.second;
    }
    return nullptr;
  };
  // hasTime and runFailed keep their default false here, so a history is drawn by record number
  // and has no failed runs.
  TrendPoint point;
  point.position = record.number;
  const std::string why = pointFrom(field, point);
  if (!why.empty()) return note(why);
  data.points.push_back(point);
}

// RFC 4180 rows from bytes fed in pieces: quoted fields may hold commas,
// doubled quotes and line breaks; a CR before a row's LF is dropped.
class CsvRows {
 public:
  using Sink = std::function<bool(const std::vector<std::string>&)>;
  explicit CsvRows(Sink sink) : sink_(std::move(sink)) {}

  // False when the sink stops the reading or a row is too long.
  bool feed(const char* bytes, std::size_t count) {
    // The parser's state lives in the members, so a field or a quoted part may be split between
    // two calls.
    for (std::size_t i = 0; i < count; ++i) {
      if (!take(bytes[i])) return false;
    }
    return true;
  }
  // Hands over a last row that has no LF. After an LF rowBytes_ is 0, so a file ending in one
  // yields no extra empty row.
  bool finish() { return rowBytes_ == 0 || endRow(); }
  bool tooLong() const { return tooLong_; }

 private:
  bool take(char c) {
    // Counts all bytes of the row, quotes and separators included, which bounds the memory that an
    // unclosed quote could take up.
    if (++rowBytes_ > kMaxCsvRowBytes) {
      tooLong_ = true;
      return false;
    }
    if (quoted_) {
      if (c == '"') {
        quoted_ = false;
        quoteClosed_ = true;
      } else {
        field_ += c;
      }
      return true;
    }
    // A quote inside quotes is first taken as the closing one; if another follows at once, it was
    // a doubled quote, so one is added and the quoted part reopens. The bytes "a""b" thus give
    // a"b. Any other character clears quoteClosed_, so a later quote adds nothing.
    if (c == '"') {
      if (quoteClosed_) field_ += '"';  // a doubled quote inside quotes
      quoted_ = true;
      quoteClosed_ = false;
      return true;
    }
    quoteClosed_ = false;
    if (c == ',') {
      row_.push_back(field_);
      field_.clear();
    } else if (c == '\n') {
      return endRow();
    } else {
      field_ += c;
    }
    return true;
  }

  bool endRow() {
    if (!field_.empty() && field_.back() == '\r') field_.pop_back();
    row_.push_back(field_);
    field_.clear();
    // The sink gets a reference to row_, so the row is cleared only after it returns.
    const bool more = sink_(row_);
    row_.clear();
    rowBytes_ = 0;
    quoted_ = quoteClosed_ = false;
    return more;
  }

  Sink sink_;
  std::vector<std::string> row_;
  std::string field_;
  std::size_t rowBytes_ = 0;
  bool quoted_ = false, quoteClosed_ = false, tooLong_ = false;
};

// The summary's rows: the header tells where each measure is.
class SummaryReader {
 public:
  SummaryReader(TrendData& data, std::ostream& notes) : data_(data), notes_(notes) {}

  bool row(const std::vector<std::string>& cells) {
    if (!haveHeader_) return header(cells);
    // Counted before any check: skipped rows use up a number too, and the first row after the
    // header is 1. Positions therefore match the file's rows.
    ++number_;
    // Tested ahead of pointFrom, which would otherwise blame the empty MSC for not being a number.
    if (emptyMeasures(cells)) {
      return note("the run saved no results");
    }
    const Lookup field = [&](Measure m) -> const std::string* {
      return columns_[m] < cells.size() ? &cells[columns_[m]] : nullptr;
    };
    TrendPoint point;
    point.position = number_;
    const std::string why = pointFrom(field, point);
    if (!why.empty()) return note(why);
    point.hasTime =
        startedAt_ < cells.size() && host::parseUtcTimestamp(cells[startedAt_], point.time);
    // Without an outcome column no run counts as failed.
    point.runFailed = outcome_ < cells.size() && cells[outcome_] != kCompletedOutcome;
    data_.points.push_back(point);
    return true;
  }

  bool sawHeader() const { return haveHeader_; }
  std::string missing;  // a measure's column the header lacks

 private:
  bool header(const std::vector<std::string>& cells) {
    // Set even if a column turns out to be missing, so that readSummary reports that column and
    // not an empty file.
    haveHeader_ = true;
    for (int m = 0; m < kMeasureCount; ++m) {
      std::size_t at = 0;
      while (at < cells.size() && cells[at] != summaryName(m)) ++at;
      if (at == cells.size()) {
        missing = summaryName(m);
        return false;
      }
      columns_[m] = at;
    }
    // The start time and outcome are optional: when find reaches the end, the index equals the
    // header's cell count, and row() tests it against the row's size before use.
    startedAt_ = std::find(cells.begin(), cells.end(), batch::kStartedAt) - cells.begin();
    outcome_ = std::find(cells.begin(), cells.end(), kOutcomeColumn) - cells.begin();
    return true;
  }

  bool emptyMeasures(const std::vector<std::string>& cells) const {
    // Starts after kCamera, so a row that names its camera but holds no measure still counts as
    // empty. Cells that a short row lacks count as empty too.
    for (int m = kMsc; m < kMeasureCount; ++m) {
      if (columns_[m] < cells.size() && !cells[columns_[m]].empty()) return false;
    }
    return true;
  }

  bool note(const std::string& why) {
    notes_ << "motion-report: summary.csv row " << number_ << " skipped: " << why << '\n';
    return true;
  }

  TrendData& data_;
  std::ostream& notes_;
  bool haveHeader_ = false;
  std::size_t columns_[kMeasureCount] = {};
  std::size_t startedAt_ = 0;  // past the row's cells when there is none
  std::size_t outcome_ = 0;    // likewise
  int number_ = 0;
};

std::string neither(const std::string& source, const std::string& why) {
  return source + " is neither an output folder nor a summary.csv: " + why;
}

bool readSummary(const std::string& source, TrendData& data, std::ostream& notes,
                 std::string& error) {
  host::InputFile file;
  if (!file.open(source, error)) {
    error = neither(source, error);
    return false;
  }
  SummaryReader summary(data, notes);
  CsvRows rows([&](const std::vector<std::string>& cells) { return summary.row(cells); });
  bool stopped = false;
  if (!file.readInPieces(
          [&](const char* bytes, std::size_t count) { return rows.feed(bytes, count); }, stopped,
          error)) {
    return false;
  }
  // After a stop the pending row is either refused or too long, so it is not handed on. Otherwise
  // this may deliver the header itself, which is why the checks come after it.
  if (!stopped) rows.finish();
  if (rows.tooLong()) error = neither(source, "a row is longer than any motion-batch writes");
  if (!summary.missing.empty()) error = neither(source, "it has no column " + summary.missing);
  if (!summary.sawHeader()) error = neither(source, "it is empty");
  if (!error.empty()) return false;
  // One drawn row without a readable time puts the whole chart back on row numbers, as the two
  // scales cannot share an axis. all_of is true for an empty list, hence the separate test.
  data.timeAxis =
      !data.points.empty() && std::all_of(data.points.begin(), data.points.end(),
                                          [](const TrendPoint& p) { return p.hasTime; });
  data.positionLabel = data.timeAxis ? kSummaryTimes : kSummaryPositions;
  return true;
}

bool isFolder(const std::string& path) {
  struct stat info {};
  // stat follows links, so a link to a folder counts as one. A path that does not exist gives
  // false and is reported when readSummary fails to open it.
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

bool parseScore(const std::string& text, int& score) {
  if (text == kTopScoreText) {
    score = kTopScore;
    return true;
  }
  double value = 0;
  // Accepts whole numbers from 0 to 90: "45" passes, while "45.5", "-1" and "91" do not. The range
  // test also keeps the cast to int within bounds.
  if (!parseFiniteNumber(text, value) || value != std::floor(value) || value < 0 ||
      value > kTopScore) {
    return false;
  }
  score = static_cast<int>(value);
  return true;
}

bool readTrendSource(const std::string& source, TrendData& data, std::ostream& notes,
                     std::string& error) {
  data.source = source;
  // readSummary treats a non-empty error as failure, so a message left from an earlier call would
  // make a good file fail.
  error.clear();
  if (!isFolder(source)) return readSummary(source, data, notes, error);
  data.positionLabel = historyPositions();
  // Points are appended through the callback as records arrive, so data should come in without
  // points from another source.
  return host::readHistoryFile(
      historyPath(source),
      [&](const host::HistoryRecord& record) { readHistoryPoints(record, data, notes); }, error);
}

std::vector<std::string> cameraSeries(const std::vector<TrendPoint>& points) {
  std::vector<std::string> cameras;
  std::map<std::string, bool> seen;
  for (const TrendPoint& p : points) {
    if (p.runFailed) continue;
    // Looking up a new camera inserts false, so only its first point adds it: cameras A, B, A give
    // A, B.
    if (!seen[p.camera]) cameras.push_back(p.camera);
    seen[p.camera] = true;
  }
  return cameras;
}

// Series 8 gets the colour of series 0 again. The index must not be negative, as the remainder
// would then be negative too.
Rgb seriesColour(int series) { return kSeriesColours[series % kSeriesColourCount]; }

}  // namespace report
