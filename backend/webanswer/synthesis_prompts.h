#pragma once

// The final-answer prompts of a synthesis turn: for an accepted overview, and the two
// fallbacks for a review that fell short of the overview contract (one over the usable
// claim map, one that sends the model to the cited source text itself). A null trace means
// none; with a trace, only source numbers the trace holds are cited.

#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

std::string build_synthesis_answer_prompt(std::string_view user_text,
                                          std::string_view search_context,
                                          const Json& evidence_review, const Json& trace = Json());

std::string build_qualified_synthesis_answer_prompt(std::string_view user_text,
                                                    std::string_view search_context,
                                                    const Json& evidence_review,
                                                    std::string_view rejection_reason,
                                                    const Json& trace = Json());

std::string build_source_grounded_synthesis_answer_prompt(std::string_view user_text,
                                                          std::string_view search_context,
                                                          const Json& evidence_review,
                                                          std::string_view rejection_reason,
                                                          const Json& trace = Json());

}  // namespace kestrane
