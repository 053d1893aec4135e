// The search router run: classification of the router's output and its one repair round.
#include <gtest/gtest.h>

#include "backend/core/generation_types.h"
#include "backend/server/search_router.h"
#include "backend/webanswer/router_prompts.h"
#include "backend/webanswer/system_prompts.h"
#include "backend/webanswer/web_answer_settings.h"
#include "tests/support/web_turn_fakes.h"

namespace kestrane::testing {
namespace {

// Checks run_search_router against a fake host that replays scripted hidden runs. A first run's
// output is classified as no search, a bare route, or a tool query, and the outcome gains a review
// mode and, for routes, the query and how it was obtained. Text that is neither a route nor a
// refusal to search triggers one further run with a repair prompt, whose result is classified in
// turn. The helper here builds the outcome of a run that ended in a tool query.
TurnOutcome tool_run(const std::string& query, const std::string& mode) {
  TurnOutcome outcome = run_outcome("WEB_SEARCH: {\"query\":\"" + query + "\"}");
  // The query is placed in the outcome as well as in the text, since a completed tool line arrives
  // with its query already extracted.
  outcome["tool_query"] = query;
  outcome["router_review_mode"] = mode;
  return outcome;
}

TEST(SearchRouter, ClassifiesEachKindOfOutputWithoutRepair) {
  struct Case {
    const char* name;
    TurnOutcome first;
    // For a bare route this message becomes the search query, with outer blanks trimmed: "
    // compare tea and coffee " gives "compare tea and coffee".
    std::string user_text;
    Json expect;  // keys that must hold these values; null = key absent
  } cases[] = {
      {"no search", run_outcome("NO_SEARCH"), "hi",
       Json{{"router_review_mode", "uncertain"},
            {"router_query_mode", nullptr},
            {"tool_query", nullptr}}},
      {"bare route with shape", run_outcome("web_search synthesis."), "   compare tea and coffee ",
       Json{{"tool_query", "compare tea and coffee"},
            {"router_query_mode", "legacy_route_only"},
            {"router_review_mode", "synthesis"}}},
      {"bare route alone", run_outcome("WEB_SEARCH"), "tea",
       Json{{"tool_query", "tea"},
            {"router_query_mode", "legacy_route_only"},
            {"router_review_mode", "uncertain"}}},
      {"tool line", tool_run("tea price", "Single-Fact"), "tea?",
       Json{{"router_generated_query", "tea price"},
            {"router_query_mode", "model_tool_query"},
            {"router_review_mode", "single_fact"}}},
      {"tool line, odd mode", tool_run("tea price", "whatever"), "tea?",
       Json{{"tool_query", "tea price"}, {"router_review_mode", "uncertain"}}},
      {"stopped", Json{{"text", ""}, {"stopped", true}}, "tea?",
       Json{{"router_review_mode", "uncertain"}, {"stopped", true}}},
      {"failed", Json{{"text", "I think"}, {"error", "RuntimeError: boom"}}, "tea?",
       Json{{"error", "RuntimeError: boom"}, {"router_review_mode", "uncertain"}}},
      {"empty output", run_outcome("   "), "tea?", Json{{"router_review_mode", "uncertain"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.hidden_outcomes.push_back(c.first);
    Json trace = Json::object();
    TurnOutcome outcome = run_search_router(host, {}, c.user_text, std::nullopt, nullptr, &trace);
    EXPECT_EQ(host.hidden_calls.size(), 1u);
    for (auto it = c.expect.begin(); it != c.expect.end(); ++it) {
      // Absence is tested with contains, because a key present with a null value would be a
      // different result.
      if (it.value().is_null()) {
        EXPECT_FALSE(outcome.contains(it.key())) << it.key();
      } else {
        EXPECT_EQ(outcome[it.key()], it.value()) << it.key();
      }
    }
    EXPECT_EQ(outcome["context"]["context_mode"], "router");
    EXPECT_FALSE(outcome.contains("invalid_router_text"));
    EXPECT_EQ(trace["context_packets"].size(), 1u);
    EXPECT_EQ(trace["context_packets"][0]["stage"], "router");
  }
}

TEST(SearchRouter, RunsUnderTheRouterPromptAndOptions) {
  FakeHost host;
  host.hidden_outcomes.push_back(run_outcome("NO_SEARCH"));
  std::vector<ChatMessage> completed = {{"user", "earlier"}, {"assistant", "reply"}};
  run_search_router(host, completed, "tea?");
  ASSERT_EQ(host.hidden_calls.size(), 1u);
  const HiddenRunCall& call = host.hidden_calls[0];
  // The two middle arguments are an empty string and zero on a first round, and the last is the
  // limit on search rounds.
  EXPECT_EQ(call.model_text, build_search_decision_prompt("tea?", "", 0, MAX_WEB_SEARCH_ROUNDS));
  EXPECT_EQ(call.completed.front(), completed.front());
  EXPECT_TRUE(call.suppress_tool);
  // The run may end early on a refusal to search, but a search route must run on until the tool
  // line is complete, or its query could be cut short.
  EXPECT_TRUE(call.options.stop_on_no_search);
  EXPECT_FALSE(call.options.stop_on_search_route);
  EXPECT_TRUE(call.options.wait_for_tool_completion);
  EXPECT_EQ(call.options.generation_options, router_generation_options());
  EXPECT_EQ(call.options.system_prompt_override, std::string(ROUTER_SYSTEM_PROMPT));
  // The context is recorded before the reset, and the reset comes before generation.
  EXPECT_EQ(host.log, (std::vector<std::string>{"context:router", "reset", "hidden"}));
}

TEST(SearchRouter, AnAnswerInsteadOfARouteGetsOneRepairRound) {
  // The second reply either gives a proper route or is prose again. The prose case shows that the
  // repair is not repeated: two hidden runs, then a result without a query.
  for (bool repair_routes : {true, false}) {
    SCOPED_TRACE(repair_routes);
    FakeHost host;
    host.hidden_outcomes.push_back(run_outcome("  The capital is Paris.  "));
    host.hidden_outcomes.push_back(repair_routes ? tool_run("capital of France", "single_fact")
                                                 : run_outcome("Paris, of course."));
    Json trace = Json::object();
    TurnOutcome outcome =
        run_search_router(host, {}, "capital of France?", std::nullopt, nullptr, &trace);
    ASSERT_EQ(host.hidden_calls.size(), 2u);
    // The repair prompt quotes the rejected answer with its outer blanks removed.
    EXPECT_EQ(host.hidden_calls[1].model_text,
              build_search_decision_repair_prompt("capital of France?", "The capital is Paris."));
    EXPECT_EQ(host.log, (std::vector<std::string>{"context:router", "reset", "hidden",
                                                  "context:router_repair", "reset", "hidden"}));
    // The rejected text stays in the outcome even when the repair succeeds, so a routed outcome
    // can carry it too.
    EXPECT_EQ(outcome["invalid_router_text"], "The capital is Paris.");
    EXPECT_EQ(trace["context_packets"][1]["stage"], "router_repair");
    if (repair_routes) {
      EXPECT_EQ(outcome["tool_query"], "capital of France");
      EXPECT_EQ(outcome["router_query_mode"], "model_tool_query");
    } else {
      EXPECT_FALSE(outcome.contains("tool_query"));
      // A failed repair falls back to uncertain instead of reporting an error.
      EXPECT_EQ(outcome["router_review_mode"], "uncertain");
    }
  }
}

TEST(SearchRouter, LongQueriesAreClippedAndBareRoutesCutTheMessage) {
  FakeHost host;
  std::string long_query(600, 'q');
  host.hidden_outcomes.push_back(tool_run(long_query, "synthesis"));
  TurnOutcome outcome = run_search_router(host, {}, "tea");
  // 600 characters are cut to 500, and the suffix counts the 100 that were dropped.
  EXPECT_EQ(outcome["router_generated_query"],
            std::string(500, 'q') + " ... [truncated 100 chars]");

  FakeHost bare;
  bare.hidden_outcomes.push_back(run_outcome("WEB_SEARCH UNCERTAIN"));
  outcome = run_search_router(bare, {}, std::string(400, 'm'));
  // A query taken from the user's message is cut to 300 characters with no suffix, since a
  // truncation note would become part of the search.
  EXPECT_EQ(outcome["tool_query"], std::string(300, 'm'));
}

}  // namespace
}  // namespace kestrane::testing
