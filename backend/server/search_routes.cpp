/*
 * Answers two JSON requests with a single hidden model run at most, or with no run when a local
 * fact settles the message. Each handler reads the request, wraps the shared app state in turn
 * services and a host, hands that host to the run and turns the outcome into a reply. Runs and
 * reply builders are separate functions, joined only by the outcome object, whose "context",
 * "text" and "error" entries the builders read.
 */
#include "backend/server/search_routes.h"

#include <memory>

#include "backend/common/clip.h"
#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/server/app_state.h"
#include "backend/server/gemma_web_handler.h"
#include "backend/hygiene/control_tokens.h"
#include "backend/hygiene/local_answers.h"
#include "backend/server/json_io.h"
#include "backend/server/search_router.h"
#include "backend/server/turn_services.h"
#include "backend/server/web_turn_host.h"
#include "backend/webanswer/system_prompts.h"

namespace kestrane {
namespace {

// A null context becomes {}, so the reply carries an object there even when the run recorded none.
Json context_or_empty(const TurnOutcome& outcome) {
  const Json& context = get(outcome, "context");
  return context.is_null() ? Json::object() : context;
}

// Closes the store on every way out of the endpoint.
struct StoreCloser {
  // Borrowed: the owning pointer must be declared before the closer, so that the closer is
  // destroyed first and still finds a live store.
  ChatStore* store;
  ~StoreCloser() {
    if (store != nullptr) store->close();
  }
};

}  // namespace

Json local_search_decision_reply(const std::string& model_label, const Json& model_status) {
  Json reply = Json::object();
  reply["needs_search"] = false;
  reply["query"] = "";
  reply["router_text"] = "LOCAL_ANSWER";
  reply["local_answer"] = true;
  reply["model_label"] = model_label;
  reply["model_status"] = model_status;
  return reply;
}

// The verdict rests on "tool_query" alone, not on the router's text: a query of "  " strips to ""
// and gives needs_search false, while " rain today " gives true with "rain today".
Json router_search_decision_reply(const TurnOutcome& router, const std::string& model_label,
                                  const Json& model_status) {
  std::string query = strip(outcome_text(router, "tool_query"));
  std::string review_mode = outcome_text(router, "router_review_mode");
  Json reply = Json::object();
  reply["needs_search"] = !query.empty();
  reply["query"] = query;
  reply["router_text"] = clip_trace_text(outcome_text(router, "text"), SEARCH_DECISION_TEXT_LIMIT);
  // An outcome without a review mode is reported as "uncertain" rather than as an empty string.
  reply["review_mode"] = review_mode.empty() ? std::string("uncertain") : review_mode;
  reply["invalid_router_text"] =
      clip_trace_text(outcome_text(router, "invalid_router_text"), SEARCH_DECISION_TEXT_LIMIT);
  reply["error"] = outcome_text(router, "error");
  reply["context"] = context_or_empty(router);
  reply["model_label"] = model_label;
  reply["model_status"] = model_status;
  return reply;
}

// Builds the context for a normal chat, then runs the model under the no-search system prompt in
// place of the usual one. The packet must outlive the run, since its messages feed it and its
// metadata is stored afterwards.
TurnOutcome run_no_web_answer(WebTurnHost& host, const std::string& message,
                              std::optional<std::int64_t> thread_id) {
  ContextPacket packet = host.build_model_context(CONTEXT_CALL_NORMAL_CHAT, message, thread_id,
                                                  nullptr, nullptr, nullptr, {}, message);
  host.reset_cache();
  HiddenRunOptions options;
  options.system_prompt_override = std::string(NO_SEARCH_FINAL_SYSTEM_PROMPT);
  TurnOutcome outcome =
      host.run_hidden_model_once(packet.messages, message, /*suppress_tool=*/false, options);
  // An outcome of another kind is dropped for an empty object, because the context is stored under
  // a key next.
  if (!outcome.is_object()) outcome = Json::object();
  outcome["context"] = packet.metadata();
  return outcome;
}

Json no_web_answer_reply(const TurnOutcome& outcome, const std::string& model_label,
                         const Json& model_status) {
  Json reply = Json::object();
  reply["answer"] = clean_for_history(strip(outcome_text(outcome, "text")));
  reply["error"] = outcome_text(outcome, "error");
  reply["context"] = context_or_empty(outcome);
  reply["model_label"] = model_label;
  reply["model_status"] = model_status;
  return reply;
}

void handle_search_decision(GemmaWebHandler& handler) {
  std::optional<ChatRequest> request = read_chat_request(handler);
  if (!request) return;
  AppState& state = handler.state;
  // Tried before the store is opened or a router run begins, so a message with a local answer
  // costs neither. An empty local answer counts as none.
  std::optional<std::string> local = local_fact_answer(request->message);
  if (local && !local->empty()) {
    json_response(handler,
                  local_search_decision_reply(state.model_label, state.engine->model_status()));
    return;
  }
  TurnOutcome router;
  {
    std::unique_ptr<ChatStore> store = state.open_store();
    StoreCloser closer{store.get()};
    std::optional<std::int64_t> thread_id;
    // An id that the store does not know is dropped, and the router then runs without a thread
    // instead of refusing the request.
    if (request->thread_id && store->get_thread(*request->thread_id)) {
      thread_id = *request->thread_id;
    }
    TurnServices services(state, handler.event_stream(), handler.context.model_run_timing);
    ServicesWebTurnHost host(services);
    router = run_search_router(host, {}, request->message, thread_id, store.get(), nullptr);
  }
  // Sent after the block above has ended, so the store is already closed while the reply is
  // written.
  json_response(handler, router_search_decision_reply(router, state.model_label,
                                                      state.engine->model_status()));
}

void handle_no_web_answer(GemmaWebHandler& handler) {
  std::optional<ChatRequest> request = read_chat_request(handler);
  if (!request) return;
  AppState& state = handler.state;
  TurnServices services(state, handler.event_stream(), handler.context.model_run_timing);
  ServicesWebTurnHost host(services);
  TurnOutcome outcome = run_no_web_answer(host, request->message, request->thread_id);
  json_response(handler,
                no_web_answer_reply(outcome, state.model_label, state.engine->model_status()));
}

}  // namespace kestrane
