/*
 * Draws one chart page into memory and delivers finished outputs. begin opens a stdio stream whose
 * writes land in bytes_ and starts the page on it; the caller then draws through PLplot's global
 * state, and finishBytes ends the page and swaps the bytes out. The stream keeps the object's
 * address, so the object must stay in place from begin until the stream is closed.
 */
#include "PngPage.h"

#include "host/Files.h"
#include "host/Text.h"

#include <plplot.h>

#include <cerrno>
#include <cstring>

namespace report {

namespace {

const char kDevice[] = "pngcairo";
constexpr int kMaxDevices = 128;

bool deviceAvailable() {
  const char* menus[kMaxDevices];
  const char* names[kMaxDevices];
  const char** menuList = menus;
  const char** nameList = names;
  int count = kMaxDevices;
  // count goes in as the room in the arrays and comes back as the number of devices listed.
  plgDevs(&menuList, &nameList, &count);
  for (int i = 0; i < count; ++i) {
    if (std::string(nameList[i]) == kDevice) return true;
  }
  return false;
}

}  // namespace

PngPage::~PngPage() {
  // Ending the page may still write to the stream, so this comes before fclose.
  if (started_) plend();
  if (stream_ != nullptr && !streamClosed_) std::fclose(stream_);
}

ssize_t PngPage::append(void* page, const char* bytes, size_t count) {
  static_cast<PngPage*>(page)->bytes_.append(bytes, count);
  return static_cast<ssize_t>(count);
}

// The library closes the stream it was given when the page ends.
int PngPage::closed(void* page) {
  static_cast<PngPage*>(page)->streamClosed_ = true;
  return 0;
}

bool PngPage::begin(int width, int height, const Rgb* palette, int colours, std::string& error) {
  if (!deviceAvailable()) {
    error = "PLplot has no pngcairo device: install the package plplot-driver-cairo";
    return false;
  }
  cookie_io_functions_t calls{};
  calls.write = &PngPage::append;
  calls.close = &PngPage::closed;
  stream_ = fopencookie(this, "w", calls);
  if (stream_ == nullptr) {
    error = "cannot make a memory stream for the chart";
    return false;
  }
  // Device, stream, size and colours go before plinit, which opens the device with them.
  plsdev(kDevice);
  plsfile(stream_);
  plspage(0, 0, width, height, 0, 0);
  for (int c = 0; c < colours; ++c) plscol0(c, palette[c].r, palette[c].g, palette[c].b);
  plinit();
  started_ = true;
  pladv(0);
  return true;
}

bool PngPage::finishBytes(std::string& png, std::string& error) {
  plend();
  started_ = false;
  // Closing flushes what stdio still buffers into bytes_, so it comes before the test for an empty
  // picture.
  if (!streamClosed_) std::fclose(stream_);
  streamClosed_ = true;
  if (bytes_.empty()) {
    error = "PLplot produced no picture";
    return false;
  }
  png.swap(bytes_);
  return true;
}

bool writeOutput(const std::string& path, const std::string& bytes, const std::string& what,
                 std::string& error) {
  if (path == kStandardOutput) {
    // A full disk may show only at the flush, so its result counts too.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() &&
        std::fflush(stdout) == 0) {
      return true;
    }
    error = "cannot write " + what + " to standard output: " + std::strerror(errno);
    return false;
  }
  std::string why;
  if (!host::writeWholeFile(path, bytes, host::WriteMode::Atomic, &why)) {
    error = "cannot write " + what + " " + path + (why.empty() ? "" : ": " + why);
    return false;
  }
  return true;
}

std::string plotText(const std::string& text) {
  std::string out;
  for (char c : host::sanitizeForXml(text)) out += c == '#' ? std::string("##") : std::string(1, c);
  return out;
}

}  // namespace report
