// The query check before an agentic search: skipped for a query that keeps the whole target
// and adds to it, else one hidden review whose web-search line may rewrite the query.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/clip.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/core/generation_stats.h"
#include "backend/server/query_refinement.h"
#include "backend/server/server_settings.h"
#include "backend/webanswer/review_prompts.h"
#include "backend/webanswer/search_trace.h"
#include "backend/webanswer/trace_queries.h"
#include "tests/support/web_turn_fakes.h"
#include "tests/server/turn/turn_fixture.h"

namespace kestrane::testing {
namespace {

// Runs refine_search_query against a fake host and checks the query it returns together with the
// trace it leaves behind. The fixture holds the shared state: a host that logs its calls and plays
// scripted answers, one earlier message, and a trace built from the user text below. A test queues
// its answer_outcomes first, then calls refine, then reads the result through record and timings.
// Tests that loop over cases or change the user text build their own trace, and the loops take a
// fresh host as well, so nothing carries over between rounds.
constexpr const char* FEES = "Larkfield Library card fees";

class QueryRefinementTest : public ::testing::Test {
 protected:
  // Passes no trace unless the test hands one in, so a test that reads record or timings
  // afterwards must give the fixture's trace itself.
  std::string refine(const std::string& proposed, Json* with = nullptr,
                     const std::string& user_text = FEES) {
    return refine_search_query(host, completed, user_text, proposed, "", with);
  }
  // The trace's timing entries of one stage.
  std::vector<Json> timings(const std::string& stage) const {
    std::vector<Json> found;
    // This method is const and cannot add a missing list, so a trace without one gives no entries.
    if (!trace.contains("timings")) return found;
    for (const Json& timing : trace["timings"]) {
      if (timing.value("stage", "") == stage) found.push_back(timing);
    }
    return found;
  }
  // Needs at least one recorded refinement. The reference points into the list, so it is fetched
  // anew for each check and not kept across another refine call.
  const Json& record() const { return trace["query_refinements"].back(); }

  FakeHost host;
  std::vector<ChatMessage> completed = {ChatMessage{"user", "earlier question"}};
  Json trace = new_search_trace(1, FEES, Json::object());
};

TEST_F(QueryRefinementTest, QueryWithTheWholeTargetAndMoreIsSearchedWithoutReview) {
  // With the list taken out beforehand, the call has to create it as well as fill it.
  trace.erase("query_review_skips");
  EXPECT_EQ(refine("  larkfield library card fees 2025 ", &trace),
            "larkfield library card fees 2025");
  EXPECT_TRUE(host.log.empty());
  EXPECT_TRUE(timings("query_review_model").empty());
  ASSERT_EQ(trace["query_review_skips"].size(), 1u);
  // Comparing the dumped text pins the key order along with the values, and shows that the
  // proposal is kept with its outer blanks.
  EXPECT_EQ(trace["query_review_skips"][0].dump(),
            R"({"proposed_query":"  larkfield library card fees 2025 ","reason":)"
            R"("router_query_preserved_target_and_intent_detail"})");
  EXPECT_EQ(keys_of(record()),
            (std::vector<std::string>{"proposed_query", "refined_query", "reviewed_query",
                                      "target_query", "selected_query", "selection_reason"}));
  EXPECT_EQ(record()["proposed_query"], "  larkfield library card fees 2025 ");
  EXPECT_EQ(record()["refined_query"], "larkfield library card fees 2025");
  // No review ran, yet the field is filled: it repeats the stripped proposal.
  EXPECT_EQ(record()["reviewed_query"], record()["refined_query"]);
  EXPECT_EQ(record()["selected_query"], "larkfield library card fees 2025");
  EXPECT_EQ(record()["target_query"], trace_target_text(FEES, trace));
  EXPECT_EQ(record()["selection_reason"], "router_query_review_complete");
}

TEST_F(QueryRefinementTest, QueryWithoutExtraDetailOrTargetIsReviewed) {
  struct Case {
    const char* user_text;
    const char* proposed;
  } cases[] = {
      {FEES, "larkfield library card fees"},  // exactly the target terms
      {FEES, "larkfield library fees 2025"},  // one target term missing
      {"?", "anything at all"},               // a request without target terms
  };
  for (const Case& c : cases) {
    FakeHost fresh;
    // The trace is built from the same user text as the call, so both agree on the target.
    Json fresh_trace = new_search_trace(1, c.user_text, Json::object());
    std::string query =
        refine_search_query(fresh, completed, c.user_text, c.proposed, "", &fresh_trace);
    EXPECT_EQ(fresh.answer_calls.size(), 1u) << c.proposed;
    // No answer is scripted, so the review brings no query and the proposal comes back unchanged.
    EXPECT_EQ(query, c.proposed);
    EXPECT_EQ(fresh_trace["query_refinements"][0]["selection_reason"], "model_reviewed_query");
    // A list that is absent and one that is empty both count as no skip.
    EXPECT_FALSE(fresh_trace.contains("query_review_skips") &&
                 !fresh_trace["query_review_skips"].empty());
  }
}

TEST_F(QueryRefinementTest, ReviewCallIsHiddenWithTheJudgingOptions) {
  refine("larkfield library", &trace);
  // The order matters here: the reset and the context record come before the model is asked.
  EXPECT_EQ(host.log, (std::vector<std::string>{"reset", "context:query_review", "answer"}));
  ASSERT_EQ(host.answer_calls.size(), 1u);
  const StreamOnceCall& call = host.answer_calls[0];
  EXPECT_TRUE(call.suppress_tool);
  EXPECT_FALSE(call.stream_output);
  EXPECT_EQ(call.generation_options, ProcessSettings().judgment_generation_options());
  // Pins the number itself, since the line above would still hold if the shared options changed.
  EXPECT_EQ(call.generation_options["max_tokens"], 1800);
  EXPECT_FALSE(call.system_prompt.has_value());
  EXPECT_EQ(call.model_text,
            build_query_review_prompt(FEES, "larkfield library", "larkfield library", ""));
  // The history goes in unchanged and first, and the review adds one message after it.
  ASSERT_EQ(call.completed.size(), 2u);
  EXPECT_EQ(call.completed[0].text, "earlier question");
  const Json& packet = trace["context_packets"].back();
  EXPECT_EQ(packet["stage"], "query_review");
  EXPECT_EQ(packet["context_mode"], "query_review");
  EXPECT_TRUE(host.sent.empty());
}

TEST_F(QueryRefinementTest, ModelQueryLineReplacesTheCandidate) {
  // 403 characters: stripping the blanks leaves 400, and the cut at 300 then applies to the
  // stripped text. Cutting first would leave two blanks and 298 letters.
  const std::string long_query = "  " + std::string(400, 'q') + " ";
  TurnOutcome stopped_at_line = Json{{"text", ""}, {"tool_query", long_query}};
  host.answer_outcomes.push_back(stopped_at_line);
  const std::string query = refine("larkfield library", &trace);
  EXPECT_EQ(query, std::string(300, 'q'));
  EXPECT_EQ(record()["reviewed_query"], std::string(300, 'q'));
  EXPECT_EQ(record()["selection_reason"], "model_reviewed_query");
  const std::vector<Json> review = timings("query_review_model");
  ASSERT_EQ(review.size(), 1u);
  // There is no stats key because the scripted outcome carries no statistics; the next test covers
  // a run that has them.
  EXPECT_EQ(keys_of(review[0]),
            (std::vector<std::string>{"stage", "started_at", "finished_at", "elapsed_ms",
                                      "proposed_query", "candidate_query"}));
  EXPECT_EQ(review[0]["candidate_query"], "larkfield library");
}

TEST_F(QueryRefinementTest, RunWithoutAQueryKeepsTheCandidate) {
  // Four ways to end without a usable query: a plain remark, a failed model, a run stopped in the
  // middle of its line, and a search line whose query is empty.
  const TurnOutcome outcomes[] = {
      run_outcome("The query is specific enough."),
      Json{{"text", ""}, {"error", "RuntimeError: model failed"}},
      Json{{"text", "WEB"}, {"stopped", true}, {"stop_reason", "client_disconnected"}},
      Json{{"text", "WEB_SEARCH: {}"}, {"tool_query", ""}},
  };
  for (const TurnOutcome& outcome : outcomes) {
    FakeHost fresh;
    fresh.answer_outcomes.push_back(outcome);
    Json fresh_trace = new_search_trace(1, FEES, Json::object());
    EXPECT_EQ(refine_search_query(fresh, completed, FEES, " larkfield library ", "", &fresh_trace),
              "larkfield library")
        << outcome.dump();
    // The reason says that a review took place, not that it changed the query, so even a failed
    // run has it.
    EXPECT_EQ(fresh_trace["query_refinements"][0]["selection_reason"], "model_reviewed_query");
  }
  // A run that brought statistics has them in its timing.
  host.answer_outcomes.push_back(run_outcome("Fine as it is."));
  refine("larkfield library", &trace);
  EXPECT_EQ(timings("query_review_model")[0]["stats"],
            trace_generation_stats(run_outcome("Fine as it is.")["stats"]));
}

TEST_F(QueryRefinementTest, BlankProposalWithoutModelQueryFallsBackToTheUserText) {
  // Stripped, this is 150 + 1 + 1 + 200 = 352 code points. The accented letter takes two bytes in
  // UTF-8, so a cut at 300 bytes would leave 299 code points, while the right cut keeps 148 of the
  // final letters.
  const std::string user_text = "  " + std::string(150, 'a') + " \u00e9" + std::string(200, 'b');
  host.answer_outcomes.push_back(run_outcome("No idea."));
  Json blank_trace = new_search_trace(1, user_text, Json::object());
  const std::string query =
      refine_search_query(host, completed, user_text, "   ", "", &blank_trace);
  EXPECT_EQ(query, cp_prefix(strip(user_text), 300));
  EXPECT_EQ(cp_length(query), 300u);
  const Json& rec = blank_trace["query_refinements"][0];
  EXPECT_EQ(rec["proposed_query"], "   ");
  // Both fields stay empty, so the fallback shows in the reason and in the selected query and is
  // not passed off as a reviewed one.
  EXPECT_EQ(rec["refined_query"], "");
  EXPECT_EQ(rec["reviewed_query"], "");
  EXPECT_EQ(rec["selection_reason"], "user_text_fallback");
  EXPECT_EQ(rec["target_query"], clip_trace_text(trace_target_text(user_text, blank_trace), 500));
}

TEST_F(QueryRefinementTest, WithoutATraceNothingIsRecordedAndTheQueryIsTheSame) {
  // One outcome for each of the two calls below, equal so that the returned queries can be
  // compared.
  host.answer_outcomes.push_back(Json{{"tool_query", "larkfield library card fees 2025"}});
  host.answer_outcomes.push_back(Json{{"tool_query", "larkfield library card fees 2025"}});
  const std::string traced = refine("larkfield library", &trace);
  // Counted after the traced call, so that an entry added by the untraced one would show.
  const size_t contexts_before = trace["context_packets"].size();
  const std::string untraced = refine("larkfield library", nullptr);
  EXPECT_EQ(untraced, traced);
  EXPECT_EQ(trace["query_refinements"].size(), 1u);
  EXPECT_EQ(trace["context_packets"].size(), contexts_before);
  EXPECT_EQ(timings("query_review_model").size(), 1u);
  // The review itself does not depend on the trace: the model was asked both times.
  EXPECT_EQ(host.answer_calls.size(), 2u);
}

TEST_F(QueryRefinementTest, TraceTextsAreClippedAndAMissingListIsMade) {
  trace.erase("query_refinements");
  // 18 characters and then 600 more, 618 in all. The trace text is clipped at 500, which leaves
  // out the 118 named in the check below.
  const std::string long_proposal = "larkfield library " + std::string(600, 'x');
  host.answer_outcomes.push_back(run_outcome("Keep it."));
  const std::string query = refine(long_proposal, &trace);
  // The query has its own, shorter limit of 300 and gets no truncation mark, since it goes on to a
  // search.
  EXPECT_EQ(query, cp_prefix(long_proposal, 300));
  ASSERT_EQ(trace["query_refinements"].size(), 1u);
  EXPECT_EQ(record()["proposed_query"], clip_trace_text(long_proposal, 500));
  EXPECT_NE(record()["proposed_query"].get<std::string>().find("[truncated 118 chars]"),
            std::string::npos);
  EXPECT_EQ(record()["selected_query"], query);
  EXPECT_EQ(timings("query_review_model")[0]["proposed_query"],
            clip_trace_text(long_proposal, 500));
}

}  // namespace
}  // namespace kestrane::testing
