// Local timestamps for the run log; UTC ones for the batch's records and
// the reports that read them back.
#pragma once

#include <ctime>
#include <string>

namespace host {

// "dd/MM/YYYY HH:mm:ss" in the local time zone. The year is the ISO 8601
// week-based year: 31 December 2024 lies in week 1 of 2025 and is stamped 2025.
std::string localTimestamp(std::time_t when);
std::string localTimestampNow();

// "YYYY-MM-DDTHH:MM:SSZ", ISO 8601 in UTC, and back to seconds since 1970
// (false for any other text).
std::string utcTimestamp(std::time_t when);
bool parseUtcTimestamp(const std::string& text, double& seconds);

}  // namespace host
