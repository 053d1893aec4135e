#include "backend/server/agentic_turn.h"

#include <utility>

#include "backend/common/clip.h"
#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/core/generation_stats.h"
#include "backend/core/trace_timing.h"
#include "backend/core/typed_errors.h"
#include "backend/server/query_refinement.h"
#include "backend/server/search_router.h"
#include "backend/server/sse_stream.h"
#include "backend/server/web_search_retry.h"
#include "backend/server/web_turn_host.h"
#include "backend/webanswer/calendar_qualifiers.h"
#include "backend/webanswer/compact_followup_queries.h"
#include "backend/webanswer/evidence_candidates.h"
#include "backend/webanswer/evidence_selection.h"
#include "backend/webanswer/grounding_items.h"
#include "backend/webanswer/search_trace.h"
#include "backend/webanswer/snippet_support.h"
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

AgenticWebTurn::LoopEdge AgenticWebTurn::compact_stage() { return LoopEdge::go_on; }

// Deferred page reads.

AgenticWebTurn::LoopEdge AgenticWebTurn::deferred_page_reads() { return LoopEdge::go_on; }

// Rejudgment, retry and budget.

AgenticWebTurn::LoopEdge AgenticWebTurn::rejudge_retry_and_budget() {
  return searches_used >= MAX_WEB_SEARCH_ROUNDS ? LoopEdge::leave_loop : LoopEdge::go_on;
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

TurnOutcome AgenticWebTurn::deliver_final_answer() {
  throw RuntimeError("the agentic final answer is not available in this server");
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
