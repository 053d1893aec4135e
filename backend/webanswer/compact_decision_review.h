#pragma once

// Turns the compact judge's decision to answer from an evidence row into a checked review,
// or refuses it. Nothing reaches the user unless the rows say it: a non-primary row needs a
// corroborating row from another source, an answer one row does not back is cut back to
// what both share, a corroborating row that only blocks a primary row's answer is dropped,
// and a year both rows share is added to the answer.
//
// The review is the one review_from_selected_row builds for the selected row, with
// supporting_sources, direct_answer, source_requirement, source_authority,
// answer_in_effect_today and parse_status ("compact_evidence_decision") overwritten in
// place, then `compact_decision`: the decision's row, corroborating_row, target_status,
// temporal_status, event_status, source_requirement and source_status, followed by
// authority_reconciled, answer_reconciliation, current_status_corroboration and
// discarded_corroborating_row where they apply (a discarded row leaves corroborating_row
// null in its place).

#include <optional>
#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

inline constexpr std::string_view NON_PRIMARY_ROW_REQUIRED_EXPLICIT_CORROBORATION =
    "non_primary_row_required_explicit_corroboration";
inline constexpr std::string_view NONESSENTIAL_CORROBORATING_ROW_REMOVED =
    "nonessential_corroborating_row_removed";
inline constexpr std::string_view UNSUPPORTED_TRAILING_DETAIL_REMOVED =
    "unsupported_trailing_detail_removed";
inline constexpr std::string_view SAME_CURRENT_TARGET_AND_ANSWER_ENTITY =
    "same_current_target_and_answer_entity";
inline constexpr std::string_view SINGLE_SPECIALIZED_PRIMARY_ANSWER_ROW =
    "single_specialized_primary_answer_row";

// The decision's action is "answer" and it kept to the protocol.
bool compact_decision_is_answer(const Json& decision);

// None for every refusal; never throws. The decision and rows are only read.
std::optional<Json> review_from_compact_evidence_decision(std::string_view user_text,
                                                          const Json& candidates,
                                                          const Json& decision);

// The answer cleaned and trimmed; with a corroborating row (null: none), an answer that
// names no year, and exactly one year shared by both rows' titles and texts, that year in
// brackets before the final mark, provided both rows still back the result.
std::string compact_answer_with_shared_year(std::string_view user_text,
                                            std::string_view direct_answer, const Json& selected,
                                            const Json& corroborating = Json());

// The review of the one primary row that carries an answer signal, when exactly one does
// and it has an integer source number; parse_status "compact_primary_reconciliation".
std::optional<Json> compact_primary_candidate_review(const Json& candidates);

}  // namespace kestrane
