/*
 * Builds the HTML page for a batch of runs out of a table of texts. batchReportHtml first has
 * batchTotals count the outcomes, then feeds those counts to the totals table and the outcome
 * filter, and the table itself to the run rows. The embedded script takes over in the browser,
 * finding its elements by the ids and data attributes written here, so the markup and the script
 * have to change together. Cell texts pass through escapeHtml on their way into the page, while
 * links go in as they are given.
 */
#include "BatchReport.h"

#include "Html.h"
#include "ResultFields.h"
#include "host/Format.h"
#include "host/Paths.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace report {

namespace {

// Flag cells are compared with these texts exactly, so "False" or "0" counts as neither.
const char kTrue[] = "true", kFalse[] = "false";
const char kUnreserved[] = "-._~";

// A raw string, so the backslashes of the arrow escapes reach the stylesheet intact. The arrows
// hang on the aria-sort attribute, which sortBy in the script moves to the clicked heading.
const char kBatchStyle[] = R"(
.scroll { overflow-x: auto; }
table.runs { font-size: 0.85em; }
table.runs td { white-space: nowrap; }
table.runs th { cursor: pointer; user-select: none; white-space: nowrap; }
#all { margin-left: 0.5em; }
table.runs th[aria-sort=ascending]::after { content: " \25B2"; }
table.runs th[aria-sort=descending]::after { content: " \25BC"; }
@media print { table.runs { font-size: 6pt; } }
)";

// Sorts the run table by a clicked column (numbers as numbers when every
// filled cell of it is one; again to reverse; ties keep their order), shows
// only the rows of the chosen outcome, and of those the first page until
// "show all" is pressed. Rows past the page are hidden from the start: a
// browser lays out a hidden row for nothing, and 10,000 laid-out rows take
// it seconds.
const char kBatchScript[] = R"(
(function () {
  "use strict";
  var table = document.getElementById("runs");
  var body = table.tBodies[0];
  var heads = table.tHead.rows[0].cells;
  var outcomeColumn = Number(table.getAttribute("data-outcome-column"));
  var limit = Number(table.getAttribute("data-page-rows"));
  var outcome = document.getElementById("outcome");
  function text(row, column) { return row.cells[column].textContent; }
  function numeric(rows, column) {
    for (var i = 0; i < rows.length; i++) {
      var t = text(rows[i], column);
      if (t !== "" && isNaN(Number(t))) return false;
    }
    return true;
  }
  function show() {
    var wanted = outcome.value, matching = 0, shown = 0;
    Array.prototype.forEach.call(body.rows, function (row) {
      var match = wanted === "" || text(row, outcomeColumn) === wanted;
      if (match) matching++;
      row.hidden = !(match && shown < limit);
      if (!row.hidden) shown++;
    });
    document.getElementById("shown").textContent = String(shown);
    document.getElementById("matching").textContent = String(matching);
    document.getElementById("all").hidden = shown === matching;
  }
  function sortBy(column) {
    var rows = Array.prototype.slice.call(body.rows);
    var ascending = heads[column].getAttribute("aria-sort") !== "ascending";
    var asNumbers = numeric(rows, column);
    var keyed = rows.map(function (row, i) {
      var t = text(row, column);
      return { row: row, i: i, key: asNumbers ? (t === "" ? -Infinity : Number(t)) : t };
    });
    keyed.sort(function (a, b) {
      var c = a.key < b.key ? -1 : (a.key > b.key ? 1 : 0);
      return (ascending ? c : -c) || a.i - b.i;
    });
    for (var h = 0; h < heads.length; h++) heads[h].removeAttribute("aria-sort");
    heads[column].setAttribute("aria-sort", ascending ? "ascending" : "descending");
    var fragment = document.createDocumentFragment();
    keyed.forEach(function (k) { fragment.appendChild(k.row); });
    body.appendChild(fragment);
    show();
  }
  Array.prototype.forEach.call(heads, function (head, column) {
    head.addEventListener("click", function () { sortBy(column); });
  });
  outcome.addEventListener("change", show);
  document.getElementById("all").addEventListener("click", function () {
    limit = Infinity;
    show();
  });
})();
)";

// A name that is not found gives columns.size(), one past the last index, which cell() turns into
// null for a row no longer than the header.
std::size_t columnOf(const BatchTable& table, const char* name) {
  return static_cast<std::size_t>(std::find(table.columns.begin(), table.columns.end(), name) -
                                  table.columns.begin());
}

// Null for a row too short to have the column, so callers can tell a missing cell from an empty
// one. The pointer is into the row and lasts only as long as the row is unchanged.
const std::string* cell(const std::vector<std::string>& row, std::size_t column) {
  return column < row.size() ? &row[column] : nullptr;
}

std::string percentEncoded(const std::string& part) {
  std::string out;
  for (char c : part) {
    // isalnum is undefined for negative values, which a plain char holding a UTF-8 byte may have.
    // The unsigned value also keeps the hex at two digits.
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || std::strchr(kUnreserved, c) != nullptr) {
      out += c;
    } else {
      // Works byte by byte: a space becomes %20, a slash %2F, and a two-byte UTF-8 character two
      // such groups.
      out += host::format("%%%02X", u);
    }
  }
  return out;
}

std::string totalsTable(const BatchTotals& t) {
  std::string html = "<table class=\"totals\" id=\"totals\">\n";
  // The name goes in as markup, so a caller with text from the table must escape it first.
  const auto line = [&](const std::string& name, int count) {
    html += "<tr><th>" + name + "</th><td class=\"num\">" + std::to_string(count) + "</td></tr>\n";
  };
  line("Runs", t.runs);
  line(std::string("Completed (") + kCompletedOutcome + ")", t.completed);
  // The map keeps its keys sorted, so the failed outcomes are listed in the same order here and in
  // the filter.
  for (const auto& failed : t.failedByOutcome) line("Failed: " + escapeHtml(failed.first), failed.second);
  line("QC failed", t.qcFailed);
  line("Unable to test", t.unableToTest);
  return html + "</table>\n";
}

// The options carry no value attribute except "all", so the browser takes an option's text as its
// value, and the script compares that with the text of the outcome cell.
std::string outcomeFilter(const BatchTotals& t) {
  std::string html = "<p class=\"noprint\"><label>Outcome <select id=\"outcome\">"
                     "<option value=\"\">all</option>";
  if (t.completed > 0) html += std::string("<option>") + kCompletedOutcome + "</option>";
  for (const auto& failed : t.failedByOutcome) html += "<option>" + escapeHtml(failed.first) + "</option>";
  // The script does not run show() on loading, so these first numbers must agree with the rows
  // runsTable leaves visible: 1000 runs read "250 of 1000" with the button present, 120 runs read
  // "120 of 120" with it hidden.
  const int shown = std::min(t.runs, kPageRows);
  return html + "</select></label> <span id=\"shown\">" + std::to_string(shown) +
         "</span> of <span id=\"matching\">" + std::to_string(t.runs) +
         "</span> runs shown<button id=\"all\" type=\"button\"" + (shown == t.runs ? " hidden" : "") +
         ">show all</button>; click a column's name to sort by it.</p>\n";
}

std::string runsTable(const BatchTable& table) {
  const std::size_t folder = columnOf(table, kFolderColumn);
  std::string html = "<div class=\"scroll\"><table class=\"runs\" id=\"runs\" data-outcome-column=\"" +
                     std::to_string(columnOf(table, kOutcomeColumn)) + "\" data-page-rows=\"" +
                     std::to_string(kPageRows) + "\">\n<thead><tr>";
  for (const std::string& name : table.columns) html += "<th>" + escapeHtml(name) + "</th>";
  html += "</tr></thead>\n<tbody>\n";
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    // Rows 0 to 249 start visible and the rest hidden, the same limit the script reads from
    // data-page-rows.
    html += r < static_cast<std::size_t>(kPageRows) ? "<tr>" : "<tr hidden>";
    // Goes by the header rather than the row: a short row is filled up with empty cells, because
    // the script indexes the cells of every row by column, and cells beyond the header are
    // dropped.
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
      const std::string* text = cell(table.rows[r], c);
      const std::string shown = text != nullptr ? escapeHtml(*text) : "";
      // links may be shorter than rows; a run without a link shows its folder as plain text. The
      // link is not escaped below, so it must already be fit for an attribute, as linkTo's result
      // is.
      const bool linked = c == folder && r < table.links.size() && !table.links[r].empty();
      html += linked ? "<td><a href=\"" + table.links[r] + "\">" + shown + "</a></td>"
                     : "<td>" + shown + "</td>";
    }
    html += "</tr>\n";
  }
  return html + "</tbody>\n</table></div>\n";
}

}  // namespace

BatchTotals batchTotals(const BatchTable& table) {
  const std::size_t outcome = columnOf(table, kOutcomeColumn);
  const std::size_t qc = columnOf(table, resultField(Field::QC).jsonKey);
  const std::size_t unable = columnOf(table, resultField(Field::IsUnableToTest).jsonKey);
  BatchTotals totals;
  for (const auto& row : table.rows) {
    ++totals.runs;
    const std::string* ended = cell(row, outcome);
    // A row with no outcome cell is counted as failed under the empty name, so completed and the
    // failed counts always add up to runs.
    const std::string name = ended != nullptr ? *ended : "";
    if (name == kCompletedOutcome) {
      ++totals.completed;
    } else {
      ++totals.failedByOutcome[name];
    }
    const std::string* passed = cell(row, qc);
    const std::string* unableCell = cell(row, unable);
    // Adds 1 when the comparison holds. A missing cell adds nothing, and a run may count both here
    // and as unable to test, whatever its outcome.
    totals.qcFailed += passed != nullptr && *passed == kFalse;
    totals.unableToTest += unableCell != nullptr && *unableCell == kTrue;
  }
  return totals;
}

// The parts are encoded separately and joined by a literal slash, so a slash inside either name
// becomes %2F and cannot add a path level.
std::string linkTo(const std::string& folder, const std::string& file) {
  return percentEncoded(folder) + "/" + percentEncoded(file);
}

std::string batchReportHtml(const std::string& root, const BatchTable& table,
                            const std::string& trendPng) {
  const BatchTotals totals = batchTotals(table);
  HtmlPage page;
  page.title = "Batch report: " + root;
  page.style = kBatchStyle;
  page.script = kBatchScript;
  std::string& body = page.body;
  // Trailing slashes are dropped before the last component is taken for the heading: "out/b7//"
  // becomes "out/b7". The size check leaves a root of "/" as it is.
  std::string name = root;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  body = "<h1>Batch report: <code>" + escapeHtml(host::lastPathComponent(name)) + "</code></h1>\n";
  body += "<p>Root folder <code>" + escapeHtml(root) + "</code>; each run's folder links its own report.</p>\n";
  body += "<h2>Totals</h2>\n" + totalsTable(totals);
  body += "<h2>Trend</h2>\n";
  if (trendPng.empty()) {
    body += "<p class=\"note\">No run saved measures: no trend to draw.</p>\n";
  } else {
    body += chartImage("trend", "Trend chart of MSC and score of the runs", trendPng);
  }
  body += "<h2>Runs</h2>\n" + outcomeFilter(totals) + runsTable(table);
  return htmlDocument(page);
}

}  // namespace report
