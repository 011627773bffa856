// Debian's Chromium, headless, as the tests' browser: it opens a page,
// runs its script and gives the document as it then stands, with every
// message the page wrote to its console. Each run has its own throwaway
// profile and home (the crash handler keeps its database there, not in the
// machine's home), and every process it started is ended afterwards: its
// own process group, and the crash handlers, which leave the group, known by
// that home in their command line.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct BrowserRun {
  bool exited = false;  // exited by itself before the deadline, status 0
  std::string dom;
  std::vector<std::string> console;  // the page's console messages
  std::string log;                   // the browser's whole standard error
  double seconds = 0;                // wall time of the run
  int leftOver = -1;                 // processes still there once it ended
};

// A file URL of an absolute path, every byte but letters, digits, '/' and
// "-._~" percent-encoded.
std::string fileUrl(const std::string& path);

// The browser's path; empty when it is not installed.
std::string browserPath();

// --dump-dom of the URL. Pages may read files beside them (a test's page
// drives a report through an iframe).
BrowserRun dumpDom(const std::string& url, double timeoutSeconds = 60);

// --screenshot of the URL into pngPath, at width x height.
BrowserRun screenshot(const std::string& url, const std::string& pngPath, int width, int height,
                      double timeoutSeconds = 60);

// --print-to-pdf of the URL into pdfPath, as "print to PDF" would (no
// header or footer).
BrowserRun printToPdf(const std::string& url, const std::string& pdfPath,
                      double timeoutSeconds = 60);

}  // namespace testing_support
