/*
 * Asks the model, in a hidden run, whether a request needs a web search, and reduces its answer to
 * a query and a review mode. Each run goes through router_generation, which attaches the context's
 * metadata and classifies the outcome. An answer that can't be used gets one second run with a
 * repair prompt quoting it, and that second outcome is returned whatever it holds.
 */
#include "backend/server/search_router.h"

#include "backend/common/clip.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/core/generation_types.h"
#include "backend/server/web_turn_host.h"
#include "backend/webanswer/router_decisions.h"
#include "backend/webanswer/router_line.h"
#include "backend/webanswer/router_prompts.h"
#include "backend/webanswer/system_prompts.h"
#include "backend/webanswer/web_answer_settings.h"

namespace kestrane {
namespace {

constexpr size_t ROUTER_QUERY_TRACE_LIMIT = 500;

HiddenRunOptions router_run_options() {
  HiddenRunOptions options;
  options.stop_on_no_search = true;
  // A bare search route does not end the run, and tool completion is waited for, because
  // classify_router_outcome prefers a query the model wrote to a route without one.
  options.stop_on_search_route = false;
  options.wait_for_tool_completion = true;
  options.generation_options = router_generation_options();
  options.system_prompt_override = std::string(ROUTER_SYSTEM_PROMPT);
  return options;
}

TurnOutcome router_generation(WebTurnHost& host, const std::vector<ChatMessage>& completed,
                              const std::string& user_text, std::optional<std::int64_t> thread_id,
                              ChatStore* store, Json* trace, std::string_view stage,
                              const std::string& prompt) {
  ContextPacket packet = host.build_model_context(CONTEXT_CALL_ROUTER, user_text, thread_id, store,
                                                  &completed, trace, stage, prompt);
  host.reset_cache();
  TurnOutcome outcome = host.run_hidden_model_once(packet.messages, prompt,
                                                   /*suppress_tool=*/true, router_run_options());
  // An outcome that is not an object is replaced by an empty one so that the fields below can be
  // set on it.
  if (!outcome.is_object()) outcome = Json::object();
  outcome["context"] = packet.metadata();
  classify_router_outcome(outcome, user_text);
  return outcome;
}

}  // namespace

void classify_router_outcome(TurnOutcome& outcome, const std::string& user_text) {
  std::string tool_query = outcome_text(outcome, "tool_query");
  if (!tool_query.empty()) {
    outcome["router_generated_query"] = clip_trace_text(tool_query, ROUTER_QUERY_TRACE_LIMIT);
    outcome["router_query_mode"] = "model_tool_query";
    outcome["router_review_mode"] = normalized_search_review_mode(
        outcome.contains("router_review_mode") ? outcome["router_review_mode"] : Json(nullptr));
    return;
  }
  const Json text = outcome.contains("text") ? outcome["text"] : Json(nullptr);
  if (is_web_search_route_decision(text)) {
    // A bare route names no query, so the user's own text stands in, stripped and cut to the
    // limit. Having a tool_query also keeps run_search_router from asking for a repair.
    outcome["tool_query"] = cp_prefix(strip(user_text), SERVICEABLE_WEB_MAX_QUERY_CHARS);
    outcome["router_query_mode"] = "legacy_route_only";
    outcome["router_review_mode"] = search_route_review_mode(text);
    return;
  }
  // This covers everything without a query or a search route; a no-search decision is told apart
  // only in run_search_router.
  outcome["router_review_mode"] = "uncertain";
}

TurnOutcome run_search_router(WebTurnHost& host, const std::vector<ChatMessage>& completed,
                              const std::string& user_text, std::optional<std::int64_t> thread_id,
                              ChatStore* store, Json* trace) {
  std::string prompt = build_search_decision_prompt(user_text, "", 0, MAX_WEB_SEARCH_ROUNDS);
  TurnOutcome outcome =
      router_generation(host, completed, user_text, thread_id, store, trace, "router", prompt);

  // A stopped run, a query, a no-search decision and an error are all final. Checking the error
  // here keeps the partial text of a failed run from being treated as a malformed answer.
  if (outcome_flag(outcome, "stopped") || !outcome_text(outcome, "tool_query").empty() ||
      is_no_search_decision(outcome.contains("text") ? outcome["text"] : Json(nullptr)) ||
      !outcome_text(outcome, "error").empty()) {
    return outcome;
  }
  std::string invalid_text = strip(outcome_text(outcome, "text"));
  // With no text there is nothing for the repair prompt to quote, so the first outcome stands.
  if (invalid_text.empty()) return outcome;

  std::string repair_prompt = build_search_decision_repair_prompt(user_text, invalid_text);
  TurnOutcome repaired = router_generation(host, completed, user_text, thread_id, store, trace,
                                           "router_repair", repair_prompt);
  // The repaired outcome replaces the first one entirely; only the rejected text is carried over.
  repaired["invalid_router_text"] = invalid_text;
  return repaired;
}

}  // namespace kestrane
