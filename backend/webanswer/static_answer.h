#pragma once

// The final answer of an accepted single-fact review written without a model call: one
// sentence from the review's direct answer, its supporting quote or a sentence of a cited
// source, ending in the citation of exactly one source. "" whenever no such sentence can
// be vouched for, which sends the turn on to a model-written answer.

#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

// A null or empty review gives ""; a null trace means none.
std::string static_accepted_single_fact_answer(std::string_view user_text,
                                               std::string_view search_context,
                                               const Json& evidence_review,
                                               const Json& trace = Json());

// The source's grounding block, followed by the block rebuilt from the trace when that is
// not already part of it; the traced block alone when the grounding text lacks the source.
std::string source_block_with_trace(std::string_view search_context, const Json& trace,
                                    long long source);

// The fewest request terms of a direct answer with `direct_terms` terms that a source
// sentence must share to count as a close rewording: four fifths, rounded up, at least 2.
size_t close_rewording_required_overlap(size_t direct_terms);

}  // namespace kestrane
