// Local timestamps for the run log.
#pragma once

#include <ctime>
#include <string>

namespace host {

// "dd/MM/YYYY HH:mm:ss" in the local time zone. The year is the ISO 8601
// week-based year: 31 December 2024 lies in week 1 of 2025 and is stamped 2025.
std::string localTimestamp(std::time_t when);
std::string localTimestampNow();

}  // namespace host
