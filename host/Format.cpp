#include "Format.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <locale.h>

namespace host {
namespace {

// One "C" locale for the whole process, installed per call with uselocale so
// neither the global locale nor other threads are disturbed.
locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

class ScopedCLocale {
 public:
  ScopedCLocale() : previous_(uselocale(cLocale())) {}
  ~ScopedCLocale() { uselocale(previous_); }
  ScopedCLocale(const ScopedCLocale&) = delete;
  ScopedCLocale& operator=(const ScopedCLocale&) = delete;

 private:
  locale_t previous_;
};

}  // namespace

std::string format(const char* fmt, ...) {
  ScopedCLocale c;
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (length > 0) {
    out.resize(static_cast<size_t>(length));
    std::vsnprintf(&out[0], out.size() + 1, fmt, args);
  }
  va_end(args);
  return out;
}

}  // namespace host
