/*
 * Turns times into text through the C library's calendar calls, local for the log and UTC for
 * records, and parses the UTC form with the very format string that wrote it.
 */
#include "Clock.h"

namespace host {

namespace {
const char kUtcFormat[] = "%Y-%m-%dT%H:%M:%SZ";
constexpr size_t kUtcLength = sizeof "YYYY-MM-DDTHH:MM:SSZ";
}  // namespace

std::string localTimestamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[64];
  // %G is the ISO 8601 week-based year.
  const size_t length = std::strftime(text, sizeof text, "%d/%m/%G %H:%M:%S", &local);
  return std::string(text, length);
}

std::string localTimestampNow() { return localTimestamp(std::time(nullptr)); }

std::string utcTimestamp(std::time_t when) {
  std::tm utc{};
  char text[kUtcLength] = "";
  if (gmtime_r(&when, &utc) != nullptr) std::strftime(text, sizeof text, kUtcFormat, &utc);
  return text;
}

bool parseUtcTimestamp(const std::string& text, double& seconds) {
  std::tm fields{};
  const char* end = strptime(text.c_str(), kUtcFormat, &fields);
  // The whole text must match: anything after the final Z is refused, and seconds stays untouched.
  if (end == nullptr || *end != '\0') return false;
  seconds = static_cast<double>(timegm(&fields));
  return true;
}

}  // namespace host
