#pragma once

// Follow-up search queries formed by fixed rules when the evidence is not good enough to
// answer from: the current query aimed at official sources.

#include <string>
#include <string_view>

namespace kestrane {

inline constexpr size_t FOLLOWUP_QUERY_LIMIT = 300;

// The current query (else the request), trimmed, plus "official" unless it already holds
// it and, for a reason about the answer's sources or support, "source" likewise (substring
// tests on the lower-case base); cut to 300 characters. "" when both are blank.
std::string build_evidence_followup_query(std::string_view user_text,
                                          std::string_view current_query, std::string_view reason);

}  // namespace kestrane
