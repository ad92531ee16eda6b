// The text format writer: the same samples as the library's serializer
// reads back to, and what that serializer gets wrong (help line feeds, NaN).
#include "service/metrics_text.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include "support/prom_text.h"

namespace varnel::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Compares WriteText against the prometheus-cpp TextSerializer by parsing both outputs with the
// test parser and requiring the same series and values. families builds one family of each metric
// type from awkward inputs. These include label values with quotes, backslashes, line feeds and
// non-ASCII text, very small and very large values, negative infinity, a histogram, a summary and
// a family with no samples. A second test pins the exact text for a help string holding a line
// feed and a backslash, and for a NaN gauge.
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<MetricFamily> families() {
  std::vector<MetricFamily> out;
  MetricFamily counter{"x_total", "counts", MetricType::Counter, {}};
  for (double v : {0.0, 0.1, 3.0, 1797497722.94, 1e21, 9007199254740993.0, 1e-9}) {
    ClientMetric m;
    // Samples are labelled v0, v1, … from the vector's size at insertion, so v5 carries the sixth
    // value, the one checked exactly below.
    m.label = {{"printer", "v" + std::to_string(counter.metric.size())}, {"odd", "q\"b\\c\nd 后厨"}};
    m.counter.value = v;
    counter.metric.push_back(m);
  }
  out.push_back(counter);
  MetricFamily gauge{"g", "a gauge", MetricType::Gauge, {}};
  ClientMetric g;
  g.gauge.value = -2.5;
  gauge.metric.push_back(g);
  // The same ClientMetric is reused, so the second gauge sample differs only by an empty-valued
  // label and the value -Inf.
  g.label = {{"a", ""}};
  g.gauge.value = -kInf;
  gauge.metric.push_back(g);
  out.push_back(gauge);
  MetricFamily hist{"h_seconds", "a histogram", MetricType::Histogram, {}};
  ClientMetric h;
  h.label = {{"route", "/{name}/x"}};
  // Each bucket pairs a cumulative count with its upper bound, ending at +Inf with the full count
  // of 5.
  h.histogram.bucket = {{1, 0.0005}, {2, 1}, {2, 2.5}, {5, kInf}};
  h.histogram.sample_count = 5;
  h.histogram.sample_sum = 40.0025;
  hist.metric.push_back(h);
  out.push_back(hist);
  MetricFamily summary{"s_seconds", "a summary", MetricType::Summary, {}};
  ClientMetric s;
  s.summary.quantile = {{0.5, 0.25}, {0.99, 1.5}};
  s.summary.sample_count = 9;
  s.summary.sample_sum = 4.5;
  summary.metric.push_back(s);
  out.push_back(summary);
  // A family without metrics must still produce its HELP and TYPE lines.
  out.push_back(MetricFamily{"empty", "no samples yet", MetricType::Gauge, {}});
  return out;
}

TEST(MetricsText, SamplesReadBackAsTheLibrarySerializerWritesThem) {
  std::string ours = WriteText(families());
  std::string theirs = prometheus::TextSerializer().Serialize(families());
  Result<testsupport::Samples> a = testsupport::ParseExposition(ours);
  Result<testsupport::Samples> b = testsupport::ParseExposition(theirs);
  ASSERT_TRUE(a.has_value()) << a.error().message() << "\n" << ours;
  ASSERT_TRUE(b.has_value()) << b.error().message() << "\n" << theirs;
  // Equal counts mean neither writer drops or adds a line, including histogram _bucket, _sum and
  // _count lines and summary quantiles.
  ASSERT_EQ(a->size(), b->size()) << ours << "\n" << theirs;
  for (const auto& [series, value] : *a) {
    SCOPED_TRACE(series);
    ASSERT_TRUE(b->contains(series)) << theirs;
    // The library writes 16 significant digits; ours reads back exactly.
    double want = b->at(series);
    // Infinities are compared directly, because the relative tolerance would be infinite and inf
    // minus inf is NaN. Other values allow a relative error of 1e-15.
    if (std::isinf(want)) {
      EXPECT_EQ(value, want);
    } else {
      EXPECT_NEAR(value, want, std::abs(want) * 1e-15);
    }
  }
  EXPECT_EQ(a->at(testsupport::Series("x_total", {{"printer", "v5"}, {"odd", "q\"b\\c\nd 后厨"}})), 9007199254740993.0);
  // Every family is announced, the empty one too, in the order given.
  EXPECT_NE(ours.find("# HELP empty no samples yet\n# TYPE empty gauge\n"), std::string::npos);
  // Families must come out in input order, the counter before the gauge.
  EXPECT_LT(ours.find("# TYPE x_total counter\n"), ours.find("# TYPE g gauge\n"));
  EXPECT_NE(ours.find("h_seconds_bucket{route=\"/{name}/x\",le=\"+Inf\"} 5\n"), std::string::npos) << ours;
}

TEST(MetricsText, HelpLineFeedsAreEscapedAndNaNIsSpelledOut) {
  MetricFamily f{"n", "first line\nsecond \\ line", MetricType::Gauge, {}};
  ClientMetric m;
  m.gauge.value = std::nan("");
  f.metric.push_back(m);
  // The backslash is doubled and the line feed becomes backslash-n, so the help text stays on one
  // line.
  EXPECT_EQ(WriteText({f}), "# HELP n first line\\nsecond \\\\ line\n# TYPE n gauge\nn NaN\n");
}

}  // namespace
}  // namespace varnel::metrics
