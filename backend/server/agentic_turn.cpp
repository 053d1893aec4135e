/*
 * Runs one web-search turn, from the first query to the delivered answer, as a chain of phases on
 * a single object. Each round searches, may let a small judge settle the answer, reads pages and
 * has the model review the evidence; a phase then says whether to go on, search again, leave the
 * loop or end the turn. After the loop come a final check, an optional repair and a claim check,
 * and then the answer goes out. Phases hand over through shared members, so their order matters.
 * `trace` is both the log and the evidence that later steps read.
 */
#include "backend/server/agentic_turn.h"

#include <algorithm>
#include <utility>

#include "backend/common/clip.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/value.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/generation_stats.h"
#include "backend/core/generation_types.h"
#include "backend/core/trace_timing.h"
#include "backend/core/typed_errors.h"
#include "backend/server/compact_judge.h"
#include "backend/server/continuations.h"
#include "backend/server/query_refinement.h"
#include "backend/server/search_router.h"
#include "backend/server/server_settings.h"
#include "backend/server/sse_stream.h"
#include "backend/server/web_search_retry.h"
#include "backend/server/web_turn_host.h"
#include "backend/webanswer/answer_anchors.h"
#include "backend/webanswer/answer_signals.h"
#include "backend/webanswer/calendar_qualifiers.h"
#include "backend/webanswer/cited_context.h"
#include "backend/webanswer/clarification_questions.h"
#include "backend/webanswer/compact_evidence_rows.h"
#include "backend/webanswer/compact_followup_queries.h"
#include "backend/webanswer/evidence_candidates.h"
#include "backend/webanswer/evidence_dates.h"
#include "backend/webanswer/evidence_selection.h"
#include "backend/webanswer/fetch_retry.h"
#include "backend/webanswer/final_answer_prompt.h"
#include "backend/webanswer/followup_queries.h"
#include "backend/webanswer/followup_reasons.h"
#include "backend/webanswer/grounding_items.h"
#include "backend/webanswer/insufficient_notes.h"
#include "backend/webanswer/primary_anchor.h"
#include "backend/webanswer/result_review.h"
#include "backend/webanswer/review_acceptance.h"
#include "backend/webanswer/review_enrichment.h"
#include "backend/webanswer/review_labels.h"
#include "backend/webanswer/review_prompts.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/search_trace.h"
#include "backend/webanswer/snippet_support.h"
#include "backend/webanswer/source_focused_query.h"
#include "backend/webanswer/static_answer.h"
#include "backend/webanswer/supporting_sources.h"
#include "backend/webanswer/synthesis_completion.h"
#include "backend/webanswer/synthesis_prompts.h"
#include "backend/webanswer/synthesis_rules.h"
#include "backend/webanswer/synthesis_sources.h"
#include "backend/webanswer/synthesis_verification.h"
#include "backend/webanswer/system_prompts.h"
#include "backend/webanswer/trace_sources.h"
#include "backend/webanswer/web_answer_settings.h"

namespace kestrane {
namespace {

// These limits shorten only the copies put in the trace; the queries and texts the turn works with
// stay whole.
constexpr size_t QUERY_TRACE_LIMIT = 500;
constexpr size_t MODEL_TEXT_TRACE_LIMIT = 1000;

// Appends `entry` to the trace's list under `key`, creating the list on first use.
void append_trace_entry(Json& trace, const std::string& key, Json entry) {
  if (!trace[key].is_array()) trace[key] = Json::array();
  trace[key].push_back(std::move(entry));
}

// The search blocks of every round, joined by a blank line and stripped.
std::string joined_search_blocks(const std::vector<std::string>& blocks) {
  std::string joined;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += blocks[i];
  }
  return strip(joined);
}

}  // namespace

// In the initialisers the name in parentheses is the parameter, not the member of the same name.
// The chat list and the text become the turn's own, while `host` and `store` remain the caller's
// and must outlive run().
AgenticWebTurn::AgenticWebTurn(WebTurnHost& host, std::vector<ChatMessage> completed,
                               std::string user_text, std::optional<std::int64_t> thread_id,
                               ChatStore* store, AgenticTurnOptions options)
    : host(host),
      completed(std::move(completed)),
      user_text(std::move(user_text)),
      thread_id(thread_id),
      store(store),
      options(std::move(options)) {}

// Drives the whole turn. A step that returns an outcome ends it at once; otherwise the loop phases
// run in table order, and the four steps after the loop each get a chance to finish before the
// answer is written.
TurnOutcome AgenticWebTurn::run() {
  if (std::optional<TurnOutcome> ended = start_turn()) return std::move(*ended);
  choose_first_query();
  if (host.sse_client_disconnected()) return disconnected_sse_outcome();

  using Phase = LoopEdge (AgenticWebTurn::*)();
  // The order is a contract: the search fills the trace and the candidates, the compact judge
  // works from them, the deferred reads depend on whether that judge ran, and the verdict reads
  // the review made just before it.
  static constexpr Phase LOOP_PHASES[] = {
      &AgenticWebTurn::search_round,        &AgenticWebTurn::compact_stage,
      &AgenticWebTurn::deferred_page_reads, &AgenticWebTurn::rejudge_retry_and_budget,
      &AgenticWebTurn::result_review,       &AgenticWebTurn::review_verdict,
  };
  bool in_loop = true;
  while (in_loop) {
    for (Phase phase : LOOP_PHASES) {
      LoopEdge edge = (this->*phase)();
      // A phase that returns `end_turn` must have set `outcome` first, since it is dereferenced
      // here without a test.
      if (edge == LoopEdge::end_turn) return std::move(*outcome);
      // Breaks only the inner loop, so the next pass starts again at search_round() with whatever
      // `query_text` the phase left behind.
      if (edge == LoopEdge::next_round) break;
      if (edge == LoopEdge::leave_loop) {
        in_loop = false;
        break;
      }
    }
  }

  if (std::optional<TurnOutcome> ended = prepare_final_check()) return std::move(*ended);
  if (std::optional<TurnOutcome> ended = final_check_review()) return std::move(*ended);
  if (std::optional<TurnOutcome> ended = review_repair()) return std::move(*ended);
  if (std::optional<TurnOutcome> ended = verify_partial_synthesis()) return std::move(*ended);
  return deliver_final_answer();
}

// Sends a ready text as a single chunk, without a model run, and closes the turn like any other
// answer. When the client is gone, it returns before close_answer(), so no trace is saved on that
// path.
TurnOutcome AgenticWebTurn::finish_static_outcome(
    const std::string& text, std::string_view timing_stage,
    const std::vector<std::pair<std::string, Json>>& fields) {
  TraceTimingStart final_start = trace_timing_start();
  if (!host.send_sse(chunk_stream_event(text))) return disconnected_sse_outcome();
  finish_trace_timing(trace, timing_stage, final_start, fields);
  return close_answer(Json{{"text", text}, {"emitted", true}});
}

// Turn start.

std::optional<TurnOutcome> AgenticWebTurn::start_turn() {
  trace = new_search_trace(thread_id ? Json(*thread_id) : Json(nullptr), user_text,
                           host.server_code(), host.request_telemetry());
  host.set_active_search_trace(trace);
  TraceTimingStart turn_start = trace_timing_start();
  // Kept in members because close_answer() measures the total time of the turn from them.
  turn_started_at = turn_start.started_at;
  turn_started = turn_start.started_ms;

  TraceTimingStart router_start = trace_timing_start();
  router_outcome = run_search_router(host, completed, user_text, thread_id, store, &trace);
  // An outcome that is no object becomes an empty one, which has no query and so leads to the
  // answer without a search.
  if (!router_outcome.is_object()) router_outcome = Json::object();
  query = get(router_outcome, "tool_query");
  router_review_mode = text_of(get(router_outcome, "router_review_mode"));
  if (router_review_mode.empty()) router_review_mode = "uncertain";
  // The router's "synthesis" is taken as final. It makes compact_stage() skip its judge, and
  // marking the classification as attempted keeps classify_answer_shape() from being called later
  // in the turn.
  if (router_review_mode == "synthesis") {
    compact_review_mode = "synthesis";
    compact_review_mode_available = true;
    review_mode_classification_attempted = true;
  }
  if (truthy(get(router_outcome, "stopped"))) return router_outcome;
  // A model that cannot be loaded, or a message its context cannot hold, would only fail the
  // no-search answer the same way.
  if (truthy(get(router_outcome, "model_load_failed")) ||
      truthy(get(router_outcome, "prompt_too_long"))) {
    return router_outcome;
  }

  std::string traced_query = truthy(query) ? clip_trace_text(query, QUERY_TRACE_LIMIT) : "";
  finish_trace_timing(trace, "search_router_model", router_start,
                      {{"tool_query", traced_query},
                       {"review_mode", router_review_mode},
                       {"stats", trace_generation_stats(get(router_outcome, "stats"))}});
  Json initial = Json::object();
  initial["tool_query"] = traced_query;
  initial["text"] = clip_trace_text(get(router_outcome, "text"), MODEL_TEXT_TRACE_LIMIT);
  initial["invalid_text"] =
      clip_trace_text(get(router_outcome, "invalid_router_text"), MODEL_TEXT_TRACE_LIMIT);
  initial["review_mode"] = router_review_mode;
  initial["query_mode"] = text_of(get(router_outcome, "router_query_mode"));
  trace["initial_router_output"] = std::move(initial);

  if (!truthy(query)) return no_search_answer();
  return std::nullopt;
}

// Answers without searching. The result goes straight back to the caller and does not pass through
// close_answer(), so that step's images, sources and trace path are not added.
TurnOutcome AgenticWebTurn::no_search_answer() {
  host.reset_cache();
  ContextPacket packet =
      host.build_model_context(CONTEXT_CALL_NORMAL_CHAT, user_text, thread_id, store, &completed,
                               &trace, "no_search_final_answer", user_text);
  TurnOutcome final_outcome = stream_no_search_answer(host, packet.messages, user_text);
  final_outcome["context"] = packet.metadata();
  return final_outcome;
}

// First query.

void AgenticWebTurn::choose_first_query() {
  if (text_field_is(router_outcome, "router_query_mode", "model_tool_query")) {
    query_text = strip(text_of(query));
    std::string proposed = clip_trace_text(query, QUERY_TRACE_LIMIT);
    std::string chosen = clip_trace_text(query_text, QUERY_TRACE_LIMIT);
    Json refinement = Json::object();
    // The trace still gets a complete refinement entry, with proposed and chosen query, so that
    // this path reads like a refined one; the skip entry below tells the two apart.
    refinement["proposed_query"] = proposed;
    refinement["refined_query"] = chosen;
    refinement["reviewed_query"] = chosen;
    refinement["target_query"] = "";
    refinement["selected_query"] = chosen;
    refinement["selection_reason"] = "structured_router_tool_query";
    append_trace_entry(trace, "query_refinements", std::move(refinement));
    Json skip = Json::object();
    skip["proposed_query"] = proposed;
    skip["reason"] = "structured_router_tool_query";
    append_trace_entry(trace, "query_review_skips", std::move(skip));
    return;
  }
  query_text =
      refine_search_query(host, completed, user_text, text_of(query), "", &trace, thread_id, store);
}

// Search round.

long long AgenticWebTurn::target_fetch_count() const {
  const Json& fetches = get(trace, "target_content_fetches");
  return fetches.is_array() ? static_cast<long long>(fetches.size()) : 0;
}

// Makes one search and prepares its evidence. It leaves the loop on a failed search or an
// ambiguous question, starts another round for an empty result that can be reworded, and otherwise
// hands over to the compact judge.
AgenticWebTurn::LoopEdge AgenticWebTurn::search_round() {
  compact_requested_search = false;
  // Counted before anything can fail, so `searches_used` includes the current search in each later
  // test and trace entry.
  ++searches_used;
  if (!stream_search_status(host, query_text)) {
    outcome = disconnected_sse_outcome();
    return LoopEdge::end_turn;
  }

  TraceTimingStart search_start = trace_timing_start();
  // The list must exist before its address is passed on; `latest_search` is later read from its
  // end.
  if (!trace["searches"].is_array()) trace["searches"] = Json::array();
  // The namespace is spelled out because the member `search_context` hides the function of that
  // name inside the class. Starting from the index the previous round returned keeps source
  // numbers running on instead of beginning again.
  SearchContext found = kestrane::search_context(host, {query_text}, source_index,
                                                 &trace["searches"], options.search_context);
  source_index = found.next_index;
  finish_trace_timing(trace, "web_search_context", search_start,
                      {{"searches_used", searches_used},
                       {"query", clip_trace_text(query_text, QUERY_TRACE_LIMIT)}});
  search_blocks.push_back(found.text);
  assistant_images = merge_image_results(assistant_images, found.images);
  if (!assistant_images.empty()) {
    Json images_event = Json::object();
    images_event["type"] = "images";
    // Carries the merged images of all rounds so far, not just the new ones.
    images_event["images"] = assistant_images;
    if (!host.send_sse(images_event)) {
      outcome = disconnected_sse_outcome();
      return LoopEdge::end_turn;
    }
  }
  if (host.sse_client_disconnected()) {
    outcome = disconnected_sse_outcome();
    return LoopEdge::end_turn;
  }

  // When the snippets alone may settle a question that is no synthesis, page reads wait until the
  // compact judge has spoken. If it settles the answer, they are saved; if not,
  // deferred_page_reads() makes them in the same round.
  deferred_target_fetch = compact_review_mode != "synthesis" &&
                          snippet_evidence_supports_compact_judgment(user_text, trace);
  TraceTimingStart fetch_start = trace_timing_start();
  long long fetch_count_before = target_fetch_count();
  if (deferred_target_fetch) {
    Json skip = Json::object();
    skip["searches_used"] = searches_used;
    skip["reason"] = "independent_snippets_support_compact_judgment";
    skip["resumable_before_full_review"] = true;
    append_trace_entry(trace, "target_content_fetch_skips", std::move(skip));
  } else {
    host.repair_target_content_fetches(user_text, trace);
  }
  // With reads deferred, both counts are equal and the timing entry reports zero fetches.
  long long fetch_count_after = target_fetch_count();
  finish_trace_timing(trace, "target_content_fetches", fetch_start,
                      {{"searches_used", searches_used},
                       {"fetch_count", fetch_count_after - fetch_count_before},
                       {"deferred", deferred_target_fetch}});

  const Json& searches = get(trace, "searches");
  latest_search = searches.is_array() && !searches.empty() ? searches.back() : Json(nullptr);
  // A search that failed outright ends the loop even with rounds left. The message stored here is
  // the first thing prepare_final_check() looks at, so it becomes the answer.
  if (latest_search_failed_without_results(trace)) {
    retrieval_failure = std::string(AGENTIC_RETRIEVAL_FAILURE_MESSAGE);
    const Json& attempts = get(latest_search, "attempts");
    Json failure = Json::object();
    failure["searches_used"] = searches_used;
    failure["query"] = clip_trace_text(query_text, QUERY_TRACE_LIMIT);
    failure["error"] = clip_trace_text(get(latest_search, "error"), MODEL_TEXT_TRACE_LIMIT);
    failure["failed_fast_after_attempts"] = attempts.is_array() ? attempts.size() : 0;
    trace["retrieval_failure"] = std::move(failure);
    return LoopEdge::leave_loop;
  }

  // No results and no error means that the wording may be at fault. The reworded query costs a
  // normal round, and since the judge has not run in this one, its attempt is not used up.
  if (searches_used < MAX_WEB_SEARCH_ROUNDS && !truthy(get(latest_search, "results")) &&
      !truthy(get(latest_search, "error"))) {
    // An empty string means there is no better wording; the round then goes on with the evidence
    // it has.
    std::string zero_result_retry = empty_search_target_retry_query(user_text, query_text);
    if (!zero_result_retry.empty()) {
      Json retry = Json::object();
      retry["searches_used"] = searches_used;
      retry["from_query"] = clip_trace_text(query_text, QUERY_TRACE_LIMIT);
      retry["query"] = clip_trace_text(zero_result_retry, QUERY_TRACE_LIMIT);
      retry["reason"] = "target_preserving_conversational_deframing";
      append_trace_entry(trace, "zero_result_retries", std::move(retry));
      query_text = std::move(zero_result_retry);
      return LoopEdge::next_round;
    }
  }

  // Built from the blocks of all rounds, so the review also sees what earlier searches found.
  search_context = joined_search_blocks(search_blocks);
  target_candidates = target_evidence_candidates(user_text, trace);
  trace["target_evidence_candidates"] = target_candidates;
  target_context = format_target_evidence_candidates(target_candidates);
  // Asked before any model judges: when the rows differ in a calendar detail the user left out,
  // the turn asks the user instead of choosing one.
  temporal_ambiguity_question = evidence_temporal_ambiguity_question(user_text, target_candidates);
  if (!temporal_ambiguity_question.empty()) {
    Json ambiguity = Json::object();
    ambiguity["searches_used"] = searches_used;
    ambiguity["candidate_count"] = target_candidates.is_array() ? target_candidates.size() : 0;
    ambiguity["question"] = temporal_ambiguity_question;
    ambiguity["reason"] = "multiple_answer_rows_with_distinct_omitted_calendar_qualifiers";
    trace["pre_compact_temporal_ambiguity"] = std::move(ambiguity);
    compact_clarification = temporal_ambiguity_question;
    return LoopEdge::leave_loop;
  }
  return LoopEdge::go_on;
}

// Compact stage.

void AgenticWebTurn::adopt_known_review_mode(const std::string& mode) {
  // "uncertain" never replaces a shape the turn already has.
  if (mode == "single_fact" || mode == "synthesis") compact_review_mode = mode;
}

// Translates the judge's action for both places that call it. An empty result means the judgment
// settled nothing; a wish for another search falls in that group and is left to the caller.
std::optional<AgenticWebTurn::LoopEdge> AgenticWebTurn::settle_compact_judgment(
    const Json& compact) {
  const std::string action = text_of(get(compact, "action"));
  if (action == "stopped") {
    // The judge's stopped run, or the disconnected outcome when it carries none.
    const Json& stopped = get(compact, "outcome");
    outcome = truthy(stopped) ? stopped : disconnected_sse_outcome();
    return LoopEdge::end_turn;
  }
  if (action == "answer") {
    // Taken over as the accepted evidence. The final check is skipped later only if this review
    // also says it is answer-ready.
    evidence_review = get(compact, "review");
    return LoopEdge::leave_loop;
  }
  if (action == "clarify") {
    compact_clarification = text_of(get(compact, "question"));
    return LoopEdge::leave_loop;
  }
  return std::nullopt;
}

// Lets the small judge look at the evidence before the costlier full review. It can end the turn
// or the loop, or ask for a follow-up search; otherwise the round continues with page reads and
// review.
AgenticWebTurn::LoopEdge AgenticWebTurn::compact_stage() {
  compact_judged_this_round = false;
  // Marking the attempt as made also means that this skip is written to the trace once and not in
  // each round.
  if (!compact_evidence_attempted && compact_review_mode == "synthesis") {
    compact_evidence_attempted = true;
    append_trace_entry(trace, "compact_evidence_skips",
                       Json{{"searches_used", searches_used},
                            {"action", "skipped"},
                            {"reason", "explicit_router_synthesis_mode"}});
  }
  compact_requested_search = false;
  // The judge gets one attempt, which later rounds share. Only the paths that clear this flag
  // before starting a new round give it another.
  if (compact_evidence_attempted) return LoopEdge::go_on;

  compact_evidence_attempted = true;
  compact_judged_this_round = true;
  const Json compact_candidates = compact_result_evidence_candidates(user_text, trace);
  trace["compact_evidence_candidates"] = compact_candidates;
  append_trace_entry(trace, "compact_evidence_candidate_rounds",
                     Json{{"searches_used", searches_used}, {"candidates", compact_candidates}});
  const Json compact =
      decide_compact_evidence_with_model(host, completed, user_text, compact_candidates, query_text,
                                         trace, searches_used, std::nullopt, thread_id, store);
  const Json& decision = get(compact, "decision");
  // Records that the judge gave a readable decision. Later steps ask the answer-shape classifier
  // only when this is set.
  if (decision.is_object()) compact_review_mode_available = true;
  adopt_known_review_mode(text_of(get(decision, "review_mode")));

  if (std::optional<LoopEdge> settled = settle_compact_judgment(compact)) return *settled;
  if (!text_field_is(compact, "action", "search")) return LoopEdge::go_on;

  const std::string proposed_followup_query = strip(text_of(get(compact, "query")));
  // The judge's wording is not searched as it stands: this call derives the query from it together
  // with the candidates, and an empty query means the proposal was turned down.
  const CompactFollowupQuery followup = evidence_grounded_compact_followup_query(
      user_text, query_text, proposed_followup_query, compact_candidates);
  const bool round_left = searches_used < MAX_WEB_SEARCH_ROUNDS;
  // This follow-up is allowed once per turn, as `compact_followup_used` is not cleared again.
  // Clearing the attempt flag instead lets the judge see what the new search brings.
  if (!compact_followup_used && round_left && !followup.query.empty()) {
    append_trace_entry(
        trace, "compact_followup_queries",
        Json{{"searches_used", searches_used},
             {"from_query", clip_trace_text(query_text, QUERY_TRACE_LIMIT)},
             {"proposed_query", clip_trace_text(proposed_followup_query, QUERY_TRACE_LIMIT)},
             {"query", clip_trace_text(followup.query, QUERY_TRACE_LIMIT)},
             {"reason", followup.reason}});
    query_text = followup.query;
    compact_followup_used = true;
    compact_evidence_attempted = false;
    return LoopEdge::next_round;
  }
  // Remembers that the judge wanted more evidence but got no search. deferred_page_reads() uses
  // this to decide whether a failed page read justifies a new query.
  compact_requested_search = true;
  append_trace_entry(
      trace, "compact_followup_rejections",
      Json{{"searches_used", searches_used},
           {"from_query", clip_trace_text(query_text, QUERY_TRACE_LIMIT)},
           {"query", clip_trace_text(proposed_followup_query, QUERY_TRACE_LIMIT)},
           {"reason",
            round_left ? followup.reason : std::string("compact_followup_round_unavailable")}});
  return LoopEdge::go_on;
}

// Deferred page reads.

AgenticWebTurn::LoopEdge AgenticWebTurn::deferred_page_reads() {
  // Both are cleared before the early return, because rejudge_retry_and_budget() compares them:
  // old values would make it judge again over reads from an earlier round.
  fetch_count_before = fetch_count_after = 0;
  if (!compact_judged_this_round || !deferred_target_fetch) return LoopEdge::go_on;

  const TraceTimingStart resumed_fetch_start = trace_timing_start();
  fetch_count_before = target_fetch_count();
  host.repair_target_content_fetches(user_text, trace);
  fetch_count_after = target_fetch_count();
  // With two entries before and five after, three reads are new. Zero rules out both the anchor
  // and the early retry below.
  const long long new_fetch_count = fetch_count_after - fetch_count_before;
  finish_trace_timing(trace, "target_content_fetches_after_compact", resumed_fetch_start,
                      {{"searches_used", searches_used}, {"fetch_count", new_fetch_count}});
  // The pages just read can add or change candidates, so the list and its text form are rebuilt
  // before anyone uses them.
  target_candidates = target_evidence_candidates(user_text, trace);
  trace["target_evidence_candidates"] = target_candidates;
  target_context = format_target_evidence_candidates(target_candidates);

  // Only a date or time value, or who holds a position now, may rest on a primary page alone.
  std::optional<Json> post_fetch_anchor;
  if (new_fetch_count > 0 && (target_requires_deadline_date_value(user_text) ||
                              allows_text_current_status_anchor(user_text))) {
    post_fetch_anchor = accepted_primary_target_anchor_review(user_text, trace);
  }
  // Written whether or not an anchor was found; without one, `accepted` is false and the review is
  // null.
  append_trace_entry(trace, "post_fetch_primary_anchor_reviews",
                     Json{{"searches_used", searches_used},
                          {"new_fetch_count", new_fetch_count},
                          {"accepted", post_fetch_anchor.has_value()},
                          {"review", post_fetch_anchor ? *post_fetch_anchor : Json(nullptr)}});
  if (post_fetch_anchor) {
    // The anchor is also listed as a result review with an empty text, so it counts in the review
    // total that close_answer() reports.
    append_trace_entry(trace, "result_reviews",
                       Json{{"searches_used", searches_used},
                            {"post_fetch_primary_anchor", true},
                            {"text", ""},
                            {"parsed", *post_fetch_anchor}});
    evidence_review = std::move(*post_fetch_anchor);
    return LoopEdge::leave_loop;
  }

  std::string early_source_retry_query;
  // The judge has already said that the evidence is too thin, so when the helper offers a query
  // for a primary page that failed to load, a second judgment is skipped and the round goes to
  // that search.
  if (compact_requested_search && new_fetch_count > 0 && searches_used < MAX_WEB_SEARCH_ROUNDS &&
      compact_review_mode != "synthesis") {
    early_source_retry_query = target_bound_primary_fetch_retry_query(user_text, query_text, trace);
  }
  if (early_source_retry_query.empty()) return LoopEdge::go_on;
  append_trace_entry(trace, "post_fetch_compact_rejudgments",
                     Json{{"searches_used", searches_used},
                          {"action", "skipped"},
                          {"reason", "compact_search_plus_target_primary_fetch_failure"}});
  append_trace_entry(trace, "failed_primary_fetch_source_retries",
                     Json{{"searches_used", searches_used},
                          {"from_query", clip_trace_text(query_text, QUERY_TRACE_LIMIT)},
                          {"query", clip_trace_text(early_source_retry_query, QUERY_TRACE_LIMIT)},
                          {"reason", "target_bound_primary_page_fetch_failed_after_compact_search"},
                          {"post_fetch_compact_rejudgment_skipped", true}});
  query_text = std::move(early_source_retry_query);
  // Gives the judge a fresh attempt on the evidence of the next round.
  compact_evidence_attempted = false;
  return LoopEdge::next_round;
}

// Rejudgment, retry and budget.

void AgenticWebTurn::classify_answer_shape() {
  review_mode_classification_attempted = true;
  classified_review_mode =
      classify_review_mode_with_model(host, completed, user_text, trace, thread_id, store);
  adopt_known_review_mode(classified_review_mode);
}

// Repeats the compact judgment once pages have been read in this round. It first looks again for
// an ambiguous question and settles the answer shape, since either can make the second judgment
// needless.
AgenticWebTurn::LoopEdge AgenticWebTurn::post_fetch_rejudgment() {
  // Target candidates are preferred; the broader compact rows stand in when the trace yields none.
  const Json post_fetch_candidates = !target_candidates.empty()
                                         ? target_candidates
                                         : compact_result_evidence_candidates(user_text, trace);
  const size_t candidate_count = post_fetch_candidates.size();
  // Asked again although search_round() did so, because the pages may have shown rows that the
  // snippets did not.
  const std::string question =
      evidence_temporal_ambiguity_question(user_text, post_fetch_candidates);
  if (!question.empty()) {
    trace["post_fetch_temporal_ambiguity"] =
        Json{{"searches_used", searches_used},
             {"candidate_count", candidate_count},
             {"question", question},
             {"reason", "multiple_answer_rows_with_distinct_omitted_calendar_qualifiers"}};
    compact_clarification = question;
    return LoopEdge::leave_loop;
  }
  // Done before the judge on purpose: if the classifier says synthesis, the judge is skipped and
  // the full review takes over.
  if (!review_mode_classification_attempted) {
    classify_answer_shape();
    host.reset_cache();
  }
  if (compact_review_mode == "synthesis") {
    append_trace_entry(trace, "post_fetch_compact_rejudgments",
                       Json{{"searches_used", searches_used},
                            {"candidate_count", candidate_count},
                            {"action", "skipped"},
                            {"reason", "tiny_answer_shape_classifier_selected_synthesis"}});
    return LoopEdge::go_on;
  }

  // Follow-up searches are switched off for this run, and a "search" action would not be acted on
  // here anyway.
  const Json post_fetch_compact = decide_compact_evidence_with_model(
      host, completed, user_text, post_fetch_candidates, query_text, trace, searches_used,
      /*allow_followup_search=*/false, thread_id, store);
  append_trace_entry(trace, "post_fetch_compact_rejudgments",
                     Json{{"searches_used", searches_used},
                          {"candidate_count", candidate_count},
                          {"action", get(post_fetch_compact, "action")}});
  const Json& post_fetch_decision = get(post_fetch_compact, "decision");
  if (post_fetch_decision.is_object()) {
    adopt_known_review_mode(text_of(get(post_fetch_decision, "review_mode")));
  }
  // An unsettled judgment lets the calling phase continue with its own retry and budget tests.
  return settle_compact_judgment(post_fetch_compact).value_or(LoopEdge::go_on);
}

// Decides what the round does after its page reads: judge again, retry a failed primary source,
// stop because the searches are used up, or move on to the full review.
AgenticWebTurn::LoopEdge AgenticWebTurn::rejudge_retry_and_budget() {
  if (fetch_count_after > fetch_count_before) {
    const LoopEdge edge = post_fetch_rejudgment();
    if (edge != LoopEdge::go_on) return edge;
  }

  if (searches_used < MAX_WEB_SEARCH_ROUNDS && compact_review_mode != "synthesis" &&
      failed_primary_target_fetch_requires_retry(trace)) {
    std::string source_retry_query =
        target_bound_primary_fetch_retry_query(user_text, query_text, trace);
    // Compared without regard to case, so a round is not spent on the same query in different
    // capitals.
    if (!source_retry_query.empty() && casefold(source_retry_query) != casefold(query_text)) {
      append_trace_entry(trace, "failed_primary_fetch_source_retries",
                         Json{{"searches_used", searches_used},
                              {"from_query", clip_trace_text(query_text, QUERY_TRACE_LIMIT)},
                              {"query", clip_trace_text(source_retry_query, QUERY_TRACE_LIMIT)},
                              {"reason", "target_bound_primary_page_fetch_failed"}});
      query_text = std::move(source_retry_query);
      compact_evidence_attempted = false;
      return LoopEdge::next_round;
    }
  }

  // The guard that bounds the loop. The retries above test the cap themselves, and result_review()
  // and review_verdict() run only past this line, so a query they choose always has a round left.
  // With a cap of 3, say, the third search leaves here and its evidence goes to the final check.
  if (searches_used >= MAX_WEB_SEARCH_ROUNDS) return LoopEdge::leave_loop;
  host.reset_cache();
  // Needs a readable judge decision and no earlier attempt. The shape matters now because
  // result_review() picks its prompt, options and system prompt by it.
  if (compact_review_mode_available && compact_review_mode != "synthesis" &&
      !review_mode_classification_attempted) {
    classify_answer_shape();
    host.reset_cache();
  }
  return LoopEdge::go_on;
}

// Result review.

namespace {

constexpr std::string_view RESULT_REVIEWS = "result_reviews";
constexpr size_t REVIEW_TOOL_QUERY_TRACE_LIMIT = 500;
constexpr size_t COMPLETION_TEXT_TRACE_LIMIT = 1200;

}  // namespace

// When no process settings are installed, a default-made ProcessSettings supplies the options, so
// the review does not depend on start-up having run.
Json AgenticWebTurn::result_review_generation_options(bool synthesis_review) {
  if (synthesis_review) return synthesis_review_generation_options();
  return process_settings_installed() ? process_settings().judgment_generation_options()
                                      : ProcessSettings().judgment_generation_options();
}

// An empty result passes no override for the full review; only the synthesis review brings its own
// system prompt.
std::optional<std::string> AgenticWebTurn::result_review_system_prompt(bool synthesis_review) {
  if (!synthesis_review) return std::nullopt;
  return std::string(SYNTHESIS_REVIEW_SYSTEM_PROMPT);
}

std::string AgenticWebTurn::result_review_mode(bool synthesis_review) {
  return synthesis_review ? "synthesis_compact" : "full";
}

// The common path of the in-loop review, the final check and the repair. It runs the model, parses
// the reply, updates the members that later steps read and adds a record to the trace. It returns
// an outcome only for a stopped run, and then the review members and the trace records are as they
// were before.
std::optional<TurnOutcome> AgenticWebTurn::run_result_review(ResultReviewCall call) {
  const ContextPacket packet =
      host.build_model_context(CONTEXT_CALL_RESULT_REVIEW, user_text, thread_id, store, &completed,
                               &trace, call.context_stage, call.model_text);
  // Output is off because the reply is data for parse_result_review(), not text for the user.
  TurnOutcome review =
      host.stream_model_once(packet.messages, call.model_text, /*suppress_tool=*/true,
                             /*stream_output=*/false, call.generation_options, call.system_prompt);
  if (truthy(get(review, "stopped"))) return review;
  call.timing_fields.emplace_back("stats", trace_generation_stats(get(review, "stats")));
  // The start time comes from the caller, so the timing also covers the building of the prompt.
  finish_trace_timing(trace, call.timing_stage, TraceTimingStart{call.started_at, call.started},
                      call.timing_fields);

  parsed_review = enrich_result_review_from_trace(parse_result_review(review), user_text, trace);
  // Present for the in-loop review and the final check, even when its value is false; the repair
  // leaves it unset, and its review keeps the shape the model gave it.
  if (call.expected_synthesis) {
    parsed_review = reconcile_expected_synthesis_shape(parsed_review, *call.expected_synthesis);
  }
  last_evidence_review = parsed_review;
  // Keeps the best claim map across reviews. A usable new one replaces it; a weaker review leaves
  // it in place unless the helper finds it invalidated, and then it is dropped.
  // verify_partial_synthesis() can fall back on it.
  if (review_has_usable_synthesis_claims(parsed_review, trace)) {
    last_usable_synthesis_review = parsed_review;
  } else if (retain_uninvalidated_synthesis_claims(
                 last_usable_synthesis_review.is_null() ? nullptr : &last_usable_synthesis_review,
                 &parsed_review) == nullptr) {
    last_usable_synthesis_review = nullptr;
  }

  Json record = std::move(call.record_head);
  record["tool_query"] = clip_trace_text(get(review, "tool_query"), REVIEW_TOOL_QUERY_TRACE_LIMIT);
  record["text"] = clip_trace_text(get(review, "text"), MODEL_TEXT_TRACE_LIMIT);
  record["parsed"] = parsed_review;
  Json& reviews = trace[std::string(RESULT_REVIEWS)];
  if (!reviews.is_array()) reviews = Json::array();
  reviews.push_back(std::move(record));
  // An index rather than a pointer, because the list can move in memory as it grows. After the
  // third entry it is 2.
  review_trace = reviews.size() - 1;
  return std::nullopt;
}

// Writes to the record of the latest review run. Both `at` calls throw if the entry is not there,
// so run_result_review() must have completed first.
void AgenticWebTurn::set_review_record_field(std::string_view key, Json value) {
  trace.at(std::string(RESULT_REVIEWS)).at(review_trace.get<size_t>())[std::string(key)] =
      std::move(value);
}

// Gives the first objection to a review: a reason for rejecting it, or else a reason why an answer
// that calls itself ready still needs more evidence. Empty means there is no objection.
std::string AgenticWebTurn::review_followup_reason(const Json& review) {
  std::string reason = result_review_rejection_reason(review, user_text, trace);
  if (reason.empty()) reason = answer_ready_followup_reason(user_text, review, trace);
  return reason;
}

// Ends the turn with the review's question to the user, if it has a valid one. The trace is filled
// in before the static answer is sent, since closing the answer also saves the trace.
std::optional<TurnOutcome> AgenticWebTurn::finish_review_clarification(bool final_check) {
  const std::string question = result_review_clarification_question(parsed_review, user_text);
  if (question.empty()) return std::nullopt;
  set_review_record_field("clarification_accepted", true);
  Json entry = Json::object();
  entry["searches_used"] = searches_used;
  entry["question"] = question;
  if (final_check) entry["final_check"] = true;
  trace["result_review_clarification"] = std::move(entry);
  return finish_static_outcome(question, "final_answer_static_clarification",
                               {{"clarification", true}, {"review_based", true}});
}

void AgenticWebTurn::mark_qualified_synthesis_early_stop(bool final_check) {
  // Serves as a flag as well as a value: once it holds a review, prepare_final_check() plans no
  // final check and final_check_review() plans no repair.
  qualified_synthesis_early_stop = parsed_review;
  set_review_record_field("qualified_synthesis_early_stop", true);
  Json entry = Json::object();
  entry["searches_used"] = searches_used;
  entry["claim_count"] = usable_synthesis_claim_support(parsed_review, trace).size();
  entry["supporting_sources"] = review_supporting_sources(parsed_review, trace);
  entry["supporting_hosts"] = review_supporting_source_hosts(parsed_review, trace);
  entry["reason"] = "safe_partial_claim_map_already_available";
  if (final_check) entry["final_check"] = true;
  trace["qualified_synthesis_early_stop"] = std::move(entry);
}

// Tries to rest the answer on a primary page when the model's review did not hold. It steps back
// if that review is unreadable, is a synthesis or selected structured evidence, and notes which of
// these applied. `parsed_review` itself is not changed; a found anchor goes to `evidence_review`.
bool AgenticWebTurn::adopt_primary_target_anchor() {
  if (review_parse_is_invalid(parsed_review)) {
    set_review_record_field("target_anchor_skipped", "invalid_structured_review");
  } else if (review_is_synthesis(parsed_review)) {
    set_review_record_field("target_anchor_skipped", "synthesis_review");
  } else if (review_has_structured_evidence_selection(parsed_review)) {
    set_review_record_field("target_anchor_skipped", "structured_model_review_present");
  } else if (std::optional<Json> anchor = accepted_primary_target_anchor_review(user_text, trace);
             anchor && truthy(*anchor)) {
    // The trace gets its copy before the value is moved away on the next line.
    set_review_record_field("target_anchor_used", *anchor);
    evidence_review = std::move(*anchor);
    return true;
  }
  return false;
}

// Runs the model once more to fill gaps in a partial claim map. The caller hears only of a stopped
// run; a rejected completion is traced and leaves the review as it was.
std::optional<TurnOutcome> AgenticWebTurn::complete_qualified_synthesis() {
  QualifiedSynthesisCompletionPrompt completion =
      build_qualified_synthesis_completion_prompt(user_text, parsed_review, trace);
  const ContextPacket packet =
      host.build_model_context(CONTEXT_CALL_RESULT_REVIEW, user_text, thread_id, store, &completed,
                               &trace, "qualified_synthesis_completion", completion.prompt);
  host.reset_cache();
  const TraceTimingStart started = trace_timing_start();
  TurnOutcome completion_outcome = host.stream_model_once(
      packet.messages, completion.prompt, /*suppress_tool=*/true, /*stream_output=*/false,
      synthesis_completion_generation_options(), std::string(SYNTHESIS_COMPLETION_SYSTEM_PROMPT));
  if (truthy(get(completion_outcome, "stopped"))) return completion_outcome;
  // Parsed against the source roles that the prompt asked for, so the reply is read in terms of
  // that request.
  const Json parsed_completion = parse_qualified_synthesis_completion(
      get(completion_outcome, "text"), completion.role_sources);
  std::optional<Json> completed_review =
      apply_qualified_synthesis_completion(parsed_review, parsed_completion, user_text, trace);
  const bool completion_accepted = completed_review.has_value();
  finish_trace_timing(trace, "qualified_synthesis_completion_model", started,
                      {{"searches_used", searches_used},
                       {"accepted", completion_accepted},
                       {"stats", trace_generation_stats(get(completion_outcome, "stats"))}});
  Json record = Json::object();
  record["searches_used"] = searches_used;
  record["requested_source_roles"] = completion.role_sources;
  record["text"] = clip_trace_text(get(completion_outcome, "text"), COMPLETION_TEXT_TRACE_LIMIT);
  record["parsed"] = parsed_completion;
  record["accepted"] = completion_accepted;
  append_trace_entry(trace, "qualified_synthesis_completions", std::move(record));
  if (completed_review) {
    // The earlier review is stored under its own key first, as the next lines overwrite both the
    // member and the record's "parsed" field.
    set_review_record_field("pre_completion_parsed", parsed_review);
    parsed_review = std::move(*completed_review);
    set_review_record_field("parsed", parsed_review);
    last_evidence_review = parsed_review;
    // Unlike run_result_review(), this only ever replaces the remembered claim map and never
    // clears it.
    if (review_has_usable_synthesis_claims(parsed_review, trace)) {
      last_usable_synthesis_review = parsed_review;
    }
  }
  return std::nullopt;
}

// Has the model review all evidence gathered so far while another search is still possible. A
// question to the user, or a partial claim map good enough to stop on, ends the phase early; the
// rest is left to review_verdict().
AgenticWebTurn::LoopEdge AgenticWebTurn::result_review() {
  const TraceTimingStart started = trace_timing_start();
  const bool synthesis = compact_review_mode == "synthesis";
  // Both builders share one signature, so the call below is the same for either shape.
  ReviewPromptBuilder builder = synthesis
                                    ? ReviewPromptBuilder(&build_synthesis_result_review_prompt)
                                    : ReviewPromptBuilder(&build_result_review_prompt);
  const std::string mode = result_review_mode(synthesis);
  ResultReviewCall call;
  call.model_text = builder(user_text, search_context, static_cast<int>(searches_used),
                            MAX_WEB_SEARCH_ROUNDS, target_context);
  call.context_stage = "result_review";
  call.generation_options = result_review_generation_options(synthesis);
  call.system_prompt = result_review_system_prompt(synthesis);
  call.started_at = started.started_at;
  call.started = started.started_ms;
  call.timing_stage = "result_review_model";
  call.timing_fields = {{"searches_used", searches_used}, {"review_mode", mode}};
  call.record_head["searches_used"] = searches_used;
  call.record_head["review_mode"] = mode;
  call.expected_synthesis = synthesis;
  if (std::optional<TurnOutcome> stopped = run_result_review(std::move(call))) {
    outcome = std::move(stopped);
    return LoopEdge::end_turn;
  }
  if (std::optional<TurnOutcome> asked = finish_review_clarification(/*final_check=*/false)) {
    outcome = std::move(asked);
    return LoopEdge::end_turn;
  }
  // Comes before the stop test so that the test sees the claims the completion may have added.
  if (qualified_synthesis_review_needs_completion(parsed_review, trace)) {
    if (std::optional<TurnOutcome> stopped = complete_qualified_synthesis()) {
      outcome = std::move(stopped);
      return LoopEdge::end_turn;
    }
  }
  if (qualified_synthesis_review_can_stop(parsed_review, user_text, trace)) {
    mark_qualified_synthesis_early_stop(/*final_check=*/false);
    return LoopEdge::leave_loop;
  }
  return LoopEdge::go_on;
}

// Review verdict.

AgenticWebTurn::LoopEdge AgenticWebTurn::review_verdict() {
  const bool review_is_accepted = result_review_is_accepted(parsed_review, user_text, trace);
  const std::string followup_reason = review_followup_reason(parsed_review);
  // The anchor is tried only when there is something against the review; a clean acceptance is not
  // replaced by it.
  if ((!review_is_accepted || !followup_reason.empty()) && adopt_primary_target_anchor()) {
    return LoopEdge::leave_loop;
  }
  const Json& answer_ready = get(parsed_review, "answer_ready");
  // Only a real JSON true counts; a text such as "true" goes down the path for reviews that are
  // not ready.
  if (answer_ready.is_boolean() && answer_ready.get<bool>()) {
    const std::string source_focused =
        build_source_focused_followup_query(user_text, query_text, trace);
    std::string followup_query = source_focused;
    // For reasons starting with `news_overview_` no general follow-up is built; without a
    // source-focused query such a turn leaves the loop.
    if (followup_query.empty() && !followup_reason.starts_with("news_overview_")) {
      followup_query = build_evidence_followup_query(user_text, query_text, followup_reason);
    }
    // Letter case only: a query that differs by its surrounding blanks is a new one.
    if (!followup_reason.empty() && !followup_query.empty() &&
        to_lower(followup_query) != to_lower(query_text)) {
      // The review called itself ready but is overruled; the reason is kept in its record.
      set_review_record_field("answer_ready_override", followup_reason);
      if (!source_focused.empty()) {
        set_review_record_field("source_focused_followup_query",
                                clip_trace_text(source_focused, QUERY_TRACE_LIMIT));
      }
      set_review_record_field("followup_query", clip_trace_text(followup_query, QUERY_TRACE_LIMIT));
      query_text = followup_query;
      // The judge's attempt flag stays set on this path, so the next round passes over the compact
      // judge and relies on the full review.
      return LoopEdge::next_round;
    }
    // An unaccepted review is not adopted, and with no evidence review in place the final check
    // gets to look at the evidence again.
    if (review_is_accepted) evidence_review = parsed_review;
    return LoopEdge::leave_loop;
  }
  const Json followup_query = get(parsed_review, "followup_query");
  const std::string source_focused =
      build_source_focused_followup_query(user_text, query_text, trace);
  // Preferred over the model's own follow-up and used without refinement.
  if (!source_focused.empty()) {
    set_review_record_field("source_focused_followup_query",
                            clip_trace_text(source_focused, QUERY_TRACE_LIMIT));
    query_text = source_focused;
    return LoopEdge::next_round;
  }
  // Nothing left to search for, so the final check works with the evidence at hand.
  if (!truthy(followup_query)) return LoopEdge::leave_loop;
  // Here the gathered evidence goes along with the query, whereas the refinement of the first
  // query has none to pass.
  query_text = refine_search_query(host, completed, user_text, text_of(followup_query),
                                   search_context, &trace, thread_id, store);
  if (host.sse_client_disconnected()) {
    outcome = disconnected_sse_outcome();
    return LoopEdge::end_turn;
  }
  return LoopEdge::next_round;
}

// Final-check preparation.

std::optional<TurnOutcome> AgenticWebTurn::prepare_final_check() {
  if (!retrieval_failure.empty()) {
    return finish_static_outcome(retrieval_failure, "final_answer_static_retrieval_failure",
                                 {{"retrieval_error", true}});
  }
  if (!compact_clarification.empty()) {
    trace["compact_clarification"] = compact_clarification;
    return finish_static_outcome(compact_clarification, "final_answer_static_clarification",
                                 {{"clarification", true}});
  }
  // Derived again so that the steps below see the trace as the loop left it, whichever phase ended
  // it.
  search_context = joined_search_blocks(search_blocks);
  target_candidates = target_evidence_candidates(user_text, trace);
  trace["target_evidence_candidates"] = target_candidates;
  target_context = format_target_evidence_candidates(target_candidates);
  // Starts out as the full evidence; only scope_synthesis_final_check() narrows it. The repair
  // prompt reads these two members later, even when no final check runs.
  latest_review_search_context = search_context;
  latest_review_target_context = target_context;

  // An answer-ready review or a safe partial claim map already settles the answer.
  final_check_runs = !search_context.empty() && !truthy(qualified_synthesis_early_stop) &&
                     !(truthy(evidence_review) && truthy(get(evidence_review, "answer_ready")));
  if (!final_check_runs) return std::nullopt;
  host.reset_cache();
  // Reached without any full review, for example when the search budget ran out first. The shape
  // has to be known before a prompt is chosen below.
  if (!truthy(last_evidence_review) && compact_review_mode_available &&
      compact_review_mode != "synthesis" && !review_mode_classification_attempted) {
    classify_answer_shape();
    host.reset_cache();
  }
  TraceTimingStart review_start = trace_timing_start();
  // The model run happens in the next step, so its start time has to wait in members.
  review_started_at = review_start.started_at;
  review_started = review_start.started_ms;
  // The shape of the last review, if there is one, outranks the mode set by router, judge or
  // classifier.
  synthesis_review = truthy(last_evidence_review) ? review_is_synthesis(last_evidence_review)
                                                  : compact_review_mode == "synthesis";
  review_prompt_builder =
      synthesis_review ? static_cast<ReviewPromptBuilder>(&build_synthesis_result_review_prompt)
                       : static_cast<ReviewPromptBuilder>(&build_result_review_prompt);
  if (synthesis_review) scope_synthesis_final_check();
  return std::nullopt;
}

// Narrows a synthesis check to selected sources, taking the last usable claim map into account.
// Only the `latest_review_` members shrink; `search_context` stays whole for the later
// verification and the answer prompt.
void AgenticWebTurn::scope_synthesis_final_check() {
  const std::vector<long long> scoped_sources =
      bounded_followup_synthesis_source_numbers(user_text, trace, last_usable_synthesis_review);
  const std::string scoped_search_context = cited_source_context(search_context, scoped_sources);
  // No block of the chosen sources: the full evidence stays.
  if (scoped_search_context.empty()) return;
  latest_review_search_context = scoped_search_context;
  Json scoped_rows = Json::array();
  for (const Json& row : target_candidates) {
    // A row without a readable source number is given -1 and so is not matched to a chosen source.
    const long long number = int_of(get(row, "source_number"), -1);
    if (std::find(scoped_sources.begin(), scoped_sources.end(), number) != scoped_sources.end()) {
      scoped_rows.push_back(row);
    }
  }
  latest_review_target_context = format_target_evidence_candidates(scoped_rows);
  Json scope = Json::object();
  scope["searches_used"] = searches_used;
  scope["all_sources"] = source_numbers_in_context(search_context);
  scope["selected_sources"] = scoped_sources;
  scope["reason"] = "preserve_prior_claims_and_bound_focused_followup";
  append_trace_entry(trace, "synthesis_review_scopes", std::move(scope));
}

// Final-check review.

std::optional<TurnOutcome> AgenticWebTurn::final_check_review() {
  if (final_check_runs) {
    const int used = static_cast<int>(searches_used);
    const std::string mode = result_review_mode(synthesis_review);
    ResultReviewCall call;
    // The budget is spent: the prompt's maximum is the number of searches made.
    call.model_text = review_prompt_builder(user_text, latest_review_search_context, used, used,
                                            latest_review_target_context);
    call.context_stage = "result_review_final_check";
    call.generation_options = result_review_generation_options(synthesis_review);
    call.system_prompt = result_review_system_prompt(synthesis_review);
    call.started_at = review_started_at;
    call.started = review_started;
    call.timing_stage = "result_review_model";
    call.timing_fields = {
        {"searches_used", searches_used}, {"final_check", true}, {"review_mode", mode}};
    call.record_head["searches_used"] = searches_used;
    call.record_head["final_check"] = true;
    call.record_head["review_mode"] = mode;
    call.expected_synthesis = synthesis_review;
    if (std::optional<TurnOutcome> stopped = run_result_review(std::move(call))) return stopped;

    // A valid question to the user comes before any acceptance.
    if (std::optional<TurnOutcome> asked = finish_review_clarification(/*final_check=*/true)) {
      return asked;
    }
    // A safe partial claim map only keeps the repair from running; the turn goes on.
    if (qualified_synthesis_review_can_stop(parsed_review, user_text, trace)) {
      mark_qualified_synthesis_early_stop(/*final_check=*/true);
    }
    const bool review_is_accepted = result_review_is_accepted(parsed_review, user_text, trace);
    const std::string followup_reason = review_followup_reason(parsed_review);
    // The result can be ignored: the adoption further down needs an accepted review with no
    // follow-up reason, which is just the case in which no anchor is tried. One cannot overwrite
    // the other.
    if (!review_is_accepted || !followup_reason.empty()) adopt_primary_target_anchor();
    // No search follows an override here: the budget is spent.
    if (get(parsed_review, "answer_ready") == Json(true)) {
      if (!followup_reason.empty()) {
        set_review_record_field("answer_ready_override", followup_reason);
      } else if (review_is_accepted) {
        evidence_review = parsed_review;
      }
    }
  }

  // The most recent review of any kind, accepted or not; null if the turn had none, which rules
  // out a repair.
  repair_candidate = last_evidence_review;
  repair_has_usable_partial = usable_partial_synthesis_can_skip_repair(repair_candidate, trace);
  const bool repairable = !search_context.empty() && truthy(repair_candidate) &&
                          !truthy(qualified_synthesis_early_stop);
  // A partial claim map that can already be used makes a repair pointless, so the skip is only
  // noted with its sources.
  if (repairable && repair_has_usable_partial) {
    Json skip = Json::object();
    skip["searches_used"] = searches_used;
    skip["reason"] = "valid_target_matched_partial_claim_map_already_available";
    skip["supporting_sources"] = review_supporting_sources(repair_candidate, trace);
    append_trace_entry(trace, "result_review_repair_skips", std::move(skip));
  }
  // A repair needs evidence, a review that is a synthesis or could not be parsed, no usable
  // partial and no accepted review from elsewhere. A plain single-fact review that was turned down
  // is not repaired.
  repair_runs =
      repairable && !repair_has_usable_partial &&
      (review_is_synthesis(repair_candidate) || review_parse_is_invalid(repair_candidate)) &&
      !(truthy(evidence_review) && result_review_is_accepted(evidence_review, user_text, trace));
  return std::nullopt;
}

// Review repair.

std::optional<TurnOutcome> AgenticWebTurn::review_repair() {
  if (!repair_runs) return std::nullopt;
  if (review_parse_is_invalid(repair_candidate)) {
    repair_reason = "invalid_result_review_json";
  } else {
    repair_reason = review_followup_reason(repair_candidate);
    // Covers a synthesis with no concrete objection: the reason must not stay empty, as it goes
    // into the prompt and the trace.
    if (repair_reason.empty()) repair_reason = "synthesis_review_declared_insufficient";
  }
  host.reset_cache();
  const TraceTimingStart repair_started = trace_timing_start();
  ResultReviewCall call;
  // The evidence the final check saw, not the turn's whole joined context.
  call.model_text = build_synthesis_review_repair_prompt(
      user_text, latest_review_search_context, repair_candidate, repair_reason,
      static_cast<int>(searches_used), latest_review_target_context);
  call.context_stage = "result_review_repair";
  // The full review's options are used even if the failed one was a synthesis, and no system
  // prompt override is set.
  call.generation_options = result_review_generation_options(/*synthesis_review=*/false);
  call.started_at = repair_started.started_at;
  call.started = repair_started.started_ms;
  call.timing_stage = "result_review_repair_model";
  call.timing_fields = {{"searches_used", searches_used}, {"rejection_reason", repair_reason}};
  call.record_head["searches_used"] = searches_used;
  call.record_head["repair"] = true;
  call.record_head["repair_reason"] = repair_reason;
  // Not reconciled with the expected shape: the repair writes a fresh full review.
  if (std::optional<TurnOutcome> stopped = run_result_review(std::move(call))) return stopped;

  const bool repaired_is_accepted = result_review_is_accepted(parsed_review, user_text, trace);
  const std::string repaired_followup_reason = review_followup_reason(parsed_review);
  // A review that claims to be ready while an objection stands is only marked, not adopted; no
  // search can follow here.
  if (truthy(get(parsed_review, "answer_ready")) && !repaired_followup_reason.empty()) {
    set_review_record_field("answer_ready_override", repaired_followup_reason);
  } else if (repaired_is_accepted) {
    evidence_review = parsed_review;
  }
  return std::nullopt;
}

// Partial-synthesis verification.

namespace {

constexpr size_t VERIFICATION_TEXT_TRACE_LIMIT = 500;

}  // namespace

// Asks the model whether the mapped claims are about what the user asked for. The verdict goes to
// `mapped_target_match_verified`; an outcome comes back only from a stopped run. It is given the
// whole search context, not the narrowed one of the final check.
std::optional<TurnOutcome> AgenticWebTurn::verify_mapped_target_match() {
  const std::string verification_prompt = build_partial_synthesis_target_verification_prompt(
      user_text, search_context, qualified_review, trace);
  ContextPacket verification_packet = host.build_model_context(
      CONTEXT_CALL_RESULT_REVIEW, user_text, thread_id, store, &completed, &trace,
      "partial_synthesis_target_verification", verification_prompt);
  const TraceTimingStart verification_started = trace_timing_start();
  TurnOutcome verification = host.stream_model_once(
      verification_packet.messages, verification_prompt, /*suppress_tool=*/true,
      /*stream_output=*/false, result_review_generation_options(/*synthesis_review=*/false),
      std::nullopt);
  if (truthy(get(verification, "stopped"))) return verification;
  mapped_target_match_verified =
      parse_partial_synthesis_target_verification(get(verification, "text"));
  finish_trace_timing(trace, "partial_synthesis_target_verification_model", verification_started,
                      {{"verified", mapped_target_match_verified},
                       {"stats", trace_generation_stats(get(verification, "stats"))}});
  Json record = Json::object();
  record["verified"] = mapped_target_match_verified;
  record["text"] =
      clip_trace_text(text_of(get(verification, "text")), VERIFICATION_TEXT_TRACE_LIMIT);
  record["supporting_sources"] = review_supporting_sources(qualified_review, trace);
  trace["partial_synthesis_target_verification"] = std::move(record);
  host.reset_cache();
  return std::nullopt;
}

void AgenticWebTurn::record_qualified_synthesis_fallback(const Json& supporting_sources,
                                                         bool retained_prior_claim_map) {
  Json fallback = Json::object();
  fallback["reason"] = qualified_synthesis_reason;
  fallback["mode"] = qualified_synthesis_mode;
  fallback["supporting_sources"] = supporting_sources;
  fallback["retained_prior_claim_map"] = retained_prior_claim_map;
  trace["qualified_synthesis_fallback"] = std::move(fallback);
}

// Settles which review the answer is built on. A rejected synthesis is not thrown away at once: it
// can be answered from its mapped claims or, failing that, from its supporting sources, with the
// shortfall named in the reason.
std::optional<TurnOutcome> AgenticWebTurn::verify_partial_synthesis() {
  host.reset_cache();
  // An adopted review or anchor wins; otherwise the last review stands, even if it was turned
  // down.
  strict_final_review = truthy(evidence_review) ? evidence_review : last_evidence_review;
  final_review = strict_final_review;
  qualified_synthesis_reason.clear();
  qualified_synthesis_mode.clear();
  // Reviews are held as values, so whether the claim map is an earlier review's is told by
  // where `qualified_review` comes from. Wherever a mode can be chosen that matches record
  // identity: the memory is taken only when the final review's claims are unusable, and a
  // memory holding that same review would be just as unusable.
  qualified_review_retained = !review_has_usable_synthesis_claims(final_review, trace);
  qualified_review = qualified_review_retained ? last_usable_synthesis_review : final_review;
  // A true value in either review is enough, and then no model needs to be asked.
  mapped_target_match_verified = get(final_review, "target_match") == Json(true) ||
                                 get(qualified_review, "target_match") == Json(true);

  // The tests both qualified modes start with, and the claim map's.
  const bool rejected_synthesis = truthy(final_review) && review_is_synthesis(final_review) &&
                                  !result_review_is_accepted(final_review, user_text, trace);
  const bool usable_claim_map = rejected_synthesis && truthy(qualified_review) &&
                                review_has_usable_synthesis_claims(qualified_review, trace);
  // The extra model run is spent only when the match is unproven and one of the reviews states
  // outright that coverage is incomplete; a missing field does not trigger it.
  if (usable_claim_map && !mapped_target_match_verified &&
      (get(final_review, "coverage_complete") == Json(false) ||
       get(qualified_review, "coverage_complete") == Json(false))) {
    if (std::optional<TurnOutcome> stopped = verify_mapped_target_match()) return stopped;
  }

  if (usable_claim_map && mapped_target_match_verified) {
    final_review = qualified_review;
    // The mode chooses the prompt in deliver_final_answer(). The reason must be non-empty along
    // with it, because an empty reason there lets the fixed answer for rejected news step in.
    qualified_synthesis_mode = "mapped_claims";
    // The strict review's reason, not the claim map's that replaces it.
    qualified_synthesis_reason = review_followup_reason(strict_final_review);
    if (qualified_synthesis_reason.empty()) {
      qualified_synthesis_reason = "synthesis_review_declared_insufficient";
    }
    // Collects each source once, in order of first mention: claims citing 2, 5 and then 5, 1 give
    // 2, 5, 1.
    qualified_sources = Json::array();
    for (const Json& claim : usable_synthesis_claim_support(qualified_review, trace)) {
      for (const long long source : parse_source_numbers(get(claim, "sources"))) {
        if (std::find(qualified_sources.begin(), qualified_sources.end(), Json(source)) ==
            qualified_sources.end()) {
          qualified_sources.push_back(source);
        }
      }
    }
    record_qualified_synthesis_fallback(qualified_sources, qualified_review_retained);
  } else if (rejected_synthesis && get(final_review, "target_match") == Json(true) &&
             review_supporting_sources(final_review, trace).size() >= SYNTHESIS_MIN_SOURCES) {
    qualified_synthesis_mode = "source_grounded";
    qualified_synthesis_reason = review_followup_reason(final_review);
    if (qualified_synthesis_reason.empty()) {
      qualified_synthesis_reason = "synthesis_review_declared_insufficient";
    }
    record_qualified_synthesis_fallback(review_supporting_sources(final_review, trace), false);
  }
  return std::nullopt;
}

// Final answer delivery.

namespace {

constexpr std::string_view FINAL_ANSWER_SEARCH_RETRY_INSTRUCTION =
    "The previous answer attempt incorrectly requested another search even though retrieval is "
    "complete. Answer now from the supplied evidence. Do not mention this retry and do not "
    "output WEB_SEARCH.";
constexpr std::string_view FINAL_ANSWER_LAST_RESORT_TEXT =
    "I couldn't verify the exact requested detail from the available evidence.";

// The model asked for another search, in a readable tool line or in held text that still
// carries the marker, and showed nothing: the answer cannot stand.
bool answer_only_requested_search(const TurnOutcome& answer) {
  return (!outcome_text(answer, "tool_query").empty() ||
          !outcome_text(answer, "held_tool_text").empty()) &&
         !outcome_flag(answer, "emitted");
}

// What the blocked request asked for: its query, or the held text when no query was read.
std::string blocked_request_text(const TurnOutcome& answer) {
  std::string query = outcome_text(answer, "tool_query");
  return query.empty() ? outcome_text(answer, "held_tool_text") : query;
}

// Shared by the first run and its retry. Streaming is on, so text can reach the client during the
// run; this is why a retry is made only when nothing was emitted.
ContinuationOptions grounded_answer_options(const std::string& user_text) {
  ContinuationOptions answer_options;
  answer_options.stream_output = true;
  answer_options.generation_options = grounded_answer_generation_options();
  answer_options.system_prompt_override = std::string(GROUNDED_FINAL_SYSTEM_PROMPT);
  answer_options.continuation_user_text = user_text;
  answer_options.allow_continuations_with_suppressed_tool = true;
  return answer_options;
}

}  // namespace

// Finds a text when the model would not answer, from strongest to weakest: the accepted direct
// answer, the first usable claim, the review's note on what is missing, and a fixed sentence. An
// empty citation result falls through to the next, so the text is never empty.
std::string AgenticWebTurn::final_answer_fallback_text() const {
  if (truthy(final_review) && result_review_is_accepted(final_review, user_text, trace)) {
    std::string cited = cited_answer_anchor(text_of(get(final_review, "direct_answer")),
                                            review_supporting_sources(final_review, trace));
    if (!cited.empty()) return cited;
  }
  const Json claims = usable_synthesis_claim_support(final_review, trace);
  if (claims.is_array() && !claims.empty()) {
    const Json& first_claim = claims[0];
    std::string cited = cited_answer_anchor(text_of(get(first_claim, "claim")),
                                            parse_source_numbers(get(first_claim, "sources")));
    if (!cited.empty()) return cited;
  }
  std::string note = final_insufficient_review_note(final_review);
  return note.empty() ? std::string(FINAL_ANSWER_LAST_RESORT_TEXT) : note;
}

// The common end of static and model answers. The preview and the total time go into the trace
// before it is saved, so the stored copy has them; the outcome then gets the images, the sources
// and the search query.
TurnOutcome AgenticWebTurn::close_answer(TurnOutcome final_outcome) {
  trace["final_answer_preview"] =
      clip_trace_text(outcome_text(final_outcome, "text"), TRACE_TEXT_LIMIT);
  const Json& reviews = get(trace, "result_reviews");
  finish_trace_timing(trace, "web_turn_total", TraceTimingStart{turn_started_at, turn_started},
                      {{"searches_used", searches_used},
                       {"result_review_count", reviews.is_array() ? reviews.size() : 0}});
  host.finish_search_request_telemetry(trace);
  std::optional<std::string> path = save_search_trace(trace, host.trace_folder());
  // Set only when saving gave back a path, so its presence tells the caller that there is one.
  if (path && !path->empty()) final_outcome["trace_path"] = *path;
  final_outcome["images"] = assistant_images;
  final_outcome["sources"] = answer_sources_from_trace(trace);
  final_outcome["search_query"] = primary_search_query(trace);
  return final_outcome;
}

// Writes the answer from the review that verify_partial_synthesis() settled on. Two fixed answers
// come first and need no model; otherwise the model writes it, gets one retry if it only asks for
// another search, and is then replaced by a fallback text.
TurnOutcome AgenticWebTurn::deliver_final_answer() {
  // The synthesis prompts and the fixed-answer checks take an empty record for no review.
  const Json review_or_empty = truthy(final_review) ? final_review : Json::object();

  const std::string rejected_news_answer =
      qualified_synthesis_reason.empty()
          ? rejected_current_news_answer(user_text, final_review, trace)
          : std::string();
  if (!rejected_news_answer.empty()) {
    const TraceTimingStart final_start = trace_timing_start();
    host.send_sse(chunk_stream_event(rejected_news_answer));
    finish_trace_timing(
        trace, "final_answer_static", final_start,
        {{"rejection_reason", result_review_rejection_reason(review_or_empty, user_text, trace)}});
    return close_answer(Json{{"text", rejected_news_answer}, {"emitted", true}});
  }

  // A single fact that the accepted review already supports is sent as it stands, which saves the
  // model run.
  const std::string static_single_fact =
      static_accepted_single_fact_answer(user_text, search_context, final_review, trace);
  if (!static_single_fact.empty()) {
    const TraceTimingStart final_start = trace_timing_start();
    if (!host.send_sse(chunk_stream_event(static_single_fact))) return disconnected_sse_outcome();
    finish_trace_timing(trace, "final_answer_static_grounded", final_start,
                        {{"supporting_sources",
                          source_numbers_json(review_supporting_sources(review_or_empty, trace))}});
    return close_answer(
        Json{{"text", static_single_fact}, {"emitted", true}, {"static_grounded", true}});
  }

  // The timing covers the prompt, the context, both runs and the fallback.
  const TraceTimingStart final_start = trace_timing_start();
  std::string final_prompt;
  if (qualified_synthesis_mode == "mapped_claims") {
    final_prompt = build_qualified_synthesis_answer_prompt(
        user_text, search_context, review_or_empty, qualified_synthesis_reason, trace);
  } else if (qualified_synthesis_mode == "source_grounded") {
    final_prompt = build_source_grounded_synthesis_answer_prompt(
        user_text, search_context, review_or_empty, qualified_synthesis_reason, trace);
  } else {
    final_prompt =
        build_final_answer_prompt(user_text, search_context, final_review, target_context, trace);
  }
  const ContextPacket final_packet =
      host.build_model_context(CONTEXT_CALL_FINAL_WEB_ANSWER, user_text, thread_id, store,
                               &completed, &trace, "final_web_answer", final_prompt);
  const ContinuationOptions answer_options = grounded_answer_options(user_text);
  TurnOutcome final_outcome = host.stream_model_with_continuations(
      final_packet.messages, final_prompt, /*suppress_tool=*/true, answer_options);
  // The fields written below need an object, so any other value is replaced by an empty one.
  if (!final_outcome.is_object()) final_outcome = Json::object();
  if (answer_only_requested_search(final_outcome)) {
    append_trace_entry(trace, "final_answer_tool_retries",
                       Json{{"blocked_query", clip_trace_text(blocked_request_text(final_outcome),
                                                              QUERY_TRACE_LIMIT)},
                            {"reason", "search_already_complete"}});
    host.reset_cache();
    // The instruction is added to the same prompt, and the messages of the first run are used
    // again, so the evidence does not change between the two runs.
    const std::string retry_prompt =
        final_prompt + "\n\n" + std::string(FINAL_ANSWER_SEARCH_RETRY_INSTRUCTION);
    final_outcome = host.stream_model_with_continuations(final_packet.messages, retry_prompt,
                                                         /*suppress_tool=*/true, answer_options);
    if (!final_outcome.is_object()) final_outcome = Json::object();
  }
  // Tested a second time because the retry can fail in the same way; after that no further run is
  // made.
  if (answer_only_requested_search(final_outcome)) {
    const std::string fallback_text = final_answer_fallback_text();
    host.send_sse(chunk_stream_event(fallback_text));
    final_outcome = Json{{"text", fallback_text}, {"emitted", true}, {"tool_retry_fallback", true}};
  }
  // Set after the fallback, which replaces the whole outcome and would drop the context again.
  final_outcome["context"] = final_packet.metadata();
  finish_trace_timing(trace, "final_answer_model", final_start,
                      {{"stats", trace_generation_stats(get(final_outcome, "stats"))}});
  return close_answer(std::move(final_outcome));
}

// Builds a new turn object for each call, so no state carries over between turns. A stopped
// transfer can surface from any phase; catching it here leaves out close_answer(), and the caller
// gets the ordinary disconnected outcome.
TurnOutcome run_agentic_web_turn(WebTurnHost& host, const std::vector<ChatMessage>& completed,
                                 const std::string& user_text,
                                 std::optional<std::int64_t> thread_id, ChatStore* store,
                                 AgenticTurnOptions options) {
  AgenticWebTurn turn(host, completed, user_text, thread_id, store, std::move(options));
  try {
    return turn.run();
  } catch (const TransferStopped&) {
    // A search or page read stopped because the client went away.
    return disconnected_sse_outcome();
  }
}

WebTurnController agentic_web_turn_controller(AgenticTurnOptions options) {
  // The options live in the controller and are copied for each turn, so one controller can serve
  // many. The host is local to the call and outlasts the turn that uses it.
  return [options = std::move(options)](TurnServices& services,
                                        const std::vector<ChatMessage>& completed,
                                        const std::string& user_text,
                                        std::optional<std::int64_t> thread_id, ChatStore* store) {
    ServicesWebTurnHost host(services);
    return run_agentic_web_turn(host, completed, user_text, thread_id, store, options);
  };
}

}  // namespace kestrane
