#pragma once
// The agentic web-answer controller ("pipeline62"): the model routes the question; without a
// search query it streams an ordinary answer. Otherwise a loop of at most
// MAX_WEB_SEARCH_ROUNDS searches, in which the compact evidence judge, deferred page reads,
// primary-source anchors and one full result review decide whether the evidence suffices or
// one follow-up search is needed; after the loop a final check, an optional repair and a
// partial-synthesis verification settle what the answer may claim, and the turn ends with a
// fixed text or a streamed grounded answer. Every stage goes into the turn's search trace,
// which only the answers that close the turn write to a file.
//
// The turn is one object: its state lives in members named as the stages know them, and
// each stage is a member function that reads and changes that state. Errors of the callees
// are never caught; they end the turn and reach the chat turn's error handling.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/common/json.h"
#include "backend/core/chat_records.h"
#include "backend/core/chat_store.h"
#include "backend/server/search_context.h"
#include "backend/server/turn_outcome.h"
#include "backend/server/turn_services.h"

namespace kestrane {

class WebTurnHost;

// The fixed answer of a turn whose search failed without results.
inline constexpr std::string_view AGENTIC_RETRIEVAL_FAILURE_MESSAGE =
    "I couldn't reach web search just now. Please try again.";

struct AgenticTurnOptions {
  // How each round searches (image budget, image threads, retry pause).
  SearchContextOptions search_context = search_context_options();
};

// One of the two final-check prompt builders (single answer or synthesis).
using ReviewPromptBuilder = std::string (*)(std::string_view user_text,
                                            std::string_view search_context, int searches_used,
                                            int max_searches, std::string_view target_evidence);

class AgenticWebTurn {
 public:
  AgenticWebTurn(WebTurnHost& host, std::vector<ChatMessage> completed, std::string user_text,
                 std::optional<std::int64_t> thread_id = std::nullopt, ChatStore* store = nullptr,
                 AgenticTurnOptions options = {});
  AgenticWebTurn(const AgenticWebTurn&) = delete;
  AgenticWebTurn& operator=(const AgenticWebTurn&) = delete;

  // Runs the whole turn once; exactly one outcome on every path that does not raise.
  TurnOutcome run();

  // How a phase of the search loop hands on: to the next phase of the same round, back to
  // the loop head with a new `query_text`, out of the loop, or out of the turn with
  // `outcome` holding the turn's return.
  enum class LoopEdge { go_on, next_round, leave_loop, end_turn };

  // --- the turn's inputs ---
  WebTurnHost& host;
  std::vector<ChatMessage> completed;
  std::string user_text;
  std::optional<std::int64_t> thread_id;
  ChatStore* store = nullptr;
  AgenticTurnOptions options;

  // --- turn state ---
  Json trace = Json::object();
  std::string turn_started_at;
  double turn_started = 0.0;
  Json query = nullptr;  // the router's raw tool query; null when it gave none
  std::string router_review_mode = "uncertain";
  std::string query_text;
  long long searches_used = 0;
  long long source_index = 1;
  std::vector<std::string> search_blocks;
  Json assistant_images = Json::array();
  std::string retrieval_failure;
  std::string compact_clarification;
  std::string compact_review_mode = "uncertain";
  bool compact_review_mode_available = false;
  bool review_mode_classification_attempted = false;
  bool compact_evidence_attempted = false;
  bool compact_followup_used = false;
  bool compact_requested_search = false;
  bool deferred_target_fetch = false;
  std::string search_context;
  Json target_candidates = Json::array();
  std::string target_context;
  // Reviews: null while absent.
  Json evidence_review = nullptr;
  Json last_evidence_review = nullptr;
  Json last_usable_synthesis_review = nullptr;
  Json qualified_synthesis_early_stop = nullptr;
  Json parsed_review = nullptr;
  Json review_trace = nullptr;
  std::string latest_review_search_context;
  std::string latest_review_target_context;
  Json repair_candidate = nullptr;
  bool repair_has_usable_partial = false;
  std::string repair_reason;
  Json strict_final_review = nullptr;
  Json final_review = nullptr;
  Json qualified_review = nullptr;
  bool mapped_target_match_verified = false;
  std::string qualified_synthesis_mode;
  std::string qualified_synthesis_reason;
  Json qualified_sources = Json::array();

  // The turn's return, set by a phase that ends the turn (LoopEdge::end_turn) or by an
  // after-loop phase that ends it.
  std::optional<TurnOutcome> outcome;

  // --- phases, in the order the turn runs them ---
  std::optional<TurnOutcome> start_turn();
  void choose_first_query();
  LoopEdge search_round();
  LoopEdge compact_stage();
  LoopEdge deferred_page_reads();
  LoopEdge rejudge_retry_and_budget();
  LoopEdge result_review();
  LoopEdge review_verdict();
  std::optional<TurnOutcome> prepare_final_check();
  std::optional<TurnOutcome> final_check_review();
  std::optional<TurnOutcome> review_repair();
  std::optional<TurnOutcome> verify_partial_synthesis();
  TurnOutcome deliver_final_answer();

  // Ends the turn with a fixed text: one chunk, the stage's timing with `fields`, the answer
  // preview, the turn's total timing, the telemetry, the trace file and the turn's images,
  // sources and search query. A client that is gone gets the stopped outcome and no file.
  TurnOutcome finish_static_outcome(const std::string& text, std::string_view timing_stage,
                                    const std::vector<std::pair<std::string, Json>>& fields = {});

  // Turn start.
  // The router's outcome, kept for the first-query choice.
  TurnOutcome router_outcome = nullptr;
  // Streams the answer of a turn that needs no search.
  TurnOutcome no_search_answer();

  // Search round.
  // The newest traced search of the round.
  Json latest_search = nullptr;
  // The round's early timeframe question ("" when none).
  std::string temporal_ambiguity_question;
  // Entries of the trace's "target_content_fetches" (0 when absent).
  long long target_fetch_count() const;

  // Compact stage.
  // The compact judge ran in this round; the deferred page reads and the post-fetch
  // rejudgment belong to such a round only.
  bool compact_judged_this_round = false;
  // Takes an answer shape from a judge or the classifier when it is a known one.
  void adopt_known_review_mode(const std::string& mode);
  // Ends the turn for a judgment that stopped, or the loop for one that answered or asked
  // the user; nothing for any other action.
  std::optional<LoopEdge> settle_compact_judgment(const Json& compact);

  // Deferred page reads.
  // Entries of "target_content_fetches" before and after this round's resumed reads (equal
  // when none were made).
  long long fetch_count_before = 0;
  long long fetch_count_after = 0;

  // Rejudgment, retry and budget.
  // The answer-shape check and second compact judgment after the resumed reads added pages.
  LoopEdge post_fetch_rejudgment();
  // Runs the answer-shape classifier, which a turn does at most once.
  void classify_answer_shape();

  // Result review.
  // One model review of the evidence. The caller takes the timing start where its stage's
  // timing begins and builds the prompt (and resets the prompt cache when its stage does).
  struct ResultReviewCall {
    std::string model_text;
    std::string context_stage;  // the context packet's stage
    Json generation_options;
    std::optional<std::string> system_prompt;
    std::string started_at;  // the timing start pair
    double started = 0.0;
    std::string timing_stage;
    std::vector<std::pair<std::string, Json>> timing_fields;  // the timing's fields before "stats"
    Json record_head = Json::object();       // the record's keys before "tool_query"
    std::optional<bool> expected_synthesis;  // reconcile the answer shape when set
  };
  // The one review routine of the in-loop review, the final check and the repair: context,
  // hidden run, timing, then the reply parsed and enriched (and reconciled), remembered as
  // `last_evidence_review` and, by its claim map, `last_usable_synthesis_review`, and
  // recorded as {record_head..., "tool_query", "text", "parsed"} at the end of
  // trace["result_reviews"] (created when missing). On return `parsed_review` is the review
  // and `review_trace` the index of its record. A stopped run is returned unchanged and
  // nothing is recorded.
  std::optional<TurnOutcome> run_result_review(ResultReviewCall call);
  // Sets a key of `review_trace`'s record, found again by its index.
  void set_review_record_field(std::string_view key, Json value);
  // The synthesis review's options and system prompt, else the judging options and none.
  static Json result_review_generation_options(bool synthesis_review);
  static std::optional<std::string> result_review_system_prompt(bool synthesis_review);
  // The record's and the timing's "review_mode": "synthesis_compact" or "full".
  static std::string result_review_mode(bool synthesis_review);
  // The review's rejection reason, else its answer-ready follow-up reason, else "".
  std::string review_followup_reason(const Json& review);
  // When `parsed_review` asks a valid clarification question: marks its record, sets
  // trace["result_review_clarification"] and ends the turn with the question.
  std::optional<TurnOutcome> finish_review_clarification(bool final_check);
  // `parsed_review` becomes `qualified_synthesis_early_stop`, marked in its record and in
  // trace["qualified_synthesis_early_stop"].
  void mark_qualified_synthesis_early_stop(bool final_check);
  // The primary-anchor fallback of a review that is not accepted or needs a follow-up:
  // records why it is skipped, or adopts the accepted anchor as `evidence_review` (true).
  bool adopt_primary_target_anchor();
  // The narrow completion of a partial synthesis's open fields; the stopped run's outcome.
  std::optional<TurnOutcome> complete_qualified_synthesis();

  // Final-check preparation.
  std::string classified_review_mode;
  std::string review_started_at;
  double review_started = 0.0;
  bool synthesis_review = false;
  ReviewPromptBuilder review_prompt_builder = nullptr;
  // Whether the final-check review runs (no answer-ready review or early stop settled it).
  bool final_check_runs = false;
  // Narrows a synthesis final check to the sources a bounded follow-up may use.
  void scope_synthesis_final_check();

  // Final-check review.
  // Whether the one repair pass runs.
  bool repair_runs = false;

  // Partial-synthesis verification.
  // Whether `qualified_review` came from an earlier review's claim map rather than being
  // the final review itself.
  bool qualified_review_retained = false;
  // The narrow call that asks whether the claim map is about what the user asked; the
  // stopped outcome when the client went away.
  std::optional<TurnOutcome> verify_mapped_target_match();
  // Records the chosen qualified mode in the trace.
  void record_qualified_synthesis_fallback(const Json& supporting_sources,
                                           bool retained_prior_claim_map);

  // Final answer delivery.
  // The text that replaces an answer whose model kept asking for a search: the accepted
  // review's cited answer, else its first usable claim, else its uncertainty note, else a
  // fixed text.
  std::string final_answer_fallback_text() const;
  // Closes the turn with an answer: its preview, the total timing, the telemetry, the trace
  // file, and the turn's images, sources and search query added to `final_outcome`.
  TurnOutcome close_answer(TurnOutcome final_outcome);
};

// Runs one agentic web turn over `host`.
TurnOutcome run_agentic_web_turn(WebTurnHost& host, const std::vector<ChatMessage>& completed,
                                 const std::string& user_text,
                                 std::optional<std::int64_t> thread_id = std::nullopt,
                                 ChatStore* store = nullptr, AgenticTurnOptions options = {});

// The chat turn's hand-off for "pipeline62", over the request's TurnServices.
WebTurnController agentic_web_turn_controller(AgenticTurnOptions options = {});

}  // namespace kestrane
