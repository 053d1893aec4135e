#pragma once
// A visible answer with continuations: one streamed generation and, while the answer was
// cut off before it was complete, up to ANSWER_CONTINUATION_MAX_ROUNDS further generations
// (thinking off, not streamed) that continue the very same answer; each round's visible text
// reaches the page as one more chunk. The result merges every run into one TurnOutcome with
// a GenerationSegment per generation.
#include <optional>
#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/core/chat_records.h"
#include "backend/server/model_runs.h"
#include "backend/server/turn_outcome.h"

namespace kestrane {

inline constexpr std::string_view CONTINUATION_STATUS_MESSAGE =
    "Continuing the answer because it was cut off before completion...";
inline constexpr std::string_view ANSWER_CONTINUATION_CONTROL_ERROR_MESSAGE =
    "A continuation segment emitted internal reasoning/control-channel text instead of visible "
    "answer text. The partial answer was not saved so this can be diagnosed.";
inline constexpr std::string_view ANSWER_CONTINUATION_EMPTY_ERROR_MESSAGE =
    "A continuation was required, but the follow-up segment produced no visible answer text. "
    "The partial answer was not saved so this can be diagnosed.";
inline constexpr long long DEFAULT_ANSWER_CONTINUATION_MAX_ROUNDS = 2;

// The installed server setting, else the default.
long long answer_continuation_max_rounds();

struct ContinuationOptions {
  bool stream_output = true;
  Json generation_options = nullptr;
  std::optional<std::string> system_prompt_override;
  // The request quoted in the continuation prompt; the model text when absent.
  std::optional<std::string> continuation_user_text;
  bool allow_continuations_with_suppressed_tool = false;
  // Tool lines are dropped from what every round shows (the no-search answer).
  bool drop_tool_lines = false;
  // Rounds allowed after the first run; absent reads the server setting. Below 0 means 0.
  std::optional<long long> max_rounds;
};

TurnOutcome stream_model_with_continuations(ModelRunner& runner,
                                            const std::vector<ChatMessage>& completed,
                                            const std::string& model_text, bool suppress_tool,
                                            const ContinuationOptions& options = {});

}  // namespace kestrane
