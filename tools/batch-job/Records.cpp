/*
 * Builds the batch's JSON records as ordered objects, so members keep the order in which they were
 * set, and passes them to and from disk as text. Reading and writing go through readRegular and
 * replaceFile, which decide what counts as a usable file.
 */
#include "Records.h"

#include "RootFiles.h"
#include "host/Clock.h"

#include <sys/utsname.h>

#include <ctime>
#include <iterator>

namespace batch {
namespace {

constexpr int kIndent = 2;

}  // namespace

Record provenanceOf(const RunFacts& run) {
  // The size arrives as decimal text, and std::stoull throws on an empty string, so an unknown
  // size becomes null.
  const Record bytes =
      run.facts.bytes.empty() ? Record(nullptr) : Record(std::stoull(run.facts.bytes));
  const Record values[] = {run.video,      bytes,      run.facts.sha256,
                           run.startedAt,  run.finishedAt, hostName(),
                           run.facts.modified, run.camera, run.hostVersion};
  // Values and names pair up by position. This catches a differing count but not two swapped
  // entries.
  static_assert(std::size(values) == std::size(kProvenanceMembers), "one value per member");
  Record r;
  for (size_t i = 0; i < std::size(values); ++i) r[kProvenanceMembers[i]] = values[i];
  return r;
}

std::optional<Record> readRecord(const std::string& path) {
  std::string text;
  if (!readRegular(path, text)) return std::nullopt;
  // With exceptions off, damaged text yields a discarded value, which is_object() rejects like an
  // array or a number.
  Record record = Record::parse(text, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  return record;
}

bool writeRecord(const std::string& path, const Record& record, std::string& why) {
  // The replace handler turns invalid UTF-8, possible in a file path, into U+FFFD where dump would
  // otherwise throw.
  const std::string text =
      record.dump(kIndent, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return replaceFile(path, text, why);
}

std::string memberText(const Record& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null() || (it->is_boolean() && !it->get<bool>())) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

Record batchRecord(const std::string& camera, const std::string& hostVersion) {
  Record r;
  r[kCameraId] = camera;
  r[kHostVersion] = hostVersion;
  return r;
}

std::string utcNow() { return host::utcTimestamp(std::time(nullptr)); }

std::string hostName() {
  struct utsname name {};
  return ::uname(&name) == 0 ? name.nodename : "";
}

}  // namespace batch
