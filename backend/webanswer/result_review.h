#pragma once

// The result review the model writes (RESULT_REVIEW_FIELDS) and its normalised record,
// `EvidenceReview`: a Json map of 25 keys, or a seven-key record for line answers and
// unusable reviews. `parse_status` says which.

#include <array>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

inline constexpr std::array<std::string_view, 23> RESULT_REVIEW_FIELDS = {
    "answer_ready",           "answer_shape",
    "synthesis_intent",       "target_slots",
    "candidate_comparison",   "selected_evidence",
    "direct_answer",          "supporting_sources",
    "supporting_quote",       "target_match",
    "coverage_complete",      "clarification_required",
    "clarification_question", "mismatch_reason",
    "source_requirement",     "source_authority",
    "answer_in_effect_today", "source_roles",
    "claim_support",          "unsupported_or_speculative_claims",
    "sufficiency_reason",     "missing",
    "followup_query",
};

inline constexpr std::string_view INVALID_REVIEW_MISSING =
    "Evidence review did not return valid JSON.";

// The seven-key record: answer_ready, direct_answer, insufficient_answer_note,
// supporting_sources, missing, followup_query, parse_status.
Json short_review_record(bool answer_ready, std::string_view missing,
                         std::string_view followup_query, std::string_view parse_status);

// The full 25-key record built from a review object (strict or lenient).
Json full_review_record(const Json& object, std::string_view parse_status);

// The outcome of one review model run (only "tool_query" and "text" are read) as a new
// EvidenceReview; never throws, never null.
Json parse_result_review(const Json& outcome);

}  // namespace kestrane
