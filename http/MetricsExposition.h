// ZV_OTS_Vesk_MetricsExposition: a watch's metrics in the Prometheus text
// exposition format (version 0.0.4), made with prometheus-cpp's registry
// and text serializer. The metric names, types and labels are listed in the
// operator reference; every series is present from the start (at 0), so
// that rate() and increase() see the first event. The two-phase series are
// there only with two-phase commit on, and the recovery time only once the
// recovery is over.
#ifndef ZV_HTTP_METRICS_EXPOSITION_H
#define ZV_HTTP_METRICS_EXPOSITION_H

#include <string>

#include "watch/WatchSnapshot.h"

namespace ZV_OTS_Vesk_MetricsExposition {

// The content type of the exposition.
extern const char* const CONTENT_TYPE;

// The exposition of `metrics` (counters and histograms: the live list and
// the recent outcomes are not metrics, and are not read for it).
std::string render(const ZV_OTS_Vesk_Watch::Metrics& metrics);

}  // namespace ZV_OTS_Vesk_MetricsExposition

#endif
