#pragma once

// The follow-up queries of the agentic web turn: the request's bare target phrase, the one
// retry after a search that found nothing, and the query actually searched when the
// compact judge asks for one more search. Pure apart from reading today's year when none
// is given.

#include <optional>
#include <string>
#include <string_view>

#include "backend/common/clock.h"
#include "backend/common/json.h"

namespace kestrane {

inline constexpr size_t MAX_UNQUALIFIED_TARGET_QUERY_CHARS = 300;

// The request's target phrase followed by its date words (deadline, due, date) that the
// phrase lacks, in normal form; cut to 300 characters. "" for a blank request.
std::string compact_unqualified_target_followup_query(std::string_view user_text);

// The unqualified target query when it differs from the current query (letters and digits
// compared) and keeps every target term of the request; otherwise "".
std::string empty_search_target_retry_query(std::string_view user_text,
                                            std::string_view current_query);

// The query to search (empty: no follow-up search) and why.
struct CompactFollowupQuery {
  std::string query;
  std::string reason;
  bool operator==(const CompactFollowupQuery&) const = default;
};

// The model's proposal when it keeps the request's target; otherwise the proposal (or the
// current query) qualified with the latest year, not after today's, that rows of two
// different sites name. `candidates` are the rows the judge saw; `today` gives the current
// year (the clock's when absent).
CompactFollowupQuery evidence_grounded_compact_followup_query(
    std::string_view user_text, std::string_view current_query, std::string_view proposed_query,
    const Json& candidates, const std::optional<LocalTime>& today = std::nullopt);

}  // namespace kestrane
