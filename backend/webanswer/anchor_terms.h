#pragma once

// The request terms an answer row has to carry and the score that picks the row that
// best answers the request.

#include <optional>
#include <string_view>

#include "backend/common/json.h"
#include "backend/webanswer/target_vocabulary.h"

namespace kestrane {

// Action terms that are not entity terms; failing those, the action terms the user wrote
// as an all-capitals token of 2 to 8 characters.
TermSet target_anchor_action_terms(std::string_view user_text);
// The same with the request's action and entity terms already known.
TermSet target_anchor_action_terms(std::string_view user_text, const TermSet& action_terms,
                                   const TermSet& entity_terms);

// Request terms the row itself must supply: those its context lacks, without generic fact
// and action-object terms; falling back to all such terms, then to the request terms.
TermSet target_anchor_decisive_terms(const TermSet& request_terms, const TermSet& context_overlap,
                                     const std::optional<TermSet>& action_object_terms = {});

// The row's own score plus 32 per action term, 16 per decisive and 8 per request term on
// the row, less 32 per extra value for a date request and less its penalties.
long long target_anchor_candidate_score(std::string_view user_text, const Json& candidate,
                                        const TermSet& request_terms, const TermSet& decisive_terms,
                                        const TermSet& action_terms);

}  // namespace kestrane
