/*
 * Builds the batch's small JSON records and moves them to and from disk. The builders fill an
 * ordered_json, which keeps members in the order they are first set, and writeRecord hands its
 * text to replaceFile. Reading goes through readJsonText for the size limit and then a parse with
 * a depth limit, and malformed text comes back as a message, not an exception.
 */
#include "Records.h"

#include "RawJson.h"
#include "RootFiles.h"

#include "RunSummary.h"
#include "host/Clock.h"
#include "host/InputFile.h"

#include "motion_analyzer.h"

#include <sys/utsname.h>

#include <ctime>
#include <iterator>

namespace batch {
namespace {

constexpr int kIndent = 2;

}  // namespace

Record provenanceOf(const ProvenanceFacts& run) {
  const Record bytes =
      run.facts.bytes.empty() ? Record(nullptr) : Record(std::stoull(run.facts.bytes));
  // Paired with kProvenanceMembers by position: the assert below catches a missing value but not
  // two swapped ones, so both lists must change together.
  const Record values[] = {run.video,          bytes,          run.facts.sha256,
                           run.startedAt,      run.finishedAt, hostName(),
                           run.facts.modified, run.camera,     run.hostVersion};
  static_assert(std::size(values) == std::size(kProvenanceMembers), "one value per member");
  Record r;
  for (size_t i = 0; i < std::size(values); ++i) r[kProvenanceMembers[i]] = values[i];
  return r;
}

bool readJsonText(const std::string& path, std::string& text, std::string& why) {
  const host::Content content = host::readSmallFile(path, report::kMaxResultsBytes, text, &why);
  if (content == host::Content::Missing) why.clear();
  return content == host::Content::Read;
}

std::optional<Record> readRecord(const std::string& path, std::string* why) {
  std::string text, damage;
  std::optional<Record> record;
  if (readJsonText(path, text, damage)) {
    // Nothing deeper than the limit is built: a value that goes deeper is
    // dropped as it is met, and the file refused.
    bool tooDeep = false;
    const Record::parser_callback_t depthCheck = [&tooDeep](int depth, Record::parse_event_t,
                                                            Record&) {
      tooDeep = tooDeep || depth >= kMaxJsonDepth;
      return !tooDeep;
    };
    // With exceptions off, malformed text yields a discarded value, which is no object and so gets
    // the same message as an array would.
    Record parsed = Record::parse(text, depthCheck, false);
    if (tooDeep || !parsed.is_object()) {
      damage = path + " " + (tooDeep ? tooDeepText() : std::string(kNoObjectText));
    } else {
      record = std::move(parsed);
    }
  }
  if (why != nullptr) *why = damage;
  return record;
}

bool writeRecord(const std::string& path, const Record& record, std::string& why) {
  // The replace handler turns bytes that are not UTF-8, which a file name may hold, into U+FFFD;
  // the default one would throw.
  const std::string text =
      record.dump(kIndent, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return replaceFile(path, text, why);
}

std::string memberText(const Record& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null() || (it->is_boolean() && !it->get<bool>())) return "";
  // dump would put quotes round a string, so only other values go through it: the number 30 gives
  // "30".
  return it->is_string() ? it->get<std::string>() : it->dump();
}

Record batchRecord(const std::string& camera, const std::string& hostVersion) {
  Record r;
  r[kCameraId] = camera;
  r[kHostVersion] = hostVersion;
  return r;
}

Record outcomeRecord(int outcome, const std::string& reason) {
  Record r;
  r[kOutcomeMember] = ma_outcome_name(outcome);
  r[kReasonMember] = reason;
  return r;
}

std::string utcNow() { return host::utcTimestamp(std::time(nullptr)); }

std::string hostName() {
  struct utsname name {};
  return ::uname(&name) == 0 ? name.nodename : "";
}

}  // namespace batch
