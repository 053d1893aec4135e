#pragma once

// Follow-up search queries formed by fixed rules when the evidence is not good enough to
// answer from: the current query aimed at official sources, and the verification search
// for a compact answer that rests on a non-primary row.

#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

inline constexpr size_t FOLLOWUP_QUERY_LIMIT = 300;

// The current query (else the request), trimmed, plus "official" unless it already holds
// it and, for a reason about the answer's sources or support, "source" likewise (substring
// tests on the lower-case base); cut to 300 characters. "" when both are blank.
std::string build_evidence_followup_query(std::string_view user_text,
                                          std::string_view current_query, std::string_view reason);

// The official-source query for a compact single-fact answer that passed the judge's
// protocol but rests on a row below primary authority: only before the last search, when
// the answer is faithful to its row and states no value the row lacks, and when the query
// keeps the request's target. "" when no verification search is warranted.
std::string compact_source_verification_followup_query(std::string_view user_text,
                                                       std::string_view current_query,
                                                       const Json& candidates, const Json& decision,
                                                       long long searches_used);

}  // namespace kestrane
