#include "backend/core/generation_stats.h"

#include <cmath>
#include <limits>

#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/server/hygiene/unfinished_answers.h"

namespace kestrane {
namespace {

constexpr const char* NUMERIC_STAT_KEYS[] = {"prompt_tokens", "generation_tokens", "prompt_tps",
                                             "generation_tps", "peak_memory"};

void put_number(GenerationStats& out, const char* key, const Json& value) {
  if (value.is_number_integer()) {
    out[key] = value;
  } else if (value.is_number_float()) {
    out[key] = py_round(value.get<double>(), 3);
  }
}

void put_finish_reason(GenerationStats& out, const Json& value) {
  if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
    out["finish_reason"] = value;
  }
}

// Python's int(value or 0) without its exceptions: fractions truncate, anything unreadable
// counts as 0.
long long rounds_as_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double x = value.get<double>();
    if (!std::isfinite(x)) return 0;
    x = std::trunc(x);
    if (x >= 9.2e18) return std::numeric_limits<long long>::max();
    if (x <= -9.2e18) return std::numeric_limits<long long>::min();
    return static_cast<long long>(x);
  }
  if (value.is_string()) return parse_int(value.get_ref<const std::string&>()).value_or(0);
  return 0;
}

}  // namespace

GenerationStats trace_generation_stats(const Json& stats) {
  GenerationStats out = Json::object();
  if (!stats.is_object()) return out;
  for (const char* key : NUMERIC_STAT_KEYS) put_number(out, key, get(stats, key));
  put_finish_reason(out, get(stats, "finish_reason"));
  const Json& timing = get(stats, "runtime_timing");
  if (timing.is_object()) out["runtime_timing"] = timing;
  return out;
}

GenerationStats trace_generation_stats(const GenerationChunk& chunk) {
  GenerationStats out = Json::object();
  out["prompt_tokens"] = chunk.prompt_tokens;
  out["generation_tokens"] = chunk.generation_tokens;
  out["prompt_tps"] = py_round(chunk.prompt_tps, 3);
  out["generation_tps"] = py_round(chunk.generation_tps, 3);
  out["peak_memory"] = py_round(chunk.peak_memory, 3);
  if (chunk.finish_reason) put_finish_reason(out, *chunk.finish_reason);
  return out;
}

bool generation_has_terminal_stats(const Json& stats) {
  GenerationStats normal = trace_generation_stats(stats);
  return normal.contains("generation_tokens") || normal.contains("finish_reason");
}

Json& mark_generation_completion_state(Json& outcome, const Json& max_tokens,
                                       bool require_terminal_stats) {
  if (!outcome.is_object()) return outcome;
  if (generation_reached_token_limit(get(outcome, "stats"), max_tokens)) {
    outcome["length_limited"] = true;
  }
  if (!require_terminal_stats) return outcome;
  if (strip(text_of(get(outcome, "text"))).empty()) return outcome;
  if (truthy(get(outcome, "stopped")) || truthy(get(outcome, "error")) ||
      truthy(get(outcome, "tool_query"))) {
    return outcome;
  }
  if (generation_has_terminal_stats(get(outcome, "stats"))) return outcome;
  outcome["metadata_error"] = std::string(GENERATION_METADATA_ERROR_MESSAGE);
  outcome["error"] = std::string(GENERATION_METADATA_ERROR_MESSAGE);
  return outcome;
}

GenerationSummary complete_event_generation_metadata(const Json& outcome, bool repeated) {
  GenerationStats stats = trace_generation_stats(get(outcome, "stats"));
  const Json& raw_segments = get(outcome, "generation_segments");

  Json total = nullptr;
  if (get(stats, "generation_tokens").is_number_integer()) total = stats["generation_tokens"];
  if (raw_segments.is_array() && !raw_segments.empty()) {
    long long sum = 0;
    bool counted = false;
    for (const Json& segment : raw_segments) {
      if (!segment.is_object()) continue;
      const Json& tokens = get(get(segment, "stats"), "generation_tokens");
      if (tokens.is_number_integer()) {
        sum += tokens.get<long long>();
        counted = true;
      }
    }
    if (counted) total = sum;
  }

  const Json& error_value =
      truthy(get(outcome, "error")) ? get(outcome, "error") : get(outcome, "metadata_error");
  Json error_message = nullptr;
  if (truthy(error_value) && !error_value.is_boolean()) error_message = text_of(error_value);

  GenerationSummary summary = Json::object();
  summary["prompt_tokens"] = get(stats, "prompt_tokens");
  summary["generation_tokens"] = get(stats, "generation_tokens");
  summary["total_generation_tokens"] = total;
  summary["finish_reason"] = get(stats, "finish_reason");
  summary["peak_memory"] = get(stats, "peak_memory");
  summary["length_limited"] = truthy(get(outcome, "length_limited"));
  summary["had_length_limited_segment"] = truthy(get(outcome, "had_length_limited_segment"));
  summary["had_metadata_error_segment"] = truthy(get(outcome, "had_metadata_error_segment"));
  summary["stopped"] = truthy(get(outcome, "stopped"));
  summary["stop_reason"] = get(outcome, "stop_reason");
  summary["repeated"] = repeated || truthy(get(outcome, "repeated"));
  summary["visible_control_leak"] = truthy(get(outcome, "visible_control_leak"));
  summary["control_leak_reason"] = get(outcome, "control_leak_reason");
  summary["error"] = truthy(error_value);
  summary["error_message"] = error_message;
  summary["metadata_error"] = get(outcome, "metadata_error");
  summary["continuation_rounds"] = rounds_as_int(get(outcome, "continuation_rounds"));
  summary["segments"] = (raw_segments.is_array() && !raw_segments.empty()) ? raw_segments : Json();
  summary["stats"] = std::move(stats);
  return summary;
}

}  // namespace kestrane
