/*
 * Decides whether a piece of evidence text answers the request by itself. The request is first
 * reduced to an AnswerSignalRequest, which the signal functions then test against each text; the
 * overloads taking raw user text build it on every call. For current-status requests a text is cut
 * into segments, and target, answer and wording must all meet in one segment. Other requests are
 * judged on the values found in the whole text. target_candidate_has_answer_signal combines both
 * signals for one candidate row.
 */
#include "backend/webanswer/answer_signals.h"

#include <algorithm>

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/evidence_dates.h"
#include "backend/webanswer/evidence_values.h"
#include "backend/webanswer/source_authority.h"
#include "backend/webanswer/token_scores.h"

namespace kestrane {

const Regex& current_status_answer_re() {
  static const Regex RE(
      R"(\b(?:is|are|serves?\s+as|holds?|has\s+served\s+as|current(?:ly)?|present(?:ly)?)\b)",
      RX_IGNORECASE);
  return RE;
}

const Regex& bounded_past_tenure_re() {
  // The first alternative needs "from" or "between" and spaces around the joiner; the second takes
  // a bare span such as "2019-2023" with or without spaces. Years run from 1900 to 2099, and
  // "until" is accepted only in the first form.
  static const Regex RE(
      "\\b(?:from|between)\\s+(?:19|20)\\d{2}\\s+(?:to|through|until|-|--|\u2014|\u2013)\\s+"
      "(?:19|20)\\d{2}\\b|\\b(?:19|20)\\d{2}\\s*(?:to|through|-|--|\u2014|\u2013)\\s*(?:19|20)\\d{"
      "2}\\b",
      RX_IGNORECASE);
  return RE;
}

namespace {

const Regex& current_value_support_re() {
  // Wording that presents a value as in force. It differs from the status pattern above:
  // "remains", "effective" and "prevailing" count here, while "serves as" and "holds" do not.
  static const Regex RE(
      R"(\b(?:is|are|equals?|current(?:ly)?|present(?:ly)?|prevailing|unchanged|remains?|)"
      R"(has\s+(?:been|remained)|applies?|effective)\b)",
      RX_IGNORECASE);
  return RE;
}

const Regex& who_question_re() {
  static const Regex RE(R"(\bwho\b|\bwhich\s+(?:person|individual)\b)", RX_IGNORECASE);
  return RE;
}

std::vector<std::string> answer_segments(std::string_view text) {
  // The lookbehind leaves the closing mark with its sentence, and the whitespace it requires keeps
  // "3.5" in one piece. A pipe separates only when it has space on both sides, as between table
  // cells.
  static const Regex SEPARATOR(R"((?<=[.!?])\s+|\s+\|\s+)");
  std::vector<std::string> segments;
  for (const std::string& piece : SEPARATOR.split(text)) {
    std::string segment = strip(piece);
    if (!segment.empty()) segments.push_back(std::move(segment));
  }
  return segments;
}

// At least two target terms must be in the segment, or the only one when there is just one. An
// empty target set needs 0 matches, so every segment passes.
bool enough_target_overlap(const TermSet& segment_terms, const TermSet& target_terms) {
  const size_t shared =
      std::count_if(target_terms.begin(), target_terms.end(),
                    [&](const std::string& t) { return segment_terms.contains(t); });
  return shared >= std::min<size_t>(2, target_terms.size());
}

// A current-status row that names a finished tenure or a change still to come.
bool past_or_future_status(const AnswerSignalRequest& request, std::string_view text) {
  // Requests that do not ask for a current status get false here, so past spans and announced
  // changes never rule out their rows.
  return request.current_status &&
         (text_announces_future_change(text) || bounded_past_tenure_re().test(text));
}

}  // namespace

AnswerSignalRequest answer_signal_request(std::string_view user_text) {
  AnswerSignalRequest request;
  request.current_status = is_current_status_request(user_text);
  request.deadline = target_requires_deadline_date_value(user_text);
  request.text_status_anchor = request.current_status && who_question_re().test(user_text);
  // The request's values are extracted for date requests only; otherwise the list stays empty.
  if (request.deadline) request.value_phrases = evidence_value_phrases(user_text);
  return request;
}

bool has_enough_target_terms_for_evidence_anchor(std::string_view user_text,
                                                 const TermSet& target_terms) {
  if (target_terms.size() >= 3) return true;
  return target_terms.size() == 2 && is_current_status_request(user_text);
}

bool is_who_question(std::string_view user_text) { return who_question_re().test(user_text); }

bool allows_text_current_status_anchor(std::string_view user_text) {
  return is_current_status_request(user_text) && who_question_re().test(user_text);
}

bool current_status_answer_signal(std::string_view user_text, std::string_view text,
                                  const TermSet& target_terms, long long authority_score) {
  return current_status_answer_signal(answer_signal_request(user_text), text, target_terms,
                                      authority_score);
}

bool current_status_answer_signal(const AnswerSignalRequest& request, std::string_view text,
                                  const TermSet& target_terms, long long authority_score) {
  if (!request.current_status || authority_score < PRIMARY_AUTHORITY_SCORE) return false;
  // Tested on the whole text: one finished tenure or announced change anywhere in it rules out all
  // its segments.
  if (past_or_future_status(request, text)) return false;
  for (const std::string& segment : answer_segments(text)) {
    if (!enough_target_overlap(meaningful_target_tokens(segment), target_terms)) continue;
    // The segment must name something beyond the target and the generic fact words. One that only
    // repeats the names in the question does not say who holds the status.
    bool answer_entity = false;
    for (const std::string& term : named_entity_terms(segment)) {
      if (!target_terms.contains(term) && !is_generic_target_fact_term(term)) {
        answer_entity = true;
        break;
      }
    }
    if (answer_entity && current_status_answer_re().test(segment)) return true;
  }
  return false;
}

bool current_value_answer_signal(std::string_view user_text, std::string_view text,
                                 const TermSet& target_terms) {
  return current_value_answer_signal(answer_signal_request(user_text), text, target_terms);
}

bool current_value_answer_signal(const AnswerSignalRequest& request, std::string_view text,
                                 const TermSet& target_terms) {
  // Without a current-status request the text is not split: it needs at least one required value
  // anywhere and, for a date request, a deadline date value as well.
  if (!request.current_status) {
    const std::vector<std::string> required = evidence_values_required(
        request.deadline, request.value_phrases, evidence_value_phrases(text));
    if (required.empty()) return false;
    return !request.deadline || has_deadline_date_value(text);
  }
  if (past_or_future_status(request, text)) return false;
  // Value, target terms and in-force wording must share a segment, so a number in one sentence
  // cannot borrow the "currently" of the next.
  for (const std::string& segment : answer_segments(text)) {
    if (!DATE_OR_VALUE_RE.test(segment)) continue;
    if (!enough_target_overlap(meaningful_target_tokens(segment), target_terms)) continue;
    if (current_value_support_re().test(segment)) return true;
  }
  return false;
}

bool target_candidate_has_answer_signal(std::string_view user_text, const Json& candidate,
                                        const TermSet& target_terms, bool is_primary) {
  const AnswerSignalRequest request = answer_signal_request(user_text);
  const std::string text = text_of(get(candidate, "text"));
  // Rejects the row before either signal is tried.
  if (past_or_future_status(request, text)) return false;
  if (current_value_answer_signal(request, text, target_terms)) return true;
  // Text without a value can answer only a "who" style current-status request, and only from a
  // primary row whose stored authority score also reaches the primary threshold.
  return request.current_status && is_primary && request.text_status_anchor &&
         current_status_answer_signal(request, text, target_terms,
                                      int_of(get(candidate, "authority_score")));
}

int stale_deadline_penalty(std::string_view, std::string_view, std::optional<CalendarDate>) {
  return 0;
}

}  // namespace kestrane
