/*
 * Turns a batch's table into binned statistics and draws them as SVG text. aggregateTrend reads
 * each row into a Run, spreads the runs over bins of equal width and fills the MSC histogram;
 * aggregateTrendSvg then draws from that TrendAggregate alone, without going back to the table.
 * The bins' MSC lists must be sorted before drawing, since the bands and the median line take
 * their quantiles from them. Empty bins and an empty histogram are valid results, and the drawing
 * code checks for them before it takes a quantile or a maximum.
 */
#include "BatchTrend.h"

#include "Bounds.h"
#include "Levmarq.h"
#include "host/Clock.h"
#include "host/Format.h"
#include "tools/batch-job/BatchProtocol.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

namespace report {

namespace {

const char kMscColumn[] = "MSC";

// The figures' geometry in SVG units (they scale to the page's width).
constexpr double kWidth = 1200, kPlotLeft = 80, kPlotRight = 1180;
// SVG's y grows downwards, so each Top is smaller than its Bottom. The failure bars stand below
// the MSC plot, and the 40 units under kFailBottom hold the time labels.
constexpr double kTrendHeight = 430, kMscTop = 20, kMscBottom = 280, kFailTop = 310,
                 kFailBottom = 390;
constexpr double kHistogramHeight = 300, kHistTop = 30, kHistBottom = 260;
// kRangePad is a share of the MSC span added at either end; kFlatRangePad is in MSC units, for
// when the span is zero. kTimeLabelWidth is the room a label needs to its right, not a measured
// width.
constexpr double kThinnestBand = 1, kTimeLabelWidth = 110, kLabelBelow = 18, kLabelLeft = 8,
                 kRangePad = 0.05, kFlatRangePad = 0.5;
constexpr int kValueTicks = 5, kMaxTimeLabels = 8, kMaxDecimals = 6;
const char kHourFormat[] = "%Y-%m-%d %H:00", kDayFormat[] = "%Y-%m-%d";

// The class names here must match those that rect, line, medianLines and the figures write into
// the SVG.
const char kTrendStyle[] =
    "svg.agg { width: 100%; height: auto; max-width: 1200px; border: 1px solid #ddd; }\n"
    "svg.agg text { font-size: 12px; fill: #1e1e1e; }\n"
    "svg.agg .band { fill: #9ec1e6; } svg.agg .median { fill: none; stroke: #1d4f91; stroke-width: "
    "2; }\n"
    "svg.agg .failures { fill: #c81e1e; } svg.agg .bar { fill: #5a7fae; }\n"
    "svg.agg .axis { stroke: #888; } svg.agg .even { fill: #f3f3f3; } svg.agg .odd { fill: "
    "#e4e9f1; }\n";

// A missing column gives columns.size(), which cellOf reads as an empty text in a row no longer
// than the header.
std::size_t columnOf(const BatchTable& table, const char* name) {
  return static_cast<std::size_t>(std::find(table.columns.begin(), table.columns.end(), name) -
                                  table.columns.begin());
}

std::string cellOf(const std::vector<std::string>& row, std::size_t column) {
  return column < row.size() ? row[column] : "";
}

// x is the start time in seconds, or the row's index once runsOf has given up the time axis. msc
// may be read only when hasMsc is set: a refused parse can leave a value that is not finite in it.
struct Run {
  double x = 0;
  bool hasMsc = false, failed = false;
  double msc = 0;
};

// Gives one Run per row, in row order, and decides the axis for the whole table.
std::vector<Run> runsOf(const BatchTable& table, bool& timeAxis) {
  const std::size_t msc = columnOf(table, kMscColumn), started = columnOf(table, batch::kStartedAt);
  const std::size_t outcome = columnOf(table, kOutcomeColumn);
  std::vector<Run> runs;
  timeAxis = !table.rows.empty();
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const auto& row = table.rows[r];
    Run run;
    run.failed = cellOf(row, outcome) != kCompletedOutcome;
    // A failed run's record holds the defaults it was left with, no measure.
    run.hasMsc = !run.failed && parseFiniteNumber(cellOf(row, msc), run.msc);
    // A single start time that can't be read turns the time axis off for every run, because
    // seconds and row numbers can't share one scale. The loop goes on, as the outcome and MSC are
    // still needed.
    if (!host::parseUtcTimestamp(cellOf(row, started), run.x)) timeAxis = false;
    runs.push_back(run);
  }
  if (!timeAxis) {
    for (std::size_t r = 0; r < runs.size(); ++r) runs[r].x = static_cast<double>(r);
  }
  return runs;
}

// On a time axis runs must not be empty, as the iterators are dereferenced. A span of exactly
// seven days still gets hour bins.
double binWidthFor(const std::vector<Run>& runs, bool timeAxis) {
  if (!timeAxis) return kRunsPerPositionBin;
  const auto [low, high] = std::minmax_element(
      runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.x < b.x; });
  return high->x - low->x <= kHourBinsUpToSeconds ? kSecondsPerHour : kSecondsPerDay;
}

// Sets the MSC range, which the trend's value axis uses too, and counts the histogram. With no MSC
// the range is 0 to 0 and the histogram stays empty, which is how aggregateTrendSvg knows to leave
// that figure out.
void fillHistogram(const std::vector<Run>& runs, TrendAggregate& a) {
  bool any = false;
  a.mscLow = std::numeric_limits<double>::infinity();
  a.mscHigh = -a.mscLow;
  for (const Run& run : runs) {
    if (!run.hasMsc) continue;
    any = true;
    a.mscLow = std::min(a.mscLow, run.msc);
    a.mscHigh = std::max(a.mscHigh, run.msc);
  }
  if (!any) {
    a.mscLow = a.mscHigh = 0;
    return;
  }
  // The padding keeps the outermost values off the plot's edge and gives equal values a range to
  // divide by. MSC from 10 to 30 gives a pad of 1 and a range of 9 to 31; MSC of 20 throughout
  // gives 19.5 to 20.5.
  const double pad = a.mscHigh > a.mscLow ? (a.mscHigh - a.mscLow) * kRangePad : kFlatRangePad;
  a.mscLow -= pad;
  a.mscHigh += pad;
  a.histogram.assign(kHistogramBins, 0);
  for (const Run& run : runs) {
    if (!run.hasMsc) continue;
    // With the range 9 to 31, an MSC of 10 gives 1 / 22 * 40 = 1.8, so bin 1, and 30 gives 38.2,
    // so bin 38.
    const int bin =
        static_cast<int>((run.msc - a.mscLow) / (a.mscHigh - a.mscLow) * kHistogramBins);
    ++a.histogram[static_cast<std::size_t>(std::clamp(bin, 0, kHistogramBins - 1))];
  }
}

// x of a value on a linear scale from [low, high] onto [from, to].
double scaled(double value, double low, double high, double from, double to) {
  // from may be larger than to, which is how the value axes turn upwards. A range of no width
  // gives the middle instead of dividing by zero.
  return high > low ? from + (value - low) / (high - low) * (to - from) : (from + to) / 2;
}

std::string num(double v) { return host::format("%.1f", v); }

// what goes into the markup unescaped. The callers here pass fixed words, numbers and formatted
// dates; other text would have to be escaped first.
std::string text(double x, double y, const char* anchor, const std::string& what) {
  return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" text-anchor=\"" + anchor + "\">" + what +
         "</text>";
}

// data is ready-made attribute text and must start with a space, since it follows the height's
// closing quote directly.
std::string rect(const char* cls, double x, double y, double w, double h, const std::string& data) {
  return "<rect class=\"" + std::string(cls) + "\" x=\"" + num(x) + "\" y=\"" + num(y) +
         "\" width=\"" + num(w) + "\" height=\"" + num(h) + "\"" + data + "/>";
}

std::string line(double x1, double y1, double x2, double y2) {
  return "<line class=\"axis\" x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) +
         "\" y2=\"" + num(y2) + "\"/>";
}

// Row positions count from 0 but are shown from 1, so the bin from 100 reads "run 101". Times are
// shown in UTC, matching the bins' edges; one that gmtime_r can't convert gets an empty label.
std::string binLabel(const TrendAggregate& a, double from) {
  if (!a.timeAxis) return host::format("run %.0f", from + 1);
  const std::time_t when = static_cast<std::time_t>(from);
  std::tm utc{};
  char label[32] = "";
  if (gmtime_r(&when, &utc) != nullptr) {
    std::strftime(label, sizeof label, a.binWidth < kSecondsPerDay ? kHourFormat : kDayFormat,
                  &utc);
  }
  return label;
}

// Labels with as many decimals as the tick step needs.
std::string tickLabel(double value, double step) {
  // A step of 0.2 gives ceil(0.70) = 1 decimal and 0.02 gives 2; a step of 1 or more gives none.
  const int decimals =
      step > 0 ? std::clamp(static_cast<int>(std::ceil(-std::log10(step))), 0, kMaxDecimals) : 0;
  return host::format("%.*f", decimals, value);
}

// A count axis ticks whole steps from 0, at most kValueTicks of them.
double tickStep(double low, double high, bool counts) {
  // A count axis up to 12 has an even step of 2.4, raised to 3, so it ticks 0, 3, 6, 9 and 12. Up
  // to 1 the step is 1, and valueAxis stops after the second tick.
  const double even = (high - low) / kValueTicks;
  return counts ? std::max(1.0, std::ceil(even)) : even;
}

std::string valueAxis(double low, double high, double top, double bottom, bool counts) {
  std::string svg = line(kPlotLeft, top, kPlotLeft, bottom);
  const double step = tickStep(low, high, counts);
  for (int t = 0; t <= kValueTicks && low + step * t <= high; ++t) {
    const double v = low + step * t;
    svg += text(kPlotLeft - kLabelLeft, scaled(v, low, high, bottom, top), "end",
                counts ? host::format("%.0f", v) : tickLabel(v, step));
  }
  return svg;
}

// Top and bottom are swapped on purpose, so a higher MSC lies higher up: mscLow maps to 280 and
// mscHigh to 20.
double mscY(const TrendAggregate& a, double msc) {
  return scaled(msc, a.mscLow, a.mscHigh, kMscBottom, kMscTop);
}

// The bin's 10th-90th percentile band, its quantiles kept as data.
std::string bandRect(const TrendAggregate& a, const TrendBin& b, double x, double width) {
  const double p10 = quantile(b.msc, kLowQuantile), p50 = quantile(b.msc, kMedianQuantile),
               p90 = quantile(b.msc, kHighQuantile);
  // The 90th percentile is the upper edge, so it has the smaller y. Where both quantiles agree, as
  // with a single run, kThinnestBand keeps the band visible.
  const double top = mscY(a, p90), bottom = mscY(a, p10);
  return rect("band", x, top, width, std::max(bottom - top, kThinnestBand),
              " data-p10=\"" + host::format("%g", p10) + "\" data-median=\"" +
                  host::format("%g", p50) + "\" data-p90=\"" + host::format("%g", p90) +
                  "\" data-runs=\"" + std::to_string(b.runs) + "\"");
}

// The medians joined bin to bin, broken where a bin has no MSC.
std::string medianLines(const TrendAggregate& a, double left, double right, double width) {
  std::string svg, points;
  const auto flush = [&] {
    if (!points.empty()) svg += "<polyline class=\"median\" points=\"" + points + "\"/>\n";
    points.clear();
  };
  for (const TrendBin& b : a.bins) {
    if (b.msc.empty()) {
      flush();
      continue;
    }
    // width is the bin's drawn width, so half of it puts the point at the middle of its band.
    const double x = scaled(b.from, left, right, kPlotLeft, kPlotRight) + width / 2;
    points +=
        (points.empty() ? "" : " ") + num(x) + "," + num(mscY(a, quantile(b.msc, kMedianQuantile)));
  }
  flush();
  return svg;
}

// Leaves the svg element open; trendFigure adds the bins and closes it.
std::string trendAxes(const TrendAggregate& a, int mostFailures) {
  const char* bin = a.timeAxis ? (a.binWidth < kSecondsPerDay ? "hour" : "day") : "bin of runs";
  std::string svg = "<svg class=\"agg\" id=\"trend-aggregate\" viewBox=\"0 0 " + num(kWidth) + " " +
                    num(kTrendHeight) + "\" role=\"img\" aria-label=\"Median MSC per " + bin +
                    " with the 10th to 90th percentile band, and failed runs per bin\">\n";
  svg += valueAxis(a.mscLow, a.mscHigh, kMscTop, kMscBottom, false) + "\n";
  svg += valueAxis(0, mostFailures, kFailTop, kFailBottom, true) + "\n";
  svg += text(kPlotLeft, kMscTop - kLabelLeft, "start", "MSC: median, 10th-90th percentile") +
         text(kPlotLeft, kFailTop - kLabelLeft, "start", "Failed runs") + "\n";
  return svg + line(kPlotLeft, kMscBottom, kPlotRight, kMscBottom) +
         line(kPlotLeft, kFailBottom, kPlotRight, kFailBottom) + "\n";
}

// Needs at least one bin. The bins adjoin and are equally wide, so an equal share of the plot
// matches the width that scaled gives them.
std::string trendFigure(const TrendAggregate& a) {
  const double left = a.bins.front().from, right = a.bins.back().from + a.binWidth;
  const double width = (kPlotRight - kPlotLeft) / static_cast<double>(a.bins.size());
  // Starting at 1 keeps the failure axis from having no height when no run failed.
  int mostFailures = 1;
  for (const TrendBin& b : a.bins) mostFailures = std::max(mostFailures, b.failures);
  std::string svg = trendAxes(a, mostFailures);
  // Rounded up, so there are at most kMaxTimeLabels labels: 20 bins give 27 / 8 = 3, a label on
  // every third bin, seven in all.
  const std::size_t labelEvery =
      std::max<std::size_t>(1, (a.bins.size() + kMaxTimeLabels - 1) / kMaxTimeLabels);
  for (std::size_t i = 0; i < a.bins.size(); ++i) {
    const TrendBin& b = a.bins[i];
    const double x = scaled(b.from, left, right, kPlotLeft, kPlotRight);
    if (!b.msc.empty()) svg += bandRect(a, b, x, width);
    // The height is scaled from 0 and taken off the baseline: 3 failures where the most is 4 give
    // 60 units, so the bar starts at 330. A bin without failures still gets its rect, of no
    // height, with a count of 0.
    const double h = scaled(b.failures, 0, mostFailures, 0, kFailBottom - kFailTop);
    svg += rect("failures", x, kFailBottom - h, width, h,
                " data-count=\"" + std::to_string(b.failures) + "\"");
    // A label is left out where it would run past the figure's edge.
    if (i % labelEvery == 0 && x + kTimeLabelWidth <= kWidth) {
      svg += text(x, kFailBottom + kLabelBelow, "start", binLabel(a, b.from));
    }
    svg += "\n";
  }
  return svg + medianLines(a, left, right, width) + "</svg>\n";
}

// Each score's MSC interval within the histogram's range, shaded in turn
// and named at its top.
std::string scoreBands(const TrendAggregate& a) {
  // The bands must come in ascending order of lowestMsc, as each one ends where the next begins.
  // There is one interval more than bands: the first, below the lowest band, is score 0.
  const std::vector<ScoreBand> bands = ScoreBands();
  const double infinity = std::numeric_limits<double>::infinity();
  std::string svg;
  for (std::size_t i = 0; i <= bands.size(); ++i) {
    const double from = std::max(a.mscLow, i == 0 ? -infinity : bands[i - 1].lowestMsc);
    const double to = std::min(a.mscHigh, i == bands.size() ? infinity : bands[i].lowestMsc);
    // Skips an interval outside the range. With bands from 10 and 20 and a range of 12 to 31, the
    // first would run from 12 to 10 and is dropped; the others become 12 to 20 and 20 to 31.
    if (!(from < to)) continue;
    const double x0 = scaled(from, a.mscLow, a.mscHigh, kPlotLeft, kPlotRight);
    const double x1 = scaled(to, a.mscLow, a.mscHigh, kPlotLeft, kPlotRight);
    const int score = i == 0 ? 0 : bands[i - 1].score;
    svg += rect(i % 2 == 0 ? "even" : "odd", x0, kHistTop, x1 - x0, kHistBottom - kHistTop,
                " data-score=\"" + std::to_string(score) + "\"");
    svg += text((x0 + x1) / 2, kHistTop - kLabelLeft, "middle", "score " + std::to_string(score)) +
           "\n";
  }
  return svg;
}

// Needs a filled histogram, as the largest count is dereferenced.
std::string histogramFigure(const TrendAggregate& a) {
  const int most = std::max(1, *std::max_element(a.histogram.begin(), a.histogram.end()));
  const double step = (kPlotRight - kPlotLeft) / kHistogramBins;
  std::string svg = "<svg class=\"agg\" id=\"msc-histogram\" viewBox=\"0 0 " + num(kWidth) + " " +
                    num(kHistogramHeight) +
                    "\" role=\"img\" aria-label=\"Histogram of MSC with the score bands\">\n";
  // The score bands come first because SVG paints in document order; written later, they would
  // cover the bars.
  svg += scoreBands(a) + valueAxis(0, most, kHistTop, kHistBottom, true) + "\n";
  for (int i = 0; i < kHistogramBins; ++i) {
    const int n = a.histogram[static_cast<std::size_t>(i)];
    const double h = scaled(n, 0, most, 0, kHistBottom - kHistTop);
    svg += rect("bar", kPlotLeft + i * step, kHistBottom - h, step, h,
                " data-count=\"" + std::to_string(n) + "\"");
  }
  const double tick = (a.mscHigh - a.mscLow) / kValueTicks;
  for (int t = 0; t <= kValueTicks; ++t) {
    const double v = a.mscLow + tick * t;
    svg += text(scaled(v, a.mscLow, a.mscHigh, kPlotLeft, kPlotRight), kHistBottom + kLabelBelow,
                "middle", tickLabel(v, tick));
  }
  return svg + "\n" + line(kPlotLeft, kHistBottom, kPlotRight, kHistBottom) + "</svg>\n";
}

}  // namespace

const char* aggregateTrendStyle() { return kTrendStyle; }

// For 10, 20, 40 and q = 0.9 the rank is 1.8, giving 20 + 0.8 * 20 = 36. An empty vector would
// wrap size() - 1 round to a huge index.
double quantile(const std::vector<double>& sorted, double q) {
  const double rank = q * static_cast<double>(sorted.size() - 1);
  const std::size_t below = static_cast<std::size_t>(std::floor(rank));
  // Held to the last element, so that a single value or q = 1 doesn't read past the end.
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  return sorted[below] + (rank - static_cast<double>(below)) * (sorted[above] - sorted[below]);
}

TrendAggregate aggregateTrend(const BatchTable& table) {
  TrendAggregate a;
  const std::vector<Run> runs = runsOf(table, a.timeAxis);
  if (runs.empty()) return a;
  a.binWidth = binWidthFor(runs, a.timeAxis);
  double first = runs.front().x, last = first;
  for (const Run& run : runs) {
    first = std::min(first, run.x);
    last = std::max(last, run.x);
  }
  // Rounding down to a multiple of the width starts time bins on whole UTC hours or days. With
  // hour bins, runs from 5400 to 12600 seconds give the origin 3600 and three bins, from 3600,
  // 7200 and 10800.
  const double origin = std::floor(first / a.binWidth) * a.binWidth;
  const std::size_t count = static_cast<std::size_t>(std::floor((last - origin) / a.binWidth)) + 1;
  // Bins that no run falls into are kept, so gaps in time keep their width in the figure.
  a.bins.resize(count);
  for (std::size_t i = 0; i < count; ++i)
    a.bins[i].from = origin + static_cast<double>(i) * a.binWidth;
  for (const Run& run : runs) {
    TrendBin& bin =
        a.bins[std::min(count - 1, static_cast<std::size_t>((run.x - origin) / a.binWidth))];
    ++bin.runs;
    bin.failures += run.failed;
    if (run.hasMsc) bin.msc.push_back(run.msc);
  }
  // quantile relies on this order and doesn't check it.
  for (TrendBin& bin : a.bins) std::sort(bin.msc.begin(), bin.msc.end());
  fillHistogram(runs, a);
  return a;
}

// A table without rows gives an empty text. Without any MSC the trend figure is still drawn, for
// its failure counts.
std::string aggregateTrendSvg(const TrendAggregate& aggregate) {
  if (aggregate.bins.empty()) return "";
  std::string svg = trendFigure(aggregate);
  if (!aggregate.histogram.empty()) svg += histogramFigure(aggregate);
  return svg;
}

}  // namespace report
