// One two-round agentic turn over instant fakes (8 results of 3,000 characters per round;
// an in-loop review, a follow-up search, a final check, a repair and a streamed answer),
// timed beside the evidence functions it runs over the same data. The turn should cost at
// most 1.1x those functions: the controller itself adds little. On a busy machine compare
// them with --benchmark_repetitions=12 --benchmark_enable_random_interleaving=true.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/value.h"
#include "backend/server/agentic_turn.h"
#include "backend/server/web_turn_host.h"
#include "backend/webanswer/calendar_qualifiers.h"
#include "backend/webanswer/clarification_questions.h"
#include "backend/webanswer/evidence_candidates.h"
#include "backend/webanswer/evidence_selection.h"
#include "backend/webanswer/final_answer_prompt.h"
#include "backend/webanswer/followup_reasons.h"
#include "backend/webanswer/grounding_items.h"
#include "backend/webanswer/query_choice.h"
#include "backend/webanswer/result_review.h"
#include "backend/webanswer/review_acceptance.h"
#include "backend/webanswer/review_enrichment.h"
#include "backend/webanswer/review_labels.h"
#include "backend/webanswer/review_prompts.h"
#include "backend/webanswer/search_trace.h"
#include "backend/webanswer/source_focused_query.h"
#include "backend/webanswer/static_answer.h"
#include "backend/webanswer/synthesis_rules.h"
#include "backend/webanswer/synthesis_verification.h"
#include "backend/webanswer/trace_sources.h"
#include "backend/webanswer/web_answer_settings.h"

namespace {

using kestrane::Json;
using kestrane::TurnOutcome;

// Both benchmarks ask this same question, so their times cover the same request.
const std::string USER_TEXT = "What changed in the Zephyr Harbor ferry timetable this season?";
// Besides the page count per round, this is the offset between rounds: the second round's ids
// start at 9, the number the canned replies cite.
constexpr int RESULTS = 8;
constexpr size_t PAGE_CHARS = 3000;

// The seed picks the sentence a page starts with, and the five sentences then repeat in turn.
// Seeds that differ by five, such as 1 and 6, give identical text, so those pages differ only in
// title, URL and snippet.
std::string page_text(int seed) {
  static const std::string lines[] = {
      "The Zephyr Harbor ferry timetable adds an early sailing at 6:15 on weekdays. ",
      "Weekend crossings now leave every forty minutes between May and September. ",
      "The harbor authority said the last evening ferry moves from 21:30 to 22:10. ",
      "Fares for the island route stay the same until the autumn review. ",
      "Passengers with bicycles should board through the north gate from June. ",
  };
  std::string text;
  // The loop stops at the first sentence that reaches the limit, so the text may run over by part
  // of a sentence.
  for (size_t i = static_cast<size_t>(seed); text.size() < PAGE_CHARS; ++i) {
    text += lines[i % std::size(lines)];
  }
  // Trims that overrun to exactly PAGE_CHARS; the sentences are plain ASCII, so the cut cannot
  // split a character.
  text.resize(PAGE_CHARS);
  return text;
}

// Eight results per query, each round on its own pages.
class InstantSearch final : public kestrane::WebSearchClient {
 public:
  std::vector<kestrane::SearchResult> search(const std::string& query, int, bool,
                                             int) const override {
    // The round is told from the query alone, which keeps the client stateless. The follow-up
    // query must therefore contain "fares": with it result 1 gets id 1 * 8 + 1 = 9, and without it
    // the first round's pages would come back again.
    const int round = query.find("fares") != std::string::npos ? 1 : 0;
    std::vector<kestrane::SearchResult> results;
    for (int n = 1; n <= RESULTS; ++n) {
      const std::string id = std::to_string(round * RESULTS + n);
      // The fields are filled by position: title, URL, snippet, then page text. Their order has to
      // follow the SearchResult declaration.
      results.push_back({"Zephyr Harbor ferry timetable update " + id,
                         "https://site" + id + ".example/zephyr-harbor-ferry",
                         "The Zephyr Harbor ferry timetable changes this season, part " + id + ".",
                         page_text(round * RESULTS + n)});
    }
    return results;
  }
  std::vector<kestrane::SearchImage> search_images(const std::string&, int) const override {
    return {};
  }
  // No page can be fetched, so the long text already in each result is the only page content this
  // client offers.
  bool can_fetch_page(const std::string&) const override { return false; }
  std::string fetch_page_excerpt(const std::string&, const std::string&,
                                 const std::string&) const override {
    return "";
  }
};

// Wraps a text in the shape of a finished model run, with fixed token counts and a "stop" finish.
// Callers add further keys where a stage needs them.
TurnOutcome run_text(const std::string& text) {
  return Json{
      {"text", text},
      {"stats",
       Json{{"prompt_tokens", 1200}, {"generation_tokens", 80}, {"finish_reason", "stop"}}}};
}

Json claim(const std::string& text, Json sources) {
  return Json{{"claim", text}, {"sources", std::move(sources)}, {"status", "confirmed"}};
}

// The model's replies, by the stage of the context built for the call.
std::map<std::string, TurnOutcome> model_replies() {
  // Not ready, and it names a follow-up query. That query contains "fares", which makes
  // InstantSearch serve the second set of pages.
  const Json in_loop = Json{{"answer_ready", false},
                            {"answer_shape", "synthesis"},
                            {"direct_answer", ""},
                            {"supporting_sources", Json::array({1})},
                            {"target_match", true},
                            {"coverage_complete", false},
                            {"claim_support", Json::array()},
                            {"missing", "fares"},
                            {"followup_query", "Zephyr Harbor ferry timetable fares"}};
  // Still not ready although it cites a source from each round, which leaves the repair reply
  // something to settle.
  const Json final_check =
      Json{{"answer_ready", false},      {"answer_shape", "synthesis"},
           {"direct_answer", ""},        {"supporting_sources", Json::array({1, 9})},
           {"coverage_complete", false}, {"claim_support", Json::array()},
           {"missing", "fares"}};
  // The one ready review. Its two confirmed claims rest on source 1 from the first round and
  // source 9 from the second, so both rounds have to be in the trace for its citations to resolve.
  const Json repaired = Json{
      {"answer_ready", true},
      {"answer_shape", "synthesis"},
      {"direct_answer", "The timetable adds an early sailing [1] and moves the last ferry [9]."},
      {"supporting_sources", Json::array({1, 9})},
      {"target_match", true},
      {"coverage_complete", true},
      {"claim_support", Json::array({claim("An early sailing was added", Json::array({1})),
                                     claim("The last ferry moved", Json::array({9}))})},
      {"missing", ""}};
  TurnOutcome router = run_text("WEB_SEARCH: {\"query\":\"Zephyr Harbor ferry timetable\"}");
  // The query and review mode are also given as separate keys beside the tool line; the query here
  // must stay the same as the one inside that line.
  router["tool_query"] = "Zephyr Harbor ferry timetable";
  router["router_review_mode"] = "synthesis";
  TurnOutcome answer =
      run_text("The timetable adds an early sailing [1] and the last ferry leaves later [9].");
  // Marks the answer as already sent to the client, as a streamed run would report it.
  answer["emitted"] = true;
  // The keys must equal the stage names passed to build_model_context. A name that does not match
  // gets an empty reply, not an error.
  return {{"router", router},
          {"result_review", run_text(kestrane::json_dumps(in_loop))},
          {"result_review_final_check", run_text(kestrane::json_dumps(final_check))},
          {"result_review_repair", run_text(kestrane::json_dumps(repaired))},
          {"final_web_answer", answer}};
}

// A host whose model answers at once by the stage of the last context it built.
class InstantHost final : public kestrane::WebTurnHost {
 public:
  explicit InstantHost(std::filesystem::path folder) : folder_(std::move(folder)) {}

  kestrane::ContextPacket build_model_context(std::string_view call_type,
                                              std::string_view user_text,
                                              std::optional<std::int64_t>, kestrane::ChatStore*,
                                              const std::vector<kestrane::ChatMessage>* completed,
                                              Json* trace, std::string_view stage,
                                              std::string_view model_text) override {
    // The run methods below ignore their messages and answer by this stage, so a context has to be
    // built before each model call that needs a different reply. Two calls after one context get
    // the same text.
    stage_ = std::string(stage);
    kestrane::ContextPacket packet;
    packet.call_type = std::string(call_type);
    // Earlier messages go in first, so the new user message ends the packet.
    if (completed) packet.messages = *completed;
    packet.messages.push_back(kestrane::ChatMessage{"user", std::string(user_text)});
    // The packet is traced here as part of building it, so the turn's time includes that work
    // whenever a trace and a stage name are given.
    if (trace != nullptr && !stage.empty()) {
      kestrane::trace_context_packet(*trace, stage, packet, model_text);
    }
    return packet;
  }
  void reset_cache() override {}
  TurnOutcome run_hidden_model_once(const std::vector<kestrane::ChatMessage>&, const std::string&,
                                    bool, const kestrane::HiddenRunOptions&) override {
    return reply();
  }
  TurnOutcome stream_model_once(const std::vector<kestrane::ChatMessage>&, const std::string&, bool,
                                bool, const Json&, const std::optional<std::string>&) override {
    return reply();
  }
  TurnOutcome stream_model_with_continuations(const std::vector<kestrane::ChatMessage>&,
                                              const std::string&, bool,
                                              const kestrane::ContinuationOptions&) override {
    return reply();
  }
  Json repair_target_content_fetches(const std::string&, Json&) override { return Json::array(); }
  // Reports success without sending, so the time holds no network output; with the disconnect test
  // below returning false, the turn sees a client that stays to the end.
  bool send_sse(const Json&) override { return true; }
  bool sse_client_disconnected() const override { return false; }
  Json request_telemetry() const override { return nullptr; }
  void finish_search_request_telemetry(Json&) override {}
  void set_active_search_trace(const Json&) override {}
  std::shared_ptr<const kestrane::WebSearchClient> web_search() const override { return search_; }
  long long search_limit() const override { return RESULTS; }
  std::filesystem::path trace_folder() const override { return folder_; }
  Json server_code() const override { return Json::object(); }

 private:
  TurnOutcome reply() {
    // The router builds its context under "router"; a stage without a reply gets an empty text.
    auto found = replies_.find(stage_);
    // Returns a copy, so the stored reply stays whole for a later call at the same stage.
    return found != replies_.end() ? found->second : run_text("");
  }

  // Built anew with each host. Since run_turn makes a host per call, this small cost is inside the
  // turn's time, while the evidence benchmark builds its replies once before its loop.
  std::map<std::string, TurnOutcome> replies_ = model_replies();
  std::string stage_;
  std::shared_ptr<const kestrane::WebSearchClient> search_ = std::make_shared<InstantSearch>();
  std::filesystem::path folder_;
};

kestrane::AgenticTurnOptions instant_options() {
  kestrane::AgenticTurnOptions options;
  // With no image budget, an inline starter and an empty pause, the search context neither waits
  // for images nor sleeps between retries.
  options.search_context.image_budget_seconds = 0.0;
  // Runs the task on the calling thread before returning, so no background work outlives the call
  // or adds thread noise to the timing.
  options.search_context.image_starter = [](std::function<void()> task) { task(); };
  options.search_context.retry_pause = [](double) {};
  return options;
}

std::filesystem::path trace_folder() {
  // One fixed folder serves both benchmarks, and each removes it when done. Two runs of this
  // program at the same time would share it and could delete each other's files.
  static const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / "kestrane-bench-agentic-turn";
  return folder;
}

TurnOutcome run_turn() {
  // A fresh host and turn per call keep the stage and trace of one run out of the next. The host
  // is declared first, so it is destroyed after the turn that uses it.
  InstantHost host(trace_folder());
  kestrane::AgenticWebTurn turn(host, {}, USER_TEXT, std::nullopt, nullptr, instant_options());
  return turn.run();
}

void BM_agentic_turn(benchmark::State& state) {
  // One untimed turn runs first to prove that the canned replies still lead to an answer.
  const TurnOutcome check = run_turn();
  // Without this test a turn that gave up early would look like a fast one. After SkipWithError
  // the loop below runs no iterations, but the clean-up still happens.
  if (!check.contains("trace_path")) state.SkipWithError("the turn did not reach its answer");
  for (auto _ : state) benchmark::DoNotOptimize(run_turn());
  std::filesystem::remove_all(trace_folder());
}

// The review chain the turn runs on one model reply: parse, enrich, shape, claim memory.
Json reviewed(const TurnOutcome& reply, const Json& trace, const Json& earlier_claims,
              bool synthesis) {
  // The calls run from the inside out: the reply is parsed, enriched from the trace, then fitted
  // to the expected shape. The trace must already hold the searches that the review cites.
  Json review = kestrane::reconcile_expected_synthesis_shape(
      kestrane::enrich_result_review_from_trace(kestrane::parse_result_review(reply), USER_TEXT,
                                                trace),
      synthesis);
  // Claims are carried over only when the review has no usable ones of its own. It may be changed
  // through the pointer, so this step comes before the return; null earlier claims are passed on
  // as a null pointer.
  if (!kestrane::review_has_usable_synthesis_claims(review, trace)) {
    benchmark::DoNotOptimize(kestrane::retain_uninvalidated_synthesis_claims(
        earlier_claims.is_null() ? nullptr : &earlier_claims, &review));
  }
  return review;
}

// Chooses the tests in judged(): in_loop gets the full set, final_check goes without the
// completion test, and repair keeps just acceptance and the reasons.
enum class ReviewKind { in_loop, final_check, repair };

// The tests the turn makes of one review of that kind: its question to the user, the
// partial synthesis's completion and early stop, its acceptance and follow-up reason, and
// the anchor fallback's first checks.
void judged(const Json& review, Json& trace, ReviewKind kind) {
  if (kind != ReviewKind::repair) {
    benchmark::DoNotOptimize(kestrane::result_review_clarification_question(review, USER_TEXT));
    if (kind == ReviewKind::in_loop) {
      benchmark::DoNotOptimize(
          kestrane::qualified_synthesis_review_needs_completion(review, trace));
    }
    benchmark::DoNotOptimize(
        kestrane::qualified_synthesis_review_can_stop(review, USER_TEXT, trace));
  }
  benchmark::DoNotOptimize(kestrane::result_review_is_accepted(review, USER_TEXT, trace));
  // A follow-up reason is worked out only for a review that no rule rejected, so the canned
  // replies decide whether this cost is paid.
  if (kestrane::result_review_rejection_reason(review, USER_TEXT, trace).empty()) {
    benchmark::DoNotOptimize(kestrane::answer_ready_followup_reason(USER_TEXT, review, trace));
  }
  if (kind != ReviewKind::repair) {
    // The second test runs only when the parse is valid, because || stops at the first true
    // operand.
    benchmark::DoNotOptimize(kestrane::review_parse_is_invalid(review) ||
                             kestrane::review_is_synthesis(review));
  }
}

// What the turn computes from its evidence, without the controller, over the same results
// and replies and in the same order: each round's grounding items, traced results and
// candidate rows; the in-loop review with its verdict and the follow-up query's choice; the
// candidate rows after the loop; the final check and the repair with their tests; the
// answer's fixed-text checks and prompt; the answer sources, the search query and the file.
void BM_evidence_functions(benchmark::State& state) {
  const InstantSearch search;
  const std::vector<std::string> queries = {"Zephyr Harbor ferry timetable",
                                            "Zephyr Harbor ferry timetable fares"};
  std::vector<std::vector<kestrane::SearchResult>> rounds;
  // The searches are done before the timed loop, so building the fake pages counts toward the turn
  // but not toward these functions.
  for (const std::string& query : queries) rounds.push_back(search.search(query, RESULTS, true, 1));
  const std::map<std::string, TurnOutcome> replies = model_replies();
  // save_search_trace writes here in each iteration; making the folder beforehand keeps that out
  // of the time.
  std::filesystem::create_directories(trace_folder());
  for (auto _ : state) {
    // Each iteration starts from an empty trace. Reusing one would add two more searches per pass,
    // and the later functions would slow down as it grew.
    Json trace = kestrane::new_search_trace(nullptr, USER_TEXT, Json::object());
    std::vector<std::string> blocks;
    std::string target;
    Json in_loop = nullptr;
    // Runs on across the rounds and is never reset, so the first result of round two is number 9,
    // as the replies expect.
    long long next = 1;
    for (size_t r = 0; r < rounds.size(); ++r) {
      // Has to come before the loop that advances the counter, so that the block's numbering
      // starts where the traced results of the same round start.
      kestrane::GroundingItems items = kestrane::format_search_results(queries[r], rounds[r], next);
      Json traced = Json::array();
      for (const kestrane::SearchResult& result : rounds[r]) {
        traced.push_back(kestrane::trace_search_result(result, Json(next++)));
      }
      // The round joins the trace before any evidence function reads it; the candidate rows below
      // would otherwise miss its results.
      trace["searches"].push_back(Json{{"query", queries[r]}, {"results", std::move(traced)}});
      blocks.push_back(items.text);
      benchmark::DoNotOptimize(kestrane::latest_search_failed_without_results(trace));
      std::string context;
      // Rebuilt from all blocks so far, with a blank line between them and none in front of the
      // first.
      for (const std::string& block : blocks) context += (context.empty() ? "" : "\n\n") + block;
      const Json candidates = kestrane::target_evidence_candidates(USER_TEXT, trace);
      target = kestrane::format_target_evidence_candidates(candidates);
      benchmark::DoNotOptimize(
          kestrane::evidence_temporal_ambiguity_question(USER_TEXT, candidates));
      // Only the first round has an in-loop review and a follow-up query. The second round stops
      // here, and its review is the final check after the loop.
      if (r > 0) continue;
      benchmark::DoNotOptimize(kestrane::build_synthesis_result_review_prompt(
          USER_TEXT, context, 1, kestrane::MAX_WEB_SEARCH_ROUNDS, target));
      // The null argument stands for no earlier claims, and true asks for a synthesis shape.
      in_loop = reviewed(replies.at("result_review"), trace, nullptr, true);
      judged(in_loop, trace, ReviewKind::in_loop);
      benchmark::DoNotOptimize(
          kestrane::build_source_focused_followup_query(USER_TEXT, queries[0], trace));
      const std::string followup = kestrane::text_of(in_loop["followup_query"]);
      // The query review prompt is needed only when the follow-up is not complete by itself, so it
      // is built under the same condition.
      if (!kestrane::router_query_is_review_complete(USER_TEXT, followup)) {
        benchmark::DoNotOptimize(
            kestrane::build_query_review_prompt(USER_TEXT, followup, followup, context));
      }
      benchmark::DoNotOptimize(
          kestrane::choose_intent_preserving_query(USER_TEXT, followup, followup));
    }
    // Uses both blocks by index, so the list of queries must hold at least two.
    std::string context = blocks[0] + "\n\n" + blocks[1];
    // The trace has not changed since the second round, yet the rows are computed again because
    // the turn does so after its loop.
    const Json candidates = kestrane::target_evidence_candidates(USER_TEXT, trace);
    target = kestrane::format_target_evidence_candidates(candidates);
    benchmark::DoNotOptimize(
        kestrane::build_synthesis_result_review_prompt(USER_TEXT, context, 2, 2, target));
    const Json final_check =
        reviewed(replies.at("result_review_final_check"), trace, nullptr, true);
    // Judged before the repair prompt is built, since that prompt takes this review as its input.
    judged(final_check, trace, ReviewKind::final_check);
    benchmark::DoNotOptimize(
        kestrane::usable_partial_synthesis_can_skip_repair(final_check, trace));
    benchmark::DoNotOptimize(kestrane::build_synthesis_review_repair_prompt(
        USER_TEXT, context, final_check, "synthesis_review_declared_insufficient", 2, target));
    // Here the synthesis shape is not forced: the repaired review has to carry it by itself.
    const Json repaired = reviewed(replies.at("result_review_repair"), trace, nullptr, false);
    judged(repaired, trace, ReviewKind::repair);
    benchmark::DoNotOptimize(kestrane::review_has_usable_synthesis_claims(repaired, trace));
    benchmark::DoNotOptimize(kestrane::rejected_current_news_answer(USER_TEXT, repaired, trace));
    benchmark::DoNotOptimize(
        kestrane::static_accepted_single_fact_answer(USER_TEXT, context, repaired, trace));
    // By now target holds the rows computed after the loop, and the repaired review is the one the
    // answer prompt rests on.
    benchmark::DoNotOptimize(
        kestrane::build_final_answer_prompt(USER_TEXT, context, repaired, target, trace));
    benchmark::DoNotOptimize(kestrane::answer_sources_from_trace(trace));
    benchmark::DoNotOptimize(kestrane::primary_search_query(trace));
    // Writes a file inside the timed loop, so disk speed is part of this result.
    benchmark::DoNotOptimize(kestrane::save_search_trace(trace, trace_folder()));
  }
  std::filesystem::remove_all(trace_folder());
}

// Both report in milliseconds, so the two times can be set against each other directly.
BENCHMARK(BM_agentic_turn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_evidence_functions)->Unit(benchmark::kMillisecond);

}  // namespace
