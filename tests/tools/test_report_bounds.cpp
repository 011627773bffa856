// motion-report at the ends of the numbers: values no run writes, in a
// dump or a summary, and the axis ranges and curve pieces PLplot is given.
#include "Bounds.h"
#include "support/TestSupport.h"
#include "tools/ReportTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using namespace testing_support;
using namespace report_testing;

// Each row's value goes through two routes in a fresh folder: into a dump that is charted, then as
// the MSC of a summary that is drawn with --trend. The first route may refuse the run, while the
// second must exit with 0 for every row.
TEST(ReportBounds, ValuesNoRunWritesEndInTheDocumentedWay) {
  // A dump holding the value is refused with the message; a summary row
  // holding it as MSC is skipped with the note and the others still drawn.
  const struct {
    // Kept as text so that the program does its own parsing: 1e-400, for one, is too small for any
    // double but zero.
    const char* value;
    const char* refusal;  // empty: drawn
    // Compared only when refusal is not empty, so the drawn rows leave both texts empty.
    const char* note;
  } cases[] = {
      {"1e308", "line 1 holds 1e+308, beyond the largest magnitude a run writes (3.40282e+38)",
       "its MSC is 1e+308, beyond the largest magnitude a run writes (3.40282e+38)"},
      {"-1e308", "line 1 holds -1e+308, beyond", "its MSC is -1e+308, beyond"},
      {"-1.6e308", "line 1 holds -1.6e+308, beyond", "its MSC is -1.6e+308, beyond"},
      {"1e300", "line 1 holds 1e+300, beyond", "its MSC is 1e+300, beyond"},
      {"inf", "line 1 is not a value", "its MSC is not a number"},
      {"nan", "line 1 is not a value", "its MSC is not a number"},
      {"3.4e38", "", ""},
      {"-3.4e38", "", ""},
      // Finite numbers below a double's normal range: a subnormal, and one
      // that rounds to zero.
      {"4.9e-324", "", ""},
      {"-4.9e-324", "", ""},
      {"1e-400", "", ""},
  };
  for (const auto& c : cases) {
    const bool drawn = std::string(c.refusal).empty();
    TempDir dir;
    writeFile(dir.file("t.txt"), dumpOf(40, c.value) + dumpOf(40));
    const Outcome chart = runReportWithDeadline({dir.path(), "t.mp4"});
    // ASSERT ends the whole test here, since the status and output of a run stopped at its
    // deadline would tell nothing about the value.
    ASSERT_FALSE(chart.hung) << c.value;
    EXPECT_EQ(chart.status, drawn ? 0 : 1) << c.value << ": " << chart.err;
    EXPECT_EQ(readPng(dir.file("t.png")).ok, drawn) << c.value;
    if (drawn) {
      EXPECT_EQ(chart.err, "") << c.value;
    } else {
      EXPECT_EQ(chart.err.rfind("motion-report: " + dir.file("t.txt") + " " + c.refusal, 0), 0u)
          << c.value << ": " << chart.err;
      // The prefix test ignores what follows it, so the line count is what rules out a second
      // message.
      EXPECT_EQ(splitLines(chart.err).size(), 1u) << chart.err;
    }

    // Row b is always valid, so a trend remains to be drawn when row a is skipped.
    writeFile(dir.file("summary.csv"),
              std::string(kSummaryHeader) + "\n" +
                  summaryRow("a", "312", c.value, "30", "true", "false") + "\n" +
                  summaryRow("b", "119", "8.5", "10", "true", "false") + "\n");
    const Outcome trend =
        runReportWithDeadline({"--trend", dir.file("summary.csv"), dir.file("s.png")});
    ASSERT_FALSE(trend.hung) << c.value;
    EXPECT_EQ(trend.status, 0) << c.value << ": " << trend.err;
    EXPECT_TRUE(readPng(dir.file("s.png")).ok) << c.value;
    if (drawn) {
      EXPECT_EQ(trend.err, "") << c.value;
    } else {
      EXPECT_EQ(
          trend.err.rfind(std::string("motion-report: summary.csv row 1 skipped: ") + c.note, 0),
          0u)
          << c.value << ": " << trend.err;
      EXPECT_EQ(splitLines(trend.err).size(), 1u) << trend.err;
    }
  }
}

// Ranges that may not come back unchanged are checked by properties (finite, within the largest
// end, wide enough, still covering the input) and not by exact ends.
TEST(ReportBounds, AxisRangesPLplotCanDraw) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double low, high;
    bool kept;  // the range comes back as it was
  } cases[] = {
      {0, 1, true},      {-5, 80, true},      {-3.4e38, 3.7e38, true}, {5, 5, false},
      {0, 0, false},     {1e15, 1e15, false}, {2, 1, false},           {-1.6e308, 1, false},
      {1, 1e308, false}, {-inf, 1, false},    {0, inf, false},         {nan, 1, false},
  };
  for (const auto& c : cases) {
    const report::AxisRange r = report::drawableRange(c.low, c.high);
    const std::string what = std::to_string(c.low) + " " + std::to_string(c.high);
    // Checked first because std::max(a, b) returns a when b is NaN, so a NaN upper end could pass
    // the next check.
    ASSERT_TRUE(std::isfinite(r.low) && std::isfinite(r.high)) << what;
    EXPECT_LE(std::max(std::fabs(r.low), std::fabs(r.high)), report::kLargestAxisEnd) << what;
    // The least width grows with the larger end. The floor of 1.0 matters for {0, 0}: without it
    // the required width would be 0 and an empty range would pass.
    const double magnitude = std::max({1.0, std::fabs(r.low), std::fabs(r.high)});
    EXPECT_GE(r.high - r.low, report::kNarrowestAxisShare * magnitude) << what;
    if (c.kept) {
      EXPECT_EQ(r.low, c.low) << what;
      EXPECT_EQ(r.high, c.high) << what;
    }
    // A finite range is widened or held in, never moved off its values.
    if (std::isfinite(c.low) && std::isfinite(c.high) && std::fabs(c.low) < 1e300 &&
        std::fabs(c.high) < 1e300) {
      // min and max are needed for the reversed row {2, 1}, whose result must reach down to 1 and
      // up to 2.
      EXPECT_LE(r.low, std::min(c.low, c.high)) << what;
      EXPECT_GE(r.high, std::max(c.low, c.high)) << what;
    }
  }
}

// A sample's x is its index, and cuts lie on the straight line between neighbours: from -1 to 3
// the curve meets 0 at x = 1/4 and 1 at x = 2/4. A lone finite sample before a NaN gives no piece.
// In the "huge ends" row the step from 1e308 to -1e308 is too large for a double, yet both
// crossings must come out at 1.5.
TEST(ReportBounds, CurveIsCutWhereItLeavesTheWindow) {
  using Points = std::vector<std::pair<double, double>>;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    std::vector<double> y;
    std::vector<Points> pieces;  // in the band 0 .. 1
  } cases[] = {
      {"inside", {0.2, 0.4, 0.6}, {{{0, 0.2}, {1, 0.4}, {2, 0.6}}}},
      {"leaves at the top", {0.5, 1.5}, {{{0, 0.5}, {0.5, 1}}}},
      {"enters from below", {-1, 0.5, 0.75}, {{{2.0 / 3, 0}, {1, 0.5}, {2, 0.75}}}},
      {"passes through", {-1, 3}, {{{0.25, 0}, {0.5, 1}}}},
      {"leaves and comes back",
       {0.5, 2, 0.5},
       {{{0, 0.5}, {1.0 / 3, 1}}, {{5.0 / 3, 1}, {2, 0.5}}}},
      {"stays out but crosses once", {2, 3, -1, -2}, {{{1.5, 1}, {1.75, 0}}}},
      {"broken where not finite", {0.5, nan, 0.5, 0.25}, {{{2, 0.5}, {3, 0.25}}}},
      {"huge ends",
       {0.5, 1e308, -1e308, 0.5},
       {{{0, 0.5}, {0, 1}}, {{1.5, 1}, {1.5, 0}}, {{3, 0}, {3, 0.5}}}},
  };
  for (const auto& c : cases) {
    const std::vector<report::CurvePiece> pieces = report::curveInBand(c.y, 0, 1);
    // The counts must match before the loops index both lists by the same p and i.
    ASSERT_EQ(pieces.size(), c.pieces.size()) << c.what;
    for (size_t p = 0; p < pieces.size(); ++p) {
      ASSERT_EQ(pieces[p].x.size(), c.pieces[p].size()) << c.what << " piece " << p;
      for (size_t i = 0; i < pieces[p].x.size(); ++i) {
        // The tolerance absorbs rounding in crossings such as 1/3 and 5/3, and the tiny x above 0
        // at which a climb to 1e308 leaves the band.
        EXPECT_NEAR(pieces[p].x[i], c.pieces[p][i].first, 1e-12) << c.what << " " << p << " " << i;
        EXPECT_NEAR(pieces[p].y[i], c.pieces[p][i].second, 1e-12) << c.what << " " << p << " " << i;
      }
    }
  }
}
