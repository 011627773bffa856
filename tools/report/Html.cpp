#include "Html.h"

#include "Chart.h"
#include "host/Text.h"

#include <openssl/evp.h>

#include <cstddef>

namespace report {

namespace {

// For the screen, and a print sheet that keeps one run's report on one page.
const char kSharedStyle[] = R"(
body { font-family: "DejaVu Sans", Arial, sans-serif; margin: 1.5em; color: #1e1e1e; }
h1 { font-size: 1.4em; margin: 0 0 0.6em; word-break: break-all; }
h2 { font-size: 1.1em; margin: 1.2em 0 0.4em; }
table { border-collapse: collapse; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.5em; text-align: left; vertical-align: top; }
th { background: #eef1f6; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
img.chart { max-width: 100%; height: auto; border: 1px solid #ddd; }
.pass { color: #14823c; } .fail { color: #c81e1e; }
code { word-break: break-all; }
@media print {
  @page { size: A4; margin: 12mm; }
  body { margin: 0; font-size: 9pt; }
  h1 { font-size: 13pt; } h2 { font-size: 10.5pt; margin: 0.6em 0 0.2em; }
  img.chart { max-height: 95mm; width: auto; border: none; }
  .noprint { display: none; }
  table, img { break-inside: avoid; }
}
)";

}  // namespace

std::string escapeHtml(const std::string& text) {
  std::string out;
  for (char c : host::sanitizeForXml(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
      case '\n':
      case '\r':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// OpenSSL's encoder (linked already for the script's digest): four
// characters for every three bytes begun, and a final NUL.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

// The CSP source that lets exactly this script run: its SHA-256. Any other
// script, an inline event handler among them, is refused by the browser.
std::string scriptSource(const std::string& script) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_Digest(script.data(), script.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    return "'none'";
  return "'sha256-" + base64(std::string(reinterpret_cast<const char*>(digest), size)) + "'";
}

}  // namespace

std::string pngDataUri(const std::string& png) { return "data:image/png;base64," + base64(png); }

std::string chartImage(const std::string& id, const std::string& alt, const std::string& png) {
  return "<img class=\"chart\" id=\"" + id + "\" alt=\"" + escapeHtml(alt) + "\" width=\"" +
         std::to_string(kChartWidth) + "\" height=\"" + std::to_string(kChartHeight) + "\" src=\"" +
         pngDataUri(png) + "\">\n";
}

std::string htmlDocument(const HtmlPage& page) {
  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // Nothing but the pictures allowed may be fetched, and only the page's
  // own script may run.
  html += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src " +
          std::string(page.imageSources) + "; style-src 'unsafe-inline'; script-src " +
          (page.script.empty() ? std::string("'none'") : scriptSource(page.script)) + "\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  html += "<title>" + escapeHtml(page.title) + "</title>\n";
  html += "<style>" + std::string(kSharedStyle) + page.style + "</style>\n</head>\n<body>\n";
  html += page.body;
  if (!page.script.empty()) html += "<script>" + page.script + "</script>\n";
  return html + "</body>\n</html>\n";
}

}  // namespace report
