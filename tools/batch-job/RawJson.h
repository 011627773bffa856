// The top-level members of a JSON object with each value's exact text as it
// stands in the file, so that a summary copies "762167.375000" or "1e999"
// as written instead of a number a parser would print again its own way.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace batch {

// Member name (decoded) to the value's text (a string with its quotes and
// escapes, a number, true, false, null, or a whole nested object or array).
// A name given twice keeps its last value, as JSON readers do.
using RawMembers = std::map<std::string, std::string>;

// The deepest nesting of objects and arrays the batch reads in its JSON
// files; deeper is damage (no run writes it), refused rather than recursed
// into or built.
inline constexpr int kMaxJsonDepth = 256;
// What is wrong with a text that no reader takes, said after the file's name.
std::string tooDeepText();
inline constexpr char kNoObjectText[] = "is not a JSON object";

// The members, or nothing when the text is not one well-formed JSON object;
// why (when given) gets which of the two it is.
std::optional<RawMembers> topLevelMembers(const std::string& text, std::string* why = nullptr);

// What a value's text holds.
enum class RawKind { String, Number, Literal, Null, Nested };
RawKind kindOf(const std::string& raw);

// A string value's text decoded (escapes resolved); nothing when invalid.
std::optional<std::string> decodeString(const std::string& raw);

}  // namespace batch
