// Text formatting for every message, log line and result file.
//
// The program's texts are printf-style formats ("%f" six decimals, "%d",
// "%s", "%llu"). They are rendered by the C library itself under the "C"
// locale, so a float rounds from its exact binary value with ties to even
// (0.0078125 gives 0.007812) and the decimal point is a full stop whatever
// locale the process runs in.
#pragma once

#include <string>

namespace host {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace host
