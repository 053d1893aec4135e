#pragma once

// The compact evidence judge's decision: its ten reply fields and the strict reader that
// turns a reply into a CompactEvidenceDecision. The reader never fails on model output;
// a reply that breaks the protocol becomes an invalid decision whose action is "slow"
// and whose parse_reason names the first defect.
//
// A CompactEvidenceDecision is a map with exactly these keys, in this order:
//   action              "answer", "search", "clarify" or "slow"
//   review_mode         "single_fact", "synthesis" or "uncertain"
//   row                 1-based row number, or null
//   corroborating_row   1-based row number, or null
//   target_status       "match", "ambiguous", "mismatch" or "uncertain"
//   temporal_status     "verified", "not_applicable", "mismatch" or "uncertain"
//   event_status        the same values as temporal_status
//   source_requirement  "primary", "reliable" or "uncertain"
//   source_status       "primary", "reliable", "weak" or "uncertain"
//   answer, question, query   the RESPONSE text under the one that fits the action, else ""
//   parse_status        "protocol" or "invalid_protocol"
//   parse_reason        "" (or a note) for a valid decision, the refusal reason otherwise
//   raw_text            the cleaned reply, clipped to 1000 characters

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

using CompactEvidenceDecision = Json;

// The reply's fields in protocol order; missing ones are reported in this order.
inline constexpr std::array<std::string_view, 10> COMPACT_EVIDENCE_PROTOCOL_FIELDS = {
    "DECISION",      "REVIEW_MODE",     "ROW",          "CORROBORATING_ROW",
    "TARGET_STATUS", "TEMPORAL_STATUS", "EVENT_STATUS", "SOURCE_REQUIREMENT",
    "SOURCE_STATUS", "RESPONSE"};

inline constexpr size_t COMPACT_RAW_TEXT_LIMIT = 1000;

// The decision a broken reply gives: "slow", every status "uncertain", no rows.
CompactEvidenceDecision invalid_compact_evidence_decision(std::string_view reason,
                                                          std::string_view text = "");

// One ROW or CORROBORATING_ROW value: a number from 1 to max_candidate (in square
// brackets or not), or NONE. `error` is empty when the value was read.
struct CompactRowRead {
  std::optional<long long> row;
  std::string_view error;
};
CompactRowRead parse_compact_row(std::string_view value, long long max_candidate);

// `max_candidate` is the number of rows the judge was shown.
CompactEvidenceDecision parse_compact_evidence_decision(std::string_view text,
                                                        long long max_candidate);

}  // namespace kestrane
