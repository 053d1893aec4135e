// The turn's start: the router call and what it records, the answer without a search, the
// router's answer shape, and the choice of the first search query.
#include <gtest/gtest.h>

#include "backend/common/clip.h"
#include "tests/server/agentic/agentic_fixture.h"

namespace kestrane::testing {
namespace {

// When the router says NO_SEARCH, the turn makes one more model call with the no-search system
// prompt and the user's own text, and streams that reply. This test follows all that such a turn
// leaves behind: the outcome, the events sent, the in-memory trace and the order of the model
// calls.
TEST(AgenticStart, NoSearchAnswerStreamsWithItsContextAndLeavesNoFile) {
  AgenticFixture f;
  f.host.script.add(AgenticFixture::router_step("Hello!", run_outcome("NO_SEARCH")));
  f.host.script.add(ModelStep::continuations("answer", run_outcome("Hi there."))
                        .with_system(std::string(NO_SEARCH_FINAL_SYSTEM_PROMPT))
                        .equal_to("Hello!"));
  AgenticWebTurn turn(f.host, {}, "Hello!", std::nullopt, nullptr, f.options());
  TurnOutcome outcome = turn.run();
  f.host.script.expect_finished();

  EXPECT_EQ(outcome["text"], "Hi there.");
  ASSERT_TRUE(outcome.contains("context"));
  EXPECT_EQ(outcome["context"]["context_mode"], "normal_chat");
  // These keys must be absent, not just empty. Streaming the key into the failure message tells
  // which of the four was present.
  for (const char* key : {"trace_path", "images", "sources", "search_query"}) {
    EXPECT_FALSE(outcome.contains(key)) << key;
  }
  // The whole list of sent events is compared, so a second chunk or an extra status event would
  // fail here as well as wrong text.
  EXPECT_EQ(f.host.sent, (std::vector<Json>{Json{{"type", "chunk"}, {"content", "Hi there."}}}));
  EXPECT_TRUE(f.trace_files().empty());
  // Comparing the whole object fixes its set of fields too. A router that gave no query and no
  // mode still records both, as an empty string and as "uncertain".
  EXPECT_EQ(turn.trace["initial_router_output"], (Json{{"tool_query", ""},
                                                       {"text", "NO_SEARCH"},
                                                       {"invalid_text", ""},
                                                       {"review_mode", "uncertain"},
                                                       {"query_mode", ""}}));
  // Only the router run is timed; the answer call adds no stage of its own.
  EXPECT_EQ(timing_stages(turn.trace), (std::vector<std::string>{"search_router_model"}));
  Json router_timing = timing_fields(turn.trace, "search_router_model");
  EXPECT_EQ(object_keys(router_timing),
            (std::vector<std::string>{"tool_query", "review_mode", "stats"}));
  EXPECT_EQ(router_timing["tool_query"], "");
  EXPECT_EQ(router_timing["review_mode"], "uncertain");
  // The no-search call is framed on a fresh cache and recorded as its own context.
  EXPECT_EQ(f.host.log,
            (std::vector<std::string>{"context:router", "reset", "hidden", "reset",
                                      "context:no_search_final_answer", "continuations"}));
  ASSERT_EQ(f.host.continuation_calls.size(), 1u);
  EXPECT_EQ(f.host.continuation_calls[0].continuation_user_text, "Hello!");
  EXPECT_TRUE(f.host.continuation_calls[0].generation_options.is_null());
  // The answer streams, and a search request in it is left for the streaming to notice.
  EXPECT_TRUE(f.host.continuation_calls[0].stream_output);
  EXPECT_EQ(f.host.continuation_suppress_tool, std::vector<bool>{false});
}

// Each case gives the router run, its optional repair and the answer call, then checks that no
// search is made and no trace file is written, whatever the model replies were.
TEST(AgenticStart, RouterEndingsThatNeverSearch) {
  // The query alone would lead to a search, so this case shows that a stop takes precedence over
  // it.
  TurnOutcome stopped_with_query = router_search("tea prices");
  stopped_with_query["stopped"] = true;
  stopped_with_query["stop_reason"] = "client_disconnected";
  TurnOutcome answer_asks_search = run_outcome("");
  answer_asks_search["tool_query"] = "tea prices";
  // Built by hand with nothing but the text, so that the timing entry can be checked for leaving
  // out "stats" when the run reported none.
  TurnOutcome no_stats = Json{{"text", "NO_SEARCH"}};

  struct Case {
    const char* name;
    std::vector<TurnOutcome> router_replies;  // the router run and, when given, its repair
    TurnOutcome answer;                       // null: no answer call expected
    // False only for the stopped router, which leaves neither an initial_router_output nor a
    // timing stage in the trace.
    bool router_recorded;
  } cases[] = {
      {"stopped router with a query", {stopped_with_query}, nullptr, false},
      {"router error",
       {Json{{"text", "partial"}, {"error", "RuntimeError: boom"}}},
       run_outcome("Plain."),
       true},
      {"invalid text, then still no decision",
       {run_outcome("I am not sure."), run_outcome("Still unsure.")},
       run_outcome("Plain."),
       true},
      {"the answer asks for a search", {run_outcome("NO_SEARCH")}, answer_asks_search, true},
      {"router without statistics", {no_stats}, run_outcome("Plain."), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgenticFixture f;
    for (const TurnOutcome& reply : c.router_replies) {
      // The first run and its repair are both scripted under the same step name, so a case with
      // two replies expects two router steps before the answer.
      f.host.script.add(ModelStep::hidden("router", reply));
    }
    if (!c.answer.is_null()) f.host.script.add(ModelStep::continuations("answer", c.answer));
    AgenticWebTurn turn(f.host, {}, "How much is tea?", std::nullopt, nullptr, f.options());
    TurnOutcome outcome = turn.run();
    f.host.script.expect_finished();

    EXPECT_TRUE(f.host.search->search_calls().empty());
    EXPECT_TRUE(f.trace_files().empty());
    EXPECT_FALSE(outcome.contains("trace_path"));
    EXPECT_EQ(turn.trace.contains("initial_router_output"), c.router_recorded);
    EXPECT_EQ(timing_stages(turn.trace), c.router_recorded
                                             ? std::vector<std::string>{"search_router_model"}
                                             : std::vector<std::string>{});
    // With no answer scripted, the turn has to end at the router. The continue also keeps the
    // checks below from reading fields of a null answer.
    if (c.answer.is_null()) {
      // The router's own outcome comes back unchanged.
      EXPECT_EQ(outcome["tool_query"], "tea prices");
      EXPECT_EQ(outcome["stopped"], true);
      EXPECT_EQ(outcome["context"]["context_mode"], "router");
      continue;
    }
    // A router error and a failed repair both end here too: the turn falls back to a plain chat
    // answer and does not fail.
    EXPECT_EQ(outcome["context"]["context_mode"], "normal_chat");
    EXPECT_EQ(outcome["text"], c.answer["text"]);
    // A search requested by the answer is handed back in the outcome, but this turn does not carry
    // it out.
    if (c.answer.contains("tool_query")) {
      EXPECT_EQ(outcome["tool_query"], "tea prices");
    }
    // After a repair the record keeps both replies: the rejected first one as invalid_text and the
    // repair's as text.
    if (c.router_replies.size() == 2) {
      EXPECT_EQ(turn.trace["initial_router_output"]["invalid_text"], "I am not sure.");
      EXPECT_EQ(turn.trace["initial_router_output"]["text"], "Still unsure.");
    }
    if (!c.router_replies[0].contains("stats")) {
      EXPECT_FALSE(timing_fields(turn.trace, "search_router_model").contains("stats"));
    }
  }
}

// The router's mode is always recorded as given, but only "synthesis" is carried over to the
// compact review mode, whether it came with a structured query or on a route line. With
// "single_fact" the router mode reads "single_fact" while the compact mode stays "uncertain" and
// unavailable.
TEST(AgenticStart, OnlyTheExactSynthesisShapeSetsTheTurnsAnswerShape) {
  struct Case {
    TurnOutcome router;
    std::string expected_router_mode;
    bool synthesis;
  } cases[] = {
      {AgenticFixture::router_query("tea history", "synthesis"), "synthesis", true},
      {AgenticFixture::router_query("tea price", "single_fact"), "single_fact", false},
      {AgenticFixture::router_query("tea price"), "uncertain", false},
      {run_outcome("WEB_SEARCH synthesis."), "synthesis", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_router_mode);
    AgenticFixture f;
    f.host.script.add(ModelStep::hidden("router", c.router));
    AgenticWebTurn turn(f.host, {}, "Tell me about tea", std::nullopt, nullptr, f.options());
    // An empty result means that the router did not end the turn, so its state can be inspected
    // before a query is chosen.
    EXPECT_FALSE(turn.start_turn().has_value());
    EXPECT_EQ(turn.router_review_mode, c.expected_router_mode);
    EXPECT_EQ(turn.trace["initial_router_output"]["review_mode"], c.expected_router_mode);
    EXPECT_EQ(timing_fields(turn.trace, "search_router_model")["review_mode"],
              c.expected_router_mode);
    EXPECT_EQ(turn.compact_review_mode, c.synthesis ? "synthesis" : "uncertain");
    EXPECT_EQ(turn.compact_review_mode_available, c.synthesis);
    EXPECT_EQ(turn.review_mode_classification_attempted, c.synthesis);
  }
}

TEST(AgenticStart, StructuredRouterQueryIsSearchedTrimmedAndRecordedClipped) {
  // This makes 608 characters, 604 once trimmed, so both forms exceed the 500 limit used for the
  // trace.
  std::string long_query = "  tea " + std::string(600, 'x') + "  ";
  for (const std::string& raw : {std::string("  tea prices today  "), long_query}) {
    AgenticFixture f;
    f.host.script.add(ModelStep::hidden("router", AgenticFixture::router_query(raw)));
    AgenticWebTurn turn(f.host, {}, "How much is tea?", std::nullopt, nullptr, f.options());
    ASSERT_FALSE(turn.start_turn().has_value());
    turn.choose_first_query();
    f.host.script.expect_finished();

    // Both inputs have exactly two blanks at each end, so dropping four characters gives the
    // trimmed text: 20 become 16 for the short one.
    std::string trimmed = raw.substr(2, raw.size() - 4);
    // The query to be searched keeps its full length; clipping applies only to what the trace
    // records.
    EXPECT_EQ(turn.query_text, trimmed);
    EXPECT_EQ(turn.trace["initial_router_output"]["tool_query"], clip_trace_text(raw, 500));
    Json chosen = clip_trace_text(trimmed, 500);
    ASSERT_EQ(turn.trace["query_refinements"].size(), 1u);
    // The proposed query is recorded from the untrimmed text, while the refined, reviewed and
    // selected ones are the same trimmed text, since a structured query is taken without a review.
    EXPECT_EQ(turn.trace["query_refinements"][0],
              (Json{{"proposed_query", clip_trace_text(raw, 500)},
                    {"refined_query", chosen},
                    {"reviewed_query", chosen},
                    {"target_query", ""},
                    {"selected_query", chosen},
                    {"selection_reason", "structured_router_tool_query"}}));
    EXPECT_EQ(turn.trace["query_review_skips"],
              (Json::array({Json{{"proposed_query", clip_trace_text(raw, 500)},
                                 {"reason", "structured_router_tool_query"}}})));
  }
}

TEST(AgenticStart, RouteLineQueryGoesThroughTheSharedRefinement) {
  AgenticFixture f;
  // A bare route line searches the user's text; the refinement may review it with the model.
  f.host.hidden_outcomes.push_back(run_outcome("WEB_SEARCH"));
  // This reply is there in case the refinement asks the model. The test does not require it to be
  // used, so the checks below hold with or without that call.
  f.host.hidden_outcomes.push_back(run_outcome("WEB_SEARCH: {\"query\":\"tea price per kilo\"}"));
  AgenticWebTurn turn(f.host, {}, "How much is tea?", std::nullopt, nullptr, f.options());
  ASSERT_FALSE(turn.start_turn().has_value());
  EXPECT_EQ(turn.trace["initial_router_output"]["query_mode"], "legacy_route_only");
  turn.choose_first_query();
  EXPECT_FALSE(turn.query_text.empty());
  ASSERT_EQ(turn.trace["query_refinements"].size(), 1u);
  EXPECT_NE(turn.trace["query_refinements"][0]["selection_reason"], "structured_router_tool_query");
  EXPECT_EQ(turn.trace["query_refinements"][0]["selected_query"], turn.query_text);
  // The list of skips may be missing or may hold other reasons; what must not appear is the reason
  // reserved for structured queries.
  if (turn.trace.contains("query_review_skips")) {
    for (const Json& skip : turn.trace["query_review_skips"]) {
      EXPECT_NE(skip["reason"], "structured_router_tool_query");
    }
  }
}

// A query of three blanks is not treated as a missing one: the turn stays open after the router,
// and both the turn and the trace keep the blanks, as trimming belongs to the later choice of the
// first query.
TEST(AgenticStart, BlankRouterQueryStillCountsAsAQuery) {
  AgenticFixture f;
  f.host.script.add(ModelStep::hidden("router", AgenticFixture::router_query("   ")));
  AgenticWebTurn turn(f.host, {}, "How much is tea?", std::nullopt, nullptr, f.options());
  EXPECT_FALSE(turn.start_turn().has_value());
  EXPECT_EQ(turn.query, "   ");
  EXPECT_EQ(turn.trace["initial_router_output"]["tool_query"], "   ");
}

}  // namespace
}  // namespace kestrane::testing
