// The turn after its search loop, phase by phase over a hand-built turn state: whether the
// final check runs and what it is shown, what its review settles, the one repair pass, and
// the qualified-synthesis choice with its verification call.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "backend/core/generation_types.h"
#include "backend/server/agentic_turn.h"
#include "backend/server/server_settings.h"
#include "backend/webanswer/result_review.h"
#include "backend/webanswer/search_trace.h"
#include "backend/webanswer/system_prompts.h"
#include "tests/server/agentic/agentic_fixture.h"
#include "tests/webanswer/compact/compact_replies.h"

namespace kestrane::testing {
namespace {

// The question most tests here ask. The rows built below repeat its words Zephyr Harbor ferry
// timetable in title, URL and snippet, so every row is on topic for it.
const std::string USER_TEXT = "What changed in the Zephyr Harbor ferry timetable?";
// Indexed by source number minus one, so url(n) accepts 1 to 5 only. A test that wants a sixth row
// must add a host first, because the lookup is unchecked.
const std::vector<std::string> HOSTS = {"alpha.example", "beta.example", "gamma.example",
                                        "delta.example", "epsilon.example"};
// The marker the step builders below hand to with_system for the full check, the repair and the
// verification, the three calls that carry no system prompt. The synthesis review names its real
// prompt instead.
const std::string NO_SYSTEM_PROMPT = "<none>";

std::string title(int n) { return "Zephyr Harbor ferry timetable update " + std::to_string(n); }
std::string url(int n) {
  return "https://" + HOSTS[n - 1] + "/zephyr-harbor-ferry-timetable-" + std::to_string(n);
}
std::string snippet(int n) {
  return "The Zephyr Harbor ferry timetable adds sailing " + std::to_string(n) + ".";
}

// One search with `count` results on distinct hosts, as trace and as grounding items.
Json evidence_trace(int count) {
  Json results = Json::array();
  // Numbering starts at 1 and matches grounding_block, so "source_number" 2 in the trace and "[2]"
  // in the prompt text are the same result. Reviews cite sources by these numbers.
  for (int n = 1; n <= count; ++n) {
    results.push_back(Json{{"source_number", n},
                           {"title", title(n)},
                           {"url", url(n)},
                           {"snippet", snippet(n)},
                           {"page_excerpt", ""}});
  }
  // All results sit in one search entry whatever the count, even for turns that say two searches
  // were used: the number of searches is kept apart, in the turn's searches_used.
  return Json{{"user_text", USER_TEXT},
              {"timings", Json::array()},
              {"result_reviews", Json::array()},
              {"target_content_fetches", Json::array()},
              {"searches", Json::array({Json{{"query", "zephyr harbor ferry timetable"},
                                             {"results", std::move(results)}}})}};
}
// The prompt form of a result: "[1]" and the title, then a URL line and a Snippet line. It has to
// agree with the trace row of the same number, as scoping picks numbers from the trace and quotes
// text from these blocks.
std::string grounding_block(int n) {
  return "[" + std::to_string(n) + "] " + title(n) + "\nURL: " + url(n) +
         "\nSnippet: " + snippet(n);
}
std::string grounding_items(int count) {
  std::string text;
  // The newline goes before each block but the first, so the text has no trailing newline and a
  // count of 0 gives an empty string.
  for (int n = 1; n <= count; ++n) text += (n > 1 ? "\n" : "") + grounding_block(n);
  return text;
}

// A turn after the loop: both searches used, three sources gathered.
void give_two_searches_of_evidence(AgenticWebTurn& t) {
  // Sets search_context by hand because the tests that use this call a later phase directly. In a
  // full run prepare_final_check fills it from the search blocks, and without it the repair
  // decision would see no grounding items.
  t.trace = evidence_trace(3);
  t.searches_used = 2;
  t.search_context = grounding_items(3);
}

// A turn whose loop gathered `count` results, in its trace and as one search block.
void use_loop_results(AgenticWebTurn& t, int count) {
  // Fills the blocks but not search_context, which prepare_final_check derives from them.
  // searches_used is left alone too, so the caller sets it.
  t.trace = evidence_trace(count);
  t.search_blocks = {grounding_items(count)};
}

// The sources may be passed in braces: {1} becomes the JSON array [1], the same as
// Json::array({1}).
Json claim(const std::string& text, Json sources, const std::string& status = "confirmed") {
  return Json{{"claim", text}, {"sources", std::move(sources)}, {"status", status}};
}

// The model's review object: a target-matched partial synthesis with two confirmed claims
// on two hosts, missing the prices; `changes` override or add fields (null removes one).
Json review_object(const Json& changes = Json::object()) {
  // The base is chosen to sit just short of acceptance: not ready and not complete, yet with
  // everything a qualified partial answer needs. A test changes one or two fields to tip it either
  // way.
  Json object{{"answer_ready", false},
              {"answer_shape", "synthesis"},
              {"synthesis_intent", "other"},
              {"direct_answer", "Two sailings were added [1][2]."},
              {"supporting_sources", Json::array({1, 2})},
              {"target_match", true},
              {"coverage_complete", false},
              {"claim_support", Json::array({claim("Sailing 1 was added", Json::array({1})),
                                             claim("Sailing 2 was added", Json::array({2}))})},
              {"unsupported_or_speculative_claims", Json::array()},
              {"missing", "prices"},
              {"followup_query", ""}};
  // A null in `changes` deletes the key instead of storing null. {"target_match", nullptr}
  // therefore gives a review that never mentions the target match, ten fields instead of eleven,
  // which is not the same as one that says false.
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) {
      object.erase(key);
    } else {
      // Also adds keys the base lacks, such as "clarification_required" and
      // "clarification_question".
      object[key] = value;
    }
  }
  return object;
}
// The same as a parsed review, the form the turn keeps.
Json parsed(const Json& changes = Json::object()) {
  // Skips the turn's own parsing. Use it to place a review in the turn's state, and review_reply
  // where the turn should read the model's text itself.
  return full_review_record(review_object(changes), "json");
}
// The same as a model reply.
TurnOutcome review_reply(const Json& changes = Json::object()) {
  // Dumped to text, so the phase under test has to parse it, and its record can be compared with
  // the exact string the model returned.
  return run_outcome(json_dumps(review_object(changes)));
}

// Flips two flags and leaves the base's two claims, two sources and target match. "missing" still
// says "prices", and the tests below see the review accepted all the same.
const Json ACCEPTED = Json{{"answer_ready", true}, {"coverage_complete", true}};
// Removes the field, see review_object. A synthesis whose target match is unstated is not a usable
// partial, so it is sent to repair, and if it stays unstated the verification call has to settle
// it.
const Json UNSTATED_MATCH = Json{{"target_match", nullptr}};
// Changes the shape and empties the claims but leaves answer_ready false: a well-formed review
// that is not accepted and is not repaired either.
const Json SINGLE_FACT = Json{{"answer_shape", "single_fact"}, {"claim_support", Json::array()}};

// Taken from default settings at the time of the call, so the expected options follow the defaults
// and need no copy here.
Json judgment_options() { return ProcessSettings().judgment_generation_options(); }

// The final check's prompt always shows the budget spent, whatever the count.
ModelStep final_check_step(bool synthesis, TurnOutcome answer, int searches_used = 2) {
  ModelStep step = ModelStep::once("final check", std::move(answer));
  // Remaining is 0 even when one search was used: for searches_used 1 the prompt must hold
  // "Searches used: 1. Searches remaining: 0.", so the model is not invited to ask for the search
  // it did not use.
  step.containing("Searches used: " + std::to_string(searches_used) + ". Searches remaining: 0.");
  // The two kinds differ in system prompt and options, so a turn that picks the wrong kind fails
  // on its step. The full check has no system prompt and is told apart by the heading over its
  // evidence.
  if (synthesis) {
    step.with_system(std::string(SYNTHESIS_REVIEW_SYSTEM_PROMPT))
        .with_options(synthesis_review_generation_options());
  } else {
    step.with_system(NO_SYSTEM_PROMPT)
        .with_options(judgment_options())
        .containing("Web results gathered so far:");
  }
  return step;
}
// Used after both kinds of final check: a synthesis that goes to repair also gets no system prompt
// and the plain judgment options. As those match the full check's, the quoted sentence is what
// identifies the repair prompt.
ModelStep repair_step(TurnOutcome answer) {
  ModelStep step = ModelStep::once("repair", std::move(answer));
  step.with_system(NO_SYSTEM_PROMPT)
      .with_options(judgment_options())
      .containing("This is a focused repair pass over the existing evidence.");
  return step;
}
// The reply is plain text, not a JSON review: one line that answers PARTIAL_TARGET_MATCH with true
// or false.
ModelStep verification_step(const std::string& answer) {
  ModelStep step = ModelStep::once("verification", run_outcome(answer));
  step.with_system(NO_SYSTEM_PROMPT)
      .with_options(judgment_options())
      .containing("PARTIAL_TARGET_MATCH: true|false");
  return step;
}

// A turn whose loop is over: two searches' worth of state over one set of results.
class AfterLoopTest : public ::testing::Test {
 protected:
  // Points the host's folder at the temporary directory, where the tests look for a saved trace or
  // for its absence.
  AfterLoopTest() {
    host.folder = dir.path();
    use_results(3);
    turn.searches_used = 2;
  }

  // Replaces the trace and the blocks together, so a test can call it again with another count and
  // the constructor's three results are gone from both.
  void use_results(int count) { use_loop_results(turn, count); }

  // The phases after the loop up to the answer; the outcome of one that ended the turn.
  std::optional<TurnOutcome> after_loop() {
    // The order is fixed because each phase leaves state for the next: the preparation decides
    // final_check_runs and builds the contexts, the review sets repair_runs and repair_candidate,
    // and the verification reads the reviews that remain. A value from a phase means the turn is
    // over, so the later ones must not run.
    if (auto ended = turn.prepare_final_check()) return ended;
    if (auto ended = turn.final_check_review()) return ended;
    if (auto ended = turn.review_repair()) return ended;
    return turn.verify_partial_synthesis();
  }

  // A reference into the live trace. On a trace without the key, the lookup adds it as null, which
  // counts as empty with size 0.
  Json& reviews() { return turn.trace["result_reviews"]; }
  long long count(const std::string& entry) {
    return static_cast<long long>(std::count(host.log.begin(), host.log.end(), entry));
  }

  // Declaration order matters for these three: the turn is built with a reference to the host, so
  // the host must come first and be destroyed after it.
  TempDir dir;
  FakeHost host;
  AgenticWebTurn turn{host, {}, USER_TEXT, 42};
};

// --- final-check preparation ---

struct GateCase {
  const char* name;
  // Called after the usual loop results are in place, so a case can replace any of them.
  std::function<void(AgenticWebTurn&)> setup;
  bool runs;
};

TEST_F(AfterLoopTest, FinalCheckRunsOnlyWithoutAnAnswerReadyReviewOrEarlyStop) {
  // Three cases run the check: no review, a review that is not answer-ready and an empty review
  // object. Three skip it: an accepted review, an early stop, and blocks of nothing but spaces,
  // which count as no evidence.
  const std::vector<GateCase> cases = {
      {"no review yet", [](AgenticWebTurn&) {}, true},
      {"evidence review not answer-ready", [](AgenticWebTurn& t) { t.evidence_review = parsed(); },
       true},
      {"empty evidence review", [](AgenticWebTurn& t) { t.evidence_review = Json::object(); },
       true},
      {"answer-ready evidence review",
       [](AgenticWebTurn& t) { t.evidence_review = parsed(ACCEPTED); }, false},
      {"qualified early stop",
       [](AgenticWebTurn& t) { t.qualified_synthesis_early_stop = parsed(); }, false},
      {"no grounding items", [](AgenticWebTurn& t) { t.search_blocks = {"  "}; }, false},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host and turn for each case, since the flags and the log would otherwise carry over
    // from the case before.
    FakeHost fresh;
    AgenticWebTurn t(fresh, {}, USER_TEXT, 42);
    use_loop_results(t, 3);
    t.searches_used = 2;
    // Runs last, so that the "no grounding items" case overwrites the blocks set two lines up.
    c.setup(t);
    // A skipped check is no ending: the phase returns nothing in all six cases and reports its
    // decision through final_check_runs.
    EXPECT_EQ(t.prepare_final_check(), std::nullopt);
    EXPECT_EQ(t.final_check_runs, c.runs);
    // The prompt cache is reset for the final check only.
    EXPECT_EQ(std::count(fresh.log.begin(), fresh.log.end(), "reset"), c.runs ? 1 : 0);
    // In these cases the preparation decides from state alone and leaves the model call to
    // final_check_review.
    EXPECT_TRUE(fresh.answer_calls.empty());
  }
}

struct ClassifierCase {
  const char* name;
  // Puts a single-fact review in place as the loop's last one. The matching case also sets the
  // compact mode to synthesis, so the two disagree and the result shows which one counts.
  bool earlier_review;
  bool mode_available;
  std::string mode;
  // The mark before the preparation. When it is already set the classifier stays silent, even
  // though the mode is still "uncertain".
  bool attempted;
  std::string classifier_reply;  // "" when the classifier must not run
  std::string mode_after;
  bool synthesis_review;
};

// The classifier runs when a mode is available, no attempt was made and the mode is not already
// synthesis. Its reply then sets the mode: "SYNTHESIS" turns "uncertain" into "synthesis" and the
// check becomes a synthesis review, while "maybe" is no label and leaves "single_fact" as it was.
TEST_F(AfterLoopTest, LateClassifierRunsOnceWhenNoEarlierStageSettledTheShape) {
  const std::vector<ClassifierCase> cases = {
      {"single fact", false, true, "uncertain", false, "SINGLE_FACT", "single_fact", false},
      {"synthesis", false, true, "uncertain", false, "SYNTHESIS", "synthesis", true},
      {"unclear reply keeps the mode", false, true, "single_fact", false, "maybe", "single_fact",
       false},
      {"already classified", false, true, "uncertain", true, "", "uncertain", false},
      {"no judge or router shape", false, false, "uncertain", false, "", "uncertain", false},
      {"synthesis known", false, true, "synthesis", false, "", "synthesis", true},
      // The in-loop review's shape decides the kind, whatever the compact mode says.
      {"in-loop review made", true, true, "synthesis", false, "", "synthesis", false},
  };
  for (const ClassifierCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fresh;
    AgenticWebTurn t(fresh, {}, USER_TEXT, 42);
    use_loop_results(t, 3);
    t.searches_used = 2;
    if (c.earlier_review) t.last_evidence_review = parsed(SINGLE_FACT);
    t.compact_review_mode_available = c.mode_available;
    t.compact_review_mode = c.mode;
    t.review_mode_classification_attempted = c.attempted;
    // An empty reply column adds no step, which stands for a case where no classifier call is
    // expected.
    if (!c.classifier_reply.empty()) {
      fresh.script.add(ModelStep::once("classifier", run_outcome(c.classifier_reply))
                           .with_system(std::string(REVIEW_MODE_SYSTEM_PROMPT)));
    }
    t.prepare_final_check();
    // Shows that the scripted call was made. A classifier call nobody scripted would show in the
    // reset count at the end, 3 instead of 1.
    fresh.script.expect_finished();
    EXPECT_EQ(t.compact_review_mode, c.mode_after);
    EXPECT_EQ(t.synthesis_review, c.synthesis_review);
    // An attempt counts even when its reply was unusable: after "maybe" the mark is set, so the
    // model is not asked the same thing again.
    EXPECT_EQ(t.review_mode_classification_attempted, c.attempted || !c.classifier_reply.empty());
    // The classifier asks for its own reset; the final check resets again after it.
    EXPECT_EQ(std::count(fresh.log.begin(), fresh.log.end(), "reset"),
              c.classifier_reply.empty() ? 1 : 3);
  }
}

// The earlier review claims sources 1 and 2 out of five. The scope keeps those two, so their
// claims can still be checked, and adds one more, so the review reads three items instead of five.
TEST_F(AfterLoopTest, SynthesisFinalCheckIsScopedToTheClaimSourcesAndTheLatestSearch) {
  use_results(5);
  turn.last_evidence_review = parsed();
  // The claim map the scope preserves comes from here. last_evidence_review, set above, makes this
  // a synthesis review.
  turn.last_usable_synthesis_review = parsed();
  turn.prepare_final_check();
  ASSERT_TRUE(turn.synthesis_review);

  const Json& scopes = turn.trace["synthesis_review_scopes"];
  ASSERT_EQ(scopes.size(), 1u);
  EXPECT_EQ(object_keys(scopes[0]), (std::vector<std::string>{"searches_used", "all_sources",
                                                              "selected_sources", "reason"}));
  EXPECT_EQ(scopes[0]["searches_used"], 2);
  EXPECT_EQ(scopes[0]["all_sources"], Json::array({1, 2, 3, 4, 5}));
  EXPECT_EQ(scopes[0]["reason"], "preserve_prior_claims_and_bound_focused_followup");
  const Json selected = scopes[0]["selected_sources"];
  // The claimed sources come first, in order. Which source fills the third place is left open
  // here; the loop below works with whatever was chosen.
  ASSERT_EQ(selected.size(), 3u);
  EXPECT_EQ(selected[0], 1);
  EXPECT_EQ(selected[1], 2);
  // Only the selected items are quoted; the turn's own context stays whole.
  for (int n = 1; n <= 5; ++n) {
    // The array holds JSON values, so the number is wrapped as one before comparing. The check
    // goes both ways: a chosen source must be quoted and a source left out must not appear.
    const bool chosen = std::find(selected.begin(), selected.end(), Json(n)) != selected.end();
    EXPECT_EQ(turn.latest_review_search_context.find(url(n)) != std::string::npos, chosen) << n;
    EXPECT_NE(turn.search_context.find(url(n)), std::string::npos) << n;
  }
}

// The trace still lists sources 1 to 5 while the text holds only [9], so a scope of 1 and 2 would
// quote nothing. The review then gets the full context, and no scope is recorded because none was
// applied.
TEST_F(AfterLoopTest, ScopeWithoutItsItemsKeepsTheFullEvidenceAndRecordsNothing) {
  use_results(5);
  // The grounding text holds none of the sources the scope would pick.
  turn.search_blocks = {"[9] Unrelated page\nURL: https://other.example/\nSnippet: nothing."};
  turn.last_evidence_review = parsed();
  turn.last_usable_synthesis_review = parsed();
  turn.prepare_final_check();
  EXPECT_TRUE(turn.synthesis_review);
  EXPECT_EQ(turn.latest_review_search_context, turn.search_context);
  EXPECT_EQ(turn.latest_review_target_context, turn.target_context);
  EXPECT_FALSE(turn.trace.contains("synthesis_review_scopes"));
}

// --- final-check review ---

struct KindCase {
  const char* name;
  bool synthesis;
  // The label written to both the review record and its timing entry: a synthesis check is
  // recorded as "synthesis_compact", not as "synthesis".
  std::string review_mode;
  int searches_used;
};

TEST_F(AfterLoopTest, FinalCheckRecordsItsReviewAndTimingWithTheBudgetSpent) {
  const std::vector<KindCase> cases = {{"full", false, "full", 2},
                                       {"synthesis", true, "synthesis_compact", 2},
                                       // The loop left after its first search.
                                       {"full after one search", false, "full", 1}};
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fresh;
    AgenticWebTurn t(fresh, {}, USER_TEXT, 42);
    use_loop_results(t, 3);
    t.searches_used = c.searches_used;
    // With no in-loop review in place, this mode alone decides which kind of check the preparation
    // picks.
    t.compact_review_mode = c.synthesis ? "synthesis" : "single_fact";
    // A not-ready single answer missing a value: nothing to repair, nothing to qualify.
    const Json answer = Json{{"answer_shape", "single_fact"},
                             {"claim_support", Json::array()},
                             {"target_match", nullptr},
                             {"coverage_complete", nullptr},
                             {"missing", "start date"}};
    // The step is built with the case's own count, so the third case fails unless the prompt says
    // one search was used and none remain.
    fresh.script.add(final_check_step(c.synthesis, review_reply(answer), c.searches_used));
    // Must come before final_check_review, which makes no model call unless the preparation has
    // set final_check_runs and built the contexts.
    t.prepare_final_check();
    EXPECT_EQ(t.final_check_review(), std::nullopt);
    fresh.script.expect_finished();

    ASSERT_EQ(t.trace["result_reviews"].size(), 1u);
    const Json& record = t.trace["result_reviews"][0];
    // The list is compared in order as well as in content, so a new key in the record has to be
    // added here at its place.
    std::vector<std::string> keys = {"searches_used", "final_check", "review_mode",
                                     "tool_query",    "text",        "parsed"};
    // The single answer, without a comparison or selected evidence, looks for an anchor
    // (none here) instead.
    if (c.synthesis) keys.push_back("target_anchor_skipped");
    EXPECT_EQ(object_keys(record), keys);
    EXPECT_EQ(record["searches_used"], c.searches_used);
    EXPECT_EQ(record["final_check"], true);
    EXPECT_EQ(record["review_mode"], c.review_mode);
    // The text is kept exactly as the model wrote it. In the synthesis case it still says
    // "single_fact", although the parsed form beside it was relabelled.
    EXPECT_EQ(record["text"], json_dumps(review_object(answer)));
    // The record and the turn's state hold the same review. Later phases read the state, so the
    // trace shows what they worked on.
    EXPECT_EQ(record["parsed"], t.last_evidence_review);
    // A synthesis review request relabels the single answer.
    EXPECT_EQ(record["parsed"]["answer_shape"], c.synthesis ? "synthesis" : "single_fact");
    if (c.synthesis) {
      EXPECT_EQ(record["target_anchor_skipped"], "synthesis_review");
    }
    const Json entry = timing_fields(t.trace, "result_review_model");
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry["searches_used"], c.searches_used);
    EXPECT_EQ(entry["final_check"], true);
    EXPECT_EQ(entry["review_mode"], c.review_mode);
    EXPECT_TRUE(entry.contains("stats"));
    bool final_check_context = false;
    // Scans all packets because the trace may hold packets of other stages and their order does
    // not matter here.
    for (const Json& packet : t.trace["context_packets"]) {
      final_check_context |= packet["stage"] == "result_review_final_check";
    }
    EXPECT_TRUE(final_check_context);
  }
}

// A client that went away during the call must end the turn at once: the outcome is handed on
// unchanged, and neither a review, a timing entry nor a trace file is left behind.
TEST_F(AfterLoopTest, StoppedFinalCheckEndsTheTurnWithoutARecord) {
  const TurnOutcome stopped = disconnected_sse_outcome();
  // The fixture leaves the review mode at its default, which leads to the full check and no
  // classifier call, so this is the one step needed.
  host.script.add(final_check_step(false, stopped));
  std::optional<TurnOutcome> ended = after_loop();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, stopped);
  EXPECT_TRUE(reviews().empty());
  EXPECT_TRUE(timing_fields(turn.trace, "result_review_model").is_null());
  EXPECT_TRUE(files_in(dir.path()).empty());
}

// The base review already has two confirmed claims on two hosts, which would qualify it for a
// partial answer. The question added to it must win, so the test fails if the qualified check is
// made first.
TEST_F(AfterLoopTest, ClarificationQuestionBeatsAQualifiedPartialSynthesis) {
  turn.compact_review_mode = "synthesis";
  const std::string question = "Which Zephyr Harbor ferry route do you mean?";
  host.script.add(final_check_step(true, review_reply(Json{{"clarification_required", true},
                                                           {"clarification_question", question},
                                                           {"missing", "which ferry route"}})));
  std::optional<TurnOutcome> ended = after_loop();
  ASSERT_TRUE(ended);
  // The question itself is the turn's answer: it is returned as the text and sent to the page
  // below, without another model run.
  EXPECT_EQ((*ended)["text"], question);
  ASSERT_FALSE(host.sent.empty());
  EXPECT_EQ(host.sent.back()["content"], question);
  ASSERT_EQ(reviews().size(), 1u);
  EXPECT_EQ(reviews().back()["clarification_accepted"], true);
  EXPECT_FALSE(reviews().back().contains("qualified_synthesis_early_stop"));
  EXPECT_EQ(turn.trace["result_review_clarification"],
            (Json{{"searches_used", 2}, {"question", question}, {"final_check", true}}));
  const Json entry = timing_fields(turn.trace, "final_answer_static_clarification");
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry["clarification"], true);
  EXPECT_EQ(entry["review_based"], true);
  // Asking the question completes the turn, so its trace is saved, unlike a turn that was stopped.
  EXPECT_EQ(files_in(dir.path()).size(), 1u);
}

// The base review as it stands: target matched, two confirmed claims, sources 1 and 2 on
// alpha.example and beta.example. That is enough to mark the stop, so a repair could add nothing.
TEST_F(AfterLoopTest, QualifiedPartialSynthesisIsMarkedButTheTurnGoesOn) {
  turn.compact_review_mode = "synthesis";
  host.script.add(final_check_step(true, review_reply()));
  // Marking the review does not end the turn. The answer still has to be written, later and from
  // the claim map.
  EXPECT_EQ(after_loop(), std::nullopt);
  host.script.expect_finished();

  ASSERT_EQ(reviews().size(), 1u);
  EXPECT_EQ(reviews().back()["qualified_synthesis_early_stop"], true);
  const Json& early = turn.trace["qualified_synthesis_early_stop"];
  EXPECT_EQ(object_keys(early),
            (std::vector<std::string>{"searches_used", "claim_count", "supporting_sources",
                                      "supporting_hosts", "reason", "final_check"}));
  EXPECT_EQ(early["claim_count"], 2);
  EXPECT_EQ(early["supporting_sources"], Json::array({1, 2}));
  EXPECT_EQ(early["supporting_hosts"], Json::array({"alpha.example", "beta.example"}));
  EXPECT_EQ(early["final_check"], true);
  // Neither a repair-skip record nor a repair; the claim map carries a qualified answer.
  EXPECT_FALSE(turn.trace.contains("result_review_repair_skips"));
  EXPECT_FALSE(turn.repair_runs);
  EXPECT_EQ(turn.qualified_synthesis_mode, "mapped_claims");
}

// Readiness is checked, not believed: a review that says it is ready but has an empty
// direct_answer is overridden. Both searches are spent, so the reason is recorded and no new
// search follows.
TEST_F(AfterLoopTest, AnswerReadyReviewWithAFollowupReasonIsOverriddenWithoutASearch) {
  turn.compact_review_mode = "single_fact";
  // Answer-ready without an answer.
  host.script.add(final_check_step(false, review_reply(Json{{"answer_ready", true},
                                                            {"answer_shape", "single_fact"},
                                                            {"direct_answer", ""},
                                                            {"claim_support", Json::array()}})));
  EXPECT_EQ(after_loop(), std::nullopt);
  host.script.expect_finished();
  ASSERT_EQ(reviews().size(), 1u);
  EXPECT_EQ(reviews().back()["answer_ready_override"], "empty_direct_answer");
  // An overridden review must not count as evidence, or the answer would rest on a review with
  // nothing in it.
  EXPECT_EQ(turn.evidence_review, nullptr);
  EXPECT_TRUE(host.search->search_calls().empty());
  EXPECT_FALSE(turn.repair_runs) << "a parsed single answer is never repaired";
}

// A review that is ready, complete and backed by two sources settles the turn. No fallback is
// tried, which is why both anchor keys are missing from its record and not merely empty.
TEST_F(AfterLoopTest, AcceptedFinalCheckBecomesTheEvidenceWithoutAnchorKeys) {
  turn.compact_review_mode = "synthesis";
  host.script.add(final_check_step(true, review_reply(ACCEPTED)));
  EXPECT_EQ(after_loop(), std::nullopt);
  ASSERT_EQ(reviews().size(), 1u);
  const Json& record = reviews()[0];
  EXPECT_FALSE(record.contains("target_anchor_skipped"));
  EXPECT_FALSE(record.contains("target_anchor_used"));
  EXPECT_FALSE(record.contains("answer_ready_override"));
  EXPECT_EQ(turn.evidence_review, record["parsed"]);
  EXPECT_FALSE(turn.repair_runs);
  // Accepted: no qualified mode and no verification.
  EXPECT_EQ(turn.qualified_synthesis_mode, "");
  EXPECT_EQ(turn.qualified_synthesis_reason, "");
  // With no qualified mode the final review is the accepted one, the same object that was
  // recorded.
  EXPECT_EQ(turn.final_review, record["parsed"]);
}

struct AnchorCase {
  const char* name;
  Json answer;
  // Compared with the record's "answer_ready_override", which is missing, and so read as "", when
  // the model never claimed to be ready.
  std::string override_reason;  // "" for none
};

// The one source states the deadline in its own snippet, so the turn can take the answer from
// there when the model's review gives none it can accept. It needs its own question and trace, so
// it does not use the fixture's ferry data.
TEST(AgenticFinalCheckAnchor, SingleAnswerFinalCheckFallsBackOnThePrimaryAnchor) {
  const std::string question = "When is the Harrowgate paddleboard licence renewal deadline?";
  const std::string sentence = "The Harrowgate paddleboard licence renewal deadline is March 5.";
  // Used word for word in three places, the trace row, the grounding block and the second case's
  // direct answer, so all of them agree on what the source says.
  const Json council = Json{{"source_number", 1},
                            {"title", "Harrowgate paddleboard licence renewal"},
                            {"url", "https://www.harrowgate.gov.uk/paddleboard-licence"},
                            {"snippet", sentence}};
  const std::vector<AnchorCase> cases = {
      {"not ready",
       Json{{"answer_shape", "single_fact"},
            {"claim_support", Json::array()},
            {"supporting_sources", Json::array()},
            {"missing", "the deadline"}},
       ""},
      // Answer-ready without a quote: the anchor is taken and the override recorded.
      {"ready but rejected",
       Json{{"answer_ready", true},
            {"answer_shape", "single_fact"},
            {"direct_answer", sentence},
            {"supporting_sources", Json::array({1})},
            {"coverage_complete", true},
            {"claim_support", Json::array()},
            {"missing", ""}},
       "missing_supporting_quote"},
  };
  for (const AnchorCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    AgenticWebTurn t(host, {}, question, 42);
    t.trace = new_search_trace(nullptr, question, host.server_code());
    // The two pairs in braces become one search object with a query and its results.
    t.trace["searches"].push_back(
        {{"query", "Harrowgate paddleboard licence"}, {"results", Json::array({council})}});
    t.search_blocks = {"[1] Harrowgate paddleboard licence renewal\nURL: " +
                       council["url"].get<std::string>() + "\nSnippet: " + sentence};
    t.searches_used = 2;
    t.compact_review_mode = "single_fact";
    host.script.add(final_check_step(false, review_reply(c.answer)));
    ASSERT_EQ(t.prepare_final_check(), std::nullopt);
    ASSERT_EQ(t.final_check_review(), std::nullopt);
    host.script.expect_finished();

    const Json& record = t.trace["result_reviews"].back();
    EXPECT_FALSE(record.contains("target_anchor_skipped"));
    ASSERT_TRUE(t.evidence_review.is_object());
    // In the first case the model named no supporting source at all, so source 1 can only have
    // come from the anchor.
    EXPECT_EQ(t.evidence_review["supporting_sources"], Json::array({1}));
    EXPECT_EQ(record["target_anchor_used"], t.evidence_review);
    EXPECT_EQ(record.value("answer_ready_override", ""), c.override_reason);
    // The accepted anchor is the evidence: nothing to repair, and the answer rests on it.
    EXPECT_FALSE(t.repair_runs);
    // Runs the last phase too, to show that the anchor stays the final review and opens no
    // qualified mode.
    ASSERT_EQ(t.verify_partial_synthesis(), std::nullopt);
    EXPECT_EQ(t.final_review, t.evidence_review);
    EXPECT_EQ(t.qualified_synthesis_mode, "");
  }
}

// A failed engine run is not a stopped turn. It leaves empty text, which is recorded as a review
// that could not be parsed and goes to the one repair pass.
TEST_F(AfterLoopTest, EngineErrorInTheFinalCheckIsRepairedAsInvalidJson) {
  turn.compact_review_mode = "single_fact";
  host.script.add(final_check_step(false, Json{{"text", ""}, {"error", "engine failed"}}));
  host.script.add(repair_step(review_reply(SINGLE_FACT)));
  EXPECT_EQ(after_loop(), std::nullopt);
  host.script.expect_finished();
  ASSERT_EQ(reviews().size(), 2u);
  EXPECT_EQ(reviews()[0]["parsed"]["parse_status"], "invalid_json");
  // An unparsed review gives no verdict to work from, so the anchor is skipped and the reason
  // noted instead.
  EXPECT_EQ(reviews()[0]["target_anchor_skipped"], "invalid_structured_review");
  EXPECT_EQ(reviews()[1]["repair"], true);
  EXPECT_EQ(reviews()[1]["repair_reason"], "invalid_result_review_json");
}

// The phases create the list when it is missing. The check means something only because reviews()
// is called after them: on an absent list it would give size 0, not 2.
TEST_F(AfterLoopTest, ReviewsAreRecordedOnATraceWithoutItsReviewList) {
  turn.trace.erase("result_reviews");
  turn.compact_review_mode = "single_fact";
  host.script.add(final_check_step(false, run_outcome("not a review")));
  host.script.add(repair_step(review_reply(SINGLE_FACT)));
  EXPECT_EQ(after_loop(), std::nullopt);
  host.script.expect_finished();
  ASSERT_EQ(reviews().size(), 2u);
  EXPECT_EQ(reviews()[0]["final_check"], true);
  EXPECT_EQ(reviews()[1]["repair"], true);
}

// --- the repair decision ---

struct RepairCase {
  const char* name;
  std::function<void(AgenticWebTurn&)> setup;
  bool repairs;
  // Whether the skip leaves a note in the trace. Only the usable claim map does; the other cases
  // without a repair pass silently.
  bool skip_record;
};

TEST_F(AfterLoopTest, RepairRunsOnlyWhenEveryConditionHolds) {
  // The final check was skipped: the decision works on the last in-loop review.
  const Json rejected = parsed(UNSTATED_MATCH);  // a synthesis without a usable partial
  // Two cases repair: a synthesis that was rejected and a review that was no JSON. The others each
  // add one reason not to, such as empty grounding text or a review already accepted, which blocks
  // the repair although the last review was rejected.
  const std::vector<RepairCase> cases = {
      {"rejected synthesis", [&](AgenticWebTurn& t) { t.last_evidence_review = rejected; }, true,
       false},
      {"invalid review JSON",
       [](AgenticWebTurn& t) {
         t.last_evidence_review =
             short_review_record(false, INVALID_REVIEW_MISSING, "", "invalid_json");
       },
       true, false},
      {"no grounding items",
       [&](AgenticWebTurn& t) {
         t.last_evidence_review = rejected;
         // Clears what give_two_searches_of_evidence set: a repair works on the evidence already
         // gathered, so with none there is nothing to repair from.
         t.search_context = "";
       },
       false, false},
      {"no review", [](AgenticWebTurn&) {}, false, false},
      {"early stop",
       [&](AgenticWebTurn& t) {
         t.last_evidence_review = parsed();
         // The same review as in the next case, but the early stop is looked at first, so here no
         // skip is recorded.
         t.qualified_synthesis_early_stop = parsed();
       },
       false, false},
      {"usable partial claim map", [](AgenticWebTurn& t) { t.last_evidence_review = parsed(); },
       false, true},
      {"parsed single answer",
       [](AgenticWebTurn& t) { t.last_evidence_review = parsed(SINGLE_FACT); }, false, false},
      {"accepted evidence review",
       [&](AgenticWebTurn& t) {
         t.last_evidence_review = rejected;
         t.evidence_review = parsed(ACCEPTED);
       },
       false, false},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fresh;
    AgenticWebTurn t(fresh, {}, USER_TEXT, 42);
    give_two_searches_of_evidence(t);
    c.setup(t);
    // The decision is made inside this phase even when the check itself did not run:
    // final_check_runs was never set, so no model is called and the last in-loop review is judged.
    EXPECT_EQ(t.final_check_review(), std::nullopt);
    EXPECT_EQ(t.repair_runs, c.repairs);
    // Holds in all cases, also when no repair follows and when there was no review, where both are
    // null.
    EXPECT_EQ(t.repair_candidate, t.last_evidence_review);
    ASSERT_EQ(t.trace.contains("result_review_repair_skips"), c.skip_record);
    if (c.skip_record) {
      EXPECT_EQ(t.trace["result_review_repair_skips"],
                Json::array({Json{{"searches_used", 2},
                                  {"reason",
                                   "valid_target_matched_partial_claim_map_already_"
                                   "available"},
                                  {"supporting_sources", Json::array({1, 2})}}}));
    }
    EXPECT_TRUE(fresh.answer_calls.empty());
  }
}

// --- the repair pass ---

struct ReasonCase {
  const char* name;
  Json candidate;
  std::string reason;
};

TEST_F(AfterLoopTest, RepairReasonNamesWhyTheCandidateFailed) {
  // The reason comes from the candidate: a failed parse, or a ready synthesis with only source 1
  // behind it, has its own name. A review that is simply not ready has none, so the general
  // "declared_insufficient" stands in.
  const std::vector<ReasonCase> cases = {
      {"invalid JSON", short_review_record(false, INVALID_REVIEW_MISSING, "", "invalid_json"),
       "invalid_result_review_json"},
      {"too few sources",
       parsed(Json{{"answer_ready", true},
                   {"supporting_sources", Json::array({1})},
                   {"claim_support", Json::array({claim("Sailing 1 was added", {1})})}}),
       "synthesis_insufficient_sources"},
      {"no reason given", parsed(UNSTATED_MATCH), "synthesis_review_declared_insufficient"},
  };
  for (const ReasonCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fresh;
    AgenticWebTurn t(fresh, {}, USER_TEXT, 42);
    give_two_searches_of_evidence(t);
    // These two fields are what final_check_review would have set. Setting them by hand lets each
    // candidate be tried without a final check before it.
    t.repair_runs = true;
    t.repair_candidate = c.candidate;
    // The repair quotes what the final check saw, not the whole joined context.
    t.latest_review_search_context = grounding_block(2);
    t.latest_review_target_context = "Candidate 1 (source [2]): scoped row";
    fresh.script.add(repair_step(review_reply(UNSTATED_MATCH))
                         .containing("Rejection reason: " + c.reason)
                         .containing("Candidate 1 (source [2]): scoped row"));
    EXPECT_EQ(t.review_repair(), std::nullopt);
    fresh.script.expect_finished();
    ASSERT_EQ(fresh.answer_calls.size(), 1u);
    EXPECT_EQ(fresh.answer_calls[0].model_text.find(url(3)), std::string::npos);
    EXPECT_EQ(t.repair_reason, c.reason);
    // Reset, then context; the timing names the reason.
    EXPECT_EQ(fresh.log,
              (std::vector<std::string>{"reset", "context:result_review_repair", "answer"}));
    const Json entry = timing_fields(t.trace, "result_review_repair_model");
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry["rejection_reason"], c.reason);
    ASSERT_EQ(t.trace["result_reviews"].size(), 1u);
    const Json& record = t.trace["result_reviews"][0];
    EXPECT_EQ(object_keys(record),
              (std::vector<std::string>{"searches_used", "repair", "repair_reason", "tool_query",
                                        "text", "parsed"}));
    EXPECT_EQ(record["repair_reason"], c.reason);
    // The repaired review becomes the turn's last review even when, as here, it is no better than
    // the one it replaces.
    EXPECT_EQ(record["parsed"], t.last_evidence_review);
  }
}

struct RepairedCase {
  const char* name;
  Json answer;
  bool becomes_evidence;
  std::string override_reason;
  // The claim map kept afterwards: the repaired review's, the earlier one, or none.
  std::string claim_map;
};

// An accepted repair supplies both the evidence and the claim map. One that denies the target or
// flags a claim clears the earlier map, since its claims are now in doubt. One that just has no
// claims says nothing against the map, so the earlier one stays.
TEST_F(AfterLoopTest, RepairedReviewReplacesTheEvidenceOnlyWhenAccepted) {
  const std::vector<RepairedCase> cases = {
      {"accepted", ACCEPTED, true, "", "repaired"},
      {"answer-ready with a reason",
       Json{{"answer_ready", true},
            {"supporting_sources", Json::array({1})},
            {"claim_support", Json::array()}},
       false, "synthesis_insufficient_sources", "earlier"},
      {"rejects the target", Json{{"target_match", false}, {"claim_support", Json::array()}}, false,
       "", "none"},
      {"flags a claim",
       Json{{"claim_support", Json::array()},
            {"unsupported_or_speculative_claims",
             Json::array({Json{{"claim", "Sailing 9"}, {"problem", "no source"}}})}},
       false, "", "none"},
      {"no claims, nothing invalidated", Json{{"claim_support", Json::array()}}, false, "",
       "earlier"},
  };
  for (const RepairedCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fresh;
    AgenticWebTurn t(fresh, {}, USER_TEXT, 42);
    give_two_searches_of_evidence(t);
    // The repair quotes this context, not search_context, so it has to be filled when
    // prepare_final_check is not called.
    t.latest_review_search_context = t.search_context;
    t.repair_runs = true;
    t.repair_candidate = parsed(UNSTATED_MATCH);
    // Differs from the other reviews only in "missing", which is enough to tell a kept earlier map
    // from the repaired one.
    const Json earlier_claims = parsed(Json{{"missing", "earlier"}});
    t.last_usable_synthesis_review = earlier_claims;
    fresh.script.add(repair_step(review_reply(c.answer)));
    EXPECT_EQ(t.review_repair(), std::nullopt);
    ASSERT_EQ(t.trace["result_reviews"].size(), 1u);
    const Json& record = t.trace["result_reviews"][0];
    // Both checks are needed: an accepted repair must be the evidence, and a refused one must
    // leave it null, not some other review.
    EXPECT_EQ(t.evidence_review == record["parsed"], c.becomes_evidence);
    EXPECT_EQ(t.evidence_review.is_null(), !c.becomes_evidence);
    EXPECT_EQ(record.value("answer_ready_override", ""), c.override_reason);
    const Json expected_map = c.claim_map == "repaired"  ? record["parsed"]
                              : c.claim_map == "earlier" ? earlier_claims
                                                         : Json(nullptr);
    EXPECT_EQ(t.last_usable_synthesis_review, expected_map);
  }
}

TEST_F(AfterLoopTest, StoppedRepairEndsTheTurnWithoutARecord) {
  // The fixture fills just the search blocks, and the preparation that would turn them into
  // search_context is not called here.
  turn.search_context = grounding_items(3);
  turn.repair_runs = true;
  turn.repair_candidate = parsed(UNSTATED_MATCH);
  const TurnOutcome stopped = disconnected_sse_outcome();
  host.script.add(repair_step(stopped));
  std::optional<TurnOutcome> ended = turn.review_repair();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, stopped);
  EXPECT_TRUE(reviews().empty());
  EXPECT_TRUE(timing_fields(turn.trace, "result_review_repair_model").is_null());
}

// --- partial-synthesis verification and the qualified mode ---

struct ModeCase {
  const char* name;
  Json evidence;                   // evidence_review (null: none)
  Json last;                       // last_evidence_review
  Json last_usable;                // last_usable_synthesis_review
  std::string verification_reply;  // "" when no verification call may run
  std::string mode;
  // Why the strict contract was not met. It is worked out from the strict review, even when the
  // claims come from an earlier one.
  std::string reason;
  Json sources;  // "supporting_sources" of the fallback record
  // True when the last review has no usable claims and the map of an earlier review was used in
  // its place.
  bool retained;
};

// Claims whose target match is stated, or confirmed by the extra call, give "mapped_claims".
// Without a claim map, two supporting sources are still enough for "source_grounded", but one is
// not. An accepted review or a single answer gets no mode.
TEST_F(AfterLoopTest, QualifiedModeFollowsTheClaimMapAndItsTargetMatch) {
  const Json partial = parsed();
  const Json unstated = parsed(UNSTATED_MATCH);
  const Json no_claims = parsed(Json{{"claim_support", Json::array()}});
  const Json one_source_no_claims =
      parsed(Json{{"claim_support", Json::array()}, {"supporting_sources", Json::array({1})}});
  const Json ready_one_source =
      parsed(Json{{"answer_ready", true},
                  {"supporting_sources", Json::array({1})},
                  {"claim_support", Json::array({claim("Sailing 1", Json::array({1}))})}});
  // Neither field is stated. The call is reserved for a review that says outright that its
  // coverage is incomplete, so this one gets none and no mode.
  const Json coverage_unstated =
      parsed(Json{{"target_match", nullptr}, {"coverage_complete", nullptr}});
  // Values the review parser never writes, as a review from elsewhere might carry them: only
  // the boolean itself states a target match or an incomplete coverage.
  Json match_as_text = unstated;
  // The string "true" is not the boolean, so the match counts as unstated. The call runs, its
  // "false" decides, and no mode results.
  match_as_text["target_match"] = "true";
  Json coverage_as_number = unstated;
  // The number 0 is not the boolean false, so the coverage counts as unstated and the call is not
  // made at all.
  coverage_as_number["coverage_complete"] = 0;
  const Json ready_one_source_no_claims = parsed(Json{{"answer_ready", true},
                                                      {"supporting_sources", Json::array({1})},
                                                      {"claim_support", Json::array()}});
  // The verdict is read loosely in form but strictly in content: "partial_target_match : TRUE."
  // passes despite its lower case, extra space and full stop, while "true because both are
  // ferries" is refused for the words after the verdict.
  const std::vector<ModeCase> cases = {
      {"target-matched claim map", nullptr, partial, partial, "", "mapped_claims",
       "synthesis_review_declared_insufficient", Json::array({1, 2}), false},
      {"verified claim map", nullptr, unstated, unstated, "partial_target_match : TRUE.",
       "mapped_claims", "synthesis_review_declared_insufficient", Json::array({1, 2}), false},
      {"verification with an explanation", nullptr, unstated, unstated,
       "PARTIAL_TARGET_MATCH: true because both are ferries", "", "", nullptr, false},
      {"coverage unstated: no verification", nullptr, coverage_unstated, coverage_unstated, "", "",
       "", nullptr, false},
      {"target match as text: verified by the call only", nullptr, match_as_text, match_as_text,
       "PARTIAL_TARGET_MATCH: false", "", "", nullptr, false},
      {"coverage as a number: no verification", nullptr, coverage_as_number, coverage_as_number, "",
       "", "", nullptr, false},
      {"claims of an earlier review", nullptr, no_claims, partial, "", "mapped_claims",
       "synthesis_review_declared_insufficient", Json::array({1, 2}), true},
      {"source grounded without claims", nullptr, no_claims, nullptr, "", "source_grounded",
       "synthesis_review_declared_insufficient", Json::array({1, 2}), false},
      {"one source: no mode", nullptr, one_source_no_claims, nullptr, "", "", "", nullptr, false},
      {"reason from the strict review", nullptr, ready_one_source, ready_one_source, "",
       "mapped_claims", "synthesis_insufficient_sources", Json::array({1}), false},
      // The earlier claim map alone would give no reason.
      {"reason from the strict review, not the earlier claim map", nullptr,
       ready_one_source_no_claims, partial, "", "mapped_claims", "synthesis_insufficient_sources",
       Json::array({1, 2}), true},
      {"accepted review: no mode", parsed(ACCEPTED), partial, partial, "", "", "", nullptr, false},
      {"single answer: no mode", nullptr, parsed(SINGLE_FACT), partial, "", "", "", nullptr, false},
      {"no review at all", nullptr, nullptr, nullptr, "", "", "", nullptr, false},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fresh;
    AgenticWebTurn t(fresh, {}, USER_TEXT, 42);
    give_two_searches_of_evidence(t);
    t.evidence_review = c.evidence;
    t.last_evidence_review = c.last;
    t.last_usable_synthesis_review = c.last_usable;
    if (!c.verification_reply.empty()) fresh.script.add(verification_step(c.verification_reply));
    EXPECT_EQ(t.verify_partial_synthesis(), std::nullopt);
    fresh.script.expect_finished();
    // Without a scripted step the fake would answer a call quietly.
    EXPECT_EQ(fresh.answer_calls.size(), c.verification_reply.empty() ? 0u : 1u);
    EXPECT_EQ(t.qualified_synthesis_mode, c.mode);
    EXPECT_EQ(t.qualified_synthesis_reason, c.reason);
    // The strict review is the accepted evidence when there is any, otherwise the last review
    // made.
    EXPECT_EQ(t.strict_final_review, c.evidence.is_null() ? c.last : c.evidence);
    if (c.mode.empty()) {
      EXPECT_FALSE(t.trace.contains("qualified_synthesis_fallback"));
      EXPECT_EQ(t.final_review, t.strict_final_review);
      continue;
    }
    EXPECT_EQ(t.trace["qualified_synthesis_fallback"],
              (Json{{"reason", c.reason},
                    {"mode", c.mode},
                    {"supporting_sources", c.sources},
                    {"retained_prior_claim_map", c.retained}}));
    // With mapped claims the answer rests on the review that holds them, which may be the earlier
    // one. A source-grounded answer has no claim map and stays on the strict review.
    EXPECT_EQ(t.final_review,
              c.mode == "mapped_claims" ? t.qualified_review : t.strict_final_review);
  }
}

TEST_F(AfterLoopTest, VerificationRecordsItsAnswerAndResetsAfterTheRun) {
  turn.search_context = grounding_items(3);
  turn.last_evidence_review = parsed(UNSTATED_MATCH);
  host.script.add(verification_step("PARTIAL_TARGET_MATCH: false"));
  EXPECT_EQ(turn.verify_partial_synthesis(), std::nullopt);
  // The reset after the run is part of the expected order, so that the answer that follows does
  // not start from the verification's cache.
  EXPECT_EQ(host.log,
            (std::vector<std::string>{"reset", "context:partial_synthesis_target_verification",
                                      "answer", "reset"}));
  // A negative verdict is recorded too, with the sources it was asked about, so the trace shows
  // why no qualified mode followed.
  EXPECT_EQ(turn.trace["partial_synthesis_target_verification"],
            (Json{{"verified", false},
                  {"text", "PARTIAL_TARGET_MATCH: false"},
                  {"supporting_sources", Json::array({1, 2})}}));
  const Json entry = timing_fields(turn.trace, "partial_synthesis_target_verification_model");
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry["verified"], false);
  EXPECT_FALSE(turn.mapped_target_match_verified);
  EXPECT_EQ(turn.qualified_synthesis_mode, "");
}

// Ending here must look like the call never happened: the outcome passes through and neither the
// verdict nor its timing is written.
TEST_F(AfterLoopTest, StoppedVerificationEndsTheTurnWithoutARecord) {
  turn.search_context = grounding_items(3);
  turn.last_evidence_review = parsed(UNSTATED_MATCH);
  const TurnOutcome stopped = disconnected_sse_outcome();
  host.script.add(ModelStep::once("verification", stopped));
  std::optional<TurnOutcome> ended = turn.verify_partial_synthesis();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, stopped);
  EXPECT_FALSE(turn.trace.contains("partial_synthesis_target_verification"));
  EXPECT_TRUE(timing_fields(turn.trace, "partial_synthesis_target_verification_model").is_null());
}

// The claims are read in order: [2, 1] gives 2 and 1, then [1, 3] adds only 3, so the result is 2,
// 1, 3. The review's own list, 1, 2, 3, does not set the order.
TEST_F(AfterLoopTest, QualifiedSourcesKeepFirstSeenOrderOnce) {
  turn.search_context = grounding_items(3);
  turn.last_evidence_review =
      parsed(Json{{"supporting_sources", Json::array({1, 2, 3})},
                  {"claim_support", Json::array({claim("Sailing 2 and 1", Json::array({2, 1})),
                                                 claim("Sailing 1 and 3", Json::array({1, 3}))})}});
  turn.verify_partial_synthesis();
  EXPECT_EQ(turn.qualified_synthesis_mode, "mapped_claims");
  EXPECT_EQ(turn.qualified_sources, Json::array({2, 1, 3}));
}

// --- whole turns ---

const std::string FERRY_QUERY = "Zephyr Harbor ferry timetable changes";
// The opening of the prompt for a qualified answer. Finding it shows that the answer was asked for
// under the weaker contract.
const std::string QUALIFIED_PROMPT_OPENING =
    "The evidence review found usable claim-level support but did not meet the stricter "
    "contract for an unqualified overview.";

// Search rows numbered from `first`, one per host.
std::vector<SearchResult> ferry_rows(int first, const std::vector<std::string>& hosts) {
  std::vector<SearchResult> rows;
  for (size_t i = 0; i < hosts.size(); ++i) {
    // Continues the numbering across rounds: a second round with `first` 4 and three hosts gives
    // rows 4, 5 and 6, the numbers those results get as sources of the turn.
    const std::string n = std::to_string(first + static_cast<int>(i));
    rows.push_back(SearchResult{"Zephyr Harbor ferry timetable update " + n,
                                "https://" + hosts[i] + "/zephyr-harbor-ferry-" + n,
                                "The Zephyr Harbor ferry timetable adds sailing " + n + ".", ""});
  }
  return rows;
}

// A turn whose router asks for a synthesis search.
struct SynthesisTurn : AgenticFixture {
  // Refers to the base class's host, which exists by then because a base is built before the
  // members.
  AgenticWebTurn turn;
  explicit SynthesisTurn(const std::string& user_text = USER_TEXT)
      : turn(host, {}, user_text, 42, nullptr, options()) {
    // Scripted in the constructor so that the router's reply comes before all the steps a test
    // adds.
    host.script.add(ModelStep::hidden("router", router_query(FERRY_QUERY, "synthesis")));
  }
  void search_rounds(std::vector<std::vector<SearchResult>> rounds) {
    std::vector<FakeSearch::ScriptedSearch> scripts;
    // One script per search, used in the order given; an empty round stands for a search without
    // results.
    for (auto& rows : rounds) scripts.push_back({std::move(rows), nullptr});
    host.search->script_searches(std::move(scripts));
  }
  // The in-loop synthesis review, with one search left.
  void in_loop_review(TurnOutcome answer) {
    // "Searches used: 1. Searches remaining: 1." pins this to the review after the first search,
    // the point where the turn can still choose to search again.
    host.script.add(ModelStep::once("in-loop review", std::move(answer))
                        .with_system(std::string(SYNTHESIS_REVIEW_SYSTEM_PROMPT))
                        .with_options(synthesis_review_generation_options())
                        .containing("Searches used: 1. Searches remaining: 1."));
  }
  std::vector<std::string> searched() const {
    std::vector<std::string> queries;
    for (const auto& call : host.search->search_calls()) queries.push_back(call.query);
    return queries;
  }
};

// The first review already holds claims 1 and 2 on two hosts, so the loop stops with one search
// unspent. No final check, repair or verification is scripted: the next model call is the answer.
TEST(AgenticFinalCheckTurn, SafePartialClaimMapStopsEarlyAndAnswersFromItsClaims) {
  SynthesisTurn f;
  f.search_rounds({ferry_rows(1, {"alpha.example", "beta.example", "alpha.example"})});
  f.in_loop_review(review_reply());
  f.host.script.add(
      ModelStep::continuations("answer", run_outcome("Two sailings were added [1][2]."))
          .containing(QUALIFIED_PROMPT_OPENING));
  TurnOutcome outcome = f.turn.run();
  f.host.script.expect_finished();

  EXPECT_EQ(outcome["text"], "Two sailings were added [1][2].");
  // The file sorts its keys: the order is checked on the turn's own trace.
  ASSERT_TRUE(f.saved_trace().is_object());
  Json& trace = f.turn.trace;
  // The same record as after the loop but without "final_check", which is how the trace tells the
  // two stops apart.
  EXPECT_EQ(trace["qualified_synthesis_early_stop"],
            (Json{{"searches_used", 1},
                  {"claim_count", 2},
                  {"supporting_sources", Json::array({1, 2})},
                  {"supporting_hosts", Json::array({"alpha.example", "beta.example"})},
                  {"reason", "safe_partial_claim_map_already_available"}}));
  ASSERT_EQ(trace["result_reviews"].size(), 1u);
  EXPECT_EQ(trace["result_reviews"][0]["qualified_synthesis_early_stop"], true);
  EXPECT_FALSE(trace.contains("result_review_repair_skips"));
  EXPECT_EQ(trace["qualified_synthesis_fallback"],
            (Json{{"reason", "synthesis_review_declared_insufficient"},
                  {"mode", "mapped_claims"},
                  {"supporting_sources", Json::array({1, 2})},
                  {"retained_prior_claim_map", false}}));
  EXPECT_EQ(f.searched(), std::vector<std::string>{FERRY_QUERY});
}

TEST(AgenticFinalCheckTurn, RejectedFinalCheckIsRepairedThenItsClaimsVerified) {
  SynthesisTurn f;
  // Rows 1 and 2 share alpha.example, so the base review's two claims rest on a single host and do
  // not qualify for the early stop.
  f.search_rounds({ferry_rows(1, {"alpha.example", "alpha.example", "beta.example"}),
                   ferry_rows(4, {"gamma.example", "delta.example", "epsilon.example"})});
  // Claims on one host: not enough to stop; the model names one more search that keeps
  // every term of the question.
  const std::string followup = "What changed in the Zephyr Harbor ferry timetable fares";
  f.in_loop_review(review_reply(Json{{"followup_query", followup}}));
  // After the second round the claims cite 1 and 4, on alpha.example and gamma.example, but the
  // target match stays unstated. The repair returns the same review, so only the verification can
  // open the qualified answer.
  const Json unstated =
      Json{{"target_match", nullptr},
           {"supporting_sources", Json::array({1, 4})},
           {"claim_support",
            Json::array({claim("Sailing 1 was added", {1}), claim("Sailing 4 was added", {4})})}};
  f.host.script.add(final_check_step(true, review_reply(unstated)).containing("Searches used: 2."));
  f.host.script.add(repair_step(review_reply(unstated))
                        .containing("Rejection reason: synthesis_review_declared_insufficient"));
  f.host.script.add(verification_step("PARTIAL_TARGET_MATCH: TRUE."));
  f.host.script.add(ModelStep::continuations("answer", run_outcome("Sailings 1 and 4 [1][4]."))
                        .containing(QUALIFIED_PROMPT_OPENING));
  TurnOutcome outcome = f.turn.run();
  f.host.script.expect_finished();
  EXPECT_EQ(f.searched(), (std::vector<std::string>{FERRY_QUERY, followup}));

  // The file sorts its keys: the order is checked on the turn's own trace.
  ASSERT_TRUE(f.saved_trace().is_object());
  Json& trace = f.turn.trace;
  const Json& scopes = trace["synthesis_review_scopes"];
  ASSERT_EQ(scopes.size(), 1u);
  EXPECT_EQ(scopes[0]["searches_used"], 2);
  EXPECT_EQ(scopes[0]["all_sources"], Json::array({1, 2, 3, 4, 5, 6}));
  // Six sources were gathered and at most three are quoted in the check. The exact choice is left
  // open.
  EXPECT_LE(scopes[0]["selected_sources"].size(), 3u);
  EXPECT_EQ(scopes[0]["reason"], "preserve_prior_claims_and_bound_focused_followup");
  const Json& reviews = trace["result_reviews"];
  // The in-loop review, the final check and the repair. The verification is no review and has its
  // own record.
  ASSERT_EQ(reviews.size(), 3u);
  EXPECT_EQ(reviews[1]["final_check"], true);
  EXPECT_EQ(reviews[1]["target_anchor_skipped"], "synthesis_review");
  EXPECT_EQ(reviews[2]["repair"], true);
  EXPECT_EQ(reviews[2]["repair_reason"], "synthesis_review_declared_insufficient");
  EXPECT_EQ(trace["partial_synthesis_target_verification"]["verified"], true);
  EXPECT_EQ(trace["qualified_synthesis_fallback"]["mode"], "mapped_claims");
  EXPECT_EQ(trace["qualified_synthesis_fallback"]["supporting_sources"], Json::array({1, 4}));
  EXPECT_EQ(outcome["text"], "Sailings 1 and 4 [1][4].");
}

// The same thin review comes back three times, and each time its single source gets it overridden:
// the first leads to a second search, the second to a repair, the third to the refusal. No answer
// step is scripted, as the refusal is fixed text.
TEST(AgenticFinalCheckTurn, ThinCurrentNewsOverviewEndsInTheFixedRefusal) {
  SynthesisTurn f("What is the latest news on the Zephyr Harbor ferry strike?");
  f.search_rounds({ferry_rows(1, {"alpha.example", "beta.example"}),
                   ferry_rows(3, {"gamma.example", "delta.example"})});
  // Ready, but a current-news overview on one source.
  const TurnOutcome thin = review_reply(Json{{"answer_ready", true},
                                             {"synthesis_intent", "current_news_overview"},
                                             {"direct_answer", "Ferry crews are on strike [1]."},
                                             {"supporting_sources", Json::array({1})},
                                             {"coverage_complete", true},
                                             {"claim_support", Json::array()},
                                             {"missing", ""}});
  f.in_loop_review(thin);
  f.host.script.add(final_check_step(true, thin).containing("Searches used: 2."));
  f.host.script.add(
      repair_step(thin).containing("Rejection reason: synthesis_insufficient_sources"));
  TurnOutcome outcome = f.turn.run();
  f.host.script.expect_finished();

  // The override searched once more with the official source in mind.
  EXPECT_EQ(f.searched(), (std::vector<std::string>{FERRY_QUERY, FERRY_QUERY + " official"}));
  const std::string refusal =
      "I could not verify a current update from sufficiently reliable, independent sources. The "
      "evidence I found was too thin or too derivative for a current-news summary, so I do not "
      "want to repeat an unverified claim.";
  EXPECT_EQ(outcome["text"], refusal);
  ASSERT_FALSE(f.host.sent.empty());
  // The refusal goes out as one ordinary chunk, so the page shows it like any other answer.
  EXPECT_EQ(f.host.sent.back(), (Json{{"type", "chunk"}, {"content", refusal}}));
  // The file sorts its keys: the order is checked on the turn's own trace.
  ASSERT_TRUE(f.saved_trace().is_object());
  Json& trace = f.turn.trace;
  const Json& reviews = trace["result_reviews"];
  ASSERT_EQ(reviews.size(), 3u);
  EXPECT_EQ(reviews[0]["answer_ready_override"], "synthesis_insufficient_sources");
  EXPECT_EQ(reviews[0]["followup_query"], FERRY_QUERY + " official");
  EXPECT_EQ(reviews[1]["answer_ready_override"], "synthesis_insufficient_sources");
  EXPECT_EQ(reviews[2]["answer_ready_override"], "synthesis_insufficient_sources");
  // No claims and one source give neither a claim map nor a source-grounded answer, so the turn
  // cannot fall back on a qualified one.
  EXPECT_FALSE(trace.contains("qualified_synthesis_fallback"));
  // The whole entry is compared: it holds the reason and no model statistics, because no model
  // wrote this text.
  EXPECT_EQ(timing_fields(trace, "final_answer_static"),
            (Json{{"rejection_reason", "synthesis_insufficient_sources"}}));
}

const std::string GALA_QUESTION = "Can you tell me when the Zephyr Gala 2026 starts?";

// Two rows of one host: the judge cannot settle it.
std::vector<SearchResult> one_host_gala_rows() {
  return {SearchResult{"Zephyr Gala 2026", "https://gala.zephyr.example/", "Gala programme.", ""},
          SearchResult{"Zephyr Gala tickets", "https://gala.zephyr.example/tickets",
                       "Tickets for the Zephyr Gala 2026.", ""}};
}

// The prompt and options tie the step to the compact judge, so a reply meant for it cannot be used
// up by another stage.
ModelStep judge_step(const std::string& label, const std::string& answer) {
  return ModelStep::once(label, run_outcome(answer))
      .with_system(std::string(COMPACT_EVIDENCE_SYSTEM_PROMPT))
      .with_options(compact_evidence_generation_options());
}
ModelStep classifier_step(const std::string& answer) {
  return ModelStep::once("answer-shape classifier", run_outcome(answer))
      .with_system(std::string(REVIEW_MODE_SYSTEM_PROMPT))
      .with_options(review_mode_generation_options());
}

// A single answer the final check cannot give: no comparison, no selected evidence.
const Json START_DATE_MISSING = Json{{"answer_shape", "single_fact"},
                                     {"claim_support", Json::array()},
                                     {"target_match", nullptr},
                                     {"coverage_complete", false},
                                     {"missing", "start date"}};

// Two ways to spend both searches without a settled answer: an empty search with its retry, or a
// judge that asks for one more search and then for another it does not get. From there both must
// take the same path through classifier, final check and answer.
TEST(AgenticFinalCheckTurn, JudgeLeftItOpenSoTheLateClassifierAndAFullFinalCheckRun) {
  struct Case {
    const char* name;
    std::vector<std::vector<SearchResult>> rounds;
    std::vector<std::string> judge_replies;
  } cases[] = {
      // An empty first search, retried once; the judge is slow on the second.
      {"zero-result retry",
       {{}, one_host_gala_rows()},
       {slow_reply({{"REVIEW_MODE", "UNCERTAIN"}})}},
      // The judge's one follow-up search, then its second search request turned down.
      {"compact follow-up",
       {one_host_gala_rows(), one_host_gala_rows()},
       {search_reply({{"RESPONSE", "Zephyr Gala 2026 starts opening night"}}),
        search_reply({{"RESPONSE", "Zephyr Gala 2026 programme"}})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgenticFixture f;
    f.host.script.add(ModelStep::hidden("router", f.router_query(GALA_QUESTION)));
    std::vector<FakeSearch::ScriptedSearch> searches;
    for (const auto& rows : c.rounds) searches.push_back({rows, nullptr});
    f.host.search->script_searches(searches);
    for (size_t i = 0; i < c.judge_replies.size(); ++i) {
      f.host.script.add(judge_step("judge " + std::to_string(i + 1), c.judge_replies[i]));
    }
    // Added after the judge's replies, because the classifier is needed once the judge has
    // finished without settling the shape.
    f.host.script.add(classifier_step("SINGLE_FACT"));
    f.host.script.add(final_check_step(false, review_reply(START_DATE_MISSING)));
    f.host.script.add(ModelStep::continuations("answer", run_outcome("The programme is out [1].")));
    AgenticWebTurn turn(f.host, {}, GALA_QUESTION, 42, nullptr, f.options());
    TurnOutcome outcome = turn.run();
    f.host.script.expect_finished();

    EXPECT_EQ(outcome["text"], "The programme is out [1].");
    ASSERT_TRUE(f.saved_trace().is_object());
    Json& trace = turn.trace;
    const Json& reviews = trace["result_reviews"];
    ASSERT_EQ(reviews.size(), 1u);
    // The full list shows that neither an anchor nor a "target_anchor_skipped" key was added for
    // this single answer.
    EXPECT_EQ(object_keys(reviews[0]),
              (std::vector<std::string>{"searches_used", "final_check", "review_mode", "tool_query",
                                        "text", "parsed"}));
    EXPECT_EQ(reviews[0]["searches_used"], 2);
    EXPECT_EQ(reviews[0]["review_mode"], "full");
    EXPECT_EQ(reviews[0]["tool_query"], "");
    EXPECT_EQ(reviews[0]["parsed"]["missing"], "start date");
    Json final_check_timing = timing_fields(trace, "result_review_model");
    // The statistics are taken out of this copy so the other fields can be compared exactly; that
    // they exist is checked on the trace itself afterwards.
    final_check_timing.erase("stats");
    EXPECT_EQ(final_check_timing,
              (Json{{"searches_used", 2}, {"final_check", true}, {"review_mode", "full"}}));
    EXPECT_TRUE(timing_fields(trace, "result_review_model").contains("stats"));
    EXPECT_EQ(timing_fields(trace, "web_turn_total"),
              (Json{{"searches_used", 2}, {"result_review_count", 1}}));
    const std::vector<std::string> stages = timing_stages(trace);
    // The review was parsed and is a single answer, so it goes straight to the answer without a
    // repair pass.
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "result_review_repair_model"), 0);
  }
}

struct StoppedCase {
  const char* name;
  // Also the index of the step that is stopped, since the three steps are listed in the order they
  // run.
  size_t steps_before_stop;  // of: final check, repair, verification
  std::string absent_stage;
};

TEST(AgenticFinalCheckTurn, StoppedAfterLoopCallEndsTheTurnWithoutItsRecordOrAFile) {
  const std::vector<StoppedCase> cases = {
      {"final check", 0, "result_review_model"},
      {"repair", 1, "result_review_repair_model"},
      {"verification", 2, "partial_synthesis_target_verification_model"},
  };
  const Json unstated = Json{{"target_match", nullptr}};
  for (const StoppedCase& c : cases) {
    SCOPED_TRACE(c.name);
    SynthesisTurn f;
    f.search_rounds({ferry_rows(1, {"alpha.example", "alpha.example", "beta.example"})});
    // Not ready, without a follow-up: the loop ends after one search.
    f.in_loop_review(review_reply(Json{{"claim_support", Json::array()}}));
    std::vector<ModelStep> after = {ModelStep::once("final check", review_reply(unstated)),
                                    ModelStep::once("repair", review_reply(unstated)),
                                    ModelStep::once("verification", run_outcome(""))};
    // For the repair case, index 1: the final check keeps its normal reply, the repair is stopped,
    // and the resize to 2 drops the verification, which must not be reached. The empty
    // verification reply is therefore never used.
    after[c.steps_before_stop].reply = STOPPED_OUTCOME;
    after.resize(c.steps_before_stop + 1);
    for (ModelStep& step : after) f.host.script.add(std::move(step));
    TurnOutcome outcome = f.turn.run();
    f.host.script.expect_finished();
    EXPECT_EQ(outcome, STOPPED_OUTCOME);
    EXPECT_TRUE(f.trace_files().empty());
    // The in-loop review's timing stays; the stopped call leaves none of its own.
    const std::vector<std::string> stages = timing_stages(f.turn.trace);
    // The in-loop review is timed under the same stage name as the final check, so that case
    // expects the earlier entry and no second one. The other two stages have names of their own
    // and expect none.
    const long long expected = c.absent_stage == "result_review_model" ? 1 : 0;
    EXPECT_EQ(std::count(stages.begin(), stages.end(), c.absent_stage), expected);
    // The in-loop review plus one for each step that finished: 1 when the final check is stopped,
    // 2 for the repair, 3 for the verification.
    EXPECT_EQ(f.turn.trace["result_reviews"].size(), 1u + c.steps_before_stop);
  }
}

}  // namespace
}  // namespace kestrane::testing
