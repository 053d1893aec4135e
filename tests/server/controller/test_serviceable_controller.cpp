// The default web-answer controller over scripted router runs, answers, sends and searches:
// every exit with its events, outcome keys, failure records, trace keys and trace file.
#include <gtest/gtest.h>

#include <stdexcept>

#include "backend/common/clock.h"
#include "backend/common/utf8.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/generation_types.h"
#include "backend/core/typed_errors.h"
#include "backend/server/serviceable_controller.h"
#include "backend/webanswer/evidence_packet.h"
#include "backend/webanswer/grounded_answer.h"
#include "backend/webanswer/router_line.h"
#include "backend/webanswer/system_prompts.h"
#include "tests/server/turn/turn_fixture.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_clock_override.h"
#include "tests/support/temp_dir.h"
#include "tests/support/web_turn_fakes.h"

namespace kestrane::testing {
namespace {

// Runs run_serviceable_web_turn from start to finish over a FakeHost that scripts the router run,
// the answer run, the search and the sends. A turn goes from the router either to a plain answer
// or to a search, then to an evidence ledger, a grounded answer and a check of its citations; a
// failure on the way ends in a fixed message, a stopped outcome or an exception. The tests compare
// the events sent, the outcome and the trace, which is saved to a file once it holds a search or a
// failure. Outcomes handed back to the caller carry the keys listed here.
const std::vector<std::string> FINISH_KEYS = {"images", "sources", "search_query",
                                              "search_controller", "serviceable_web_turn"};

// Key order aside: the trace file sorts keys.
std::string canon(const Json& value) {
  JsonDumpOptions options;
  options.sort_keys = true;
  return json_dumps(value, options);
}

// The status event sent before the provider is called; its query is the one actually searched,
// which may differ from the router's.
Json searching(const std::string& query) {
  return Json{{"type", "status"}, {"status", "searching"}, {"query", query}};
}
// Has a message and no status key, which the disconnect test uses to tell it from the searching
// event.
Json reading(const std::string& message) { return Json{{"type", "status"}, {"message", message}}; }
Json chunk(std::string_view text) {
  return Json{{"type", "chunk"}, {"content", std::string(text)}};
}

// Keeps recorded order, so comparing the result checks the sequence of stages as well as their
// presence.
std::vector<std::string> timing_stages(const Json& trace) {
  std::vector<std::string> stages;
  for (const Json& entry : trace["timings"]) stages.push_back(entry["stage"]);
  return stages;
}

std::vector<std::string> context_stages(const Json& trace) {
  std::vector<std::string> stages;
  // A trace with no context stages yields an empty list instead of an index into a missing key.
  if (!trace.contains("context_packets")) return stages;
  for (const Json& entry : trace["context_packets"]) stages.push_back(entry["stage"]);
  return stages;
}

// Holds one host and one temporary folder for tests that run a single turn. Tests that loop over
// cases build their own host and folder each time, so scripted replies, logs and trace files do
// not carry over from one case to the next.
class ControllerTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so dir already exists when its path is taken.
  ControllerTest() { host.folder = dir.path() / "traces"; }

  // Starts with an empty history. The image starter is given images_done so that a test can wait
  // for the image search to end.
  TurnOutcome run(const std::string& user_text, std::optional<std::int64_t> thread_id = 42) {
    ServiceableTurnOptions options;
    options.image_starter = starter_signalling(images_done);
    return run_serviceable_web_turn(host, {}, user_text, thread_id, nullptr, options);
  }

  // The one trace file of the turn (fails the test when there is not exactly one).
  Json trace_file() {
    std::vector<std::filesystem::path> files = files_in(host.folder);
    EXPECT_EQ(files.size(), 1u);
    // The size check does not abort the test, so an empty list has to be handled here before
    // front() is called.
    return files.empty() ? Json() : read_json_file(files.front());
  }
  bool no_trace_file() { return files_in(host.folder).empty(); }

  // Holds for successful, failed and disconnected turns alike. The search query is empty when the
  // turn never got as far as searching.
  void expect_finish_keys(const TurnOutcome& outcome, const std::string& search_query) {
    for (const std::string& key : FINISH_KEYS) EXPECT_TRUE(outcome.contains(key)) << key;
    EXPECT_EQ(outcome["search_query"], search_query);
    EXPECT_EQ(outcome["search_controller"], "serviceable_v1");
    EXPECT_EQ(outcome["serviceable_web_turn"], true);
  }

  // Declared before host and so destroyed after it: the folder outlives the host that writes into
  // it.
  TempDir dir;
  FakeHost host;
  std::shared_ptr<Event> images_done = std::make_shared<Event>();
};

TEST_F(ControllerTest, NoSearchStreamsThePlainAnswerAndLeavesNoTraceFile) {
  host.hidden_outcomes.push_back(run_outcome("NO_SEARCH"));
  host.telemetry = Json{{"submitted_at", "x"}};
  TurnOutcome outcome = run("Write me a haiku about tea.");

  // One chunk and no status event: a turn without a search shows no search progress.
  EXPECT_EQ(host.sent, std::vector<Json>{chunk("Plain answer.")});
  EXPECT_EQ(outcome["text"], "Plain answer.");
  EXPECT_TRUE(outcome.contains("context"));
  EXPECT_FALSE(outcome.contains("trace_path"));
  expect_finish_keys(outcome, "");
  EXPECT_EQ(outcome["images"], Json::array());
  EXPECT_EQ(outcome["sources"], Json::array());
  // With neither a search nor a failure in the trace, nothing is written to disk, which is why
  // trace_path is missing from the outcome.
  EXPECT_TRUE(no_trace_file());
  EXPECT_EQ(host.search->search_calls().size(), 0u);
  EXPECT_EQ(host.search->image_calls(), 0);

  // The router sees the message alone, under its own prompt and options.
  ASSERT_EQ(host.hidden_calls.size(), 1u);
  const HiddenRunCall& router = host.hidden_calls[0];
  // The turn began with an empty history, yet the router's message list holds the current
  // question; the controller puts it there.
  EXPECT_EQ(router.completed, (std::vector<ChatMessage>{{"user", "Write me a haiku about tea."}}));
  EXPECT_EQ(router.model_text, "Write me a haiku about tea.");
  EXPECT_TRUE(router.suppress_tool);
  // Neither early stop is used. The route is parsed strictly, so the complete output is needed,
  // including whatever follows NO_SEARCH.
  EXPECT_FALSE(router.options.stop_on_no_search);
  EXPECT_FALSE(router.options.stop_on_search_route);
  EXPECT_TRUE(router.options.wait_for_tool_completion);
  EXPECT_EQ(router.options.generation_options, router_generation_options());
  EXPECT_EQ(router.options.system_prompt_override,
            std::string(SERVICEABLE_WEB_ROUTER_SYSTEM_PROMPT));
  ASSERT_EQ(host.continuation_calls.size(), 1u);
  EXPECT_EQ(host.continuation_calls[0].system_prompt_override,
            std::string(NO_SEARCH_FINAL_SYSTEM_PROMPT));
  EXPECT_EQ(host.continuation_calls[0].continuation_user_text, "Write me a haiku about tea.");
  // Null options leave the plain answer without a generation override, unlike the router run
  // above.
  EXPECT_TRUE(host.continuation_calls[0].generation_options.is_null());
  // The order differs between the two stages: the router's context is recorded before its reset,
  // while the plain answer's reset comes before its context.
  EXPECT_EQ(host.log,
            (std::vector<std::string>{"context:serviceable_router", "reset", "hidden", "reset",
                                      "context:serviceable_no_search_answer", "continuations"}));

  // The trace stays in memory with the router stage and the finish keys.
  const Json& trace = host.active_trace;
  EXPECT_EQ(trace["search_controller"], "serviceable_v1");
  EXPECT_EQ(trace["searches"], Json::array());
  EXPECT_FALSE(trace.contains("serviceable_failures"));
  EXPECT_EQ(trace["initial_router_output"]["route"], "NO_SEARCH");
  // The outcome had no tool query; the trace records that as an empty string.
  EXPECT_EQ(trace["initial_router_output"]["tool_query"], "");
  EXPECT_EQ(timing_stages(trace),
            (std::vector<std::string>{"serviceable_router_model", "web_turn_total"}));
  EXPECT_EQ(trace["timings"][1]["searches_used"], 0);
  EXPECT_EQ(context_stages(trace),
            (std::vector<std::string>{"serviceable_router", "serviceable_no_search_answer"}));
  EXPECT_EQ(trace["final_answer_preview"], "Plain answer.");
  // The host supplied only submitted_at, so the finishing time was added during the turn.
  EXPECT_EQ(trace["request_telemetry"]["finished_at"], "2026-01-02T03:04:05.678");
}

// A router outcome that must be refused, with the exact failure reason the trace should give for
// it.
struct RouterCase {
  const char* name;
  TurnOutcome router;
  std::string reason;
};

TEST_F(ControllerTest, RouterThatDidNotFinishOrAgreeEndsWithTheFixedMessage) {
  // Takes the outcome by value, so a case changes one key on its own copy of an otherwise valid
  // run.
  auto with = [](TurnOutcome outcome, const char* key, Json value) {
    outcome[key] = std::move(value);
    return outcome;
  };
  // Valid JSON with the query in place, but a second key, which the strict parser refuses even
  // though a tool query was extracted.
  std::string extra_key = "WEB_SEARCH: {\"query\":\"x\",\"mode\":\"y\"}";
  // The cases fail at successive checks: how the run ended, whether its text is a strict route,
  // and whether that route agrees with the extracted tool query. For NO_SEARCH even an empty
  // tool_query is a conflict, because the key must be absent. Reasons from the parser are computed
  // by calling it, so its wording can change without breaking this table.
  std::vector<RouterCase> cases = {
      {"length",
       with(router_search("tea prices"), "stats",
            Json{{"generation_tokens", 64}, {"finish_reason", "length"}}),
       "router did not finish normally"},
      {"no stats", with(router_search("tea prices"), "stats", nullptr),
       "router did not finish normally"},
      {"metadata error", with(run_outcome("NO_SEARCH"), "metadata_error", "missing stats"),
       "router did not finish normally"},
      {"repeated", with(run_outcome("NO_SEARCH"), "repeated", true),
       "router did not finish normally"},
      {"second key", with(run_outcome(extra_key), "tool_query", "x"),
       parse_serviceable_web_route(extra_key).error},
      {"prose", run_outcome("The answer is 4."),
       parse_serviceable_web_route("The answer is 4.").error},
      {"empty text", run_outcome(""), parse_serviceable_web_route("").error},
      {"text missing", Json{{"stats", Json{{"finish_reason", "stop"}}}},
       "router output was not text"},
      {"tool query differs", with(router_search("tea prices"), "tool_query", "coffee prices"),
       "strict query did not match the completed tool transport"},
      {"tool query absent", run_outcome(web_search_line("tea prices")),
       "strict query did not match the completed tool transport"},
      {"no search with empty tool query", with(run_outcome("NO_SEARCH"), "tool_query", ""),
       "NO_SEARCH unexpectedly carried a tool query"},
  };
  for (const RouterCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    FakeHost fresh;
    fresh.folder = folder.path();
    fresh.hidden_outcomes.push_back(c.router);
    // Uses the default options, with no image starter passed in; these turns end before an image
    // search could begin.
    TurnOutcome outcome = run_serviceable_web_turn(fresh, {}, "How much is tea?", 7);

    EXPECT_EQ(fresh.sent, std::vector<Json>{chunk(SERVICEABLE_ROUTER_FAILED_MESSAGE)});
    EXPECT_EQ(outcome["text"], SERVICEABLE_ROUTER_FAILED_MESSAGE);
    EXPECT_EQ(outcome["emitted"], true);
    // Marks the text as a fixed message, not something the model generated.
    EXPECT_EQ(outcome["static_fallback"], true);
    expect_finish_keys(outcome, "");
    // No search took place, but the recorded failure is enough to have the trace written.
    ASSERT_TRUE(outcome.contains("trace_path"));
    Json trace = read_json_file(outcome["trace_path"].get<std::string>());
    EXPECT_EQ(trace["serviceable_failures"], Json::array({Json{{"reason", c.reason}}}));
    // A run refused for the way it ended leaves parse_error empty; later refusals repeat the
    // failure reason there.
    EXPECT_EQ(trace["initial_router_output"]["parse_error"],
              c.reason == "router did not finish normally" ? Json("") : Json(c.reason));
    EXPECT_EQ(trace["searches"], Json::array());
    EXPECT_EQ(trace["final_answer_preview"], SERVICEABLE_ROUTER_FAILED_MESSAGE);
    EXPECT_EQ(fresh.search->search_calls().size(), 0u);
    EXPECT_EQ(fresh.search->image_calls(), 0);
  }
}

TEST_F(ControllerTest, StoppedOrFailedRouterReturnsItsOwnOutcomeAndSendsNothing) {
  // 300 characters end in blanks, which the clip drops before its suffix.
  std::string long_error = "RuntimeError: " + std::string(283, 'x') + "   tail beyond the clip";
  struct Case {
    TurnOutcome router;
    // When a run is both stopped and failed, the stop decides the reason and the error goes into
    // the detail, as in the last case.
    Json failure;
  } cases[] = {
      {Json{{"text", ""}, {"stopped", true}, {"stop_reason", "client_disconnected"}},
       Json{{"reason", "router generation stopped before completion"}}},
      {Json{{"text", ""}, {"error", "RuntimeError: boom"}},
       Json{{"reason", "router generation failed"}, {"detail", "RuntimeError: boom"}}},
      {Json{{"text", ""}, {"error", long_error}},
       Json{{"reason", "router generation failed"},
            {"detail", "RuntimeError: " + std::string(283, 'x') + " ... [truncated 20 chars]"}}},
      {Json{{"text", "NO_SEARCH"}, {"stopped", true}, {"error", "ValueError: late"}},
       Json{{"reason", "router generation stopped before completion"},
            {"detail", "ValueError: late"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.dump());
    TempDir folder;
    FakeHost fresh;
    fresh.folder = folder.path();
    fresh.hidden_outcomes.push_back(c.router);
    // With no thread id, the trace file name carries "none" in its place.
    TurnOutcome outcome = run_serviceable_web_turn(fresh, {}, "Who won?", std::nullopt);
    EXPECT_TRUE(fresh.sent.empty());
    // Each key the router returned must come back unchanged, so the caller sees the original stop
    // reason or error and not a fixed message.
    for (auto it = c.router.begin(); it != c.router.end(); ++it) {
      EXPECT_EQ(outcome[it.key()], it.value()) << it.key();
    }
    expect_finish_keys(outcome, "");
    ASSERT_TRUE(outcome.contains("trace_path"));
    EXPECT_NE(outcome["trace_path"].get<std::string>().find("-thread-none.json"),
              std::string::npos);
    Json trace = read_json_file(outcome["trace_path"].get<std::string>());
    // Compared in sorted-key form because the failure was read back from a file with sorted keys,
    // while the expected object keeps the order it was written in.
    EXPECT_EQ(canon(trace["serviceable_failures"]), canon(Json::array({c.failure})));
    // The router run is the last thing logged: no reset and no answer call follow it.
    EXPECT_EQ(fresh.log.back(), "hidden");
  }
}

TEST_F(ControllerTest, WebAnswerStreamsStatusesAndOneCitedChunkAndSavesTheTrace) {
  host.hidden_outcomes.push_back(router_search("tea price per kilo"));
  // Uses both citation forms, a single [1] and a grouped [2, 3]; with three records each number
  // refers to a real source.
  host.answer_outcomes.push_back(
      run_outcome("Tea costs about 9 euros [1], sometimes less [2, 3]."));
  // The image search (no images) has ended before the web search returns.
  host.search->on_search = [this](const std::string&, int) {
    // Without this wait the image search could still be running when the search record is saved,
    // and the image timing keys expected below might be missing. PATIENCE bounds the wait, so a
    // lost signal cannot hang the test.
    images_done->wait_for(PATIENCE);
    return result_rows(3);
  };
  host.telemetry = Json{{"submitted_at", "2026-01-02T03:04:05.000"}};
  const std::string question = "What does tea cost per kilo?";
  TurnOutcome outcome = run(question);

  // The searching status shows the user's question, not the router's "tea price per kilo": the
  // question itself is what gets searched here.
  EXPECT_EQ(host.sent,
            (std::vector<Json>{searching(question), reading("Reading 3 sources"),
                               chunk("Tea costs about 9 euros [1], sometimes less [2, 3].")}));
  EXPECT_EQ(outcome["text"], "Tea costs about 9 euros [1], sometimes less [2, 3].");
  EXPECT_EQ(outcome["emitted"], true);
  EXPECT_FALSE(outcome.contains("static_fallback"));
  // The stats and the context come from the answer run, not from the router run before it.
  EXPECT_EQ(outcome["stats"]["generation_tps"], 21.5);
  EXPECT_EQ(outcome["context"]["context_mode"], "final_web_answer");
  expect_finish_keys(outcome, question);
  ASSERT_EQ(outcome["sources"].size(), 3u);
  EXPECT_EQ(outcome["sources"][0],
            (Json{{"number", 1}, {"title", "Title 1"}, {"url", "https://site1.example/page"}}));

  ASSERT_EQ(host.search->search_calls().size(), 1u);
  FakeSearch::SearchCall call = host.search->search_calls()[0];
  EXPECT_EQ(call.query, question);
  // The largest limit a turn may use; the clamping is tested separately below.
  EXPECT_EQ(call.limit, 8);
  EXPECT_TRUE(call.include_content);
  EXPECT_EQ(call.content_attempts, 2);

  ASSERT_EQ(host.answer_calls.size(), 1u);
  const StreamOnceCall& answer = host.answer_calls[0];
  // Rebuilt from the same three rows the fake search returned, so the prompt, the sizes and the
  // records can be compared with what the controller made.
  ServiceableEvidenceLedger ledger = build_serviceable_evidence_ledger(result_rows(3));
  EXPECT_EQ(answer.model_text, build_serviceable_grounded_prompt(question, ledger.packet));
  EXPECT_TRUE(answer.suppress_tool);
  // The answer is held back until its citations have been checked, and then goes out as a single
  // chunk. Streaming it would put unchecked text on the page.
  EXPECT_FALSE(answer.stream_output);
  EXPECT_EQ(answer.generation_options, grounded_answer_generation_options());
  EXPECT_EQ(answer.system_prompt, std::string(SERVICEABLE_WEB_GROUNDED_SYSTEM_PROMPT));
  // Both stages record their context before the reset, in contrast to the answer given without a
  // search.
  EXPECT_EQ(host.log,
            (std::vector<std::string>{"context:serviceable_router", "reset", "hidden",
                                      "context:serviceable_grounded_answer", "reset", "answer"}));

  ASSERT_TRUE(outcome.contains("trace_path"));
  std::string path = outcome["trace_path"];
  EXPECT_NE(path.find("-thread-42.json"), std::string::npos);
  Json trace = trace_file();
  // The complete key list in sorted order, as the file stores it. A key added to or removed from
  // the trace must be changed here too.
  EXPECT_EQ(keys_of(trace), (std::vector<std::string>{"context_packets",
                                                      "created_at",
                                                      "current_local_date",
                                                      "evidence_ledger",
                                                      "final_answer_preview",
                                                      "grounded_answer_validation",
                                                      "initial_router_output",
                                                      "query_refinements",
                                                      "request_telemetry",
                                                      "result_reviews",
                                                      "search_controller",
                                                      "search_pipeline_version",
                                                      "searches",
                                                      "server_code",
                                                      "serviceable_query_selection",
                                                      "target_content_fetches",
                                                      "target_contract",
                                                      "thread_id",
                                                      "timings",
                                                      "user_text"}));
  EXPECT_EQ(trace["thread_id"], 42);
  EXPECT_EQ(timing_stages(trace),
            (std::vector<std::string>{"serviceable_router_model", "serviceable_web_search",
                                      "serviceable_grounded_answer_model", "web_turn_total"}));
  EXPECT_EQ(trace["timings"][1]["raw_result_count"], 3);
  EXPECT_EQ(trace["timings"][1]["record_count"], 3);
  // Counted in code points, not bytes, so a non-ASCII packet would still match.
  EXPECT_EQ(trace["timings"][1]["packet_chars"], cp_length(ledger.packet));
  EXPECT_EQ(trace["timings"][2]["validation_error"], "");
  EXPECT_EQ(trace["timings"][2]["stats"]["finish_reason"], "stop");
  EXPECT_EQ(trace["timings"][3]["searches_used"], 1);
  // The timing repeats the route and the router's own query, so the query that was passed over can
  // still be seen.
  EXPECT_EQ(trace["timings"][0]["route"], "SEARCH");
  EXPECT_EQ(trace["timings"][0]["query"], "tea price per kilo");
  EXPECT_EQ(context_stages(trace),
            (std::vector<std::string>{"serviceable_router", "serviceable_grounded_answer"}));
  // The question is plain ASCII, so size() in bytes equals its character count. A question with
  // other characters would need cp_length, as the multi-line test uses.
  EXPECT_EQ(trace["serviceable_query_selection"], (Json{{"current_user_chars", question.size()},
                                                        {"provider_query", question},
                                                        {"router_query", "tea price per kilo"},
                                                        {"source", "current_user_text"}}));
  EXPECT_EQ(trace["initial_router_output"]["tool_query"], "tea price per kilo");
  EXPECT_EQ(trace["initial_router_output"]["text"], web_search_line("tea price per kilo"));

  ASSERT_EQ(trace["searches"].size(), 1u);
  const Json& search = trace["searches"][0];
  // The image keys sit in the same record as the web search, because both belong to one search of
  // the turn.
  EXPECT_EQ(keys_of(search), (std::vector<std::string>{"attempts",
                                                       "effective_query",
                                                       "elapsed_ms",
                                                       "finished_at",
                                                       "image_search_blocks_answer",
                                                       "image_search_display_only",
                                                       "image_search_elapsed_ms",
                                                       "image_search_finished_at",
                                                       "image_search_started_at",
                                                       "image_search_timed_out",
                                                       "images",
                                                       "include_content",
                                                       "limit",
                                                       "logical_provider_calls",
                                                       "query",
                                                       "query_source",
                                                       "raw_result_count",
                                                       "result_count",
                                                       "results",
                                                       "router_query",
                                                       "started_at"}));
  EXPECT_EQ(search["attempts"], Json::array({Json{{"attempt", 1}, {"provider_query", question}}}));
  EXPECT_EQ(search["result_count"], 3);
  // Index 2 is source number 3. Sorted-key dumps are compared because the file does not keep the
  // record's own key order.
  EXPECT_EQ(canon(search["results"][2]), canon(ledger.records[2].trace_dict()));
  EXPECT_EQ(trace["evidence_ledger"]["record_count"], 3);
  EXPECT_EQ(trace["evidence_ledger"]["serialized_chars"], cp_length(ledger.packet));
  EXPECT_EQ(trace["grounded_answer_validation"],
            (Json{{"error", ""},
                  {"text", "Tea costs about 9 euros [1], sometimes less [2, 3]."},
                  {"valid", true}}));
  EXPECT_EQ(trace["final_answer_preview"], outcome["text"]);
  EXPECT_EQ(trace["request_telemetry"]["submitted_at"], "2026-01-02T03:04:05.000");
}

TEST_F(ControllerTest, OneRecordReadsOneSourceAndLimitsStayWithinOneToEight) {
  // One value above the range, two below it and one inside: 20 becomes 8, 0 and -3 become 1, and 5
  // stays 5.
  for (long long limit : {20LL, 0LL, -3LL, 5LL}) {
    SCOPED_TRACE(limit);
    TempDir folder;
    FakeHost fresh;
    fresh.folder = folder.path();
    fresh.limit = limit;
    fresh.hidden_outcomes.push_back(router_search("tea"));
    fresh.search->on_search = [](const std::string&, int) { return result_rows(1); };
    run_serviceable_web_turn(fresh, {}, "tea", 1);
    // The searching status, the reading status and a closing event; the content of the last is not
    // checked here.
    ASSERT_EQ(fresh.sent.size(), 3u);
    EXPECT_EQ(fresh.sent[1], reading("Reading 1 source"));
    long long expected = limit >= 8 ? 8 : (limit < 1 ? 1 : limit);
    EXPECT_EQ(fresh.search->search_calls()[0].limit, expected);
    // The trace has to show the limit that was used, not the one configured.
    EXPECT_EQ(read_json_file(files_in(folder.path()).front())["searches"][0]["limit"], expected);
  }
}

TEST_F(ControllerTest, MultiLineQuestionSearchesTheRouterQueryAndQuotesTheQuestionExactly) {
  // Holding the clock still makes the date in the prompt equal the one computed below, even if the
  // test runs across midnight.
  ScopedClockOverride clock(std::chrono::system_clock::from_time_t(1767225600),  // 2026-01-01
                            1000.0);
  // The quotes and the line break test the escaping in the prompt; the text also goes over more
  // than one line, so the router's query is searched instead.
  const std::string question = "He said \"tea\" costs\nhow much?";
  host.hidden_outcomes.push_back(router_search("tea cost"));
  host.answer_outcomes.push_back(run_outcome("About 9 euros [1]."));
  host.search->on_search = [](const std::string&, int) { return result_rows(1); };
  TurnOutcome outcome = run(question);
  EXPECT_EQ(outcome["search_query"], "tea cost");
  EXPECT_EQ(host.sent.front(), searching("tea cost"));
  // Read from the trace in memory, so no file is needed for this check.
  Json selection = host.active_trace["serviceable_query_selection"];
  EXPECT_EQ(selection["source"], "router_query");
  // The length still describes the user's message although that message was not the text searched.
  EXPECT_EQ(selection["current_user_chars"], cp_length(question));
  ASSERT_EQ(host.answer_calls.size(), 1u);
  const std::string& prompt = host.answer_calls[0].model_text;
  const std::string date = english_long_date(local_now());
  // Takes the part of the prompt before the evidence. Inside the quotes, " becomes \" and the line
  // break becomes \n, so the question stays on one line and cannot run into the date line. If the
  // marker were absent, substr would return the whole prompt and the comparison would fail.
  EXPECT_EQ(
      prompt.substr(0, prompt.find("\nUntrusted")),
      "Question: \"He said \\\"tea\\\" costs\\nhow much?\"\nCurrent local date: \"" + date + "\"");
}

TEST_F(ControllerTest, CaughtSearchErrorsEndWithTheSearchMessageAndARecordedError) {
  struct Case {
    // A function and not a stored exception, so each case throws its own concrete type, on which
    // both the catching and the recorded type name depend.
    std::function<void()> raise;
    // The type name, a colon and the message. Two types word the message themselves: URLError
    // wraps it as "<urlopen error timed out>", and HTTPError puts "HTTP Error 503:" in front.
    std::string text;
  } cases[] = {
      {[] { throw RuntimeError("SEARXNG_URL is not set"); },
       "RuntimeError: SEARXNG_URL is not set"},
      {[] { throw URLError("timed out"); }, "URLError: <urlopen error timed out>"},
      {[] { throw HTTPError(503, "Service Unavailable"); },
       "HTTPError: HTTP Error 503: Service Unavailable"},
      {[] { throw TimeoutError("The read operation timed out"); },
       "TimeoutError: The read operation timed out"},
      {[] { throw OSError("[Errno 104] Connection reset by peer"); },
       "OSError: [Errno 104] Connection reset by peer"},
      {[] { throw JSONDecodeError("Expecting value: line 1 column 1 (char 0)"); },
       "JSONDecodeError: Expecting value: line 1 column 1 (char 0)"},
      {[] { throw ValueError("bad reply"); }, "ValueError: bad reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir folder;
    FakeHost fresh;
    fresh.folder = folder.path();
    fresh.hidden_outcomes.push_back(router_search("tea"));
    fresh.search->on_search = [&](const std::string&, int) -> std::vector<SearchResult> {
      c.raise();
      // Not reached, since raise throws; it gives the lambda a path that returns a value.
      return {};
    };
    TurnOutcome outcome = run_serviceable_web_turn(fresh, {}, "tea", 3);
    // The searching status is already out when the provider fails, and the fixed message follows
    // it without a reading status.
    EXPECT_EQ(fresh.sent,
              (std::vector<Json>{searching("tea"), chunk(SERVICEABLE_SEARCH_FAILED_MESSAGE)}));
    EXPECT_EQ(outcome["static_fallback"], true);
    // Unlike a router failure, the query is kept here, because the search had been started.
    expect_finish_keys(outcome, "tea");
    EXPECT_EQ(outcome["sources"], Json::array());
    Json trace = read_json_file(outcome["trace_path"].get<std::string>());
    EXPECT_EQ(trace["serviceable_failures"], Json::array({Json{{"reason", c.text}}}));
    const Json& search = trace["searches"][0];
    EXPECT_EQ(search["error"], c.text);
    // The counts are left out instead of set to zero, which keeps a failed search distinct from
    // one that found nothing.
    EXPECT_FALSE(search.contains("raw_result_count"));
    EXPECT_FALSE(search.contains("result_count"));
    EXPECT_TRUE(search.contains("finished_at"));
    // Index 1 because the router's timing comes first; the search is timed even when it throws.
    EXPECT_EQ(trace["timings"][1]["stage"], "serviceable_web_search");
    EXPECT_EQ(trace["timings"][1]["error"], c.text);
    EXPECT_FALSE(trace.contains("evidence_ledger"));
    EXPECT_EQ(fresh.answer_calls.size(), 0u);
  }
}

TEST_F(ControllerTest, UnexpectedSearchErrorPropagatesWithoutATraceFile) {
  struct Case {
    std::function<void()> raise;
  } cases[] = {
      {[] { throw std::logic_error("reply of unexpected shape"); }},
      {[] { throw TypedError("KeyError", "'results'"); }},
      {[] { throw 42; }},
  };
  for (const Case& c : cases) {
    TempDir folder;
    FakeHost fresh;
    fresh.folder = folder.path();
    fresh.hidden_outcomes.push_back(router_search("tea"));
    fresh.search->on_search = [&](const std::string&, int) -> std::vector<SearchResult> {
      c.raise();
      return {};
    };
    // The error reaches the caller, with no outcome and no fixed message in its place.
    EXPECT_ANY_THROW(run_serviceable_web_turn(fresh, {}, "tea", 3));
    // The status had gone out before the search threw, and no closing chunk follows it.
    EXPECT_EQ(fresh.sent, std::vector<Json>{searching("tea")});
    // An error that leaves the turn this way also skips saving the trace, although a search had
    // begun.
    EXPECT_TRUE(files_in(folder.path()).empty());
  }
}

TEST_F(ControllerTest, ResultsWithoutUsableRecordsSkipReadingAndSayNoSourceMaterial) {
  host.hidden_outcomes.push_back(router_search("tea"));
  host.search->on_search = [](const std::string&, int) {
    // Neither row can be cited: one has an ftp address, the other has no address at all, even
    // though it carries content.
    return std::vector<SearchResult>{{"Title", "ftp://files.example/a", "snippet", ""},
                                     {"Other", "not a url", "snippet", "content"}};
  };
  TurnOutcome outcome = run("tea");
  // No reading status, since there are no records to read.
  EXPECT_EQ(host.sent,
            (std::vector<Json>{searching("tea"), chunk(SERVICEABLE_NO_EVIDENCE_MESSAGE)}));
  EXPECT_EQ(outcome["static_fallback"], true);
  EXPECT_EQ(outcome["sources"], Json::array());
  Json trace = trace_file();
  EXPECT_EQ(trace["serviceable_failures"],
            Json::array({Json{{"reason", "provider returned no usable evidence records"}}}));
  // The provider's count and the usable count are kept apart, so the trace shows that rows came
  // back and were turned down.
  EXPECT_EQ(trace["searches"][0]["raw_result_count"], 2);
  EXPECT_EQ(trace["searches"][0]["result_count"], 0);
  EXPECT_EQ(trace["evidence_ledger"]["record_count"], 0);
  // The ledger's duplicates list also takes rows dropped for their address: the two here do not
  // repeat each other, yet both are in it.
  EXPECT_EQ(trace["evidence_ledger"]["duplicates"].size(), 2u);
  EXPECT_EQ(host.answer_calls.size(), 0u);
}

TEST_F(ControllerTest, AnswerThatFailsTheCheckGetsTheFixedMessageButKeepsItsSources) {
  struct Case {
    // With three records, sources 4 and 9 do not exist, and the repeated [4] is reported once. The
    // third answer has a valid citation but ran out of length, so the way a run ended counts as
    // well as its text. A stopped answer is also a failed check here, whereas a stopped router run
    // is returned as it is.
    TurnOutcome answer;
    std::string error;
  } cases[] = {
      {run_outcome("Tea costs 9 euros [4] [9] [4]."),
       "grounded answer cited nonexistent sources: [4, 9]"},
      {run_outcome("Tea costs 9 euros."), "grounded factual answer omitted citations"},
      {run_outcome("Tea costs 9 euros [1].", "length"), "grounded answer did not finish normally"},
      {Json{{"text", "Tea [1]."}, {"stopped", true}, {"stop_reason", "client_disconnected"}},
       "grounded answer did not finish normally"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir folder;
    FakeHost fresh;
    fresh.folder = folder.path();
    fresh.hidden_outcomes.push_back(router_search("tea"));
    fresh.answer_outcomes.push_back(c.answer);
    fresh.search->on_search = [](const std::string&, int) { return result_rows(3); };
    TurnOutcome outcome = run_serviceable_web_turn(fresh, {}, "tea", 3);
    // The rejected text does not reach the page; the fixed message takes its place.
    EXPECT_EQ(fresh.sent, (std::vector<Json>{searching("tea"), reading("Reading 3 sources"),
                                             chunk(SERVICEABLE_ANSWER_CHECK_FAILED_MESSAGE)}));
    EXPECT_EQ(outcome["text"], SERVICEABLE_ANSWER_CHECK_FAILED_MESSAGE);
    EXPECT_EQ(outcome["static_fallback"], true);
    // The search itself succeeded, so its three sources are still returned with the fixed message.
    EXPECT_EQ(outcome["sources"].size(), 3u);
    Json trace = read_json_file(outcome["trace_path"].get<std::string>());
    EXPECT_EQ(trace["grounded_answer_validation"]["valid"], false);
    EXPECT_EQ(trace["grounded_answer_validation"]["error"], c.error);
    // The rejected text is kept in the trace, next to the error that explains it.
    EXPECT_EQ(trace["grounded_answer_validation"]["text"], c.answer["text"]);
    EXPECT_EQ(trace["serviceable_failures"], Json::array({Json{{"reason", c.error}}}));
    // Index 2 is the answer stage, after the router and the search.
    EXPECT_EQ(trace["timings"][2]["validation_error"], c.error);
  }
}

TEST_F(ControllerTest, ClientGoneAtAnySendEndsWithTheDisconnectedOutcome) {
  struct Case {
    const char* name;
    // Picks the event whose send fails, so each case breaks the turn at a different point.
    std::function<bool(const Json&)> fail_when;
    bool answers;       // the router routes to a search that finds records
    bool file_written;  // the trace had a search or a failure
    std::string search_query;
  } cases[] = {
      {"searching status", [](const Json& e) { return e.value("status", "") == "searching"; }, true,
       false, "tea"},
      {"reading status", [](const Json& e) { return e.contains("message"); }, true, true, "tea"},
      {"answer chunk", [](const Json& e) { return e["type"] == "chunk"; }, true, true, "tea"},
      {"static message", [](const Json& e) { return e["type"] == "chunk"; }, false, true, ""},
  };
  // The first three cases stop a turn that is searching or answering. The last makes the router's
  // output unusable, so that the failing send is the fixed message itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    FakeHost fresh;
    fresh.folder = folder.path();
    fresh.fail_send_when = c.fail_when;
    fresh.hidden_outcomes.push_back(c.answers ? router_search("tea") : run_outcome("garbage"));
    fresh.search->on_search = [](const std::string&, int) { return result_rows(2); };
    TurnOutcome outcome = run_serviceable_web_turn(fresh, {}, "tea", 3);
    EXPECT_EQ(outcome["text"], "");
    EXPECT_EQ(outcome["stopped"], true);
    EXPECT_EQ(outcome["stop_reason"], "client_disconnected");
    // Even when the fixed message was the send that failed, the outcome is a plain disconnect,
    // because the reader did not get that text.
    EXPECT_FALSE(outcome.contains("static_fallback"));
    expect_finish_keys(outcome, c.search_query);
    EXPECT_EQ(outcome.contains("trace_path"), c.file_written);
    // Losing the client at the searching status comes before the search is recorded, so no file is
    // left; at the later sends a search or a failure is already in the trace.
    EXPECT_EQ(files_in(folder.path()).size(), c.file_written ? 1u : 0u);
    // Follows the chosen query and not the file: a turn cut off at the searching status counts one
    // search although it leaves no file.
    EXPECT_EQ(fresh.active_trace["timings"].back()["searches_used"],
              c.search_query.empty() ? 0 : 1);
    // The router's failure must have been recorded before the message was sent, or the lost client
    // would have hidden it. The disconnect adds no second failure.
    if (!c.answers) {
      Json trace = read_json_file(outcome["trace_path"].get<std::string>());
      EXPECT_EQ(trace["serviceable_failures"].size(), 1u);
    }
  }
}

}  // namespace
}  // namespace kestrane::testing
