// Text editing and encodings used by the run log, the result files, the
// signal dump and the tools' CSV files.
#pragma once

#include <string>

namespace host {

// Every occurrence of c removed.
std::string removeAll(const std::string& text, char c);
// Every occurrence of the literal, case-sensitive substring removed, matched
// left to right without overlap.
std::string removeAll(const std::string& text, const std::string& sub);

// Text as UTF-8 bytes. Our texts are held as UTF-8, so this is the identity.
std::string encodeUtf8(const std::string& text);
// One byte per character: every non-ASCII byte becomes '?'.
std::string encodeAscii(const std::string& text);
// UTF-16 little-endian preceded by the byte-order mark FF FE. Invalid UTF-8
// is replaced by U+FFFD first.
std::string encodeUtf16LeWithBom(const std::string& text);

// A text made safe to hold in an XML 1.0 document and in JSON: invalid UTF-8,
// and every character XML 1.0 cannot hold (control characters other than
// tab, line feed and carriage return, U+FFFE, U+FFFF), become U+FFFD.
std::string sanitizeForXml(const std::string& text);
// XML element text: only &, < and > are escaped, and a carriage return as a
// character reference (read back raw it would become a line feed), so
// ordinary names keep their bytes.
std::string escapeXmlText(const std::string& text);
// JSON string contents (without the quotes): quote, backslash and control
// characters escaped.
std::string escapeJsonText(const std::string& text);

// A text from the command line or a file name made one line of a log or of
// the host protocol: the bytes 0x00-0x1F and 0x7F become \n, \t, \r or
// \xHH; every other byte, a backslash too, stays as it is.
std::string escapeControl(const std::string& text);

// A CSV cell of a text; a quoted one has every quote in it doubled.
// AsNeeded quotes only a text that holds a comma, a quote or a line break
// (the history's export, where a number stays bare). Guarded quotes every
// text and puts a ' before one a spreadsheet would take for a formula (it
// begins with =, +, -, @, a tab or a carriage return), so it shows as text.
enum class CsvQuoting { AsNeeded, Guarded };
std::string csvCell(const std::string& text, CsvQuoting quoting);

}  // namespace host
