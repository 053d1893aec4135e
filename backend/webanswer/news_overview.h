#pragma once

// A current-news overview must rest on several independent sites whose roles are known, at
// least one of them a direct statement, established reporting or a primary record, and
// every claim it lists must cite such a source.

#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

// The first rule the review breaks, or "" when it passes or is not a current-news overview.
// `user_text` is accepted for the callers' convenience and changes nothing; a null trace
// means no trace.
std::string news_overview_review_rejection_reason(const Json& parsed_review,
                                                  std::string_view user_text = "",
                                                  const Json& trace = Json());

}  // namespace kestrane
