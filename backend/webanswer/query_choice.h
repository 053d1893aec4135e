#pragma once

// Chooses the search query that keeps the user's intent, and tells when a router query
// already carries the whole target so the model review can be skipped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "backend/webanswer/target_vocabulary.h"

namespace kestrane {

inline constexpr size_t CHOSEN_QUERY_LIMIT = 300;

inline constexpr std::string_view SELECTION_MODEL_REVIEWED_QUERY = "model_reviewed_query";
inline constexpr std::string_view SELECTION_MODEL_PROPOSED_QUERY = "model_proposed_query";
inline constexpr std::string_view SELECTION_USER_TEXT_FALLBACK = "user_text_fallback";

struct QueryChoice {
  std::string query;
  std::string selection_reason;

  bool operator==(const QueryChoice&) const = default;
};

// Request terms an answer or quote must keep: meaningful target tokens of at least 4
// characters, or that are also entity terms.
TermSet preservable_target_terms(std::string_view target_text);

// The reviewed query, else the router's, else the user's message: stripped, cut to 300
// characters. `target_text` is accepted for the trace but does not affect the choice.
QueryChoice choose_intent_preserving_query(std::string_view user_text,
                                           std::string_view proposed_query,
                                           std::string_view candidate_query,
                                           std::string_view target_text = {});

// True when the candidate keeps every target term of the message and adds a term of its own.
bool router_query_is_review_complete(std::string_view user_text,
                                     std::optional<std::string_view> candidate_query);

}  // namespace kestrane
