// The Prometheus text format (version 0.0.4) of collected metric families.
// Written here rather than by the library's TextSerializer, which formats
// every name, label and value through a std::ostream: on a scrape of 20
// printers it does six times this writer's work and alone takes over a
// millisecond (metrics_bench compares the two). It also neither escapes
// line feeds in help texts nor spells NaN as the format does.
#pragma once

#include <string>
#include <vector>

#include <prometheus/metric_family.h>

namespace varnel::metrics {

// The families as the text format: "# HELP" and "# TYPE" lines, then one
// line per sample (a histogram's buckets, then its _sum and _count); help
// texts and label values escaped, values in the shortest form that reads
// back exactly, "+Inf", "-Inf" and "NaN" spelled out. Counters keep the
// family's name as given (it must end in _total). Timestamps are not
// written.
std::string WriteText(const std::vector<prometheus::MetricFamily>& families);

}  // namespace varnel::metrics
