/*
 * Decides whether a clarification question proposed by a result review may be put to the user,
 * giving back the trimmed question or an empty string. The review's flags are checked first, then
 * the stated gap, then the question's form, and last its terms against the request. The final gate
 * is clarification_reasks_resolved_alternative, which refuses a question when the request already
 * names exactly one of the choices it offers.
 */
#include "backend/webanswer/clarification_questions.h"

#include <algorithm>
#include <vector>

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/webanswer/anchor_terms.h"
#include "backend/webanswer/calendar_qualifiers.h"
#include "backend/webanswer/compact_reply_checks.h"
#include "backend/webanswer/token_scores.h"

namespace kestrane {
namespace {

// The word "or" needs whitespace on both sides, while a comma or semicolon splits alone. "May, or
// June" therefore also yields an empty piece, which the caller drops.
const Regex& alternative_separator_re() {
  static const Regex RE(R"(\s+\bor\b\s+|[,;])", RX_IGNORECASE);
  return RE;
}

template <typename Set>
size_t shared_count(const Set& a, const Set& b) {
  return static_cast<size_t>(
      std::count_if(a.begin(), a.end(), [&](const auto& item) { return b.contains(item); }));
}

}  // namespace

std::string result_review_clarification_question(const Json& parsed_review,
                                                 std::string_view user_text) {
  if (!truthy(parsed_review)) return "";
  if (get(parsed_review, "parse_status") != Json("json")) return "";
  // Tested by identity: a flag the model left out (null) is neither true nor false.
  if (get(parsed_review, "answer_ready") != Json(false)) return "";
  if (get(parsed_review, "clarification_required") != Json(true)) return "";
  if (get(parsed_review, "coverage_complete") != Json(false)) return "";

  const std::string missing = text_of(get(parsed_review, "missing"));
  const std::string mismatch = text_of(get(parsed_review, "mismatch_reason"));
  // Either field is enough to state the gap, but whitespace alone does not count.
  if (strip(missing).empty() && strip(mismatch).empty()) return "";

  std::string question = strip(text_of(get(parsed_review, "clarification_question")));
  if (!valid_compact_clarification_question(question)) return "";
  if (user_text.empty()) return question;

  const TermSet question_terms = meaningful_target_tokens(question);
  if (shared_count(question_terms, meaningful_target_tokens(user_text)) == 0) return "";
  // The question must also touch the stated gap. A gap whose text yields no terms cannot be
  // compared, so it does not block the question.
  const TermSet gap_terms = meaningful_target_tokens(missing + "\n" + mismatch);
  if (!gap_terms.empty() && shared_count(gap_terms, question_terms) == 0) return "";
  if (clarification_reasks_resolved_alternative(question, user_text)) return "";
  return question;
}

bool clarification_reasks_resolved_alternative(std::string_view question,
                                               std::string_view user_text) {
  std::vector<std::string> alternatives;
  for (const std::string& piece : alternative_separator_re().split(question)) {
    std::string alternative = strip(piece);
    if (!alternative.empty()) alternatives.push_back(std::move(alternative));
  }
  if (alternatives.size() < 2) return false;

  const TermSet action_terms = target_anchor_action_terms(user_text);
  if (!action_terms.empty()) {
    const auto named = std::count_if(
        alternatives.begin(), alternatives.end(), [&](const std::string& alternative) {
          return shared_count(meaningful_target_tokens(alternative), action_terms) > 0;
        });
    // Two or more matching alternatives leave the choice open, so only a single match counts as
    // settled.
    if (named == 1) return true;
  }

  // A question naming spring and autumn against a request naming only spring shares one qualifier
  // and is refused. A request naming both shares two and leaves the question standing.
  const QualifierSet asked = request_calendar_qualifiers(question);
  return asked.size() >= 2 && shared_count(asked, request_calendar_qualifiers(user_text)) == 1;
}

}  // namespace kestrane
