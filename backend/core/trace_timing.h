#pragma once

// Telemetry's clock vocabulary: local timestamps with milliseconds and stage timings
// measured on the monotonic clock, appended to a trace's "timings" list.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/common/json.h"

namespace kestrane {

// "2026-12-17T18:18:53.123": local wall-clock time, milliseconds truncated, no zone.
std::string trace_timestamp();

struct TraceTimingStart {
  std::string started_at;   // trace_timestamp(), read first
  double started_ms = 0.0;  // then the monotonic clock, in milliseconds
};
TraceTimingStart trace_timing_start();

// Appends {"stage", "started_at", "finished_at", "elapsed_ms", extra fields...} to
// trace["timings"] (created when missing) and returns the stored entry. Extra fields whose
// value is null or an empty object are left out. `trace` must be an object.
Json& finish_trace_timing(Json& trace, std::string_view stage, const TraceTimingStart& start,
                          const std::vector<std::pair<std::string, Json>>& fields = {});

}  // namespace kestrane
