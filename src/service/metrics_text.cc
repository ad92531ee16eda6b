/*
 * Writes metric families in the Prometheus text exposition format. Each family gets a HELP and a
 * TYPE line, then one line per sample. A histogram expands into one _bucket line per bound
 * carrying an "le" label, then _sum and _count. A summary writes one line per quantile, then _sum
 * and _count. Values are written as integers when they are whole.
 */
#include "service/metrics_text.h"

#include <cmath>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace varnel::metrics {
namespace {

// Backslash and newline are always escaped. A double quote is escaped only when quotes is set
// (label values, not HELP text), so a label value a"b is written a\"b.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quotes) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

// NaN and the infinities have fixed spellings in this format, so fmt is not used for them.
void appendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Most values are counts: whole numbers are written as integers, which
  // is both the shortest form and much quicker than a float's.
  constexpr double kExactInts = 9007199254740992.0;  // 2^53
  char buf[32];
  // A whole value below 2^53 in size goes through int64_t, so 5.0 is written 5. Anything else,
  // e.g. 0.25, takes fmt's float form.
  char* end = std::abs(v) < kExactInts && v == std::trunc(v)
                  ? fmt::format_to(buf, "{}", static_cast<int64_t>(v))
                  : fmt::format_to(buf, "{}", v);
  out.append(buf, end);
}

// name{labels[,le="bound"]} value
void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<prometheus::ClientMetric::Label>& labels, const double* le, double value) {
  out += name;
  out += suffix;
  // Braces appear only when there is a label or a bound, so an unlabeled gauge is written as "name
  // 3".
  if (!labels.empty() || le != nullptr) {
    out += '{';
    bool first = true;
    for (const auto& l : labels) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      appendEscaped(out, l.value, true);
      out += '"';
    }
    // The bound comes after the other labels, so the last bucket reads e.g. route="x",le="+Inf".
    if (le != nullptr) {
      if (!first) out += ',';
      out += "le=\"";
      appendValue(out, *le);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  appendValue(out, value);
  out += '\n';
}

std::string_view typeName(prometheus::MetricType type) {
  switch (type) {
    case prometheus::MetricType::Counter: return "counter";
    case prometheus::MetricType::Gauge: return "gauge";
    case prometheus::MetricType::Histogram: return "histogram";
    case prometheus::MetricType::Summary: return "summary";
    default: return "untyped";
  }
}

}  // namespace

std::string WriteText(const std::vector<prometheus::MetricFamily>& families) {
  std::string out;
  size_t samples = 0;
  // Gives a rough size for reserve: a histogram series is counted as 16 lines and each line as 80
  // bytes. It only sets capacity, and the string still grows if the guess is short.
  for (const auto& f : families) samples += f.metric.size() * (f.type == prometheus::MetricType::Histogram ? 16 : 1);
  out.reserve(samples * 80);
  for (const prometheus::MetricFamily& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    appendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += typeName(f.type);
    out += '\n';
    for (const prometheus::ClientMetric& m : f.metric) {
      switch (f.type) {
        case prometheus::MetricType::Counter:
          appendSample(out, f.name, "", m.label, nullptr, m.counter.value);
          break;
        case prometheus::MetricType::Gauge:
          appendSample(out, f.name, "", m.label, nullptr, m.gauge.value);
          break;
        case prometheus::MetricType::Histogram:
          for (const auto& b : m.histogram.bucket) {
            appendSample(out, f.name, "_bucket", m.label, &b.upper_bound, static_cast<double>(b.cumulative_count));
          }
          appendSample(out, f.name, "_sum", m.label, nullptr, m.histogram.sample_sum);
          appendSample(out, f.name, "_count", m.label, nullptr, static_cast<double>(m.histogram.sample_count));
          break;
        case prometheus::MetricType::Summary: {
          for (const auto& q : m.summary.quantile) {
            // Each quantile line gets the series' labels plus its own "quantile" label, so the
            // labels are copied for each line.
            auto labels = m.label;
            labels.push_back({"quantile", fmt::format("{}", q.quantile)});
            appendSample(out, f.name, "", labels, nullptr, q.value);
          }
          appendSample(out, f.name, "_sum", m.label, nullptr, m.summary.sample_sum);
          appendSample(out, f.name, "_count", m.label, nullptr, static_cast<double>(m.summary.sample_count));
          break;
        }
        default:
          appendSample(out, f.name, "", m.label, nullptr, m.untyped.value);
      }
    }
  }
  return out;
}

}  // namespace varnel::metrics
