/*
 * Runs one web-answer turn, from the user's message to a TurnOutcome and its search trace. run()
 * asks a hidden router model for a route, then either streams an ordinary answer or passes the
 * query to search_and_answer(), which searches once, builds an evidence ledger and sends the
 * grounded answer after it has been checked. The stages share the trace, the search record, the
 * sources and the image state held by ServiceableTurn. Ordinary returns go through finish(), which
 * closes the trace and adds the common outcome keys; an exception bypasses it.
 */
#include "backend/server/serviceable_controller.h"

#include <algorithm>
#include <memory>

#include "backend/common/clip.h"
#include "backend/common/clock.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/generation_stats.h"
#include "backend/core/generation_types.h"
#include "backend/core/trace_timing.h"
#include "backend/core/typed_errors.h"
#include "backend/server/sse_stream.h"
#include "backend/server/web_search_retry.h"
#include "backend/server/web_turn_host.h"
#include "backend/webanswer/evidence_packet.h"
#include "backend/webanswer/grounded_answer.h"
#include "backend/webanswer/router_line.h"
#include "backend/webanswer/search_trace.h"
#include "backend/webanswer/system_prompts.h"
#include "backend/webanswer/web_answer_settings.h"

namespace kestrane {
namespace {

constexpr size_t ROUTER_TEXT_TRACE_LIMIT = 1000;
constexpr size_t QUERY_TRACE_LIMIT = 500;
constexpr size_t FAILURE_DETAIL_LIMIT = 300;
constexpr int PAGE_CONTENT_ATTEMPTS = 2;

const Json& key_or_null(const Json& outcome, std::string_view key) { return get(outcome, key); }

// Present and not null: the run saw a search request.
bool has_value(const Json& outcome, std::string_view key) {
  return outcome.is_object() && !get(outcome, key).is_null();
}

// State of a single turn. run() is meant for one call on a fresh object, since the sources, the
// search record and its flag are filled along the way and not reset. The host, the chat messages
// and the user text are held by reference, so the caller's objects must outlive this one.
class ServiceableTurn {
 public:
  ServiceableTurn(WebTurnHost& host, const std::vector<ChatMessage>& completed,
                  const std::string& user_text, std::optional<std::int64_t> thread_id,
                  ChatStore* store, const ServiceableTurnOptions& options)
      : host_(host),
        completed_(completed),
        user_text_(user_text),
        thread_id_(thread_id),
        store_(store),
        images_(options.image_starter) {}

  TurnOutcome run();

 private:
  TurnOutcome finish(TurnOutcome outcome);
  TurnOutcome finish_static(std::string_view text, std::string_view reason);
  // Goes through finish() as well, so the trace is completed even when the client has gone.
  TurnOutcome finish_disconnected() { return finish(disconnected_sse_outcome()); }
  void record_failure(Json failure);
  // Hands the image state a way to send events on the host's stream; callers take false as a lost
  // client and end the turn.
  bool publish_images() {
    return images_.publish_ready_images(
        [this](const Json& event) { return host_.send_sse(event); });
  }

  TurnOutcome search_and_answer(const std::string& router_query);

  WebTurnHost& host_;
  const std::vector<ChatMessage>& completed_;
  const std::string& user_text_;
  std::optional<std::int64_t> thread_id_;
  ChatStore* store_;

  SearchTrace trace_;
  TraceTimingStart turn_start_;
  Json sources_ = Json::array();
  std::string search_query_;
  // The turn's one search record, and whether it belongs in the trace yet.
  Json search_record_ = nullptr;
  bool search_recorded_ = false;
  ServiceableTurnImages images_;
};

// The list is created on the first failure, so a turn without one has no such list from here.
void ServiceableTurn::record_failure(Json failure) {
  if (!trace_["serviceable_failures"].is_array()) trace_["serviceable_failures"] = Json::array();
  trace_["serviceable_failures"].push_back(std::move(failure));
}

// Closes the trace and completes the outcome. The order matters: image state and search record are
// settled first, then timing and telemetry, then the trace is saved, and the resulting path goes
// into the outcome. The keys set at the end replace any of the same name that came from a model
// run.
TurnOutcome ServiceableTurn::finish(TurnOutcome outcome) {
  if (!outcome.is_object()) outcome = Json::object();
  images_.finalize_image_trace();
  if (search_recorded_) {
    if (!trace_["searches"].is_array()) trace_["searches"] = Json::array();
    // A copy is pushed, so whatever is written to search_record_ after this stays out of the
    // trace; the image trace therefore has to be finalized before it.
    trace_["searches"].push_back(search_record_);
  }
  // search_and_answer() marks the turn eligible once it has evidence. Without that mark the images
  // are dropped here, before assistant_images() is read below.
  if (!images_.image_eligible) images_.clear_images();
  trace_["final_answer_preview"] = clip_trace_text(outcome_text(outcome, "text"), TRACE_TEXT_LIMIT);
  // searches_used follows the chosen query, not the result: a search that failed still counts as
  // 1, a NO_SEARCH turn as 0.
  finish_trace_timing(trace_, "web_turn_total", turn_start_,
                      {{"search_controller", std::string(SERVICEABLE_CONTROLLER)},
                       {"searches_used", search_query_.empty() ? 0 : 1}});
  host_.finish_search_request_telemetry(trace_);
  host_.set_active_search_trace(trace_);
  std::optional<std::string> path = save_search_trace(trace_, host_.trace_folder());
  if (path && !path->empty()) outcome["trace_path"] = *path;
  outcome["images"] = images_.assistant_images();
  outcome["sources"] = sources_;
  outcome["search_query"] = search_query_;
  outcome["search_controller"] = std::string(SERVICEABLE_CONTROLLER);
  outcome["serviceable_web_turn"] = true;
  return outcome;
}

// The text goes to the client, the reason only into the trace. The failure is recorded before
// sending, so it is kept even when the send fails and the turn ends as disconnected.
TurnOutcome ServiceableTurn::finish_static(std::string_view text, std::string_view reason) {
  Json failure = Json::object();
  failure["reason"] = std::string(reason);
  record_failure(std::move(failure));
  if (!host_.send_sse(chunk_stream_event(text))) return finish_disconnected();
  TurnOutcome outcome = Json::object();
  outcome["text"] = std::string(text);
  outcome["emitted"] = true;
  outcome["static_fallback"] = true;
  return finish(std::move(outcome));
}

// Takes the router's decision from two places, its text and its tool query, and acts on it only
// when they agree. The router's output is written to the trace before the first branch returns, so
// each ending below leaves a record of what was decided.
TurnOutcome ServiceableTurn::run() {
  trace_ = new_search_trace(thread_id_ ? Json(*thread_id_) : Json(nullptr), user_text_,
                            host_.server_code(), host_.request_telemetry());
  trace_["search_controller"] = std::string(SERVICEABLE_CONTROLLER);
  turn_start_ = trace_timing_start();
  host_.set_active_search_trace(trace_);

  // Router: the user's message alone, no chat history.
  const std::vector<ChatMessage> no_history;
  ContextPacket router_context =
      host_.build_model_context(CONTEXT_CALL_ROUTER, user_text_, std::nullopt, nullptr, &no_history,
                                &trace_, "serviceable_router", user_text_);
  host_.reset_cache();
  TraceTimingStart router_start = trace_timing_start();
  HiddenRunOptions router_options;
  // The run goes on to its end because the checks below need the full text, the completed tool
  // query and the finish reason.
  router_options.stop_on_no_search = false;
  router_options.stop_on_search_route = false;
  router_options.wait_for_tool_completion = true;
  router_options.generation_options = router_generation_options();
  router_options.system_prompt_override = std::string(SERVICEABLE_WEB_ROUTER_SYSTEM_PROMPT);
  TurnOutcome router = host_.run_hidden_model_once(router_context.messages, user_text_,
                                                   /*suppress_tool=*/true, router_options);
  if (!router.is_object()) router = Json::object();

  const Json& router_text = key_or_null(router, "text");
  ServiceableWebRoute parsed = parse_serviceable_web_route(router_text);
  std::string route = parsed.route;
  std::string query = parsed.query;
  std::string route_error = parsed.error;
  Json router_stats = trace_generation_stats(key_or_null(router, "stats"));
  // All five conditions must hold: a run with its four flags clear but a finish reason of
  // "length", or none, is not normal.
  bool finished_normally = !truthy(get(router, "stopped")) && !truthy(get(router, "error")) &&
                           !truthy(get(router, "metadata_error")) &&
                           !truthy(get(router, "repeated")) &&
                           get(router_stats, "finish_reason") == Json("stop");
  bool has_tool_query = has_value(router, "tool_query");
  const Json& tool_query = key_or_null(router, "tool_query");
  // The query parsed from the text must equal the tool query exactly: "rust book" in the text with
  // a tool query of "rust" is a mismatch, and so is a missing tool query. The reason set here
  // replaces an earlier parser error.
  if (route == "SEARCH" && (!has_tool_query || tool_query != Json(query))) {
    route_error = std::string(SERVICEABLE_TOOL_MISMATCH_REASON);
  }
  // The opposite contradiction: the text declines a search, yet a tool query came along.
  if (route == "NO_SEARCH" && has_tool_query) {
    route_error = std::string(SERVICEABLE_NO_SEARCH_TOOL_REASON);
  }
  finish_trace_timing(trace_, "serviceable_router_model", router_start,
                      {{"route", route},
                       {"query", clip_trace_text(query, QUERY_TRACE_LIMIT)},
                       {"parse_error", route_error},
                       {"stats", router_stats}});
  Json initial = Json::object();
  initial["text"] = clip_trace_text(router_text.is_string() ? router_text.get<std::string>() : "",
                                    ROUTER_TEXT_TRACE_LIMIT);
  initial["tool_query"] = has_tool_query ? clip_trace_text(tool_query, QUERY_TRACE_LIMIT) : "";
  initial["route"] = route;
  initial["parse_error"] = route_error;
  initial["context"] = router_context.metadata();
  trace_["initial_router_output"] = std::move(initial);

  bool stopped = truthy(get(router, "stopped"));
  // A stopped or failed run returns the router's own outcome and sends no fixed message. When both
  // flags are set, the stop decides the reason.
  if (stopped || truthy(get(router, "error"))) {
    Json failure = Json::object();
    failure["reason"] =
        std::string(stopped ? SERVICEABLE_ROUTER_STOPPED_REASON : SERVICEABLE_ROUTER_FAILED_REASON);
    const Json& error = get(router, "error");
    // Clipped first and trimmed after; an error that is not a string, or is blank, adds no detail
    // key.
    std::string detail = strip(clip_trace_text(
        error.is_string() ? error.get<std::string>() : std::string(), FAILURE_DETAIL_LIMIT));
    if (!detail.empty()) failure["detail"] = detail;
    record_failure(std::move(failure));
    return finish(std::move(router));
  }
  // Stopped and failed runs have left by now, so this catches a metadata error, repetition,
  // another finish reason, a route error or an empty route. A route error is the more specific
  // reason and wins: a tool mismatch is traced as such even if the run also ended abnormally.
  if (!finished_normally || !route_error.empty() || route.empty()) {
    return finish_static(SERVICEABLE_ROUTER_FAILED_MESSAGE, route_error.empty()
                                                                ? SERVICEABLE_ROUTER_ABNORMAL_REASON
                                                                : std::string_view(route_error));
  }

  if (route == "NO_SEARCH") {
    host_.reset_cache();
    // Unlike the router, the ordinary answer is given the thread, the store and the completed
    // messages.
    ContextPacket answer_context =
        host_.build_model_context(CONTEXT_CALL_NORMAL_CHAT, user_text_, thread_id_, store_,
                                  &completed_, &trace_, "serviceable_no_search_answer", user_text_);
    TurnOutcome answer = stream_no_search_answer(host_, answer_context.messages, user_text_);
    answer["context"] = answer_context.metadata();
    return finish(std::move(answer));
  }
  return search_and_answer(query);
}

// Carries out the SEARCH route: search, ledger, hidden answer, check, send. An early return ends
// in one of two ways: finish_disconnected() when something could not be sent, finish_static() when
// the search, the evidence or the answer check failed. Errors that are not caught search errors
// pass through to the caller.
TurnOutcome ServiceableTurn::search_and_answer(const std::string& router_query) {
  // The provider query is worked out from both the user's text and the router's query, so the
  // trace keeps the router's version beside the one used.
  ProviderQuery provider = serviceable_provider_query(user_text_, router_query);
  search_query_ = provider.text;
  Json selection = Json::object();
  selection["source"] = provider.source;
  selection["router_query"] = clip_trace_text(router_query, QUERY_TRACE_LIMIT);
  selection["provider_query"] = clip_trace_text(search_query_, QUERY_TRACE_LIMIT);
  selection["current_user_chars"] = cp_length(user_text_);
  trace_["serviceable_query_selection"] = std::move(selection);

  // search_recorded_ is still false here, so a client lost at this point leaves no entry in
  // "searches".
  if (!stream_search_status(host_, search_query_)) return finish_disconnected();

  TraceTimingStart search_start = trace_timing_start();
  // Clamped from both sides: a host limit of 0 or -5 becomes 1, and one above
  // SERVICEABLE_WEB_MAX_RECORDS becomes that maximum.
  long long limit = std::min<long long>(std::max<long long>(1, host_.search_limit()),
                                        static_cast<long long>(SERVICEABLE_WEB_MAX_RECORDS));
  Json record = Json::object();
  record["query"] = search_query_;
  record["effective_query"] = search_query_;
  record["query_source"] = provider.source;
  record["router_query"] = router_query;
  record["started_at"] = search_start.started_at;
  record["logical_provider_calls"] = 1;
  record["include_content"] = true;
  record["limit"] = limit;
  Json attempt = Json::object();
  attempt["attempt"] = 1;
  attempt["provider_query"] = search_query_;
  record["attempts"] = Json::array({attempt});
  record["results"] = Json::array();
  record["images"] = Json::array();
  // The record lives beside the trace (at a fixed address the image search can write to)
  // and joins the trace's "searches" list when the turn finishes.
  search_record_ = std::move(record);
  Json& search = search_record_;

  std::shared_ptr<const WebSearchClient> client = host_.web_search();
  // Started ahead of the page search so that the two overlap. The client may still be null at this
  // point, as the check for it comes below.
  images_.start_image_search(client, search_query_, search);

  std::vector<SearchResult> raw_results;
  std::string search_error;
  try {
    // Thrown inside the try, so is_caught_search_error() judges a missing client by the same rule
    // as an error from the search itself.
    if (!client) throw RuntimeError("web search is not available");
    raw_results = client->search_with_stop(search_query_, static_cast<int>(limit),
                                           stop_when_client_gone(host_),
                                           /*include_content=*/true, PAGE_CONTENT_ATTEMPTS);
  } catch (const std::exception& error) {
    // Other errors leave the turn without finish(); a rethrown TransferStopped is turned into a
    // disconnected outcome by run_serviceable_web_turn().
    if (!is_caught_search_error(error)) throw;
    search_error = error_text(error);
  }
  if (!search_error.empty()) {
    search["error"] = search_error;
    search["finished_at"] = trace_timestamp();
    search["elapsed_ms"] = elapsed_ms(search_start.started_ms);
    // From here finish() adds the record to the trace, so the failed search is listed with its
    // error and duration.
    search_recorded_ = true;
    finish_trace_timing(trace_, "serviceable_web_search", search_start, {{"error", search_error}});
    return finish_static(SERVICEABLE_SEARCH_FAILED_MESSAGE, search_error);
  }

  // The ledger can hold fewer records than the search returned. With 5 results and 3 records,
  // raw_result_count is 5 and result_count is 3; the later steps work with the 3.
  ServiceableEvidenceLedger ledger = build_serviceable_evidence_ledger(raw_results);
  Json traced_records = Json::array();
  for (const ServiceableEvidenceRecord& evidence : ledger.records) {
    traced_records.push_back(evidence.trace_dict());
  }
  search["raw_result_count"] = raw_results.size();
  search["result_count"] = ledger.records.size();
  // Copied rather than moved, because the same list is moved into evidence_ledger further down.
  search["results"] = traced_records;
  search["finished_at"] = trace_timestamp();
  search["elapsed_ms"] = elapsed_ms(search_start.started_ms);
  search_recorded_ = true;
  size_t packet_chars = cp_length(ledger.packet);
  Json evidence_ledger = Json::object();
  evidence_ledger["record_count"] = ledger.records.size();
  evidence_ledger["serialized_chars"] = packet_chars;
  evidence_ledger["duplicates"] = ledger.duplicate_log;
  evidence_ledger["records"] = std::move(traced_records);
  trace_["evidence_ledger"] = std::move(evidence_ledger);
  finish_trace_timing(trace_, "serviceable_web_search", search_start,
                      {{"raw_result_count", raw_results.size()},
                       {"record_count", ledger.records.size()},
                       {"packet_chars", packet_chars}});

  const size_t count = ledger.records.size();
  // The search itself succeeded, so it is already recorded; the turn ends with no sources and
  // without being marked eligible for images.
  if (count == 0) {
    return finish_static(SERVICEABLE_NO_EVIDENCE_MESSAGE, SERVICEABLE_NO_EVIDENCE_REASON);
  }
  // One record gives "Reading 1 source", three give "Reading 3 sources".
  if (!host_.send_sse(status_message_stream_event("Reading " + std::to_string(count) +
                                                  (count == 1 ? " source" : " sources")))) {
    return finish_disconnected();
  }

  // Must be set before any later return, or finish() would clear the images of a turn that did
  // find evidence.
  images_.image_eligible = true;
  if (!publish_images()) return finish_disconnected();
  // Filled before the answer is generated, so finish() returns the sources even when the answer
  // check fails and a fixed message is sent.
  for (const ServiceableEvidenceRecord& evidence : ledger.records) {
    sources_.push_back(evidence.source_dict());
  }
  std::string grounded_prompt = build_serviceable_grounded_prompt(user_text_, ledger.packet);
  ContextPacket answer_context = host_.build_model_context(
      CONTEXT_CALL_FINAL_WEB_ANSWER, user_text_, thread_id_, store_, &completed_, &trace_,
      "serviceable_grounded_answer", grounded_prompt);
  host_.reset_cache();
  TraceTimingStart answer_start = trace_timing_start();
  // Run with stream_output off, so the text can be checked as a whole before the client sees any
  // of it.
  TurnOutcome generated = host_.stream_model_once(
      answer_context.messages, grounded_prompt, /*suppress_tool=*/true, /*stream_output=*/false,
      grounded_answer_generation_options(), std::string(SERVICEABLE_WEB_GROUNDED_SYSTEM_PROMPT));
  if (!generated.is_object()) generated = Json::object();
  // The ledger's source numbers are the set that the answer's citations are checked against; an
  // empty error means the answer passed.
  GroundedAnswerCheck check = serviceable_grounded_answer_text(generated, ledger.source_numbers());
  finish_trace_timing(trace_, "serviceable_grounded_answer_model", answer_start,
                      {{"validation_error", check.error},
                       {"stats", trace_generation_stats(key_or_null(generated, "stats"))}});
  Json validation = Json::object();
  validation["valid"] = check.error.empty();
  validation["error"] = check.error;
  validation["text"] = clip_trace_text(outcome_text(generated, "text"), TRACE_TEXT_LIMIT);
  trace_["grounded_answer_validation"] = std::move(validation);
  if (!check.error.empty()) {
    return finish_static(SERVICEABLE_ANSWER_CHECK_FAILED_MESSAGE, check.error);
  }

  // Images that became ready during the model run go out ahead of the answer, and a second attempt
  // follows it for those that were ready slightly later. Neither attempt delays the text for an
  // unfinished image search.
  if (!publish_images()) return finish_disconnected();
  if (!host_.send_sse(chunk_stream_event(check.text))) return finish_disconnected();
  if (!publish_images()) return finish_disconnected();

  // The outcome keeps the other fields of the model run, but its text is replaced by the checked
  // text, so it matches what was sent to the client.
  TurnOutcome final_outcome = std::move(generated);
  final_outcome["text"] = check.text;
  final_outcome["emitted"] = true;
  final_outcome["context"] = answer_context.metadata();
  return finish(std::move(final_outcome));
}

}  // namespace

TurnOutcome run_serviceable_web_turn(WebTurnHost& host, const std::vector<ChatMessage>& completed,
                                     const std::string& user_text,
                                     std::optional<std::int64_t> thread_id, ChatStore* store,
                                     const ServiceableTurnOptions& options) {
  ServiceableTurn turn(host, completed, user_text, thread_id, store, options);
  // When the transfer is stopped, finish() does not run: the outcome is the plain disconnected
  // one, without the trace path, sources or search query that other endings add.
  try {
    return turn.run();
  } catch (const TransferStopped&) {
    // The search stopped because the client went away.
    return disconnected_sse_outcome();
  }
}

WebTurnController serviceable_web_turn_controller(ServiceableTurnOptions options) {
  // The options are owned by the returned function, so it can be kept and called for many turns
  // after the caller's copy is gone.
  return [options = std::move(options)](TurnServices& services,
                                        const std::vector<ChatMessage>& completed,
                                        const std::string& user_text,
                                        std::optional<std::int64_t> thread_id, ChatStore* store) {
    // Lives on the stack for the whole turn, which the turn needs because it holds the host by
    // reference.
    ServicesWebTurnHost host(services);
    return run_serviceable_web_turn(host, completed, user_text, thread_id, store, options);
  };
}

}  // namespace kestrane
