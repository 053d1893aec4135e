// How a turn answers once the search loop is over: the fixed current-news refusal, the static
// single-fact answer, the model's grounded answer with its guard against another search and
// the fallback text, and what every answer leaves in the trace and its file. Whole turns over
// the fakes show the compact judge settling a turn and the one follow-up search.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "backend/common/value.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/generation_types.h"
#include "backend/webanswer/evidence_selection.h"
#include "backend/webanswer/final_answer_prompt.h"
#include "backend/webanswer/synthesis_prompts.h"
#include "tests/server/agentic/agentic_fixture.h"
#include "tests/webanswer/compact/compact_replies.h"

namespace kestrane::testing {
namespace {

// Spelled out here, not taken from a shared constant. The retry test compares the whole second
// prompt with it and the whole-turn test looks for it inside the prompt, so a change of wording in
// the turn has to be made here as well.
const std::string RETRY_INSTRUCTION =
    "The previous answer attempt incorrectly requested another search even though retrieval is "
    "complete. Answer now from the supplied evidence. Do not mention this retry and do not "
    "output WEB_SEARCH.";
// Expected when both final-answer runs ask for a search and the review offers nothing to build a
// sentence from.
const std::string LAST_RESORT =
    "I couldn't verify the exact requested detail from the available evidence.";

// The order counts, because object_keys lists keys as the object iterates them and the tests
// compare whole vectors. The list assumes that the trace file was written; without one, trace_path
// is absent and the expected keys are put together by hand.
const std::vector<std::string> CLOSING_KEYS = {"trace_path", "images", "sources", "search_query"};

// Takes the vector by value, so the closing keys are appended to its own copy. The argument holds
// the keys that the answer itself contributes, in their expected order.
std::vector<std::string> keys_then_closing(std::vector<std::string> keys) {
  keys.insert(keys.end(), CLOSING_KEYS.begin(), CLOSING_KEYS.end());
  return keys;
}

// The outcome of a run that asked for a search instead of answering. With `emitted` false nothing
// has reached the page, so the turn may run the model again; with true the outcome has to stay as
// it is.
TurnOutcome search_request(const std::string& query, bool emitted = false) {
  return Json{{"text", ""}, {"tool_query", query}, {"emitted", emitted}};
}

// Setting `emitted` after run_outcome has filled the object puts it behind "text" and "stats", the
// order in which the key checks expect it.
TurnOutcome streamed_answer(const std::string& text) {
  TurnOutcome answer = run_outcome(text);
  answer["emitted"] = true;
  return answer;
}

// Pins the system prompt and the generation options of a final-answer run. The prompt itself is
// left to the caller, who adds equal_to for an exact match or containing for a fragment.
ModelStep final_answer_step(const std::string& label, TurnOutcome reply) {
  return ModelStep::continuations(label, std::move(reply))
      .with_system(std::string(GROUNDED_FINAL_SYSTEM_PROMPT))
      .with_options(grounded_answer_generation_options());
}

// `reply` is the judge's raw text, so the turn's own parsing of it is exercised too. Callers build
// it with the helpers from compact_replies.h.
ModelStep judge_step(const std::string& label, const std::string& reply) {
  return ModelStep::once(label, run_outcome(reply))
      .with_system(std::string(COMPACT_EVIDENCE_SYSTEM_PROMPT))
      .with_options(compact_evidence_generation_options());
}

// The late answer-shape classifier and a final check that finds no answer, as a turn runs
// them when the compact judge left the question open. The check compared the rows itself,
// so no primary anchor stands in for it and the model answers.
void add_final_check(FakeHost& host) {
  // The two steps go in after the judge steps and before the final-answer steps, which is where
  // the turn makes these calls.
  host.script.add(ModelStep::once("answer-shape classifier", run_outcome("SINGLE_FACT"))
                      .with_system(std::string(REVIEW_MODE_SYSTEM_PROMPT)));
  // An unready verdict with an empty follow-up query leaves the turn nothing to do but answer. The
  // prompt must say that no searches remain, so this helper fits turns that have used up both of
  // theirs by now, as its two callers have.
  host.script.add(
      ModelStep::once("final check",
                      run_outcome(R"({"answer_ready": false, "answer_shape": "single_fact", )"
                                  R"("candidate_comparison": "no row states the start date", )"
                                  R"("missing": "start date", "followup_query": ""})"))
          .containing("Searches remaining: 0."));
}

// --- the answer phase on its own ---

const std::string COUNCIL = "What did the Brenmoor council decide about the budget?";

// One finished search with two results on different hosts. The source numbers are what [1] and [2]
// in the answers point to, the query comes back as the outcome's search_query, and the empty
// review list gives a result_review_count of 0.
Json council_trace() {
  Json results = Json::array({Json{{"source_number", 1},
                                   {"title", "Council approves budget"},
                                   {"url", "https://citynews.example/budget"},
                                   {"snippet", "The Brenmoor council approved the budget."}},
                              Json{{"source_number", 2},
                                   {"title", "Budget statement"},
                                   {"url", "https://council.example/budget"},
                                   {"snippet", "The council approved the budget on Monday."}}});
  return Json{
      {"result_reviews", Json::array()},
      {"searches",
       Json::array({Json{{"query", "Brenmoor council budget decision"}, {"results", results}}})}};
}

// A current-news overview resting on one source: rejected for its sources.
Json one_source_news_review() {
  // The review claims to be ready, on target and confirmed, so that its single source is what gets
  // it refused. With the mode "mapped_claims" the same review is usable: its one claim is tied to
  // source 1, which gives "The council approved the budget [1]."
  return Json{{"answer_ready", true},
              {"answer_shape", "synthesis"},
              {"synthesis_intent", "current_news_overview"},
              {"direct_answer", "The council approved the budget."},
              {"target_match", true},
              {"supporting_sources", {1}},
              {"supporting_source_hosts", {"citynews.example"}},
              {"source_roles", {{{"source", 1}, {"role", "established_reporting"}}}},
              {"claim_support",
               {{{"claim", "The council approved the budget."},
                 {"sources", {1}},
                 {"status", "confirmed"}}}}};
}

// Puts a turn straight into the state the search loop would leave behind, so that
// deliver_final_answer can be called without run(). The base class is constructed first and
// destroyed last, so the host, folder and pinned clock outlive the turn that is built on them.
struct AnswerFixture : AgenticFixture {
  AgenticWebTurn turn;
  explicit AnswerFixture(const std::string& user_text = COUNCIL)
      : turn(host, {}, user_text, std::nullopt, nullptr, options()) {
    turn.trace = council_trace();
    // Must agree with the single search in council_trace. The turn total reports this counter and
    // does not recount the searches in the trace.
    turn.searches_used = 1;
    // PromptFollowsTheQualifiedSynthesisMode repeats this text and the target context below as
    // literals to build its expected prompts, so they have to change together.
    turn.search_context = "[1] Council approves budget\n[2] Budget statement";
    turn.target_context = "Target evidence candidates";
    turn.turn_started_at = "2026-03-01T10:00:00.000";
    // The same number as the second value AgenticFixture pins its clock to, so the turn starts at
    // the fixture's present moment.
    turn.turn_started = 5000.0;
  }
};

// The refusal is fixed text. It needs no model, and a page that has gone away does not change the
// outcome or the trace.
TEST(AgenticAnswer, RejectedCurrentNewsOverviewGetsTheFixedRefusal) {
  for (const bool page_gone : {false, true}) {
    SCOPED_TRACE(page_gone ? "page gone" : "page there");
    AnswerFixture f;
    // The qualified synthesis mode stays unset here. With a mode set, the same review leads to a
    // model answer in the next test.
    f.turn.final_review = one_source_news_review();
    // Makes every send fail, whatever the event, so nothing is recorded in `sent` for this round.
    if (page_gone) f.host.fail_send_when = [](const Json&) { return true; };
    const std::string refusal = std::string(REJECTED_NEWS_SOURCES_ANSWER);
    TurnOutcome outcome = f.turn.deliver_final_answer();
    // An empty log shows that no answer context was built and no model run was started.
    EXPECT_EQ(f.host.log, std::vector<std::string>{});
    // Whether the chunk went out or not, the refusal closes the turn and is saved.
    EXPECT_EQ(object_keys(outcome), keys_then_closing({"text", "emitted"}));
    EXPECT_EQ(outcome["text"], refusal);
    // True even in the round where the chunk could not be sent, and the key list above has no
    // "stopped" entry. A streamed model answer behaves differently: there a failed chunk marks the
    // outcome as stopped.
    EXPECT_EQ(outcome["emitted"], true);
    const std::vector<Json> chunks = {Json{{"type", "chunk"}, {"content", refusal}}};
    EXPECT_EQ(f.host.sent, page_gone ? std::vector<Json>{} : chunks);
    EXPECT_EQ(timing_stages(f.turn.trace),
              (std::vector<std::string>{"final_answer_static", "web_turn_total"}));
    // Only the presence of a reason is checked, so its wording can change without breaking this
    // test.
    const Json reason = timing_fields(f.turn.trace, "final_answer_static")["rejection_reason"];
    EXPECT_TRUE(reason.is_string() && !reason.get<std::string>().empty()) << reason;
    EXPECT_EQ(f.turn.trace["final_answer_preview"], refusal);
    EXPECT_EQ(f.saved_trace()["final_answer_preview"], refusal);
    EXPECT_EQ(outcome["search_query"], "Brenmoor council budget decision");
    // Both results of the search are listed, although the review rested on source 1 alone.
    EXPECT_EQ(outcome["sources"].size(), 2u);
  }
}

// Three states of the review and the synthesis mode, each leading to a different prompt builder.
// The rest of the delivery is the same for all of them, so the checks after the call are shared.
TEST(AgenticAnswer, PromptFollowsTheQualifiedSynthesisMode) {
  const Json review = one_source_news_review();
  const std::string reason = "missing_supporting_source";
  const std::string context = "[1] Council approves budget\n[2] Budget statement";
  // The expected prompt, built under the fixture's clock.
  using PromptOf = std::function<std::string()>;
  // The table is filled before any fixture exists. Each prompt is therefore held as a function and
  // built inside the loop, while that round's clock override is in force.
  struct Case {
    const char* name;
    std::string mode;
    std::string reason;
    Json final_review;
    PromptOf expected_prompt;
  } cases[] = {
      // A qualified synthesis is never refused as weak news.
      {"mapped claims", "mapped_claims", reason, review,
       [&] {
         return build_qualified_synthesis_answer_prompt(COUNCIL, context, review, reason,
                                                        council_trace());
       }},
      {"source grounded, no review", "source_grounded", reason, nullptr,
       [&] {
         // With no review this builder is expected to receive an empty object, while the ordinary
         // builder below gets a null one. The difference matters if the two prompts render them
         // differently.
         return build_source_grounded_synthesis_answer_prompt(COUNCIL, context, Json::object(),
                                                              reason, council_trace());
       }},
      {"ordinary, no review", "", "", nullptr,
       [&] {
         // This is the one builder of the three that also takes the target context.
         return build_final_answer_prompt(COUNCIL, context, Json(), "Target evidence candidates",
                                          council_trace());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerFixture f;
    f.turn.final_review = c.final_review;
    f.turn.qualified_synthesis_mode = c.mode;
    f.turn.qualified_synthesis_reason = c.reason;
    TurnOutcome reply = run_outcome("The council approved the budget [1].");
    reply["emitted"] = true;
    // equal_to compares the full prompt, so picking the wrong builder or passing a different
    // review, reason or context fails here.
    f.host.script.add(final_answer_step("final answer", reply).equal_to(c.expected_prompt()));
    TurnOutcome outcome = f.turn.deliver_final_answer();
    f.host.script.expect_finished();
    // The context is built once, before the model run, and there is no "reset" because the first
    // run already answered.
    EXPECT_EQ(f.host.log, (std::vector<std::string>{"context:final_web_answer", "continuations"}));
    ASSERT_EQ(f.host.continuation_calls.size(), 1u);
    const ContinuationOptions& options = f.host.continuation_calls[0];
    EXPECT_TRUE(options.stream_output);
    // The run is given the user's own question for its continuations, not the long evidence prompt
    // that was built around it.
    EXPECT_EQ(options.continuation_user_text, COUNCIL);
    EXPECT_TRUE(options.allow_continuations_with_suppressed_tool);
    // One entry per run. The tool is suppressed because the search phase is over, yet the option
    // above still allows continuations under that suppression.
    EXPECT_EQ(f.host.continuation_suppress_tool, std::vector<bool>{true});
    // The run's own outcome, then the context and the closing keys.
    EXPECT_EQ(object_keys(outcome), keys_then_closing({"text", "stats", "emitted", "context"}));
    EXPECT_EQ(outcome["text"], "The council approved the budget [1].");
    EXPECT_EQ(outcome["stats"], reply["stats"]);
    EXPECT_TRUE(outcome["context"].is_object());
    EXPECT_EQ(timing_stages(f.turn.trace),
              (std::vector<std::string>{"final_answer_model", "web_turn_total"}));
    EXPECT_EQ(timing_fields(f.turn.trace, "final_answer_model")["stats"]["finish_reason"], "stop");
    // The key is created when a search request is blocked. It is absent, not an empty list, when
    // the first run answers.
    EXPECT_FALSE(f.turn.trace.contains("final_answer_tool_retries"));
  }
}

// Once part of an answer is on the page, a second run would put different text after it. The
// outcome is handed back with its tool_query and partial text untouched.
TEST(AgenticAnswer, SearchRequestAfterVisibleTextIsNeitherRetriedNorReplaced) {
  AnswerFixture f;
  TurnOutcome reply = search_request("Brenmoor council budget vote", /*emitted=*/true);
  reply["text"] = "The council";
  // Just one run is scripted, and no retry is recorded in the trace below.
  f.host.script.add(final_answer_step("final answer", reply));
  TurnOutcome outcome = f.turn.deliver_final_answer();
  f.host.script.expect_finished();
  EXPECT_EQ(outcome["tool_query"], "Brenmoor council budget vote");
  EXPECT_EQ(outcome["text"], "The council");
  EXPECT_FALSE(outcome.contains("tool_retry_fallback"));
  EXPECT_FALSE(f.turn.trace.contains("final_answer_tool_retries"));
}

// Nothing was emitted by the first run, so a second one can take its place unseen. Its prompt is
// the first prompt, a blank line and the instruction, in exactly that form.
TEST(AgenticAnswer, RetryRepeatsThePromptWithTheInstructionOnAFreshCache) {
  AnswerFixture f;
  // Built from the turn's own fields before delivery starts, with a new council_trace() equal to
  // the one the turn holds at that point.
  const std::string prompt = build_final_answer_prompt(COUNCIL, f.turn.search_context, Json(),
                                                       f.turn.target_context, council_trace());
  f.host.script.add(
      final_answer_step("final answer", search_request("council vote")).equal_to(prompt));
  TurnOutcome retried = streamed_answer("The council approved the budget [1].");
  f.host.script.add(final_answer_step("final answer retry", retried)
                        .equal_to(prompt + "\n\n" + RETRY_INSTRUCTION));
  TurnOutcome outcome = f.turn.deliver_final_answer();
  f.host.script.expect_finished();
  // The context appears once, so the retry reuses it. The reset falls between the two runs, which
  // keeps the blocked attempt out of the second one.
  EXPECT_EQ(f.host.log, (std::vector<std::string>{"context:final_web_answer", "continuations",
                                                  "reset", "continuations"}));
  // The retry runs with the first run's settings.
  EXPECT_EQ(f.host.continuation_suppress_tool, (std::vector<bool>{true, true}));
  for (const ContinuationOptions& options : f.host.continuation_calls) {
    EXPECT_TRUE(options.stream_output);
    EXPECT_EQ(options.continuation_user_text, COUNCIL);
    EXPECT_TRUE(options.allow_continuations_with_suppressed_tool);
  }
  // The outcome is that of the second run: neither the first run's tool_query nor a fallback
  // marker is left in it.
  EXPECT_EQ(object_keys(outcome), keys_then_closing({"text", "stats", "emitted", "context"}));
  EXPECT_EQ(outcome["text"], retried["text"]);
  EXPECT_EQ(f.turn.trace["final_answer_tool_retries"],
            (Json::array(
                {Json{{"blocked_query", "council vote"}, {"reason", "search_already_complete"}}})));
}

// A model answer that breaks off because the page is gone still gets its closing keys and a trace
// file. A static single-fact answer in the same position gets neither, as
// StaticSingleFactAnswerWithThePageGoneSavesNothing shows.
TEST(AgenticAnswer, StoppedAnswerIsClosedAndSavedLikeAnyOther) {
  AnswerFixture f;
  f.host.script.add(final_answer_step("final answer", streamed_answer("The council approved")));
  // Fails the chunks and lets other event types through, so it is the delivery of the answer text
  // that stops the run.
  f.host.fail_send_when = [](const Json& event) { return event.value("type", "") == "chunk"; };
  TurnOutcome outcome = f.turn.deliver_final_answer();
  f.host.script.expect_finished();
  EXPECT_EQ(outcome["stopped"], true);
  EXPECT_EQ(outcome["stop_reason"], "client_disconnected");
  EXPECT_TRUE(outcome["context"].is_object());
  ASSERT_EQ(f.trace_files().size(), 1u);
  EXPECT_EQ(outcome["trace_path"], f.trace_files()[0].string());
  // The preview holds the text the run had produced, even though the page did not receive it.
  EXPECT_EQ(f.saved_trace()["final_answer_preview"], "The council approved");
  EXPECT_EQ(timing_stages(f.turn.trace),
            (std::vector<std::string>{"final_answer_model", "web_turn_total"}));
}

// Two search requests in a row end the attempts, and the turn writes the answer itself from what
// the review holds. The cases go from the strongest material, an accepted answer, down to none at
// all.
TEST(AgenticAnswer, FallbackWhenBothRunsAskForASearch) {
  const std::string library = "How much is the Brenmoor library card fee?";
  // The sources are listed as 2, 1 on purpose. The fallback cites the first one in the list, so
  // "The card fee is $40." becomes "The card fee is $40 [2]." and not [1].
  const Json accepted = {{"answer_ready", true},
                         {"answer_shape", "single_fact"},
                         {"direct_answer", "The card fee is $40."},
                         {"supporting_sources", {2, 1}},
                         {"supporting_quote", "Library card fee: $40"},
                         {"target_match", true},
                         {"source_requirement", "official_or_primary"},
                         {"source_authority", "official"}};
  // The same review, but its answer already carries [1]. It has to stay as written: adding [2] or
  // replacing the number would alter a citation that is already there.
  Json cited = accepted;
  cited["direct_answer"] = "The card fee is $40 [1].";
  // The note speaks about the search results, which the user did not see. The expected fallback
  // turns it into a statement about the request: "The request may refer to two libraries named
  // Brenmoor."
  const Json clarifying_note = {
      {"answer_ready", false},
      {"insufficient_answer_note", "The search results mention two libraries named Brenmoor."}};
  struct Case {
    const char* name;
    std::string user_text;
    Json review;
    std::string mode;
    std::string fallback;
  } cases[] = {
      {"accepted answer, cited with its first source", library, accepted, "",
       "The card fee is $40 [2]."},
      {"an answer that already cites one source stays", library, cited, "",
       "The card fee is $40 [1]."},
      {"first usable claim", COUNCIL, one_source_news_review(), "mapped_claims",
       "The council approved the budget [1]."},
      {"uncertainty note", library, clarifying_note, "",
       "The request may refer to two libraries named Brenmoor."},
      {"nothing to go on", library, nullptr, "", LAST_RESORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerFixture f(c.user_text);
    f.turn.search_context = "";
    f.turn.final_review = c.review;
    f.turn.qualified_synthesis_mode = c.mode;
    // A reason goes with a mode, so the cases without a mode leave it unset.
    if (!c.mode.empty()) f.turn.qualified_synthesis_reason = "missing_supporting_source";
    // The two requests use different queries, so the trace check below can tell which of them was
    // recorded as blocked.
    f.host.script.add(final_answer_step("final answer", search_request("card fee 2026")));
    f.host.script.add(final_answer_step("retry", search_request("card fee")));
    TurnOutcome outcome = f.turn.deliver_final_answer();
    f.host.script.expect_finished();
    // Exactly one chunk reaches the page. The two blocked runs leave no visible sign.
    EXPECT_EQ(f.host.sent, (std::vector<Json>{{{"type", "chunk"}, {"content", c.fallback}}}));
    // There is no "stats" key, since the text did not come from a run, and no "tool_query", so a
    // caller does not take the outcome for a search request.
    EXPECT_EQ(object_keys(outcome),
              keys_then_closing({"text", "emitted", "tool_retry_fallback", "context"}));
    EXPECT_EQ(outcome["text"], c.fallback);
    // The fallback has no statistics, so its timing has none either.
    EXPECT_EQ(timing_fields(f.turn.trace, "final_answer_model"), Json::object());
    // Only the first request is listed, the one that led to a retry. The second shows up in the
    // outcome as tool_retry_fallback instead.
    EXPECT_EQ(f.turn.trace["final_answer_tool_retries"],
              (Json::array({Json{{"blocked_query", "card fee 2026"},
                                 {"reason", "search_already_complete"}}})));
    EXPECT_EQ(f.turn.trace["final_answer_preview"], c.fallback);
  }
}

// The turn total and the trace file are bookkeeping around the answer. The cases vary the recorded
// reviews and the folder while the model's answer stays the same.
TEST(AgenticAnswer, TurnTotalAndTraceFileOfAnAnswer) {
  struct Case {
    const char* name;
    // Runs after the fixture is complete, so it can replace the trace or the folder that the
    // fixture set up.
    std::function<void(AnswerFixture&)> setup;
    long long review_count;
    bool saved;
  } cases[] = {
      {"two reviews, file written",
       [](AnswerFixture& f) {
         // The reviews are empty objects because only their number goes into the turn total.
         f.turn.trace["result_reviews"] = Json::array({Json::object(), Json::object()});
       },
       2, true},
      {"no reviews recorded and nothing searched",
       [](AnswerFixture& f) { f.turn.trace = Json::object(); }, 0, false},
      {"the file cannot be written",
       [](AnswerFixture& f) {
         // A regular file stands where a folder is needed, so "traces" cannot be created beneath
         // it. The temporary stream closes at the end of its statement, which means the file
         // exists before the host is pointed at it.
         const std::filesystem::path blocker = f.dir.path() / "not-a-folder";
         std::ofstream(blocker) << "x";
         f.host.folder = blocker / "traces";
       },
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerFixture f;
    c.setup(f);
    f.host.script.add(
        final_answer_step("final answer", streamed_answer("The council agreed [1].")));
    TurnOutcome outcome = f.turn.deliver_final_answer();
    f.host.script.expect_finished();
    // searches_used is 1 in all three cases, including the one whose trace was emptied, because it
    // comes from the turn's counter. The review count is read from the trace and is 0 when the
    // list is missing.
    EXPECT_EQ(timing_fields(f.turn.trace, "web_turn_total"),
              (Json{{"searches_used", 1}, {"result_review_count", c.review_count}}));
    // The answer stands either way; only a written file is named.
    EXPECT_EQ(outcome["text"], "The council agreed [1].");
    // trace_path sits between "context" and "images", so it has to be added in the middle for the
    // saved case and left out for the others.
    std::vector<std::string> keys = {"text", "stats", "emitted", "context"};
    if (c.saved) keys.push_back("trace_path");
    keys.insert(keys.end(), {"images", "sources", "search_query"});
    EXPECT_EQ(object_keys(outcome), keys);
    if (c.saved) {
      ASSERT_EQ(f.trace_files().size(), 1u);
      EXPECT_EQ(outcome["trace_path"], f.trace_files()[0].string());
    }
  }
}

// The script matches JudgedFactIsAnsweredWithoutAModelAnswer, except that the chunk cannot be
// sent. The turn then ends as stopped, without the closing steps that a delivered answer goes
// through.
TEST(AgenticAnswer, StaticSingleFactAnswerWithThePageGoneSavesNothing) {
  AgenticFixture f;
  f.host.script.add(
      AgenticFixture::router_step("When does the Zephyr Gala 2026 start?",
                                  AgenticFixture::router_query("Zephyr Gala 2026 start date")));
  const std::string sentence = "The Zephyr Gala 2026 starts on May 9, 2026.";
  f.host.search->script_searches(
      {{{SearchResult{"Zephyr Gala 2026", "https://gala.zephyr.example/", sentence, ""},
         SearchResult{"Zephyr Gala dates", "https://events.city.example/gala", sentence, ""}},
        nullptr}});
  f.host.script.add(judge_step("compact judge", reply({{"ROW", "1"},
                                                       {"CORROBORATING_ROW", "2"},
                                                       {"EVENT_STATUS", "VERIFIED"},
                                                       {"RESPONSE", sentence}})));
  // The search status events still go through, so the turn gets as far as the answer before it
  // finds the page gone.
  f.host.fail_send_when = [](const Json& event) { return event.value("type", "") == "chunk"; };
  AgenticWebTurn turn(f.host, {}, "When does the Zephyr Gala 2026 start?", std::nullopt, nullptr,
                      f.options());
  TurnOutcome outcome = turn.run();
  f.host.script.expect_finished();
  // The comparison covers the whole object: the text is empty and there is no trace_path, sources
  // or search_query.
  EXPECT_EQ(outcome, STOPPED_OUTCOME);
  EXPECT_TRUE(f.trace_files().empty());
  const std::vector<std::string> stages = timing_stages(turn.trace);
  // Neither the turn total nor the static answer is timed, so a stopped turn is not counted as an
  // answered one in the trace.
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "web_turn_total"), 0);
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "final_answer_static_grounded"), 0);
  EXPECT_FALSE(turn.trace.contains("final_answer_preview"));
}

// --- whole turns ---

const std::string GALA = "When does the Zephyr Gala 2026 start?";
const std::string GALA_QUERY = "Zephyr Gala 2026 start date";
const std::string GALA_SENTENCE = "The Zephyr Gala 2026 starts on May 9, 2026.";
// The sentence the judge's prompt must contain once no search is left. It is matched as a
// fragment, so the text around it may change.
const std::string NO_SEARCH_RULE =
    "No retrieval round remains. Never use SEARCH; choose ANSWER, CLARIFY, or SLOW.";

FakeSearch::ScriptedSearch found(std::vector<SearchResult> results) {
  return {std::move(results), nullptr};
}

// The same dated sentence on two hosts: enough to judge from the snippets.
std::vector<SearchResult> two_host_rows() {
  return {SearchResult{"Zephyr Gala 2026", "https://gala.zephyr.example/", GALA_SENTENCE, ""},
          SearchResult{"Zephyr Gala dates", "https://events.city.example/gala", GALA_SENTENCE, ""}};
}

// Two pages on the same host, so the second row does not confirm the first independently. The
// tests use these rows where the judge leaves the question open and the model has to answer.
std::vector<SearchResult> one_host_rows() {
  return {SearchResult{"Zephyr Gala 2026", "https://gala.zephyr.example/", GALA_SENTENCE, ""},
          SearchResult{"Zephyr Gala programme", "https://gala.zephyr.example/programme",
                       "The Zephyr Gala 2026 programme starts on May 9, 2026.", ""}};
}

// Events are compared as whole objects, so these helpers must hold the exact keys. A search is
// announced under "status" and "query", while the reading notice below uses "message".
Json searching(const std::string& query) {
  return Json{{"type", "status"}, {"status", "searching"}, {"query", query}};
}
// Follows the singular and plural of the notice: 1 gives "Reading 1 source" and 2 gives "Reading 2
// sources".
Json reading(int count) {
  return Json{
      {"type", "status"},
      {"message", "Reading " + std::to_string(count) + (count == 1 ? " source" : " sources")}};
}
Json chunk(const std::string& text) { return Json{{"type", "chunk"}, {"content", text}}; }

// Adds up the three ways the fake host records a model call, so an extra call of any of these
// kinds changes the total.
size_t model_calls(const FakeHost& host) {
  return host.hidden_calls.size() + host.answer_calls.size() + host.continuation_calls.size();
}

// A clarifying question from the judge is itself the answer: it is sent as a chunk, and no final
// check or answer run follows.
TEST(AgenticTurn, CompactJudgeClarificationEndsTheTurn) {
  AgenticFixture f;
  f.host.script.add(AgenticFixture::router_step(GALA, AgenticFixture::router_query(GALA_QUERY)));
  f.host.search->script_searches({found(two_host_rows())});
  const std::string question = "Which Zephyr Gala do you mean?";
  f.host.script.add(judge_step("compact judge", clarify_reply({{"RESPONSE", question}})));
  AgenticWebTurn turn(f.host, {}, GALA, std::nullopt, nullptr, f.options());
  TurnOutcome outcome = turn.run();
  f.host.script.expect_finished();
  // The router and the judge.
  EXPECT_EQ(model_calls(f.host), 2u);
  EXPECT_EQ(f.host.sent, (std::vector<Json>{searching(GALA_QUERY), reading(2), chunk(question)}));
  EXPECT_EQ(object_keys(outcome), keys_then_closing({"text", "emitted"}));
  EXPECT_EQ(outcome["text"], question);
  Json saved = f.saved_trace();
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["compact_clarification"], question);
  // The judge's verdict is not stored as a result review, which is why the turn total below counts
  // 0 of them after one search.
  EXPECT_EQ(saved["result_reviews"], Json::array());
  EXPECT_EQ(timing_fields(turn.trace, "final_answer_static_clarification"),
            (Json{{"clarification", true}}));
  EXPECT_EQ(timing_fields(turn.trace, "web_turn_total"),
            (Json{{"searches_used", 1}, {"result_review_count", 0}}));
}

// Two hosts state the same date and the judge confirms it, so its sentence is sent as the answer.
// This saves both the page fetches and the final model run.
TEST(AgenticTurn, JudgedFactIsAnsweredWithoutAModelAnswer) {
  AgenticFixture f;
  f.host.script.add(AgenticFixture::router_step(GALA, AgenticFixture::router_query(GALA_QUERY)));
  f.host.search->script_searches({found(two_host_rows())});
  f.host.script.add(judge_step("compact judge", reply({{"ROW", "1"},
                                                       {"CORROBORATING_ROW", "2"},
                                                       {"EVENT_STATUS", "VERIFIED"},
                                                       {"RESPONSE", GALA_SENTENCE}})));
  AgenticWebTurn turn(f.host, {}, GALA, std::nullopt, nullptr, f.options());
  TurnOutcome outcome = turn.run();
  f.host.script.expect_finished();
  EXPECT_EQ(model_calls(f.host), 2u);
  // The judge's sentence with the citation of its ROW placed before the full stop. The
  // corroborating row is not cited in the text.
  const std::string answer = "The Zephyr Gala 2026 starts on May 9, 2026 [1].";
  EXPECT_EQ(f.host.sent, (std::vector<Json>{searching(GALA_QUERY), reading(2), chunk(answer)}));
  EXPECT_EQ(object_keys(outcome), keys_then_closing({"text", "emitted", "static_grounded"}));
  EXPECT_EQ(outcome["text"], answer);
  EXPECT_EQ(outcome["static_grounded"], true);
  EXPECT_EQ(outcome["search_query"], GALA_QUERY);
  EXPECT_EQ(outcome["sources"].size(), 2u);
  // The snippets sufficed: the pages were never read.
  EXPECT_EQ(f.host.search->page_calls().size(), 0u);
  Json saved = f.saved_trace();
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(outcome["trace_path"], f.trace_files()[0].string());
  EXPECT_EQ(turn.trace["target_content_fetch_skips"].size(), 1u);
  // The stage is timed even though nothing was fetched, and `deferred` sets this apart from a
  // fetch that found no pages.
  EXPECT_EQ(timing_fields(turn.trace, "target_content_fetches"),
            (Json{{"searches_used", 1}, {"fetch_count", 0}, {"deferred", true}}));
  EXPECT_EQ(saved["target_content_fetches"], Json::array());
  // Both rows count as support here, ROW first and CORROBORATING_ROW second, although the answer
  // cites just the first.
  EXPECT_EQ(timing_fields(turn.trace, "final_answer_static_grounded"),
            (Json{{"supporting_sources", Json::array({1, 2})}}));
  EXPECT_EQ(saved["final_answer_preview"], answer);
  EXPECT_EQ(timing_fields(turn.trace, "web_turn_total")["searches_used"], 1);
}

// The first search finds nothing, a reworded second one finds rows on one host, and the judge
// leaves the question to the model. The cases then cover the three ways the final-answer runs can
// end.
TEST(AgenticTurn, EmptySearchRetriedThenTheModelAnswers) {
  const std::string framed = "Can you tell me when the Zephyr Gala 2026 starts?";
  // What is left of the question once "Can you tell me when the" and the question mark are
  // dropped. The name, the year and the verb survive, so the retry still looks for the same event.
  const std::string retry_query = "Zephyr Gala 2026 starts";
  const std::string answer = "The gala starts on May 9, 2026 [1].";
  struct Case {
    const char* name;
    std::vector<TurnOutcome> runs;  // the final answer's runs, in order
    std::string text;
    bool fallback;
  } cases[] = {
      {"the answer streams", {streamed_answer(answer)}, answer, false},
      {"a search request, then the answer",
       {search_request("x"), streamed_answer(answer)},
       answer,
       false},
      {"a search request twice", {search_request("x"), search_request("y")}, LAST_RESORT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgenticFixture f;
    // The router returns the user's full question as its query. That conversational wording is
    // what gives the retry something to strip.
    f.host.script.add(AgenticFixture::router_step(framed, AgenticFixture::router_query(framed)));
    // An empty first round and a filled second one. A third search would have no scripted result.
    f.host.search->script_searches({found({}), found(one_host_rows())});
    f.host.script.add(judge_step("compact judge", slow_reply({{"REVIEW_MODE", "SINGLE_FACT"}})));
    // The judge left it open: the final check reviews both rounds first.
    add_final_check(f.host);
    f.host.script.add(final_answer_step("final answer", c.runs[0]).containing(framed));
    if (c.runs.size() > 1) {
      f.host.script.add(
          final_answer_step("final answer retry", c.runs[1]).containing(RETRY_INSTRUCTION));
    }
    AgenticWebTurn turn(f.host, {}, framed, std::nullopt, nullptr, f.options());
    TurnOutcome outcome = turn.run();
    f.host.script.expect_finished();
    // The four fixed calls are the router, the judge, the answer-shape classifier and the final
    // check. One or two answer runs come on top, so the total is 5 or 6.
    EXPECT_EQ(model_calls(f.host), 4 + c.runs.size());

    // No reading notice follows the empty search. The single chunk at the end holds in the retry
    // cases too, because a blocked run sends nothing.
    std::vector<Json> expected_sent = {searching(framed),
                                       Json{{"type", "status"}, {"message", "Finding sources..."}},
                                       searching(retry_query), reading(2), chunk(c.text)};
    EXPECT_EQ(f.host.sent, expected_sent);
    EXPECT_EQ(outcome["text"], c.text);
    EXPECT_EQ(outcome.contains("tool_retry_fallback"), c.fallback);
    EXPECT_FALSE(outcome.contains("tool_query"));
    EXPECT_TRUE(outcome["context"].is_object());
    // The outcome names the first query, not the reworded one that found the sources.
    EXPECT_EQ(outcome["search_query"], framed);
    if (c.fallback) {
      EXPECT_EQ(object_keys(outcome),
                keys_then_closing({"text", "emitted", "tool_retry_fallback", "context"}));
    } else {
      EXPECT_EQ(object_keys(outcome), keys_then_closing({"text", "stats", "emitted", "context"}));
    }

    Json saved = f.saved_trace();
    ASSERT_TRUE(saved.is_object());
    // searches_used is 1 because the entry is written between the two searches, before the retry
    // itself is counted.
    EXPECT_EQ(turn.trace["zero_result_retries"],
              (Json::array({Json{{"searches_used", 1},
                                 {"from_query", framed},
                                 {"query", retry_query},
                                 {"reason", "target_preserving_conversational_deframing"}}})));
    // The empty search gave the judge nothing to look at, so there is one candidate round and it
    // belongs to the second search.
    ASSERT_EQ(turn.trace["compact_evidence_candidate_rounds"].size(), 1u);
    EXPECT_EQ(turn.trace["compact_evidence_candidate_rounds"][0]["searches_used"], 2);
    // Both searches count, the empty one included. The one review comes from the final check.
    EXPECT_EQ(timing_fields(turn.trace, "web_turn_total"),
              (Json{{"searches_used", 2}, {"result_review_count", 1}}));
    EXPECT_EQ(timing_fields(turn.trace, "final_answer_model").contains("stats"), !c.fallback);
    if (c.runs.size() > 1) {
      EXPECT_EQ(
          turn.trace["final_answer_tool_retries"],
          (Json::array({Json{{"blocked_query", "x"}, {"reason", "search_already_complete"}}})));
      // A fresh prompt cache, then the same prompt with the retry instruction.
      ASSERT_EQ(f.host.log.back(), "continuations");
      EXPECT_EQ(f.host.log[f.host.log.size() - 2], "reset");
      const std::vector<std::string> stages = timing_stages(turn.trace);
      // The blocked run and its retry share a single timing entry, so that stage covers both.
      EXPECT_EQ(std::count(stages.begin(), stages.end(), "final_answer_model"), 1);
    } else {
      EXPECT_FALSE(turn.trace.contains("final_answer_tool_retries"));
    }
    EXPECT_EQ(saved["final_answer_preview"], c.text);
  }
}

// The judge may ask for one more search of its own. The first request is carried out and the
// second, made after the rounds are used up, is recorded as a rejection while the turn goes on to
// answer.
TEST(AgenticTurn, CompactFollowupSearchIsGrantedOnceThenRefused) {
  AgenticFixture f;
  // Keeps the event, the year and "start" from the first query and adds a place. That is the added
  // specificity the recorded reason names.
  const std::string followup = "Zephyr Gala 2026 start Harbour Pavilion";
  f.host.script.add(AgenticFixture::router_step(GALA, AgenticFixture::router_query(GALA_QUERY)));
  f.host.search->script_searches({found(two_host_rows()), found(one_host_rows())});
  f.host.script.add(judge_step("round one judge", search_reply({{"RESPONSE", followup}})));
  // The prompt already forbids another search, yet the scripted reply asks for one. The turn
  // therefore has to enforce the limit itself and cannot rely on the judge obeying.
  f.host.script.add(
      judge_step("round two judge", search_reply({{"RESPONSE", "Zephyr Gala 2026 programme"}}))
          .containing(NO_SEARCH_RULE));
  const std::string answer = "The Zephyr Gala 2026 starts on May 9, 2026 [1].";
  add_final_check(f.host);
  f.host.script.add(final_answer_step("final answer", streamed_answer(answer)));
  AgenticWebTurn turn(f.host, {}, GALA, std::nullopt, nullptr, f.options());
  TurnOutcome outcome = turn.run();
  f.host.script.expect_finished();
  // The router, two judge rounds, the classifier, the final check and one answer run.
  EXPECT_EQ(model_calls(f.host), 6u);
  // Two pairs of a search and a reading notice, then the answer. The reading notices at positions
  // 1 and 3 are counted but not compared.
  ASSERT_EQ(f.host.sent.size(), 5u);
  EXPECT_EQ(f.host.sent[0], searching(GALA_QUERY));
  EXPECT_EQ(f.host.sent[2], searching(followup));
  EXPECT_EQ(f.host.sent[4], chunk(answer));
  EXPECT_EQ(outcome["text"], answer);

  // proposed_query and query are the same, so the judge's wording was searched as it stood.
  // searches_used is the count before that search ran.
  EXPECT_EQ(turn.trace["compact_followup_queries"],
            (Json::array({Json{{"searches_used", 1},
                               {"from_query", GALA_QUERY},
                               {"proposed_query", followup},
                               {"query", followup},
                               {"reason", "model_target_preserving_specificity"}}})));
  // from_query is now the follow-up, the latest query that was searched. The refused query appears
  // here and not among the sent events.
  EXPECT_EQ(turn.trace["compact_followup_rejections"],
            (Json::array({Json{{"searches_used", 2},
                               {"from_query", followup},
                               {"query", "Zephyr Gala 2026 programme"},
                               {"reason", "compact_followup_round_unavailable"}}})));
  EXPECT_EQ(turn.trace["compact_evidence_candidate_rounds"].size(), 2u);
  EXPECT_EQ(timing_fields(turn.trace, "web_turn_total"),
            (Json{{"searches_used", 2}, {"result_review_count", 1}}));
  EXPECT_TRUE(f.saved_trace().is_object());
}

}  // namespace
}  // namespace kestrane::testing
