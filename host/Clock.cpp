#include "Clock.h"

namespace host {

std::string localTimestamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[64];
  // %G is the ISO 8601 week-based year.
  const size_t length = std::strftime(text, sizeof text, "%d/%m/%G %H:%M:%S", &local);
  return std::string(text, length);
}

std::string localTimestampNow() { return localTimestamp(std::time(nullptr)); }

}  // namespace host
