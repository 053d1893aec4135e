#pragma once

// The one normalised form of a generation's statistics, the checks on a finished model
// run's outcome (token cap reached, terminal statistics missing) and the generation
// metadata every chat turn's "complete" event carries.

#include <string_view>

#include "backend/common/json.h"
#include "backend/core/generation_types.h"

namespace kestrane {

// {"prompt_tokens", "generation_tokens", "prompt_tps", "generation_tps", "peak_memory",
//  "finish_reason", "runtime_timing"}, each only when its value qualifies.
using GenerationStats = Json;
// The 19-key map of complete_event_generation_metadata.
using GenerationSummary = Json;

// Text of both `metadata_error` and `error` when streamed text ended without terminal stats.
inline constexpr std::string_view GENERATION_METADATA_ERROR_MESSAGE =
    "Generation finished after streaming text, but llama.cpp did not report terminal "
    "generation stats. The answer was not saved so this cutoff can be diagnosed.";

// Numbers kept (integers as they are, other numbers rounded half-even to 3 decimals; flags
// never count as numbers), a non-empty `finish_reason` kept untrimmed, and a copy of a
// map-valued `runtime_timing`. Anything that is not an object gives {}. Never throws.
GenerationStats trace_generation_stats(const Json& stats);
// The runtime's own chunk record; a record carries no runtime timing.
GenerationStats trace_generation_stats(const GenerationChunk& chunk);

// The normalised stats hold `generation_tokens` or a non-empty `finish_reason`.
bool generation_has_terminal_stats(const Json& stats);

// Sets outcome["length_limited"] when the stats reached `max_tokens`; when
// `require_terminal_stats`, an unstopped, error-free, tool-free outcome with visible text and
// no terminal stats gets GENERATION_METADATA_ERROR_MESSAGE as `metadata_error` and `error`.
// Returns `outcome` itself (a non-object outcome is returned untouched). Never throws.
Json& mark_generation_completion_state(Json& outcome, const Json& max_tokens,
                                       bool require_terminal_stats = false);

// The "complete" event's generation metadata of a model run's outcome. Never throws.
GenerationSummary complete_event_generation_metadata(const Json& outcome, bool repeated = false);

}  // namespace kestrane
