#pragma once

// The user message of an agentic turn's final answer call. It shows only accepted evidence
// (its source numbers, its quote and at most one cited anchor sentence for the model to
// copy); when nothing was accepted it says the gathered context was withheld. An accepted
// synthesis review gets the synthesis answer prompt instead. Also the fixed answer that
// replaces the model's for a current-news overview rejected for weak sources or support.

#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

inline constexpr std::string_view REJECTED_NEWS_SOURCES_ANSWER =
    R"txt(I could not verify a current update from sufficiently reliable, independent sources. The evidence I found was too thin or too derivative for a current-news summary, so I do not want to repeat an unverified claim.)txt";
inline constexpr std::string_view REJECTED_NEWS_SUPPORT_ANSWER =
    R"txt(I could not verify the current-news summary with enough cited support. I do not want to turn weak or unsupported evidence into a factual update.)txt";

// A null or empty review counts as none; a null trace means none. `target_evidence` is
// taken for the caller's convenience and never shown.
std::string build_final_answer_prompt(std::string_view user_text,
                                      std::string_view search_context = {},
                                      const Json& evidence_review = Json(),
                                      std::string_view target_evidence = {},
                                      const Json& trace = Json());

// One of the two fixed answers for a current-news overview rejected for its sources or
// its claim support; "" for any other review.
std::string rejected_current_news_answer(std::string_view user_text, const Json& evidence_review,
                                         const Json& trace = Json());

}  // namespace kestrane
