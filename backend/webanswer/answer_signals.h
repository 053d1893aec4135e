#pragma once

// Whether one short evidence text answers the request outright (a current status stated
// by a primary source, or a value in force), and whether the request's target is specific
// enough for a text to anchor an answer at all.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/regex.h"
#include "backend/webanswer/future_dates.h"
#include "backend/webanswer/target_vocabulary.h"

namespace kestrane {

// The request's side of the signals, built once by callers that test many texts.
struct AnswerSignalRequest {
  bool current_status = false;             // is_current_status_request
  bool deadline = false;                   // target_requires_deadline_date_value
  bool text_status_anchor = false;         // allows_text_current_status_anchor
  std::vector<std::string> value_phrases;  // the request's own values (date requests)
};
AnswerSignalRequest answer_signal_request(std::string_view user_text);

// Three target terms, or two for a current-status request.
bool has_enough_target_terms_for_evidence_anchor(std::string_view user_text,
                                                 const TermSet& target_terms);
// A present-tense status phrase ("is", "serves as", "holds", "currently", ...),
// case-insensitive.
const Regex& current_status_answer_re();
// A closed span of two years ("from 2019 to 2023", "2019-2023"): a finished tenure.
const Regex& bounded_past_tenure_re();

// The request asks for a person: "who", "which person", "which individual".
bool is_who_question(std::string_view user_text);

// A current-status request that asks for a person ("who", "which person").
bool allows_text_current_status_anchor(std::string_view user_text);

// A primary source's segment that names the target and someone besides it and states
// the status in the present tense; never for a closed past tenure or a future change.
bool current_status_answer_signal(std::string_view user_text, std::string_view text,
                                  const TermSet& target_terms, long long authority_score);
bool current_status_answer_signal(const AnswerSignalRequest& request, std::string_view text,
                                  const TermSet& target_terms, long long authority_score);

// A value the question requires (for a date request, with a deadline date value); for a
// current-status request, a segment on the target stating a value as the one in force.
bool current_value_answer_signal(std::string_view user_text, std::string_view text,
                                 const TermSet& target_terms);
bool current_value_answer_signal(const AnswerSignalRequest& request, std::string_view text,
                                 const TermSet& target_terms);

// Both signals for one row (`text`, `authority_score`).
bool target_candidate_has_answer_signal(std::string_view user_text, const Json& candidate,
                                        const TermSet& target_terms, bool is_primary);

// Kept for the ranking's arithmetic; a deadline is never penalised as stale.
int stale_deadline_penalty(std::string_view user_text, std::string_view text,
                           std::optional<CalendarDate> today = std::nullopt);

}  // namespace kestrane
