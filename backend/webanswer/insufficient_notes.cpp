/*
 * Decides whether a review's note may be shown to the user and rewords it first.
 * final_insufficient_review_note drops notes of answer-ready reviews, sanitises the rest and
 * returns the result only if it reads as a clarification.
 */
#include "backend/webanswer/insufficient_notes.h"

#include "backend/common/clip.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/value.h"
#include "backend/hygiene/control_tokens.h"

namespace kestrane {
namespace {

// This wording also matches may_refer_to_re, so a note rewritten with it counts as a
// clarification.
constexpr std::string_view REQUEST_MAY_REFER = "The request may refer to";

// The rewrites are case-sensitive apart from the first letter: a note in capitals keeps
// its phrase until the last, case-blind step.
const Regex& search_results_show_re() {
  static const Regex RE(
      R"(\b[Tt]he\s+(?:web\s+)?search results\s+(?:mention|show|indicate|include|refer to)\b)");
  return RE;
}

const Regex& results_show_re() {
  static const Regex RE(R"(\b[Tt]he results\s+(?:mention|show|indicate|include|refer to)\b)");
  return RE;
}

const Regex& based_on_search_results_re() {
  static const Regex RE(R"(\b[Bb]ased on (?:the )?(?:web )?search results,?\s*)");
  return RE;
}

const Regex& search_results_re() {
  static const Regex RE(R"(\b(?:web\s+)?search results\b)", RX_IGNORECASE);
  return RE;
}

const Regex& may_refer_to_re() {
  static const Regex RE(R"(\b(?:could|may|might)\s+refer\s+to\b)");
  return RE;
}

const Regex& which_one_re() {
  static const Regex RE(R"(\b(?:which|what)\s+(?:one|specific|exact)\b)");
  return RE;
}

const Regex& clarify_target_re() {
  static const Regex RE(R"(\b(?:which|what|specific|exact|mean|referring|interested)\b)");
  return RE;
}

const Regex& several_re() {
  static const Regex RE(R"(\b(?:multiple|several|more than one|different)\b)");
  return RE;
}

const Regex& candidates_re() {
  static const Regex RE(
      R"(\b(?:possible|interpretations|matches|matching|options|entities|events|locations|)"
      R"(items|people|individuals|subjects|profiles|names)\b)");
  return RE;
}

}  // namespace

std::string sanitized_insufficient_review_note(std::string_view note) {
  std::string text = clean_for_history(note);
  // The whole phrases must go before the general "search results" step, which would break them up.
  // "The search results show two towns" becomes "The request may refer to two towns"; with the
  // general step first it would read "The available context show two towns".
  text = search_results_show_re().sub(text, REQUEST_MAY_REFER);
  text = results_show_re().sub(text, REQUEST_MAY_REFER);
  // The comma and the white space after it go too: "Based on the search results, which town?"
  // leaves "which town?".
  text = based_on_search_results_re().sub(text, "");
  text = search_results_re().sub(text, "available context");
  return clip_trace_text(text, INSUFFICIENT_NOTE_LIMIT);
}

bool is_clarifying_insufficient_note(std::string_view note) {
  // The patterns hold lower-case words and match case, so they need the lowered copy.
  const std::string lowered = to_lower(note);
  if (may_refer_to_re().test(lowered) || which_one_re().test(lowered)) return true;
  if (contains(lowered, "clarify") && clarify_target_re().test(lowered)) return true;
  // Both halves are needed: "several matching people" passes, "several pages failed" does not.
  return several_re().test(lowered) && candidates_re().test(lowered);
}

std::string final_insufficient_review_note(const Json& evidence_review) {
  if (truthy(get(evidence_review, "answer_ready"))) return "";
  const std::string note = strip(text_of(get(evidence_review, "insufficient_answer_note")));
  if (note.empty()) return "";
  std::string sanitized = sanitized_insufficient_review_note(note);
  // The test reads the sanitised and clipped text, because the rewrite can itself add the deciding
  // phrase.
  return is_clarifying_insufficient_note(sanitized) ? sanitized : "";
}

}  // namespace kestrane
