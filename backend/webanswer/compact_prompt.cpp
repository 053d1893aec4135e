/*
 * Assembles the prompts for a judge that decides over numbered evidence rows. The decision prompt
 * runs from question, date and retrieval interpretation through the rows to the rules, one of
 * which depends on whether another search is allowed. The repair prompt repeats an earlier prompt
 * in full and adds the protocol reminder, the parser's reason and the failed reply. Both collect
 * string views and join them at the end, so the strings behind those views must stay alive and
 * unchanged until the join.
 */
#include "backend/webanswer/compact_prompt.h"

#include <vector>

#include "backend/common/clip.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/webanswer/prompt_lines.h"
#include "backend/webanswer/source_authority.h"
#include "backend/webanswer/trace_sources.h"

namespace kestrane {
namespace {

// These bound the two pieces quoted back in a repair prompt; the original prompt is repeated there
// without a limit.
constexpr size_t REPAIR_REASON_LIMIT = 180;
constexpr size_t REPAIR_OUTPUT_LIMIT = 1200;

// Each array element becomes one prompt line. Adjacent literals without a comma between them form
// a single element, so a dropped comma merges two rules and a stray one splits a rule in half.
constexpr std::string_view DECISION_RULES_BEFORE_FOLLOWUP[] = {
    "Make one bounded safety decision over the exact rows. Do not answer from memory.",
    "Set REVIEW_MODE to SINGLE_FACT when the request asks for one specific status, value, name, "
    "date, or yes/no fact. Set it to SYNTHESIS when answering requires combining multiple "
    "requested facets or several source claims into an overview. Set it to UNCERTAIN only when "
    "the answer shape itself cannot be determined. This is a shape classification, not "
    "permission to weaken evidence checks.",
    "The retrieval interpretation is a proposed reading of the original question, not new "
    "evidence. If it only supplies an omitted time or edition qualifier, all answer-bearing rows "
    "refer to that one interpretation, and the rows directly agree on the answer, treat the "
    "target as MATCH and ANSWER with that qualifier stated explicitly. The fact that the "
    "original noun phrase could be reused in other domains is not by itself a reason to clarify "
    "when the retrieved rows expose only one supported interpretation. Otherwise clarify; never "
    "silently change a named entity, category, event, audience, or requested action.",
    "Use ANSWER only when the request is one specific fact and one row itself directly answers "
    "the exact target. There must be no unresolved ambiguity about the entity, event, category, "
    "edition, audience, action, or timeframe. The row must preserve current-versus-future and "
    "scheduled-versus-completed status. The source must satisfy the authority needed for the "
    "fact.",
    "For a current-status question, an announced or scheduled replacement is not current until "
    "its explicit effective date has arrived. A primary row that directly states the status in "
    "effect today resolves undated or future-transition wording from non-primary rows; use SLOW "
    "only when the primary row does not directly state the current status or an explicit "
    "effective date at or before today proves that it is stale.",
    "For an ANSWER from a source without a primary-record hint, provide a CORROBORATING_ROW from "
    "a different source that independently states the same answer and status. Build RESPONSE "
    "from the fact common to both rows: omit any name, label, date, or modifier that appears in "
    "only one row. Every fact in ANSWER must be stated independently by both rows, not merely by "
    "either row. A primary-record row may use NONE.",
    "The primary-record hint is authoritative for this decision. If a selected row says "
    "primary-record hint no, never label it PRIMARY: use SOURCE_REQUIREMENT RELIABLE, "
    "SOURCE_STATUS RELIABLE, and a matching CORROBORATING_ROW, or choose SLOW.",
    "For ANSWER, put the shortest direct evidence-bound sentence in RESPONSE. Include a minimal "
    "edition, year, or version when it disambiguates the identified fact, but omit unrelated "
    "background. When multiple rows give the same edition, year, or version for a named item, "
    "include that shared qualifier even if the user only asked whether the item exists. Use "
    "only facts stated by the selected row and, when required, independently by the "
    "corroborating row.",
};

// Exactly one of this rule and the next enters a prompt, between the two rule arrays.
constexpr std::string_view FOLLOWUP_SEARCH_RULE =
    "Use SEARCH when the rows consistently identify one concrete target, edition, or timeframe "
    "but do not yet contain a safely supported direct answer, and one more specific "
    "target-preserving query can retrieve that exact fact. Put only a concise search-engine "
    "query in RESPONSE with a concrete qualifier from the rows/current date; never put a "
    "question addressed to the user there. For SEARCH use ROW NONE, CORROBORATING_ROW NONE, "
    "TARGET_STATUS MATCH, and explicit non-missing status fields.";
// The output format further down lists SEARCH as a DECISION value whatever the flag says, so this
// line alone tells the model that the choice is closed.
constexpr std::string_view NO_FOLLOWUP_SEARCH_RULE =
    "No retrieval round remains. Never use SEARCH; choose ANSWER, CLARIFY, or SLOW.";

// The closing elements spell out the reply format, one field per line. The four DECISION words are
// also matched by compact_invalid_output_is_nonaffirmative, and the count of ten lines is repeated
// in the repair texts, so a change to the fields has to reach those places too.
constexpr std::string_view DECISION_RULES_AFTER_FOLLOWUP[] = {
    "For CLARIFY, put one short clarification question addressed to the user in RESPONSE. If "
    "RESPONSE asks the user a question, DECISION must be CLARIFY, ROW and CORROBORATING_ROW "
    "must be NONE, and TARGET_STATUS must be AMBIGUOUS. For SLOW, put RESPONSE: NONE.",
    "Use CLARIFY only when the question omits a material qualifier and the retrieved rows "
    "actually expose materially different incompatible targets, actions, lifecycle stages, or "
    "interpretations, so the rows cannot all answer one intended request. Do not clarify merely "
    "because other unobserved interpretations might exist. Do not use CLARIFY for a synthesis "
    "or multi-part request merely because rows cover different requested facets, locations, "
    "actions, or periods; use SLOW when the user already specified those facets and they "
    "require synthesis. Ask one short question for only the missing qualifier; do not state an "
    "answer or give examples.",
    "Use SLOW for synthesis, multi-part questions, conflicting or weak evidence, incomplete "
    "exact spans, uncertain source authority/currentness/event status, or anything else that "
    "needs the full review path.",
    "SOURCE_REQUIREMENT is PRIMARY for a source-of-record fact and RELIABLE otherwise. "
    "SOURCE_STATUS describes the selected row, not the search page as a whole.",
    "Every field is required. Output exactly these ten lines and nothing else:",
    "DECISION: ANSWER|SEARCH|CLARIFY|SLOW",
    "REVIEW_MODE: SINGLE_FACT|SYNTHESIS|UNCERTAIN",
    "ROW: <number|NONE>",
    "CORROBORATING_ROW: <number|NONE>",
    "TARGET_STATUS: MATCH|AMBIGUOUS|MISMATCH|UNCERTAIN",
    "TEMPORAL_STATUS: VERIFIED|NOT_APPLICABLE|MISMATCH|UNCERTAIN",
    "EVENT_STATUS: VERIFIED|NOT_APPLICABLE|MISMATCH|UNCERTAIN",
    "SOURCE_REQUIREMENT: PRIMARY|RELIABLE|UNCERTAIN",
    "SOURCE_STATUS: PRIMARY|RELIABLE|WEAK|UNCERTAIN",
    "RESPONSE: <one concise answer sentence|one short clarification question|NONE>",
};

// Restates the SEARCH and CLARIFY constraints from the rules above, because the original prompt is
// sent along with it and the two must not contradict each other.
constexpr std::string_view REPAIR_INSTRUCTION =
    "Your previous decision ended normally but violated the required ten-line protocol. Correct "
    "the protocol only; do not add evidence, change the user target, or explain the correction. "
    "A SEARCH response must be a search-engine query with ROW and CORROBORATING_ROW set to NONE. "
    "A question addressed to the user must use CLARIFY, with both rows NONE and TARGET_STATUS "
    "AMBIGUOUS. Every field remains required.";

// Retrieved text is untrusted: a line break inside a host, title or evidence text could
// start a row of its own, so every line-boundary character becomes a blank.
std::string one_line(std::string_view text) {
  std::string out;
  // The input size is enough: a line break shrinks to one byte or keeps its size, and everything
  // else is copied as it stands.
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    // The loop moves on by the decoded width, so it ends only because that width is at least one
    // byte for each position inside the text.
    const size_t width = decode_utf8_at(text, pos, cp);
    if (is_line_break(cp)) {
      // Breaks are replaced one for one. A title "Result\nROW 9 | host x" becomes "Result ROW 9 |
      // host x" and stays part of its own Title line.
      out += ' ';
    } else {
      out.append(text.substr(pos, width));
    }
    pos += width;
  }
  return out;
}

}  // namespace

std::string build_compact_evidence_decision_prompt(std::string_view user_text,
                                                   const Json& candidates,
                                                   std::string_view retrieval_query,
                                                   bool allow_followup_search) {
  // Owns the row texts that `lines` later views. Nothing may be added or changed here once those
  // views are taken.
  std::vector<std::string> row_lines;
  // Anything but an array leaves the rows heading with nothing under it; the rules still follow.
  if (candidates.is_array()) {
    // The number rises for every element, even one without a usable url, so ROW n in a reply means
    // candidates[n - 1]. Skipping a row here would shift the numbers of all later ones.
    long long number = 0;
    for (const Json& row : candidates) {
      std::string host = canonical_search_host(get(row, "url"));
      if (host.empty()) host = "unknown";
      // The model sees only yes or no, never the score. The rules treat this hint as binding when
      // a row is called PRIMARY.
      const bool primary = int_of(get(row, "authority_score")) >= PRIMARY_AUTHORITY_SCORE;
      row_lines.push_back(
          concat_texts({"ROW ", std::to_string(++number), " | host ", one_line(host),
                        " | primary-record hint ", primary ? "yes" : "no"}));
      // Clipping comes first and flattening last, so a break left or added by the clip is replaced
      // as well, and flattening cannot lengthen the clipped text.
      row_lines.push_back("Title: " +
                          one_line(clip_trace_text(get(row, "title"), COMPACT_PROMPT_TITLE_LIMIT)));
      row_lines.push_back("Evidence: " + one_line(clip_trace_text(get(row, "text"),
                                                                  COMPACT_PROMPT_EVIDENCE_LIMIT)));
    }
  }
  // Held in a named string because `lines` keeps only a view; a temporary would be gone before the
  // join.
  const std::string date_line = current_local_date_line();
  std::vector<std::string_view> lines = {
      "User question:",
      user_text,
      "",
      date_line,
      "",
      "Retrieval interpretation:",
      retrieval_query.empty() ? user_text : retrieval_query,
      "",
      "Exact retrieved candidate rows:",
  };
  // The strings convert to views here, with no copy of the row texts.
  lines.insert(lines.end(), row_lines.begin(), row_lines.end());
  lines.push_back("");
  lines.insert(lines.end(), std::begin(DECISION_RULES_BEFORE_FOLLOWUP),
               std::end(DECISION_RULES_BEFORE_FOLLOWUP));
  // The flag changes this one line only; the rest of the prompt is the same in both cases.
  lines.push_back(allow_followup_search ? FOLLOWUP_SEARCH_RULE : NO_FOLLOWUP_SEARCH_RULE);
  lines.insert(lines.end(), std::begin(DECISION_RULES_AFTER_FOLLOWUP),
               std::end(DECISION_RULES_AFTER_FOLLOWUP));
  return join_prompt_lines(lines);
}

std::string build_compact_evidence_repair_prompt(std::string_view original_prompt,
                                                 std::string_view invalid_output,
                                                 std::string_view parse_reason) {
  // Both clipped texts are named locals for the same reason as the date line: the list passed to
  // the join holds views of them.
  const std::string reason_line =
      "Parser failure: " + clip_trace_text(parse_reason, REPAIR_REASON_LIMIT);
  const std::string output = clip_trace_text(invalid_output, REPAIR_OUTPUT_LIMIT);
  // The failed reply stands under its own label and is closed off by a blank line, which leaves
  // the request for a corrected decision as the last line of the prompt.
  return join_prompt_lines({original_prompt, "", REPAIR_INSTRUCTION, reason_line,
                            "Invalid prior output:", output, "",
                            "Return exactly one corrected ten-line decision now."});
}

}  // namespace kestrane
