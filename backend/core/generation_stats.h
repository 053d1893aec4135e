#pragma once

// The one normalised form of a generation's statistics (GenerationStats), whether the run
// brought terminal statistics, the completion marks of a model run's outcome, and the
// generation summary of a chat turn's "complete" event.

#include "backend/common/json.h"
#include "backend/core/generation_types.h"

namespace kestrane {

inline constexpr const char* GENERATION_METADATA_ERROR_MESSAGE =
    "Generation finished after streaming text, but llama.cpp did not report terminal "
    "generation stats. The answer was not saved so this cutoff can be diagnosed.";

// {"prompt_tokens", "generation_tokens", "prompt_tps", "generation_tps", "peak_memory"}:
// integers kept, reals rounded to 3 decimals (half to even), flags and other kinds dropped;
// "finish_reason" when non-empty text; a copy of "runtime_timing" when `stats` is an object
// holding an object there. Null gives {}. Never throws.
Json trace_generation_stats(const Json& stats) noexcept;
// The same for the runtime's own chunk record (which carries no runtime timing).
Json trace_generation_stats(const GenerationChunk& chunk) noexcept;

// The normalised statistics hold "generation_tokens" or a non-empty "finish_reason".
bool generation_has_terminal_stats(const Json& stats) noexcept;

// Marks `outcome` (a TurnOutcome object) in place: "length_limited" when the token limit was
// reached; with `require_terminal_stats`, "metadata_error" and "error" when visible text was
// streamed, nothing stopped, failed or asked for a tool, and no terminal statistics came.
Json& mark_generation_completion_state(Json& outcome, const Json& max_tokens,
                                       bool require_terminal_stats = false);

// The 19-key generation summary of a turn.
Json complete_event_generation_metadata(const Json& outcome, bool repeated = false);

}  // namespace kestrane
