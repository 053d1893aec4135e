#pragma once

// The note a review writes when the evidence falls short is meant for the pipeline and
// often talks about the search itself. Only a note that asks which subject the user means
// may reach an answer, rewritten so it no longer speaks of search results.

#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

inline constexpr size_t INSUFFICIENT_NOTE_LIMIT = 700;

// Cleaned as for the chat history, talk of search results rewritten, clipped to 700
// characters plus the clipping marker.
std::string sanitized_insufficient_review_note(std::string_view note);

// The note says the request may refer to several subjects, or asks which one is meant.
bool is_clarifying_insufficient_note(std::string_view note);

// The sanitised `insufficient_answer_note` of a review that is not answer-ready, when it
// is a clarification; "" otherwise (also for a null review).
std::string final_insufficient_review_note(const Json& evidence_review);

}  // namespace kestrane
