#pragma once

// The compact evidence judge's user prompt over numbered evidence rows, and the one
// repair prompt sent after a reply that broke the ten-line protocol.

#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

inline constexpr size_t COMPACT_PROMPT_TITLE_LIMIT = 180;
inline constexpr size_t COMPACT_PROMPT_EVIDENCE_LIMIT = 360;

// Rows are numbered by position from 1; of each row its title, url, authority_score and
// text are read (missing: "" or 0). An empty retrieval query shows the user's text in its
// place; without a follow-up search left, the SEARCH rule says so. Reads today's date.
std::string build_compact_evidence_decision_prompt(std::string_view user_text,
                                                   const Json& candidates,
                                                   std::string_view retrieval_query = "",
                                                   bool allow_followup_search = true);

// The original prompt, the parser's reason and the failed reply (both clipped), and the
// request for a corrected decision.
std::string build_compact_evidence_repair_prompt(std::string_view original_prompt,
                                                 std::string_view invalid_output,
                                                 std::string_view parse_reason);

}  // namespace kestrane
