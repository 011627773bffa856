// The pieces every HTML page of the reports is made of: escaped text, an
// embedded picture and the page around a body. Pages are self-contained:
// no file, script or font is fetched, so a report can be mailed or archived
// on its own; only the batch's report may show pictures beside it.
#pragma once

#include <string>

namespace report {

// Text made safe as element content and as a quoted attribute value:
// &, <, >, " and ' become references, and invalid UTF-8 and control
// characters (file names may hold any bytes) become U+FFFD.
std::string escapeHtml(const std::string& text);

// A PNG's bytes as a data: URI for an img element.
std::string pngDataUri(const std::string& png);

// A chart's PNG as an img element of the chart's own size; alt is escaped here.
std::string chartImage(const std::string& id, const std::string& alt, const std::string& png);

// The whole document: the shared screen and print style sheets, the page's
// own style and script (plain text of ours, never from a record), the body.
// The pictures a page may show: embedded ones only, or those and the files
// of its own origin. For a page over http that is its server; for a file://
// page Chromium takes any file: URL, and the page names only its folder's.
inline constexpr char kEmbeddedImages[] = "data:";
inline constexpr char kEmbeddedAndOwnImages[] = "data: 'self'";
struct HtmlPage {
  std::string title;  // escaped here
  std::string style;
  std::string body;
  std::string script;
  const char* imageSources = kEmbeddedImages;
};
std::string htmlDocument(const HtmlPage& page);

}  // namespace report
