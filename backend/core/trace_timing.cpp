/*
 * Measures a stage and appends its timing entry to a trace. trace_timing_start reads both clocks,
 * and finish_trace_timing takes that value: the wall clock gives the printed times, the monotonic
 * clock the duration, so a clock adjustment does not distort it.
 */
#include "backend/core/trace_timing.h"

#include "backend/common/clock.h"

namespace kestrane {

std::string trace_timestamp() { return now_iso_ms(); }

TraceTimingStart trace_timing_start() {
  TraceTimingStart start;
  start.started_at = trace_timestamp();
  start.started_ms = current_clock().monotonic_ms();
  return start;
}

Json& finish_trace_timing(Json& trace, std::string_view stage, const TraceTimingStart& start,
                          const std::vector<std::pair<std::string, Json>>& fields) {
  Json entry = Json::object();
  entry["stage"] = std::string(stage);
  entry["started_at"] = start.started_at;
  entry["finished_at"] = trace_timestamp();
  entry["elapsed_ms"] = elapsed_ms(start.started_ms);
  for (const auto& [name, value] : fields) {
    // Zero, false, empty strings and empty arrays are kept.
    if (value.is_null() || (value.is_object() && value.empty())) continue;
    entry[name] = value;
  }
  // A "timings" value that is not an array is replaced, as push_back needs one.
  if (!trace.contains("timings") || !trace["timings"].is_array()) {
    trace["timings"] = Json::array();
  }
  Json& timings = trace["timings"];
  timings.push_back(std::move(entry));
  return timings.back();
}

}  // namespace kestrane
