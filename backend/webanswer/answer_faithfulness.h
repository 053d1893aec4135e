#pragma once

// Whether a review's short answer says only what its quote and context carry, and whether
// its quote may stand as the anchor of the answer.

#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

// For a date request, one value shared with the quote or context is enough. Otherwise the
// answer's content terms (4+ characters, no generic fact words) must be covered by the
// quote, the context or the request, one unsupported term allowed per five (at least one,
// one more from twelve terms); an unsupported -ed/-ing word of 5+ letters always fails.
// An event listing in the support excuses "schedul", "between" and -ing words.
bool direct_answer_is_source_faithful(std::string_view direct_answer,
                                      std::string_view supporting_quote,
                                      std::string_view user_text = {},
                                      std::string_view supporting_context = {});

// A whole (not elided) quote of a review that cites a source and carries the request's
// required terms: at least one in the quote itself, and min(2, required) in the quote and
// the context together.
bool supporting_quote_can_anchor_review(const Json& parsed_review, std::string_view user_text = {},
                                        std::string_view supporting_context = {});

}  // namespace kestrane
