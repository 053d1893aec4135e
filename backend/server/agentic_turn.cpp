#include "backend/server/agentic_turn.h"

#include <utility>

#include "backend/common/clip.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/value.h"
#include "backend/core/generation_stats.h"
#include "backend/core/generation_types.h"
#include "backend/core/trace_timing.h"
#include "backend/core/typed_errors.h"
#include "backend/server/compact_judge.h"
#include "backend/server/continuations.h"
#include "backend/server/query_refinement.h"
#include "backend/server/search_router.h"
#include "backend/server/sse_stream.h"
#include "backend/server/web_search_retry.h"
#include "backend/server/web_turn_host.h"
#include "backend/webanswer/answer_anchors.h"
#include "backend/webanswer/answer_signals.h"
#include "backend/webanswer/calendar_qualifiers.h"
#include "backend/webanswer/compact_evidence_rows.h"
#include "backend/webanswer/compact_followup_queries.h"
#include "backend/webanswer/evidence_candidates.h"
#include "backend/webanswer/evidence_dates.h"
#include "backend/webanswer/evidence_selection.h"
#include "backend/webanswer/fetch_retry.h"
#include "backend/webanswer/final_answer_prompt.h"
#include "backend/webanswer/grounding_items.h"
#include "backend/webanswer/insufficient_notes.h"
#include "backend/webanswer/primary_anchor.h"
#include "backend/webanswer/review_acceptance.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/search_trace.h"
#include "backend/webanswer/snippet_support.h"
#include "backend/webanswer/source_focused_query.h"
#include "backend/webanswer/static_answer.h"
#include "backend/webanswer/supporting_sources.h"
#include "backend/webanswer/synthesis_prompts.h"
#include "backend/webanswer/synthesis_rules.h"
#include "backend/webanswer/system_prompts.h"
#include "backend/webanswer/trace_sources.h"
#include "backend/webanswer/web_answer_settings.h"

namespace kestrane {
namespace {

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

AgenticWebTurn::AgenticWebTurn(WebTurnHost& host, std::vector<ChatMessage> completed,
                               std::string user_text, std::optional<std::int64_t> thread_id,
                               ChatStore* store, AgenticTurnOptions options)
    : host(host),
      completed(std::move(completed)),
      user_text(std::move(user_text)),
      thread_id(thread_id),
      store(store),
      options(std::move(options)) {}

TurnOutcome AgenticWebTurn::run() {
  if (std::optional<TurnOutcome> ended = start_turn()) return std::move(*ended);
  choose_first_query();
  if (host.sse_client_disconnected()) return disconnected_sse_outcome();

  using Phase = LoopEdge (AgenticWebTurn::*)();
  static constexpr Phase LOOP_PHASES[] = {
      &AgenticWebTurn::search_round,        &AgenticWebTurn::compact_stage,
      &AgenticWebTurn::deferred_page_reads, &AgenticWebTurn::rejudge_retry_and_budget,
      &AgenticWebTurn::result_review,       &AgenticWebTurn::review_verdict,
  };
  bool in_loop = true;
  while (in_loop) {
    for (Phase phase : LOOP_PHASES) {
      LoopEdge edge = (this->*phase)();
      if (edge == LoopEdge::end_turn) return std::move(*outcome);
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

TurnOutcome AgenticWebTurn::finish_static_outcome(
    const std::string& text, std::string_view timing_stage,
    const std::vector<std::pair<std::string, Json>>& fields) {
  TraceTimingStart final_start = trace_timing_start();
  if (!host.send_sse(chunk_stream_event(text))) return disconnected_sse_outcome();
  finish_trace_timing(trace, timing_stage, final_start, fields);
  trace["final_answer_preview"] = clip_trace_text(text, TRACE_TEXT_LIMIT);
  const Json& reviews = get(trace, "result_reviews");
  finish_trace_timing(trace, "web_turn_total", TraceTimingStart{turn_started_at, turn_started},
                      {{"searches_used", searches_used},
                       {"result_review_count", reviews.is_array() ? reviews.size() : 0}});
  TurnOutcome final_outcome = Json::object();
  final_outcome["text"] = text;
  final_outcome["emitted"] = true;
  host.finish_search_request_telemetry(trace);
  std::optional<std::string> path = save_search_trace(trace, host.trace_folder());
  if (path) final_outcome["trace_path"] = *path;
  final_outcome["images"] = assistant_images;
  final_outcome["sources"] = answer_sources_from_trace(trace);
  final_outcome["search_query"] = primary_search_query(trace);
  return final_outcome;
}

// Turn start.

std::optional<TurnOutcome> AgenticWebTurn::start_turn() {
  trace = new_search_trace(thread_id ? Json(*thread_id) : Json(nullptr), user_text,
                           host.server_code(), host.request_telemetry());
  host.set_active_search_trace(trace);
  TraceTimingStart turn_start = trace_timing_start();
  turn_started_at = turn_start.started_at;
  turn_started = turn_start.started_ms;

  TraceTimingStart router_start = trace_timing_start();
  router_outcome = run_search_router(host, completed, user_text, thread_id, store, &trace);
  if (!router_outcome.is_object()) router_outcome = Json::object();
  query = get(router_outcome, "tool_query");
  router_review_mode = text_of(get(router_outcome, "router_review_mode"));
  if (router_review_mode.empty()) router_review_mode = "uncertain";
  if (router_review_mode == "synthesis") {
    compact_review_mode = "synthesis";
    compact_review_mode_available = true;
    review_mode_classification_attempted = true;
  }
  if (truthy(get(router_outcome, "stopped"))) return router_outcome;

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

TurnOutcome AgenticWebTurn::no_search_answer() {
  host.reset_cache();
  ContextPacket packet =
      host.build_model_context(CONTEXT_CALL_NORMAL_CHAT, user_text, thread_id, store, &completed,
                               &trace, "no_search_final_answer", user_text);
  ContinuationOptions answer_options;
  answer_options.stream_output = true;
  answer_options.system_prompt_override = std::string(NO_SEARCH_FINAL_SYSTEM_PROMPT);
  answer_options.continuation_user_text = user_text;
  TurnOutcome final_outcome = host.stream_model_with_continuations(
      packet.messages, user_text, /*suppress_tool=*/false, answer_options);
  if (!final_outcome.is_object()) final_outcome = Json::object();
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

AgenticWebTurn::LoopEdge AgenticWebTurn::search_round() {
  compact_requested_search = false;
  ++searches_used;
  if (!stream_search_status(host, query_text)) {
    outcome = disconnected_sse_outcome();
    return LoopEdge::end_turn;
  }

  TraceTimingStart search_start = trace_timing_start();
  if (!trace["searches"].is_array()) trace["searches"] = Json::array();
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
  long long fetch_count_after = target_fetch_count();
  finish_trace_timing(trace, "target_content_fetches", fetch_start,
                      {{"searches_used", searches_used},
                       {"fetch_count", fetch_count_after - fetch_count_before},
                       {"deferred", deferred_target_fetch}});

  const Json& searches = get(trace, "searches");
  latest_search = searches.is_array() && !searches.empty() ? searches.back() : Json(nullptr);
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

  if (searches_used < MAX_WEB_SEARCH_ROUNDS && !truthy(get(latest_search, "results")) &&
      !truthy(get(latest_search, "error"))) {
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

  search_context = joined_search_blocks(search_blocks);
  target_candidates = target_evidence_candidates(user_text, trace);
  trace["target_evidence_candidates"] = target_candidates;
  target_context = format_target_evidence_candidates(target_candidates);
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

namespace {

// The turn's return when a compact judgment stopped: the judge's own stopped outcome, or the
// disconnected outcome when it carries none.
TurnOutcome stopped_compact_outcome(const Json& compact) {
  const Json& stopped = get(compact, "outcome");
  return truthy(stopped) ? stopped : disconnected_sse_outcome();
}

bool is_known_review_mode(const std::string& mode) {
  return mode == "single_fact" || mode == "synthesis";
}

}  // namespace

void AgenticWebTurn::adopt_known_review_mode(const std::string& mode) {
  if (is_known_review_mode(mode)) compact_review_mode = mode;
}

AgenticWebTurn::LoopEdge AgenticWebTurn::compact_stage() {
  compact_judged_this_round = false;
  if (!compact_evidence_attempted && compact_review_mode == "synthesis") {
    compact_evidence_attempted = true;
    append_trace_entry(trace, "compact_evidence_skips",
                       Json{{"searches_used", searches_used},
                            {"action", "skipped"},
                            {"reason", "explicit_router_synthesis_mode"}});
  }
  compact_requested_search = false;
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
  if (decision.is_object()) compact_review_mode_available = true;
  adopt_known_review_mode(text_of(get(decision, "review_mode")));

  const std::string action = text_of(get(compact, "action"));
  if (action == "stopped") {
    outcome = stopped_compact_outcome(compact);
    return LoopEdge::end_turn;
  }
  if (action == "answer") {
    evidence_review = get(compact, "review");
    return LoopEdge::leave_loop;
  }
  if (action == "clarify") {
    compact_clarification = text_of(get(compact, "question"));
    return LoopEdge::leave_loop;
  }
  if (action != "search") return LoopEdge::go_on;

  const std::string proposed_followup_query = strip(text_of(get(compact, "query")));
  const CompactFollowupQuery followup = evidence_grounded_compact_followup_query(
      user_text, query_text, proposed_followup_query, compact_candidates);
  const bool round_left = searches_used < MAX_WEB_SEARCH_ROUNDS;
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
  fetch_count_before = fetch_count_after = 0;
  if (!compact_judged_this_round || !deferred_target_fetch) return LoopEdge::go_on;

  const TraceTimingStart resumed_fetch_start = trace_timing_start();
  fetch_count_before = target_fetch_count();
  host.repair_target_content_fetches(user_text, trace);
  fetch_count_after = target_fetch_count();
  const long long new_fetch_count = fetch_count_after - fetch_count_before;
  finish_trace_timing(trace, "target_content_fetches_after_compact", resumed_fetch_start,
                      {{"searches_used", searches_used}, {"fetch_count", new_fetch_count}});
  target_candidates = target_evidence_candidates(user_text, trace);
  trace["target_evidence_candidates"] = target_candidates;
  target_context = format_target_evidence_candidates(target_candidates);

  // Only a date or time value, or who holds a position now, may rest on a primary page alone.
  std::optional<Json> post_fetch_anchor;
  if (new_fetch_count > 0 && (target_requires_deadline_date_value(user_text) ||
                              allows_text_current_status_anchor(user_text))) {
    post_fetch_anchor = accepted_primary_target_anchor_review(user_text, trace);
  }
  append_trace_entry(trace, "post_fetch_primary_anchor_reviews",
                     Json{{"searches_used", searches_used},
                          {"new_fetch_count", new_fetch_count},
                          {"accepted", post_fetch_anchor.has_value()},
                          {"review", post_fetch_anchor ? *post_fetch_anchor : Json(nullptr)}});
  if (post_fetch_anchor) {
    append_trace_entry(trace, "result_reviews",
                       Json{{"searches_used", searches_used},
                            {"post_fetch_primary_anchor", true},
                            {"text", ""},
                            {"parsed", *post_fetch_anchor}});
    evidence_review = std::move(*post_fetch_anchor);
    return LoopEdge::leave_loop;
  }

  std::string early_source_retry_query;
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

AgenticWebTurn::LoopEdge AgenticWebTurn::post_fetch_rejudgment() {
  const Json post_fetch_candidates = !target_candidates.empty()
                                         ? target_candidates
                                         : compact_result_evidence_candidates(user_text, trace);
  const size_t candidate_count = post_fetch_candidates.size();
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
  const std::string action = text_of(get(post_fetch_compact, "action"));
  if (action == "stopped") {
    outcome = stopped_compact_outcome(post_fetch_compact);
    return LoopEdge::end_turn;
  }
  if (action == "answer") {
    evidence_review = get(post_fetch_compact, "review");
    return LoopEdge::leave_loop;
  }
  if (action == "clarify") {
    compact_clarification = text_of(get(post_fetch_compact, "question"));
    return LoopEdge::leave_loop;
  }
  return LoopEdge::go_on;
}

AgenticWebTurn::LoopEdge AgenticWebTurn::rejudge_retry_and_budget() {
  if (fetch_count_after > fetch_count_before) {
    const LoopEdge edge = post_fetch_rejudgment();
    if (edge != LoopEdge::go_on) return edge;
  }

  if (searches_used < MAX_WEB_SEARCH_ROUNDS && compact_review_mode != "synthesis" &&
      failed_primary_target_fetch_requires_retry(trace)) {
    std::string source_retry_query =
        target_bound_primary_fetch_retry_query(user_text, query_text, trace);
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

  if (searches_used >= MAX_WEB_SEARCH_ROUNDS) return LoopEdge::leave_loop;
  host.reset_cache();
  if (compact_review_mode_available && compact_review_mode != "synthesis" &&
      !review_mode_classification_attempted) {
    classify_answer_shape();
    host.reset_cache();
  }
  return LoopEdge::go_on;
}

// Result review.

AgenticWebTurn::LoopEdge AgenticWebTurn::result_review() { return LoopEdge::leave_loop; }

// Review verdict.

AgenticWebTurn::LoopEdge AgenticWebTurn::review_verdict() { return LoopEdge::leave_loop; }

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
  search_context = joined_search_blocks(search_blocks);
  target_candidates = target_evidence_candidates(user_text, trace);
  trace["target_evidence_candidates"] = target_candidates;
  target_context = format_target_evidence_candidates(target_candidates);
  latest_review_search_context = search_context;
  latest_review_target_context = target_context;
  return std::nullopt;
}

// Final-check review.

std::optional<TurnOutcome> AgenticWebTurn::final_check_review() { return std::nullopt; }

// Review repair.

std::optional<TurnOutcome> AgenticWebTurn::review_repair() { return std::nullopt; }

// Partial-synthesis verification.

void AgenticWebTurn::settle_final_review_from_evidence_review() {
  final_review = truthy(evidence_review) ? evidence_review : Json(nullptr);
}

std::optional<TurnOutcome> AgenticWebTurn::verify_partial_synthesis() {
  settle_final_review_from_evidence_review();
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

// The model asked for another search and showed nothing: the answer cannot stand.
bool answer_only_requested_search(const TurnOutcome& answer) {
  return !outcome_text(answer, "tool_query").empty() && !outcome_flag(answer, "emitted");
}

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

TurnOutcome AgenticWebTurn::close_answer(TurnOutcome final_outcome) {
  trace["final_answer_preview"] =
      clip_trace_text(outcome_text(final_outcome, "text"), TRACE_TEXT_LIMIT);
  const Json& reviews = get(trace, "result_reviews");
  finish_trace_timing(trace, "web_turn_total", TraceTimingStart{turn_started_at, turn_started},
                      {{"searches_used", searches_used},
                       {"result_review_count", reviews.is_array() ? reviews.size() : 0}});
  host.finish_search_request_telemetry(trace);
  std::optional<std::string> path = save_search_trace(trace, host.trace_folder());
  if (path && !path->empty()) final_outcome["trace_path"] = *path;
  final_outcome["images"] = assistant_images;
  final_outcome["sources"] = answer_sources_from_trace(trace);
  final_outcome["search_query"] = primary_search_query(trace);
  return final_outcome;
}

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
  if (!final_outcome.is_object()) final_outcome = Json::object();
  if (answer_only_requested_search(final_outcome)) {
    append_trace_entry(trace, "final_answer_tool_retries",
                       Json{{"blocked_query",
                             clip_trace_text(get(final_outcome, "tool_query"), QUERY_TRACE_LIMIT)},
                            {"reason", "search_already_complete"}});
    host.reset_cache();
    const std::string retry_prompt =
        final_prompt + "\n\n" + std::string(FINAL_ANSWER_SEARCH_RETRY_INSTRUCTION);
    final_outcome = host.stream_model_with_continuations(final_packet.messages, retry_prompt,
                                                         /*suppress_tool=*/true, answer_options);
    if (!final_outcome.is_object()) final_outcome = Json::object();
  }
  if (answer_only_requested_search(final_outcome)) {
    const std::string fallback_text = final_answer_fallback_text();
    host.send_sse(chunk_stream_event(fallback_text));
    final_outcome = Json{{"text", fallback_text}, {"emitted", true}, {"tool_retry_fallback", true}};
  }
  final_outcome["context"] = final_packet.metadata();
  finish_trace_timing(trace, "final_answer_model", final_start,
                      {{"stats", trace_generation_stats(get(final_outcome, "stats"))}});
  return close_answer(std::move(final_outcome));
}

TurnOutcome run_agentic_web_turn(WebTurnHost& host, const std::vector<ChatMessage>& completed,
                                 const std::string& user_text,
                                 std::optional<std::int64_t> thread_id, ChatStore* store,
                                 AgenticTurnOptions options) {
  AgenticWebTurn turn(host, completed, user_text, thread_id, store, std::move(options));
  return turn.run();
}

WebTurnController agentic_web_turn_controller(AgenticTurnOptions options) {
  return [options = std::move(options)](TurnServices& services,
                                        const std::vector<ChatMessage>& completed,
                                        const std::string& user_text,
                                        std::optional<std::int64_t> thread_id, ChatStore* store) {
    ServicesWebTurnHost host(services);
    return run_agentic_web_turn(host, completed, user_text, thread_id, store, options);
  };
}

}  // namespace kestrane
