#pragma once

// Telemetry clock vocabulary: points in time as local ISO texts with milliseconds, durations
// on the monotonic clock in milliseconds rounded to one decimal, and the stage timings a
// search trace collects under "timings".

#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

using TraceTiming = Json;

// Local time now, "YYYY-MM-DDTHH:MM:SS.mmm" (milliseconds truncated). Never throws.
std::string trace_timestamp();

struct TimingStart {
  std::string started_at;  // trace_timestamp() when the stage began
  double started = 0.0;    // monotonic milliseconds (see kestrane::elapsed_ms)
};

// The timestamp first, then the monotonic reading. Never throws.
TimingStart trace_timing_start();

// Appends {"stage", "started_at", "finished_at", "elapsed_ms", <fields...>} to
// trace["timings"] (created when missing) and returns the stored entry itself. `fields` is
// an object whose members follow in their order; null values and empty objects are left
// out. Throws std::invalid_argument when `trace` is neither an object nor null, or its
// "timings" is not a list (a caller's programming error).
TraceTiming& finish_trace_timing(Json& trace, std::string_view stage, std::string_view started_at,
                                 double started, const Json& fields = Json::object());
inline TraceTiming& finish_trace_timing(Json& trace, std::string_view stage,
                                        const TimingStart& start,
                                        const Json& fields = Json::object()) {
  return finish_trace_timing(trace, stage, start.started_at, start.started, fields);
}

}  // namespace kestrane
