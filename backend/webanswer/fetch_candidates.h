#pragma once

// The result pages worth reading in full when the answer needs better evidence: primary
// sources whose title, address and snippet speak of the request's target, not read or
// tried before, best first.

#include <string_view>

#include "backend/common/json.h"
#include "backend/webanswer/web_answer_settings.h"

namespace kestrane {

// At most `limit` maps {source_number, title, url, authority_score, matched_terms,
// request_terms, intent_match, score}, best score first, then by source number and URL.
// Empty for a request with too few target terms, and for a negative `limit`.
Json target_content_fetch_candidates(std::string_view user_text, const Json& trace,
                                     long long limit = TARGET_CONTENT_FETCH_LIMIT);

}  // namespace kestrane
