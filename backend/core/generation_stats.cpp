/*
 * Reduces raw generation statistics to a fixed set of fields, decides whether a run ended with
 * terminal ones, and builds the summary record of a turn. The terminal check and the summary both
 * work on the output of trace_generation_stats. mark_generation_completion_state writes its marks
 * into the outcome and complete_event_generation_metadata reads the same keys, so marking has to
 * come first for them to appear.
 */
#include "backend/core/generation_stats.h"

#include <cmath>

#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/hygiene/unfinished_answers.h"

namespace kestrane {

namespace {

constexpr const char* NUMERIC_KEYS[] = {"prompt_tokens", "generation_tokens", "prompt_tps",
                                        "generation_tps", "peak_memory"};

const Json& field(const Json& obj, const char* key) { return get(obj, key); }

bool is_set(const Json& obj, const char* key) { return truthy(get(obj, key)); }

}  // namespace

Json trace_generation_stats(const Json& stats) noexcept {
  try {
    Json out = Json::object();
    if (!stats.is_object()) return out;
    for (const char* key : NUMERIC_KEYS) {
      const Json& value = field(stats, key);
      if (value.is_number_integer()) {
        out[key] = value;
      } else if (value.is_number_float()) {
        out[key] = py_round(value.get<double>(), 3);
      }
    }
    const Json& reason = field(stats, "finish_reason");
    if (reason.is_string() && !reason.get<std::string>().empty()) out["finish_reason"] = reason;
    const Json& timing = field(stats, "runtime_timing");
    if (timing.is_object()) out["runtime_timing"] = timing;
    return out;
  } catch (...) {
    return Json::object();
  }
}

Json trace_generation_stats(const GenerationChunk& chunk) noexcept {
  try {
    // The record's "prompt_evaluated_tokens" is not in NUMERIC_KEYS and so does not survive this
    // step.
    Json record = chunk.to_json();
    record.erase("text");
    return trace_generation_stats(record);
  } catch (...) {
    return Json::object();
  }
}

// Presence decides, not size: a "generation_tokens" of 0 is enough. As GenerationChunk::to_json
// writes that key each time, a record made from a chunk passes.
bool generation_has_terminal_stats(const Json& stats) noexcept {
  const Json normalised = trace_generation_stats(stats);
  if (normalised.contains("generation_tokens")) return true;
  auto it = normalised.find("finish_reason");
  return it != normalised.end() && it->is_string() && !it->get<std::string>().empty();
}

Json& mark_generation_completion_state(Json& outcome, const Json& max_tokens,
                                       bool require_terminal_stats) {
  if (!outcome.is_object()) return outcome;
  if (generation_reached_token_limit(field(outcome, "stats"), max_tokens)) {
    outcome["length_limited"] = true;
  }
  if (!require_terminal_stats) return outcome;
  const Json& text = field(outcome, "text");
  const std::string visible = text.is_null() ? std::string() : text_of(text);
  if (strip(visible).empty()) return outcome;
  // A stop, an error or a tool request already accounts for the way the text ended, and an earlier
  // error must not be overwritten by the message below.
  if (is_set(outcome, "stopped") || is_set(outcome, "error") || is_set(outcome, "tool_query")) {
    return outcome;
  }
  if (generation_has_terminal_stats(field(outcome, "stats"))) return outcome;
  outcome["metadata_error"] = GENERATION_METADATA_ERROR_MESSAGE;
  outcome["error"] = GENERATION_METADATA_ERROR_MESSAGE;
  return outcome;
}

Json complete_event_generation_metadata(const Json& outcome, bool repeated) {
  const Json stats = trace_generation_stats(field(outcome, "stats"));
  const Json& segments_value = field(outcome, "generation_segments");
  const Json segments = segments_value.is_array() ? segments_value : Json::array();

  Json total = nullptr;
  if (get(stats, "generation_tokens").is_number_integer()) total = get(stats, "generation_tokens");
  // Segment counts replace the single figure: segments of 100 and 40 tokens give a total of 140,
  // while "generation_tokens" still shows what the outcome's own stats say. If no segment has an
  // integer count, the figure from stats stands.
  if (!segments.empty()) {
    long long sum = 0;
    bool counted = false;
    for (const Json& segment : segments) {
      if (!segment.is_object()) continue;
      const Json& seg_stats = field(segment, "stats");
      // The object test is repeated below because a bare integer in place of the stats object
      // would otherwise be added as a count.
      const Json& tokens =
          seg_stats.is_object() ? field(seg_stats, "generation_tokens") : seg_stats;
      if (seg_stats.is_object() && tokens.is_number_integer()) {
        sum += tokens.get<long long>();
        counted = true;
      }
    }
    if (counted) total = sum;
  }

  // A truthy "error" wins over "metadata_error". When the chosen value is just true, the summary's
  // "error" is set but "error_message" stays null, as there is no text to show; other non-text
  // values are turned into text.
  const Json& error_value =
      is_set(outcome, "error") ? field(outcome, "error") : field(outcome, "metadata_error");
  Json error_message = nullptr;
  if (truthy(error_value) && !error_value.is_boolean()) {
    error_message = error_value.is_string() ? error_value : Json(py_str(error_value));
  }

  // Several kinds of value are accepted: true counts 1, 2.9 counts 2, and null, NaN or text that
  // parse_int rejects count 0.
  long long rounds = 0;
  const Json& rounds_value = field(outcome, "continuation_rounds");
  if (rounds_value.is_boolean()) {
    rounds = rounds_value.get<bool>() ? 1 : 0;
  } else if (rounds_value.is_number_integer()) {
    rounds = rounds_value.get<long long>();
  } else if (rounds_value.is_number_float() && std::isfinite(rounds_value.get<double>())) {
    rounds = static_cast<long long>(std::trunc(rounds_value.get<double>()));
  } else if (rounds_value.is_string()) {
    rounds = parse_int(rounds_value.get<std::string>()).value_or(0);
  }

  auto stat = [&](const char* key) { return get(stats, key); };
  Json out = Json::object();
  out["prompt_tokens"] = stat("prompt_tokens");
  out["generation_tokens"] = stat("generation_tokens");
  out["total_generation_tokens"] = total;
  out["finish_reason"] = stat("finish_reason");
  out["peak_memory"] = stat("peak_memory");
  out["length_limited"] = is_set(outcome, "length_limited");
  out["had_length_limited_segment"] = is_set(outcome, "had_length_limited_segment");
  out["had_metadata_error_segment"] = is_set(outcome, "had_metadata_error_segment");
  out["stopped"] = is_set(outcome, "stopped");
  out["stop_reason"] = field(outcome, "stop_reason");
  out["repeated"] = repeated || is_set(outcome, "repeated");
  out["visible_control_leak"] = is_set(outcome, "visible_control_leak");
  out["control_leak_reason"] = field(outcome, "control_leak_reason");
  out["error"] = truthy(error_value);
  out["error_message"] = error_message;
  out["metadata_error"] = field(outcome, "metadata_error");
  out["continuation_rounds"] = rounds;
  // A missing, non-array or empty segment list becomes null, so a reader never meets an empty
  // array.
  out["segments"] = segments.empty() ? Json(nullptr) : segments_value;
  out["stats"] = stats;
  return out;
}

}  // namespace kestrane
