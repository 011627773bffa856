/*
 * Builds new strings for logs, XML, JSON, CSV and UTF-16 output, leaving the input untouched. The
 * UTF-16 and XML sanitising paths first repair invalid UTF-8, because the decoding steps after
 * that repair throw on malformed bytes. The other hand-written loops work on single bytes, which
 * suffices because UTF-8 never uses an ASCII byte inside a longer character. Nothing is shared but
 * constants, so calls need no particular order.
 */
#include "Text.h"

#include <nlohmann/json.hpp>
#include <utf8cpp/utf8.h>

#include <cstdio>
#include <cstring>
#include <iterator>

namespace host {
namespace {

constexpr char32_t kReplacementChar = 0xFFFD;
const char kCsvQuote = '"';
const char kCsvNeedsQuotes[] = ",\"\r\n";
const char kFormulaStarts[] = "=+-@\t\r";
const char kFormulaGuard = '\'';

// Surrogates need no test here: the caller passes code points decoded from repaired UTF-8, which
// cannot hold them.
bool allowedInXml(char32_t cp) {
  if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  return cp != 0xFFFE && cp != 0xFFFF;
}

std::string validUtf8(const std::string& text) {
  std::string out;
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(out), kReplacementChar);
  return out;
}

}  // namespace

std::string removeAll(const std::string& text, char c) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch != c) out.push_back(ch);
  }
  return out;
}

std::string removeAll(const std::string& text, const std::string& sub) {
  // An empty substring matches everywhere without moving the search on, so the loop below would
  // never end.
  if (sub.empty()) return text;
  std::string out;
  size_t from = 0;
  // Text joined by a removal is not searched again: taking "ab" out of "aabb" leaves "ab".
  for (size_t at = text.find(sub); at != std::string::npos; at = text.find(sub, from)) {
    out.append(text, from, at - from);
    from = at + sub.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string encodeUtf8(const std::string& text) { return text; }

std::string encodeAscii(const std::string& text) {
  std::string out = text;
  for (char& ch : out) {
    if (static_cast<unsigned char>(ch) > 0x7F) ch = '?';
  }
  return out;
}

std::string encodeUtf16LeWithBom(const std::string& text) {
  const std::string valid = validUtf8(text);
  std::u16string units;
  utf8::utf8to16(valid.begin(), valid.end(), std::back_inserter(units));
  std::string out = "\xFF\xFE";
  out.reserve(2 + 2 * units.size());
  for (char16_t unit : units) {
    // Low byte first: U+20AC is written AC 20. A character above U+FFFF arrives as two units, each
    // written this way.
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

std::string sanitizeForXml(const std::string& text) {
  const std::string valid = validUtf8(text);
  std::string out;
  out.reserve(valid.size());
  for (auto it = valid.begin(); it != valid.end();) {
    const char32_t cp = utf8::next(it, valid.end());
    utf8::append(allowedInXml(cp) ? cp : kReplacementChar, std::back_inserter(out));
  }
  return out;
}

std::string escapeXmlText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // A parser reads a raw carriage return as a line feed.
      case '\r':
        out += "&#13;";
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

std::string escapeJsonText(const std::string& text) {
  // The library's serialiser writes a quoted JSON string; drop the quotes.
  const std::string quoted =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The serialised string has at least its two quotes, so the length cannot underflow; an empty
  // text gives an empty result.
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace host

namespace host {

std::string escapeControl(const std::string& text) {
  constexpr unsigned char kFirstPrintable = 0x20, kDelete = 0x7F;
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= kFirstPrintable && byte != kDelete) {
      out.push_back(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\r') {
      out += "\\r";
    } else {
      // Holds the longest form, four characters such as \x1b, and the terminating NUL.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    }
  }
  return out;
}

std::string csvCell(const std::string& text, CsvQuoting quoting) {
  const bool guarded = quoting == CsvQuoting::Guarded;
  if (!guarded && text.find_first_of(kCsvNeedsQuotes) == std::string::npos) return text;
  std::string cell(1, kCsvQuote);
  // strchr also finds the terminating NUL of its list, so a leading NUL byte must be ruled out
  // first.
  if (guarded && !text.empty() && text[0] != '\0' &&
      std::strchr(kFormulaStarts, text[0]) != nullptr) {
    cell += kFormulaGuard;
  }
  for (char c : text) {
    if (c == kCsvQuote) cell += kCsvQuote;
    cell += c;
  }
  return cell + kCsvQuote;
}

}  // namespace host
