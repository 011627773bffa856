// One PNG page drawn with PLplot's Cairo device. The library is handed a
// stream into memory rather than a file name: it reads "%" in a name as a
// family-member pattern and asks on standard input for another name when it
// cannot open one. The finished picture is then written by us, whole, in
// place of any file at the path, or not at all.
#pragma once

#include "Rgb.h"

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace report {

class PngPage {
 public:
  PngPage() = default;
  ~PngPage();
  PngPage(const PngPage&) = delete;
  PngPage& operator=(const PngPage&) = delete;

  // Starts a width x height page with colour map 0 set to the palette (its
  // first entry is the background). False, with the reason, when the Cairo
  // device is missing or the memory stream cannot be made.
  bool begin(int width, int height, const Rgb* palette, int colours, std::string& error);
  // Ends the page and hands over the picture's bytes, to be written or
  // embedded; false when the library produced none.
  bool finishBytes(std::string& png, std::string& error);

 private:
  static ssize_t append(void* page, const char* bytes, size_t count);
  static int closed(void* page);

  std::FILE* stream_ = nullptr;
  std::string bytes_;
  bool streamClosed_ = false;
  bool started_ = false;
};

// The output path that names standard output.
inline constexpr char kStandardOutput[] = "-";

// Writes a finished output whole in place of any file at path (or to
// standard output for "-"); false with the reason, naming what and path.
bool writeOutput(const std::string& path, const std::string& bytes, const std::string& what,
                 std::string& error);

// Text as PLplot shows it: "#" starts its escapes, so it is doubled, and
// invalid UTF-8 and control characters (a video's name may hold any bytes)
// become U+FFFD, as PLplot drops a whole string it cannot decode.
std::string plotText(const std::string& text);

}  // namespace report
