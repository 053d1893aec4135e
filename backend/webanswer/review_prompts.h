#pragma once

// User messages of the model calls that check a search query before it is sent and that
// judge the retrieved evidence afterwards: query refinement and review, the full result
// review, the compact synthesis review and the repair pass over a rejected review.
// Pure functions of their arguments and today's date.

#include <cstddef>
#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

// Limits of the texts the repair pass quotes, in code points.
inline constexpr size_t REJECTION_REASON_LIMIT = 180;
inline constexpr size_t PREVIOUS_REVIEW_LIMIT = 3200;

std::string build_query_refinement_prompt(std::string_view user_text,
                                          std::string_view proposed_query,
                                          std::string_view search_context = "");

std::string build_query_review_prompt(std::string_view user_text, std::string_view proposed_query,
                                      std::string_view candidate_query,
                                      std::string_view search_context = "");

// The full (23-field) result review. Without `max_searches` the budget is
// MAX_WEB_SEARCH_ROUNDS.
std::string build_result_review_prompt(std::string_view user_text, std::string_view search_context,
                                       int searches_used);
std::string build_result_review_prompt(std::string_view user_text, std::string_view search_context,
                                       int searches_used, int max_searches,
                                       std::string_view target_evidence = "");

// The compact (15-field) review for synthesis-shaped questions.
std::string build_synthesis_result_review_prompt(std::string_view user_text,
                                                 std::string_view search_context,
                                                 int searches_used);
std::string build_synthesis_result_review_prompt(std::string_view user_text,
                                                 std::string_view search_context, int searches_used,
                                                 int max_searches,
                                                 std::string_view target_evidence = "");

// The full review prompt with no search left, then the rejection reason, the rejected
// review as JSON and the instructions for a fresh review.
std::string build_synthesis_review_repair_prompt(
    std::string_view user_text, std::string_view search_context, const Json& previous_review,
    std::string_view rejection_reason, int searches_used, std::string_view target_evidence = "");

}  // namespace kestrane
