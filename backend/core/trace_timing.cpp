#include "backend/core/trace_timing.h"

#include <stdexcept>

#include "backend/common/clock.h"

namespace kestrane {

std::string trace_timestamp() { return now_iso_ms(); }

TimingStart trace_timing_start() {
  TimingStart start;
  start.started_at = trace_timestamp();
  start.started = current_clock().monotonic_ms();
  return start;
}

TraceTiming& finish_trace_timing(Json& trace, std::string_view stage, std::string_view started_at,
                                 double started, const Json& fields) {
  if (!trace.is_object() && !trace.is_null()) {
    throw std::invalid_argument("finish_trace_timing: the trace is not a map");
  }
  Json entry = Json::object();
  entry["stage"] = std::string(stage);
  entry["started_at"] = std::string(started_at);
  entry["finished_at"] = trace_timestamp();
  // Read after the finish time, so the duration covers the whole stage.
  entry["elapsed_ms"] = elapsed_ms(started);
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) {
      if (value.is_null() || (value.is_object() && value.empty())) continue;
      entry[key] = value;
    }
  }
  Json& timings = trace["timings"];
  if (timings.is_null()) timings = Json::array();
  if (!timings.is_array()) {
    throw std::invalid_argument("finish_trace_timing: the trace's timings are not a list");
  }
  timings.push_back(std::move(entry));
  return timings.back();
}

}  // namespace kestrane
