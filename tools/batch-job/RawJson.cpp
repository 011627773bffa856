/*
 * Checks a whole text against the JSON grammar and cuts out each top-level value as the exact
 * characters it was written with. topLevelMembers runs a Scanner whose one position moves forward
 * through the text; object, array and value call one another for nested input, and a false from
 * any of them ends the scan. Only the outermost object stores members. kindOf and decodeString
 * then work on the pieces cut out.
 */
#include "RawJson.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstring>

namespace batch {
namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr int kUnicodeEscapeDigits = 4;
const char kWhitespace[] = " \t\n\r";
const char kEscapable[] = "\"\\/bfnrtu";
const char* const kLiterals[] = {"true", "false", "null"};

// A validating scanner over one text: each step advances past one
// well-formed element or reports false.
class Scanner {
 public:
  explicit Scanner(const std::string& text) : t_(text) {}

  bool object(RawMembers* members, int depth) {
    if (tooDeep(depth) || !eat('{')) return false;
    if (eat('}')) return true;
    do {
      const size_t keyStart = at();
      if (!string()) return false;
      const std::string key = t_.substr(keyStart, i_ - keyStart);
      if (!eat(':')) return false;
      // at() skips the blanks first and a value stops after its own last character, so {"a" : 1.50
      // } stores exactly 1.50.
      const size_t valueStart = at();
      if (!value(depth + 1)) return false;
      if (members != nullptr) storeMember(*members, key, t_.substr(valueStart, i_ - valueStart));
    } while (eat(','));
    return eat('}');
  }

  bool atEnd() {
    space();
    return i_ == t_.size();
  }

  bool wentTooDeep() const { return tooDeep_; }

 private:
  // Remembers a hit for good, so that once the scan has failed topLevelMembers can tell depth from
  // bad syntax. The outermost object is depth 0, so depths 0 to 255 pass and a 257th level is
  // refused.
  bool tooDeep(int depth) {
    tooDeep_ = tooDeep_ || depth >= kMaxJsonDepth;
    return tooDeep_;
  }

  static void storeMember(RawMembers& members, const std::string& key, const std::string& raw) {
    if (const auto name = decodeString(key)) members[*name] = raw;
  }

  size_t at() {
    space();
    return i_;
  }
  void space() {
    while (i_ < t_.size() && std::strchr(kWhitespace, t_[i_]) != nullptr && t_[i_] != '\0') ++i_;
  }
  // Passes over blanks even when c is not there, so after a failed eat another character can be
  // tried. next() skips none, which keeps "1 .5" from counting as one number.
  bool eat(char c) {
    if (at() >= t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool peek(char c) { return at() < t_.size() && t_[i_] == c; }

  bool value(int depth) {
    if (peek('{')) return object(nullptr, depth);
    if (peek('[')) return array(depth);
    if (peek('"')) return string();
    for (const char* word : kLiterals) {
      if (t_.compare(i_, std::strlen(word), word) == 0) {
        i_ += std::strlen(word);
        return true;
      }
    }
    return number();
  }

  bool array(int depth) {
    if (tooDeep(depth) || !eat('[')) return false;
    if (eat(']')) return true;
    do {
      if (!value(depth + 1)) return false;
    } while (eat(','));
    return eat(']');
  }

  bool string() {
    if (!eat('"')) return false;
    while (i_ < t_.size()) {
      const unsigned char c = static_cast<unsigned char>(t_[i_++]);
      if (c == '"') return true;
      if (c < kFirstPrintable) return false;
      if (c == '\\' && !escape()) return false;
    }
    return false;
  }

  bool escape() {
    // strchr also finds the NUL that ends kEscapable, so a NUL byte in the text is ruled out
    // first.
    if (i_ >= t_.size() || t_[i_] == '\0' || std::strchr(kEscapable, t_[i_]) == nullptr)
      return false;
    if (t_[i_++] != 'u') return true;
    for (int k = 0; k < kUnicodeEscapeDigits; ++k, ++i_) {
      if (i_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[i_]))) return false;
    }
    return true;
  }

  bool digits() {
    const size_t from = i_;
    while (i_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[i_]))) ++i_;
    return i_ > from;
  }
  bool next(char c) {
    if (i_ >= t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool number() {
    next('-');
    // After a leading 0 no further digit is taken: in "01" the 1 is left over and the caller
    // refuses it.
    if (!next('0') && !(i_ < t_.size() && t_[i_] != '0' && digits())) return false;
    if (next('.') && !digits()) return false;
    if (next('e') || next('E')) {
      if (!next('+')) next('-');
      return digits();
    }
    return true;
  }

  const std::string& t_;
  size_t i_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

std::string tooDeepText() {
  return "is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

std::optional<RawMembers> topLevelMembers(const std::string& text, std::string* why) {
  RawMembers members;
  Scanner scanner(text);
  if (scanner.object(&members, 0) && scanner.atEnd()) return members;
  if (why != nullptr) *why = scanner.wentTooDeep() ? tooDeepText() : kNoObjectText;
  return std::nullopt;
}

RawKind kindOf(const std::string& raw) {
  switch (raw.empty() ? '\0' : raw[0]) {
    case '"':
      return RawKind::String;
    case '{':
    case '[':
      return RawKind::Nested;
    case 'n':
      return RawKind::Null;
    case 't':
    case 'f':
      return RawKind::Literal;
    default:
      return RawKind::Number;
  }
}

std::optional<std::string> decodeString(const std::string& raw) {
  // With no backslash the text between the quotes is already the value; the quotes are assumed
  // here, not checked.
  if (raw.size() >= 2 && raw.find('\\') == std::string::npos) return raw.substr(1, raw.size() - 2);
  try {
    return nlohmann::json::parse(raw).get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace batch
