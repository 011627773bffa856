#include "BatchReport.h"

#include "BatchTrend.h"
#include "FrameStrip.h"
#include "Html.h"
#include "OutcomeLines.h"
#include "ResultFields.h"
#include "Trend.h"
#include "tools/batch-job/BatchProtocol.h"
#include "host/Format.h"
#include "host/Paths.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

namespace report {

const char* const kCompletedOutcome = kEndLine;

namespace {

// Flag cells are compared with these texts exactly, so "False" or "0" counts as neither.
const char kTrue[] = "true", kFalse[] = "false";
const char kUnreserved[] = "-._~";

const char kBatchStyle[] = R"(
.scroll { overflow: auto; max-height: 85vh; }
table.runs { font-size: 0.8em; }
table.runs td { white-space: nowrap; }
table.runs th, table.runs td { padding: 0.15em 0.3em; }
table.runs th { cursor: pointer; user-select: none; white-space: nowrap; position: sticky; top: 0; z-index: 1; }
#all { margin-left: 0.5em; }
.filters label, .columns label { margin-right: 0.8em; white-space: nowrap; }
table.runs th[aria-sort=ascending]::after { content: " \25B2"; }
table.runs th[aria-sort=descending]::after { content: " \25BC"; }
@media print { table.runs { font-size: 6pt; } .scroll { max-height: none; overflow: visible; } }
)";

// A run's frame strip as a thumbnail under its folder's name (a column of
// its own would widen the table past a 1,280 pixel window), and on pointing
// at it or focusing its link the strip at its own width: a transform, so no
// row moves, growing rightwards over the table.
constexpr int kThumbnailWidth = 120;
constexpr int kThumbnailZoom = kStripMaxWidth / kThumbnailWidth;
const std::string kThumbnailStyle =
    "#runs img.frames { display: block; height: auto; margin-top: 0.15em; }\n"
    "#runs a:hover > img.frames, #runs a:focus > img.frames { position: relative; z-index: 2; "
    "transform: scale(" +
    std::to_string(kThumbnailZoom) +
    "); transform-origin: left top; box-shadow: 0 0 0.4em #555; }\n"
    "#runs.hide-frames img.frames { display: none; }\n";

// A thumbnail of a row past the first page has its source only once its
// row is shown: a browser that loads every picture at once (a headless one
// does) would otherwise read every strip of the batch. It runs first, so it
// sees the rows the other script shows as it starts.
const char kThumbnailScript[] = R"js(
(function () {
  "use strict";
  function source(row) {
    var image = row.querySelector("img[data-src]");
    if (!image) return;
    image.src = image.getAttribute("data-src");
    image.removeAttribute("data-src");
  }
  new MutationObserver(function (changes) {
    changes.forEach(function (change) { if (!change.target.hidden) source(change.target); });
  }).observe(document.getElementById("runs").tBodies[0],
             { subtree: true, attributes: true, attributeFilter: ["hidden"] });
})();
)js";

// Sorts the run table by a clicked column (numbers as numbers when every
// filled cell of it is one; again to reverse; ties keep their order), shows
// only the rows every filter and the search let through, and of those the
// first page until "show all" is pressed. Each filter's choices count the
// runs the other filters let through. The filter lives in the URL's fragment,
// so a link reopens it. Rows past the page are hidden from the start: a
// browser lays out a hidden row for nothing, and 10,000 laid-out rows take
// it seconds; a row's hidden flag is set only when it changes. Texts from
// the rows are only ever read and written as text.
const char kBatchScript[] = R"js(
(function () {
  "use strict";
  var table = document.getElementById("runs");
  var body = table.tBodies[0];
  var heads = table.tHead.rows[0].cells;
  var limit = Number(table.getAttribute("data-page-rows"));
  var selects = Array.prototype.slice.call(document.querySelectorAll("select.filter"));
  var search = document.getElementById("search");
  var searchColumns = search.getAttribute("data-columns").split(" ").filter(Boolean).map(Number);
  function text(row, column) {
    var cell = row.cells[column];
    return cell ? cell.textContent : "";
  }
  var runs = Array.prototype.map.call(body.rows, function (row) {
    return {
      row: row,
      shown: !row.hidden,
      values: selects.map(function (s) { return text(row, Number(s.getAttribute("data-column"))); }),
      name: searchColumns.map(function (c) { return text(row, c); }).join("\n").toLowerCase()
    };
  });
  function numeric(column) {
    for (var i = 0; i < runs.length; i++) {
      var t = text(runs[i].row, column);
      if (t !== "" && isNaN(Number(t))) return false;
    }
    return true;
  }
  function countChoices(counts, totals) {
    selects.forEach(function (s, f) {
      Array.prototype.forEach.call(s.options, function (o) {
        var n = o.value === "" ? totals[f] : (counts[f].get(o.value) || 0);
        o.textContent = (o.value === "" ? "all" : o.value) + " (" + n + ")";
      });
    });
  }
  function writeFragment() {
    var params = new URLSearchParams();
    selects.forEach(function (s) { if (s.value !== "") params.set(s.getAttribute("data-key"), s.value); });
    if (search.value !== "") params.set(search.getAttribute("data-key"), search.value);
    var fragment = params.toString();
    if (fragment === location.hash.replace(/^#/, "")) return;
    history.replaceState(null, "", fragment === "" ? location.pathname + location.search : "#" + fragment);
  }
  function readFragment() {
    var params = new URLSearchParams(location.hash.replace(/^#/, ""));
    selects.forEach(function (s) {
      var wanted = params.get(s.getAttribute("data-key")) || "";
      s.value = wanted;
      if (s.value !== wanted) s.value = "";
    });
    search.value = params.get(search.getAttribute("data-key")) || "";
  }
  function show() {
    var wanted = selects.map(function (s) { return s.value; });
    var needle = search.value.toLowerCase(), matching = 0, shown = 0;
    var counts = selects.map(function () { return new Map(); }), totals = selects.map(function () { return 0; });
    runs.forEach(function (run) {
      var found = needle === "" || run.name.indexOf(needle) !== -1, misses = 0, missed = -1;
      for (var f = 0; f < wanted.length; f++) {
        if (wanted[f] !== "" && run.values[f] !== wanted[f]) { misses++; missed = f; }
      }
      for (var g = 0; found && g < wanted.length; g++) {
        if (misses === 0 || (misses === 1 && missed === g)) {
          counts[g].set(run.values[g], (counts[g].get(run.values[g]) || 0) + 1);
          totals[g]++;
        }
      }
      var match = found && misses === 0;
      if (match) matching++;
      var visible = match && shown < limit;
      if (visible) shown++;
      if (run.shown !== visible) { run.row.hidden = !visible; run.shown = visible; }
    });
    countChoices(counts, totals);
    document.getElementById("shown").textContent = String(shown);
    document.getElementById("matching").textContent = String(matching);
    document.getElementById("all").hidden = shown === matching;
    writeFragment();
  }
  function sortBy(column) {
    var ascending = heads[column].getAttribute("aria-sort") !== "ascending";
    var asNumbers = numeric(column);
    var keyed = runs.map(function (run, i) {
      var t = text(run.row, column);
      return { run: run, i: i, key: asNumbers ? (t === "" ? -Infinity : Number(t)) : t };
    });
    keyed.sort(function (a, b) {
      var c = a.key < b.key ? -1 : (a.key > b.key ? 1 : 0);
      return (ascending ? c : -c) || a.i - b.i;
    });
    for (var h = 0; h < heads.length; h++) heads[h].removeAttribute("aria-sort");
    heads[column].setAttribute("aria-sort", ascending ? "ascending" : "descending");
    runs = keyed.map(function (k) { return k.run; });
    var fragment = document.createDocumentFragment();
    runs.forEach(function (run) { fragment.appendChild(run.row); });
    body.appendChild(fragment);
    show();
  }
  Array.prototype.forEach.call(heads, function (head, column) {
    head.addEventListener("click", function () { sortBy(column); });
  });
  selects.forEach(function (s) { s.addEventListener("change", show); });
  search.addEventListener("input", show);
  document.querySelectorAll("input.group").forEach(function (box) {
    box.addEventListener("change", function () {
      table.classList.toggle("hide-" + box.getAttribute("data-group"), !box.checked);
    });
  });
  document.getElementById("all").addEventListener("click", function () {
    limit = Infinity;
    show();
  });
  window.addEventListener("hashchange", function () { readFragment(); show(); });
  readFragment();
  show();
})();
)js";

// The column groups a reader shows or hides together: the measures shown at
// first, the versions and the run's provenance hidden, so the table fits a
// 1,280 pixel screen. The frames are no column but the thumbnails, with a
// box only when some run has a strip.
enum class Group { Run, Measures, Verdicts, Frames, Versions, Provenance, Outcomes };
struct GroupInfo {
  Group group;
  const char* id;
  const char* label;
  bool shown;
  bool thumbnails = false;
};
const GroupInfo kGroups[] = {{Group::Run, "run", "Run", true},
                             {Group::Measures, "measures", "Measures", true},
                             {Group::Verdicts, "verdicts", "Verdicts", true},
                             {Group::Frames, "frames", "Frames", true, true},
                             {Group::Versions, "versions", "Versions", false},
                             {Group::Provenance, "provenance", "Video, start, end and host", false},
                             // Hidden at first, so the table still fits a window; its filter works
                             // either way.
                             {Group::Outcomes, "outcomes", "Outcome name and reason", false}};

// Columns of names and messages, which may wrap rather than widen the table.
const char* const kWrappedColumns[] = {kFolderColumn, kOutcomeColumn, kReasonColumn,
                                       resultField(Field::FileName).jsonKey, batch::kVideoPath};

// The filters, each a choice among the values its column holds.
struct FilterInfo {
  const char* key;  // in the fragment, and the select's id
  const char* label;
  const char* column;
};
const FilterInfo kFilters[] = {
    {"outcome", "Outcome", kOutcomeColumn},
    // A summary of an older motion-batch has no such column, and no select.
    {"ended", "Outcome name", kOutcomeNameColumn},
    {"qc", "QC", resultField(Field::QC).jsonKey},
    {"unable", "Unable to test", resultField(Field::IsUnableToTest).jsonKey},
    {"camera", "Camera", resultField(Field::CameraId).jsonKey},
    {"score", "Score", resultField(Field::Score).jsonKey}};
const char kSearchKey[] = "q";
const char* const kSearchColumns[] = {kFolderColumn, resultField(Field::FileName).jsonKey};

Group groupOf(const std::string& column) {
  for (const ResultField& f : kResultFields) {
    if (column != f.jsonKey) continue;
    if (f.kind == FieldKind::Measure) return Group::Measures;
    if (f.kind == FieldKind::Score || f.kind == FieldKind::Flag) return Group::Verdicts;
    return f.field == Field::AppVersion || f.field == Field::AlgVersion ? Group::Versions
                                                                        : Group::Run;
  }
  for (const char* name : batch::kProvenanceMembers) {
    if (column == name) return Group::Provenance;
  }
  if (column == kOutcomeNameColumn || column == kReasonColumn) return Group::Outcomes;
  return Group::Run;
}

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

bool hasFrames(const BatchTable& table) {
  return std::any_of(table.frames.begin(), table.frames.end(),
                     [](const std::string& link) { return !link.empty(); });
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
  const auto line = [&](const std::string& name, int count) {
    html += "<tr><th>" + name + "</th><td class=\"num\">" + std::to_string(count) + "</td></tr>\n";
  };
  line("Runs", t.runs);
  line(std::string("Completed (") + kCompletedOutcome + ")", t.completed);
  for (const auto& failed : t.failedByOutcome)
    line("Failed: " + escapeHtml(failed.first), failed.second);
  line("QC failed", t.qcFailed);
  line("Unable to test", t.unableToTest);
  return html + "</table>\n";
}

// Per group, the rule that hides its columns while the table has the
// group's class; and the rule that lets the name columns wrap.
std::string columnStyle(const BatchTable& table) {
  std::string css;
  for (const GroupInfo& g : kGroups) {
    std::string selectors;
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
      if (groupOf(table.columns[c]) != g.group) continue;
      selectors += std::string(selectors.empty() ? "" : ", ") + "#runs.hide-" + g.id +
                   " tr > :nth-child(" + std::to_string(c + 1) + ")";
    }
    if (!selectors.empty()) css += selectors + " { display: none; }\n";
  }
  std::string wrapped;
  for (const char* name : kWrappedColumns) {
    const std::size_t c = columnOf(table, name);
    if (c < table.columns.size()) {
      wrapped += std::string(wrapped.empty() ? "" : ", ") + "#runs td:nth-child(" +
                 std::to_string(c + 1) + ")";
    }
  }
  if (!wrapped.empty())
    css += wrapped + " { white-space: normal; overflow-wrap: anywhere; min-width: 5em; }\n";
  return hasFrames(table) ? css + kThumbnailStyle : css;
}

// A column's distinct filled values, scores by their place on the scale.
std::vector<std::string> choicesOf(const BatchTable& table, std::size_t column) {
  std::set<std::string> seen;
  for (const auto& row : table.rows) {
    const std::string* text = cell(row, column);
    if (text != nullptr && !text->empty()) seen.insert(*text);
  }
  std::vector<std::string> choices(seen.begin(), seen.end());
  const auto rank = [](const std::string& t) {
    int score = 0;
    return parseScore(t, score) ? score : -1;
  };
  std::stable_sort(choices.begin(), choices.end(),
                   [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  return choices;
}

std::string filterSelect(const BatchTable& table, const FilterInfo& f) {
  const std::size_t column = columnOf(table, f.column);
  if (column >= table.columns.size()) return "";
  std::string html = std::string("<label>") + f.label + " <select class=\"filter\" id=\"" + f.key +
                     "\" data-key=\"" + f.key + "\" data-column=\"" + std::to_string(column) +
                     "\"><option value=\"\">all</option>";
  for (const std::string& choice : choicesOf(table, column)) {
    const std::string text = escapeHtml(choice);
    html += "<option value=\"" + text + "\">" + text + "</option>";
  }
  return html + "</select></label>";
}

std::string filters(const BatchTable& table, const BatchTotals& t) {
  std::string html = "<p class=\"noprint filters\">";
  for (const FilterInfo& f : kFilters) html += filterSelect(table, f);
  std::string columns;
  for (const char* name : kSearchColumns) {
    const std::size_t c = columnOf(table, name);
    if (c < table.columns.size()) columns += (columns.empty() ? "" : " ") + std::to_string(c);
  }
  html += std::string("<label>Folder or file <input type=\"search\" id=\"search\" data-key=\"") +
          kSearchKey + "\" data-columns=\"" + columns + "\"></label></p>\n";
  const int shown = std::min(t.runs, kPageRows);
  return html + "<p class=\"noprint\"><span id=\"shown\">" + std::to_string(shown) +
         "</span> of <span id=\"matching\">" + std::to_string(t.runs) +
         "</span> runs shown<button id=\"all\" type=\"button\"" +
         (shown == t.runs ? " hidden" : "") +
         ">show all</button>; click a column's name to sort by it.</p>\n";
}

std::string columnToggles(const BatchTable& table) {
  const bool frames = hasFrames(table);
  std::string html = "<p class=\"noprint columns\">Columns: ";
  for (const GroupInfo& g : kGroups) {
    if (g.thumbnails && !frames) continue;
    html += std::string("<label><input type=\"checkbox\" class=\"group\" data-group=\"") + g.id +
            "\"" + (g.shown ? " checked" : "") + "> " + g.label + "</label>";
  }
  return html + "</p>\n";
}

std::string hiddenGroupClasses() {
  std::string classes = "runs";
  for (const GroupInfo& g : kGroups) {
    if (!g.shown) classes += std::string(" hide-") + g.id;
  }
  return classes;
}

// A run's thumbnail linking its strip; nothing for a run without. Loaded
// only as its row comes near the view, and past the first page only once
// the row has been shown.
std::string thumbnail(const BatchTable& table, std::size_t row) {
  const std::string* link = cell(table.frames, row);
  if (link == nullptr || link->empty()) return "";
  const std::string url = escapeHtml(*link);
  const bool shown = row < static_cast<std::size_t>(kPageRows);
  return "<a href=\"" + url + "\"><img class=\"frames\" loading=\"lazy\" width=\"" +
         std::to_string(kThumbnailWidth) + "\" alt=\"Frame strip\" " +
         (shown ? "src" : "data-src") + "=\"" + url + "\"></a>";
}

std::string runsTable(const BatchTable& table) {
  const std::size_t folder = columnOf(table, kFolderColumn);
  std::string html = "<div class=\"scroll\"><table class=\"" + hiddenGroupClasses() +
                     "\" id=\"runs\" data-page-rows=\"" + std::to_string(kPageRows) +
                     "\">\n<thead><tr>";
  for (const std::string& name : table.columns) html += "<th>" + escapeHtml(name) + "</th>";
  html += "</tr></thead>\n<tbody>\n";
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    html += r < static_cast<std::size_t>(kPageRows) ? "<tr>" : "<tr hidden>";
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
      const std::string* text = cell(table.rows[r], c);
      const std::string shown = text != nullptr ? escapeHtml(*text) : "";
      const bool linked = c == folder && r < table.links.size() && !table.links[r].empty();
      const std::string content =
          linked ? "<a href=\"" + table.links[r] + "\">" + shown + "</a>" : shown;
      html += "<td>" + content + (c == folder ? thumbnail(table, r) : "") + "</td>";
    }
    html += "</tr>\n";
  }
  return html + "</tbody>\n</table></div>\n";
}

std::string trendSection(const BatchTable& table, const std::string& trendPng) {
  if (table.rows.size() > static_cast<std::size_t>(kAggregateRuns)) {
    const std::string svg = aggregateTrendSvg(aggregateTrend(table));
    if (!svg.empty()) return svg;
  }
  if (trendPng.empty()) return "<p class=\"note\">No run saved measures: no trend to draw.</p>\n";
  return chartImage("trend", "Trend chart of MSC and score of the runs", trendPng);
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

std::string linkTo(const std::string& folder, const std::string& file) {
  // A nested run's folder (day/clip.mp4) keeps its "/" as the path's own.
  std::string link;
  for (size_t from = 0; from <= folder.size();) {
    const size_t end = std::min(folder.find('/', from), folder.size());
    link += percentEncoded(folder.substr(from, end - from)) + "/";
    from = end + 1;
  }
  return link + percentEncoded(file);
}

std::string batchReportHtml(const std::string& root, const BatchTable& table,
                            const std::string& trendPng) {
  const BatchTotals totals = batchTotals(table);
  HtmlPage page;
  page.title = "Batch report: " + root;
  page.style = kBatchStyle + columnStyle(table) + aggregateTrendStyle();
  page.script = kBatchScript;
  if (hasFrames(table)) {
    page.script = kThumbnailScript + page.script;
    page.imageSources = kEmbeddedAndOwnImages;
  }
  std::string& body = page.body;
  std::string name = root;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  body = "<h1>Batch report: <code>" + escapeHtml(host::lastPathComponent(name)) + "</code></h1>\n";
  body += "<p>Root folder <code>" + escapeHtml(root) +
          "</code>; each run's folder links its own report.</p>\n";
  body += "<h2>Totals</h2>\n" + totalsTable(totals);
  body += "<h2>Trend</h2>\n" + trendSection(table, trendPng);
  body += "<h2>Runs</h2>\n" + filters(table, totals) + columnToggles(table) + runsTable(table);
  return htmlDocument(page);
}

}  // namespace report
