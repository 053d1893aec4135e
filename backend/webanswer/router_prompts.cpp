/*
 * Builds the user messages that make a model choose between searching the web and answering
 * directly, and later answer from what was found. One prompt asks for a bare routing decision, a
 * second asks again after an unusable reply, and a third offers the search as a tool together with
 * the evidence gathered so far; the grounded prompt is that third one with its budget spent. Fixed
 * sentences are constants; those that share a line are concatenated first, then the finished lines
 * are joined in order. Nothing is kept between calls, and the current date enters through the date
 * line.
 */
#include "backend/webanswer/router_prompts.h"

#include <vector>

#include "backend/common/clip.h"
#include "backend/core/assistant_instructions.h"
#include "backend/webanswer/web_answer_settings.h"
#include "backend/webanswer/prompt_lines.h"
#include "backend/webanswer/system_prompts.h"

namespace kestrane {

namespace {

// The constants hold no line breaks of their own. Each is either a whole entry in a list of lines
// or a piece of one, so a piece that is glued to another text carries the separating blank itself.
constexpr std::string_view ROUTER_TASK =
    R"txt(You are a strict web-search router. Decide whether the assistant must use web_search before answering. This is only a tool-routing decision; do not answer the user, explain, or ask follow-up questions here.)txt";

// Follows SEARCH_EVIDENCE_POLICY on the same line.
constexpr std::string_view ROUTER_DECISION_RULE =
    R"txt( Decision rule: first ask where the final answer's truth would come from. If it comes from this chat, reasoning, self-contained math/computation, user-provided material, writing transformation, subjective judgment, or general concept explanation, output NO_SEARCH. If it comes from an external public source of truth, output WEB_SEARCH. If this is a factual information lookup about a particular named outside-world thing, treat the source of truth as external and output WEB_SEARCH. That named-thing rule does not override a self-contained explanation, how-to request, writing or ideation task, or subjective opinion: those remain NO_SEARCH unless the user asks for a concrete external fact. Classifying a particular named external item is a concrete external fact and outputs WEB_SEARCH; defining the category in general outputs NO_SEARCH. Summarizing or describing the factual contents of a particular named external work outputs WEB_SEARCH; subjective criticism or opinion about it outputs NO_SEARCH. Exception: explaining a particular real historical event or defining/explaining a legal process requires public grounding and must output WEB_SEARCH even when phrased as a general explanation. If web_search is needed, write one concise search-engine query that preserves the requested subject, entity, fact, action or lifecycle stage, and temporal intent. Remove conversational framing, emotional emphasis, greetings, acknowledgements, and formatting noise that are not part of the information request. Preserve material names, dates, constraints, and intentional quoted titles or phrases. Do not invent a specific entity, edition, date, or outcome that the user did not supply; when a timeframe is omitted, word the query to retrieve the ordinary currently relevant interpretation or the viable candidates. Current local date may express current/latest intent but is not permission to assume an event has finished.)txt";

constexpr std::string_view ROUTER_SINGLE_FACT_INTRO =
    R"txt(For one exact fact, identity, status, value, date, bounded schedule record, or yes/no determination, output exactly one line in this JSON shape:)txt";
// The upper-case label is folded to "single_fact" by normalized_search_review_mode. This shape has
// two keys, so parse_serviceable_web_route, which accepts only "query", would refuse it; a reader
// of this reply has to allow "review_mode".
constexpr std::string_view ROUTER_SINGLE_FACT_LINE =
    R"txt(WEB_SEARCH: {"review_mode":"SINGLE_FACT","query":"<query>"})txt";
constexpr std::string_view ROUTER_SYNTHESIS_INTRO =
    R"txt(For an overview, comparison, roundup, or multiple material facets that require several supported claims, output exactly one line in this JSON shape:)txt";
constexpr std::string_view ROUTER_SYNTHESIS_LINE =
    R"txt(WEB_SEARCH: {"review_mode":"SYNTHESIS","query":"<query>"})txt";
// UNCERTAIN is also what normalized_search_review_mode falls back to for a label it does not know,
// so an undecided model and a misspelled label end in the same mode.
constexpr std::string_view ROUTER_UNCERTAIN_RULE =
    R"txt(Plural wording or multiple candidate rows alone does not make a request SYNTHESIS. If the answer shape truly cannot be determined, use "review_mode":"UNCERTAIN" in the same JSON shape.)txt";
constexpr std::string_view ROUTER_NO_SEARCH_INTRO =
    R"txt(If web_search is not needed, output exactly:)txt";
// Shared by the decision prompt and its repair prompt. The readers of the reply compare against
// this word, so a change here has to be made in is_no_search_decision and
// parse_serviceable_web_route as well.
constexpr std::string_view NO_SEARCH_LINE = R"txt(NO_SEARCH)txt";
// Followed by SOURCE_OF_RECORD_GUIDANCE on the same line.
constexpr std::string_view ROUTER_INVALID_OUTPUT = R"txt(Any other output is invalid. )txt";

// The rejected reply is placed on the line right after this colon.
constexpr std::string_view REPAIR_INVALID_INTRO =
    R"txt(The previous router output was invalid because it answered, explained, or asked a question instead of choosing a route:)txt";
constexpr std::string_view REPAIR_CONVERT =
    R"txt(Convert the decision to exactly one valid routing output. Do not answer the user.)txt";
// Follows SEARCH_EVIDENCE_POLICY on the same line.
constexpr std::string_view REPAIR_SEARCH_RULE =
    R"txt( If the answer's truth would come from an external public source of truth, output exactly one search-tool JSON line in this shape:)txt";
// Both parts in angle brackets are placeholders. If the model copies <review_mode> literally,
// normalized_search_review_mode turns it into "uncertain".
constexpr std::string_view REPAIR_SEARCH_LINE =
    R"txt(WEB_SEARCH: {"review_mode":"<review_mode>","query":"<query>"})txt";
// The mode definitions are restated because the repair prompt does not include the introductions
// of the decision prompt; a change to the meaning of a mode belongs in both places.
constexpr std::string_view REPAIR_MODE_RULE =
    R"txt(Replace <review_mode> with exactly one of SINGLE_FACT, SYNTHESIS, or UNCERTAIN. Use SINGLE_FACT for one exact fact, identity, status, value, date, bounded schedule record, or yes/no determination. Use SYNTHESIS only for an overview, comparison, roundup, or multiple material facets that require several supported claims. Plural wording alone is not enough. The query must preserve the requested subject and intent while removing non-material conversational framing; do not invent an entity, date, or outcome.)txt";
constexpr std::string_view REPAIR_NO_SEARCH_INTRO =
    R"txt(If the answer's truth can come entirely from this chat, reasoning, self-contained math/computation, user-provided material, writing transformation, subjective judgment, or general concept explanation, output exactly:)txt";

constexpr std::string_view TOOL_INTRO = R"txt(You have one tool available:)txt";
constexpr std::string_view TOOL_SIGNATURE =
    R"txt(web_search({"query": string}): searches the live web and returns titles, URLs, and snippets.)txt";
constexpr std::string_view TOOL_CALL_INTRO =
    R"txt(To call the tool, output exactly one line and nothing else, replacing <query> with the actual search query:)txt";
// Unlike the router's lines, this shape has "query" as its single key, which is the form
// parse_serviceable_web_route accepts.
constexpr std::string_view TOOL_CALL_LINE = R"txt(WEB_SEARCH: {"query": "<query>"})txt";
// TOOL_CALL_RULE, SEARCH_EVIDENCE_POLICY, TOOL_QUERY_RULE, SOURCE_OF_RECORD_GUIDANCE.
constexpr std::string_view TOOL_CALL_RULE =
    R"txt(If you call web_search, do not explain, preface, or apologize before the WEB_SEARCH line. )txt";
// The blanks at both ends separate this text from the policy before it and the guidance after it.
// It refers to the current local date by name, so the prompt that uses it must keep its date line.
constexpr std::string_view TOOL_QUERY_RULE =
    R"txt( When writing a search query, include both the user's subject and the specific fact, status, price, deadline, release, event, or question they want answered. When resolving an omitted timeframe or edition to the presently relevant completed one, express that resolution with the concrete year or date from Current local date in the query. Do not search for a vague one-word or entity-only query when the user asked for something more specific. )txt";
constexpr std::string_view TOOL_GROUNDING_HEADER = R"txt(Grounding context gathered so far:)txt";
constexpr std::string_view TOOL_NO_GROUNDING =
    R"txt(No grounding context has been gathered yet.)txt";
// The next-step sentences open the last line; each ends with one blank.
constexpr std::string_view TOOL_SEARCH_REMAINS =
    R"txt(If the gathered context is irrelevant or not enough and searches remain, call WEB_SEARCH again with a better query. Do not answer that you lack information while a search remains; use the tool first. )txt";
// Takes the place of TOOL_SEARCH_REMAINS once the budget is spent. The two contradict each other,
// so a prompt holds exactly one of them.
constexpr std::string_view TOOL_NO_SEARCH_REMAINS =
    R"txt(No more web searches are available; answer from the available context and say what is missing if needed. )txt";
// Then TOOL_ANSWER_RULE, EVENT_STATUS_GUIDANCE, " ", DATE_RECONCILIATION_GUIDANCE,
// TOOL_ANSWER_CLOSING.
constexpr std::string_view TOOL_ANSWER_RULE =
    R"txt(If no search is needed, or if the gathered context is enough, answer naturally for an end user. When using grounding context, cite only source numbers that appear in the grounding context and support the sentence. )txt";
constexpr std::string_view TOOL_ANSWER_CLOSING =
    R"txt( Do not start with 'Based on' and do not mention retrieval, search results, grounding context, tool output, or sources as a setup phrase. Do not claim details that are not present in titles, snippets, URLs, or page excerpts.)txt";

}  // namespace

std::string build_search_decision_prompt(std::string_view user_text,
                                         std::string_view search_context, int searches_used) {
  // The budget passed on has no effect on the text, since the overload below ignores it; both
  // overloads give the same prompt.
  return build_search_decision_prompt(user_text, search_context, searches_used,
                                      MAX_WEB_SEARCH_ROUNDS);
}

// The evidence and both counts are unnamed and unused: the decision rests on the question and the
// date alone. Passing gathered context here does not bring it into the prompt, whereas
// build_agentic_tool_prompt does quote it.
std::string build_search_decision_prompt(std::string_view user_text, std::string_view, int, int) {
  const std::string date_line = current_local_date_line();
  const std::string decision_rule = concat_texts({SEARCH_EVIDENCE_POLICY, ROUTER_DECISION_RULE});
  const std::string closing = concat_texts({ROUTER_INVALID_OUTPUT, SOURCE_OF_RECORD_GUIDANCE});
  return join_prompt_lines({
      "User question:",
      user_text,
      "",
      date_line,
      "",
      ROUTER_TASK,
      "",
      decision_rule,
      "",
      ROUTER_SINGLE_FACT_INTRO,
      ROUTER_SINGLE_FACT_LINE,
      "",
      ROUTER_SYNTHESIS_INTRO,
      ROUTER_SYNTHESIS_LINE,
      "",
      ROUTER_UNCERTAIN_RULE,
      "",
      ROUTER_NO_SEARCH_INTRO,
      NO_SEARCH_LINE,
      "",
      closing,
  });
}

std::string build_search_decision_repair_prompt(std::string_view user_text,
                                                std::string_view invalid_output) {
  // The rejected reply may be a whole essay, so it is clipped before it is quoted; the question
  // itself goes in at full length.
  const std::string clipped = clip_trace_text(invalid_output, INVALID_ROUTER_OUTPUT_LIMIT);
  const std::string search_rule = concat_texts({SEARCH_EVIDENCE_POLICY, REPAIR_SEARCH_RULE});
  // The message has to stand alone: it repeats the question, the evidence policy and the output
  // shapes, but carries no date line.
  return join_prompt_lines({
      "User question:",
      user_text,
      "",
      REPAIR_INVALID_INTRO,
      clipped,
      "",
      REPAIR_CONVERT,
      "",
      search_rule,
      REPAIR_SEARCH_LINE,
      "",
      REPAIR_MODE_RULE,
      "",
      REPAIR_NO_SEARCH_INTRO,
      NO_SEARCH_LINE,
  });
}

std::string build_agentic_tool_prompt(std::string_view user_text, std::string_view search_context,
                                      int searches_used) {
  return build_agentic_tool_prompt(user_text, search_context, searches_used, MAX_WEB_SEARCH_ROUNDS);
}

std::string build_agentic_tool_prompt(std::string_view user_text, std::string_view search_context,
                                      int searches_used, int max_searches) {
  // This one value drives both the budget line and the choice of the next-step sentence, so the
  // two cannot disagree about whether a search is left.
  const long long remaining = remaining_searches(searches_used, max_searches);
  const std::string date_line = current_local_date_line();
  const std::string call_rule = concat_texts(
      {TOOL_CALL_RULE, SEARCH_EVIDENCE_POLICY, TOOL_QUERY_RULE, SOURCE_OF_RECORD_GUIDANCE});
  const std::string budget = searches_line(searches_used, remaining);
  // Everything from the next-step sentence to the closing rule becomes a single line. Pieces
  // without a blank at their own edge need the " " entry between them, as the two guidance texts
  // do here.
  const std::string answer_rule = concat_texts({
      remaining > 0 ? TOOL_SEARCH_REMAINS : TOOL_NO_SEARCH_REMAINS,
      TOOL_ANSWER_RULE,
      EVENT_STATUS_GUIDANCE,
      " ",
      DATE_RECONCILIATION_GUIDANCE,
      TOOL_ANSWER_CLOSING,
  });

  // The vector holds views, not copies. The composed texts are therefore named strings that live
  // until the join at the end; a temporary string placed in this list would be gone by then.
  std::vector<std::string_view> lines = {
      "User question:",
      user_text,
      "",
      date_line,
      "",
      TOOL_INTRO,
      TOOL_SIGNATURE,
      "",
      TOOL_CALL_INTRO,
      TOOL_CALL_LINE,
      "",
      call_rule,
      "",
      budget,
      "",
  };
  // Whitespace-only grounding still counts as gathered.
  if (!search_context.empty()) {
    // The trailing empty entry in either branch keeps a blank line before the answer rules. The
    // evidence is inserted as one entry, whatever line breaks it contains.
    lines.insert(lines.end(), {TOOL_GROUNDING_HEADER, search_context, ""});
  } else {
    lines.insert(lines.end(), {TOOL_NO_GROUNDING, ""});
  }
  // Added after the branch so that the instructions come last, behind evidence that may be long.
  lines.push_back(answer_rule);
  return join_prompt_lines(lines);
}

std::string build_grounded_prompt(std::string_view user_text, std::string_view search_context) {
  // Passing the same number as used and allowed leaves no search, which selects the sentence that
  // tells the model to answer from the available context. The tool description still appears in
  // the text; the budget line and that sentence are what rule out another call.
  return build_agentic_tool_prompt(user_text, search_context, MAX_WEB_SEARCH_ROUNDS,
                                   MAX_WEB_SEARCH_ROUNDS);
}

}  // namespace kestrane
