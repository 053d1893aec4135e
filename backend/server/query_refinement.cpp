/*
 * Turns a proposed query into the one to search in two stages: an optional hidden model review
 * gives a rewrite, then choose_intent_preserving_query makes the final choice from the proposal,
 * the reviewed text and the request. Both paths, reviewed or not, end in that same choice. The
 * trace is more than a record: its target text feeds the choice, so a call with a trace can select
 * differently from one without.
 */
#include "backend/server/query_refinement.h"

#include "backend/common/clip.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/core/generation_stats.h"
#include "backend/core/trace_timing.h"
#include "backend/server/server_settings.h"
#include "backend/server/turn_outcome.h"
#include "backend/server/web_turn_host.h"
#include "backend/webanswer/query_choice.h"
#include "backend/webanswer/review_prompts.h"
#include "backend/webanswer/trace_queries.h"

namespace kestrane {
namespace {

std::string clipped(const std::string& text) {
  return clip_trace_text(text, QUERY_REFINEMENT_TRACE_LIMIT);
}

// The trace's list under `key`, made when the trace has none yet.
Json& trace_list(Json& trace, const char* key) {
  // A key that holds null counts as missing, while an existing list is kept so that new entries
  // follow the earlier ones.
  if (!trace.contains(key) || trace[key].is_null()) trace[key] = Json::array();
  return trace[key];
}

}  // namespace

Json query_review_generation_options() {
  return process_settings_installed() ? process_settings().judgment_generation_options()
                                      : ProcessSettings().judgment_generation_options();
}

std::string review_search_query(WebTurnHost& host, const std::vector<ChatMessage>& completed,
                                const std::string& user_text, const std::string& proposed_query,
                                const std::string& candidate_query,
                                const std::string& search_context, Json* trace,
                                std::optional<std::int64_t> thread_id, ChatStore* store) {
  host.reset_cache();
  // The clock starts before the prompt and context are built, so the recorded timing covers that
  // work as well as the model run.
  const TraceTimingStart start = trace_timing_start();
  const std::string prompt =
      build_query_review_prompt(user_text, proposed_query, candidate_query, search_context);
  ContextPacket packet = host.build_model_context(CONTEXT_CALL_QUERY_REVIEW, user_text, thread_id,
                                                  store, &completed, trace, "query_review", prompt);
  TurnOutcome outcome = host.stream_model_once(packet.messages, prompt, /*suppress_tool=*/true,
                                               /*stream_output=*/false,
                                               query_review_generation_options(), std::nullopt);
  // The timing is recorded even when the run gave no usable outcome; the stats are then built from
  // null.
  if (trace != nullptr) {
    finish_trace_timing(
        *trace, "query_review_model", start,
        {{"proposed_query", clipped(proposed_query)},
         {"candidate_query", clipped(candidate_query)},
         {"stats", trace_generation_stats(outcome.is_object() && outcome.contains("stats")
                                              ? outcome["stats"]
                                              : Json(nullptr))}});
  }
  const std::string tool_query = outcome_text(outcome, "tool_query");
  // An empty tool_query, as after a run that wrote no search line, falls back to the candidate, so
  // the review can replace a query but not erase it.
  const std::string& chosen = tool_query.empty() ? candidate_query : tool_query;
  // Stripping comes before the cut so that leading blanks do not use up the limit: two spaces and
  // 305 characters give the first 300 of those characters.
  return cp_prefix(strip(chosen), CHOSEN_QUERY_LIMIT);
}

std::string refine_search_query(WebTurnHost& host, const std::vector<ChatMessage>& completed,
                                const std::string& user_text, const std::string& proposed_query,
                                const std::string& search_context, Json* trace,
                                std::optional<std::int64_t> thread_id, ChatStore* store) {
  const std::string candidate = strip(proposed_query);
  const bool review_complete = router_query_is_review_complete(user_text, candidate);
  std::string reviewed;
  if (review_complete) {
    reviewed = candidate;
    if (trace != nullptr) {
      Json skip = Json::object();
      skip["proposed_query"] = clipped(proposed_query);
      skip["reason"] = QUERY_REVIEW_SKIP_REASON;
      trace_list(*trace, "query_review_skips").push_back(std::move(skip));
    }
  } else {
    reviewed = review_search_query(host, completed, user_text, proposed_query, candidate,
                                   search_context, trace, thread_id, store);
  }

  const std::string target_text = trace != nullptr ? trace_target_text(user_text, *trace) : "";
  QueryChoice choice =
      choose_intent_preserving_query(user_text, proposed_query, reviewed, target_text);
  // The choice has already run on the skipped path too; only its reason is replaced, so the
  // selected query stands.
  if (review_complete) choice.selection_reason = SELECTION_ROUTER_QUERY_REVIEW_COMPLETE;

  if (trace != nullptr) {
    Json record = Json::object();
    record["proposed_query"] = clipped(proposed_query);
    // "refined_query" holds the stripped proposal from before the review; the model's rewrite is
    // under "reviewed_query".
    record["refined_query"] = clipped(candidate);
    record["reviewed_query"] = clipped(reviewed);
    record["target_query"] = clipped(target_text);
    record["selected_query"] = clipped(choice.query);
    record["selection_reason"] = choice.selection_reason;
    trace_list(*trace, "query_refinements").push_back(std::move(record));
  }
  return choice.query;
}

}  // namespace kestrane
