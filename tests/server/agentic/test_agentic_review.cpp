// The in-loop result review (its call, what it records and remembers, the clarification
// ending, the partial-synthesis completion and early stop) and the verdict that follows it
// (accept, anchor, or search once more), each driven as one phase over a prepared turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend/common/value.h"
#include "backend/core/generation_types.h"
#include "backend/core/trace_timing.h"
#include "backend/server/agentic_turn.h"
#include "backend/server/server_settings.h"
#include "backend/webanswer/review_acceptance.h"
#include "backend/webanswer/search_trace.h"
#include "backend/webanswer/system_prompts.h"
#include "tests/server/agentic/agentic_fixture.h"
#include "tests/webanswer/compact/compact_replies.h"

namespace kestrane::testing {
namespace {

using Edge = AgenticWebTurn::LoopEdge;

// The question shares its content words (Harrowgate, paddleboard, licence, renewal, deadline) with
// the sentence below. Tests depend on that overlap: an answer lacking the question's terms takes
// another path through the verdict, so change the two strings together.
const std::string DEADLINE = "When is the Harrowgate paddleboard licence renewal deadline?";
const std::string DEADLINE_SENTENCE =
    "The Harrowgate paddleboard licence renewal deadline is March 5.";
// Asked of the two fee pages, whose snippets give an amount but come from news hosts, so the
// synthesis tests and the accepted-with-a-reason test can run without a primary source.
const std::string FEE = "How much is the adult passport renewal application fee?";

// Builds one row in the shape the trace stores under a search's results. PreparedTurn reads the
// number, title and snippet back with typed getters, so all three must be present and of these
// types.
Json result(long long source, const std::string& url, const std::string& title,
            const std::string& snippet) {
  return {{"source_number", source}, {"title", title}, {"url", url}, {"snippet", snippet}};
}

// The council's own page, answering the deadline (a primary anchor) or not.
Json council_page(bool answers) {
  // Both variants share number, address and title, and differ in the snippet alone. With answers
  // false the page still offers a government host for a site-restricted query, but no sentence
  // that could anchor an answer.
  return result(1, "https://www.harrowgate.gov.uk/paddleboard-licence",
                "Harrowgate paddleboard licence renewal",
                answers ? DEADLINE_SENTENCE : "Forms and rules for boat users.");
}

// A hobby blog: never primary, so neither an anchor nor a site-restricted query.
Json blog_page() {
  return result(1, "https://paddle-notes.example.com/licence",
                "Harrowgate paddleboard licence renewal", DEADLINE_SENTENCE);
}

// Two rows on two different hosts, numbered 1 and 2. The numbers must agree with the sources cited
// in partial_synthesis_review, and each claim there restates the snippet of the row it cites.
std::vector<Json> fee_pages() {
  return {result(1, "https://www.alpha-news.example/fees", "Passport renewal fees",
                 "The adult passport renewal fee rose to $130."),
          result(2, "https://beta-news.example/forms", "Passport renewal forms",
                 "The renewal application form changed in 2026.")};
}

// A braced list such as {1} passed for sources becomes a JSON array, so the claim cites [1] and
// not the bare number.
Json claim(const std::string& text, const Json& sources) {
  return {{"claim", text}, {"sources", sources}, {"status", "confirmed"}};
}

// A strict single-fact review that is not ready and names no follow-up.
Json not_ready_review() {
  // The null target_match means the review neither confirmed nor rejected the target, which the
  // turn treats differently from false. Tests patch single fields of this base, so a change here
  // shifts many cases at once.
  return {{"answer_ready", false},      {"answer_shape", "single_fact"},
          {"direct_answer", ""},        {"supporting_sources", Json::array()},
          {"supporting_quote", ""},     {"target_match", nullptr},
          {"coverage_complete", false}, {"missing", "the renewal deadline"},
          {"followup_query", ""}};
}

// An accepted single-fact review quoting the council's sentence.
Json accepted_review() {
  // The quote repeats the snippet of source 1 word for word, and the answer repeats the question's
  // terms. Blanking supporting_quote alone is enough to turn this into a review that claims to be
  // ready yet is rejected as missing_supporting_quote.
  return {{"answer_ready", true},
          {"answer_shape", "single_fact"},
          {"direct_answer", DEADLINE_SENTENCE},
          {"supporting_sources", {1}},
          {"supporting_quote", DEADLINE_SENTENCE},
          {"target_match", true},
          {"coverage_complete", true},
          {"source_requirement", "official_or_primary"},
          {"source_authority", "official"},
          {"missing", ""},
          {"followup_query", ""}};
}

// A target-matched partial synthesis whose two claims stand on two hosts.
Json partial_synthesis_review() {
  // The matched target lets this review stop the search at once, without a completion call.
  // Setting target_match to null keeps the claims but makes the turn ask the completion model
  // first.
  return {{"answer_ready", false},
          {"answer_shape", "synthesis"},
          {"direct_answer", ""},
          {"supporting_sources", {1, 2}},
          {"target_match", true},
          {"coverage_complete", false},
          {"missing", "prices for children"},
          {"claim_support",
           {claim("The adult fee rose to $130.", {1}), claim("The form changed in 2026.", {2})}},
          {"followup_query", ""}};
}

// The review is taken by value, so the caller's copy stays as it was. Top-level keys in the patch
// replace or extend the review; a nested value such as claim_support is replaced whole, not
// merged.
Json patched(Json review, const Json& patch) {
  review.update(patch);
  return review;
}

// The review is serialised to text because the turn receives a model reply as text and has to
// parse it itself.
TurnOutcome review_reply(const Json& review) { return run_outcome(review.dump()); }

// Taken from default settings, so a test expects the same generation options the turn would derive
// and need not copy their values.
Json judgment_options() { return ProcessSettings().judgment_generation_options(); }

// A turn after its first search, ready for the in-loop review.
class PreparedTurn : public AgenticFixture {
 public:
  // Fills in by hand the state a first search would leave, so a test can call result_review
  // directly. The fixture base is constructed before the turn member, which is why host and
  // options() can be used in the initialiser.
  PreparedTurn(const std::string& user_text, const std::vector<Json>& results,
               const std::string& query = "Harrowgate paddleboard licence")
      : turn(host, {}, user_text, std::nullopt, nullptr, options()) {
    turn.trace = new_search_trace(nullptr, user_text, host.server_code());
    // The trace must hold the same rows as search_context below, because the review's source
    // numbers are checked against evidence the turn has recorded.
    turn.trace["searches"].push_back({{"query", query}, {"results", results}});
    const TraceTimingStart started = trace_timing_start();
    // Both clock values come from one start reading, so the wall-clock start and the elapsed-time
    // start describe the same moment.
    turn.turn_started_at = started.started_at;
    turn.turn_started = started.started_ms;
    // One search used matches the single entry pushed into the trace. With the fixture's options
    // it leaves one more, which the review prompt states as "Searches used: 1. Searches remaining:
    // 1".
    turn.searches_used = 1;
    turn.query_text = query;
    for (const Json& row : results) {
      // Each row becomes a numbered title line and a snippet line. The blog page, for example,
      // gives "[1] Harrowgate paddleboard licence renewal" followed by its deadline sentence.
      turn.search_context += "[" + std::to_string(row["source_number"].get<long long>()) + "] " +
                             row["title"].get<std::string>() + "\n" +
                             row["snippet"].get<std::string>() + "\n";
    }
  }

  // Returns the latest review record. It needs at least one to exist, since back() on an empty
  // array is undefined, so a test that expects no record looks at the array itself.
  const Json& record() const { return turn.trace["result_reviews"].back(); }
  Json timing(const std::string& stage) const { return timing_fields(turn.trace, stage); }
  // Counts how often a stage was timed, so a test can tell a stage that never ran (0) from one
  // that was recorded twice.
  size_t timing_count(const std::string& stage) const {
    const std::vector<std::string> stages = timing_stages(turn.trace);
    return static_cast<size_t>(std::count(stages.begin(), stages.end(), stage));
  }

  AgenticWebTurn turn;
};

// An expected synthesis gets its own system prompt, options and compact evidence layout. The
// uncertain and single_fact modes share the full review, which is sent without a system prompt.
TEST(AgenticReview, ReviewCallFollowsTheExpectedAnswerShape) {
  struct Case {
    std::string mode;
    std::string prompt_marker;
    Json options;
    std::string system_prompt;
    std::string review_mode;
  } cases[] = {
      {"uncertain", "Web results gathered so far:", judgment_options(), "<none>", "full"},
      {"single_fact", "Web results gathered so far:", judgment_options(), "<none>", "full"},
      {"synthesis", "Numbered web evidence:", synthesis_review_generation_options(),
       std::string(SYNTHESIS_REVIEW_SYSTEM_PROMPT), "synthesis_compact"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    PreparedTurn t(DEADLINE, {blog_page()});
    t.turn.compact_review_mode = c.mode;
    // The step carries its own expectations on prompt, options and text, so a wrongly built call
    // shows up when the model is called and not just in the result.
    t.host.script.add(ModelStep::once("review", review_reply(not_ready_review()))
                          .with_system(c.system_prompt)
                          .with_options(c.options)
                          .containing(c.prompt_marker)
                          .containing("Searches used: 1. Searches remaining: 1"));
    EXPECT_EQ(t.turn.result_review(), Edge::go_on);
    // Proves the scripted review was really asked for; otherwise a turn that skipped the call
    // could still return go_on.
    t.host.script.expect_finished();
    // The budget step before it has already reset the cache; the review adds no reset.
    EXPECT_EQ(t.host.log, (std::vector<std::string>{"context:result_review", "answer"}));
    // The review is working output for the turn to parse, so the call must not stream its text to
    // the page or offer the tool again.
    EXPECT_EQ(t.host.answer_calls.at(0).suppress_tool, true);
    EXPECT_EQ(t.host.answer_calls.at(0).stream_output, false);

    // An ASSERT and not an EXPECT, because record() below takes the last element and must not run
    // on an empty array.
    ASSERT_EQ(t.turn.trace["result_reviews"].size(), 1u);
    // The keys are compared as an ordered list, so an added, missing or moved field fails the
    // test. Fields that other paths append, such as qualified_synthesis_early_stop, must be absent
    // here.
    EXPECT_EQ(object_keys(t.record()), (std::vector<std::string>{"searches_used", "review_mode",
                                                                 "tool_query", "text", "parsed"}));
    EXPECT_EQ(t.record()["searches_used"], 1);
    EXPECT_EQ(t.record()["review_mode"], c.review_mode);
    EXPECT_EQ(t.record()["tool_query"], "");
    // The text field keeps the raw reply, while parsed holds the turn's reading of it. The two can
    // differ: in synthesis mode the reply still says single_fact after the parsed shape has been
    // relabelled.
    EXPECT_EQ(t.record()["text"], not_ready_review().dump());
    EXPECT_EQ(t.record()["parsed"], t.turn.parsed_review);
    EXPECT_EQ(t.turn.review_trace, 0);
    EXPECT_EQ(t.turn.last_evidence_review, t.turn.parsed_review);
    EXPECT_EQ(t.turn.parsed_review["parse_status"], "json");

    EXPECT_EQ(t.timing_count("result_review_model"), 1u);
    const Json timing = t.timing("result_review_model");
    EXPECT_EQ(object_keys(timing),
              (std::vector<std::string>{"searches_used", "review_mode", "stats"}));
    EXPECT_EQ(timing["searches_used"], 1);
    EXPECT_EQ(timing["review_mode"], c.review_mode);
    // Synthesis mode alone does not lead to a completion call. This review maps no claims, unlike
    // the one in PartialSynthesisCompletion, so there is nothing for a completion to judge.
    EXPECT_FALSE(t.turn.trace.contains("qualified_synthesis_completions"));
  }
}

// When the controller expected a synthesis, a review calling itself single_fact is relabelled and
// the change is noted in its own field. That happens for a strictly parsed reply; a reply pieced
// together leniently keeps the shape it stated.
TEST(AgenticReview, ExpectedSynthesisRelabelsOnlyAStrictJsonReview) {
  struct Case {
    std::string name;
    std::string mode;
    // The lenient case is a reply cut off inside its last string, with no closing quote or brace.
    // Its answer_shape can still be read, so the test can show that the value is left alone.
    std::string text;
    std::string answer_shape;
    bool reconciled;
  } cases[] = {
      {"strict JSON", "synthesis", not_ready_review().dump(), "synthesis", true},
      {"lenient reading", "synthesis",
       R"({"answer_ready": false, "answer_shape": "single_fact", "missing": "the deadline)",
       "single_fact", false},
      {"no synthesis expected", "uncertain", not_ready_review().dump(), "single_fact", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedTurn t(DEADLINE, {blog_page()});
    t.turn.compact_review_mode = c.mode;
    t.host.script.add(ModelStep::once("review", run_outcome(c.text)));
    EXPECT_EQ(t.turn.result_review(), Edge::go_on);
    EXPECT_EQ(t.turn.parsed_review["answer_shape"], c.answer_shape);
    // The marker field must be missing, not merely empty, when nothing was relabelled, so a reader
    // of the trace can tell a changed shape from a stated one.
    EXPECT_EQ(t.turn.parsed_review.contains("answer_shape_reconciliation"), c.reconciled);
    if (c.reconciled) {
      EXPECT_EQ(t.turn.parsed_review["answer_shape_reconciliation"],
                "controller_selected_request_wide_synthesis_review");
    }
  }
}

// The model may answer the review with a search request and no text. The turn then builds a review
// from that request and carries on, using the request as the follow-up query.
TEST(AgenticReview, SearchRequestInsteadOfAReview) {
  PreparedTurn t(DEADLINE, {blog_page()});
  // 600 characters is longer than both limits checked below, the 500 kept in the trace and the 300
  // kept as a follow-up, so each cut is visible.
  const std::string asked = std::string(600, 'q');
  t.host.script.add(
      ModelStep::once("review", Json{{"text", ""}, {"tool_query", asked}, {"emitted", false}}));
  EXPECT_EQ(t.turn.result_review(), Edge::go_on);
  // The record keeps the first 500 characters and states how many were dropped: 600 - 500 = 100.
  EXPECT_EQ(t.record()["tool_query"], asked.substr(0, 500) + " ... [truncated 100 chars]");
  EXPECT_EQ(t.turn.parsed_review["parse_status"], "legacy_tool_query");
  // The follow-up is cut from the original request, not from the trace's shortened copy, and
  // carries no truncation note, since it would be used as a search query.
  EXPECT_EQ(t.turn.parsed_review["followup_query"], asked.substr(0, 300));
  // The run carried no statistics: the timing has no "stats".
  EXPECT_FALSE(t.timing("result_review_model").contains("stats"));
}

// The last usable claim map outlives later reviews that add no claims. A rejected target or a
// flagged claim clears it, and a review with usable claims of its own replaces it.
TEST(AgenticReview, ClaimMapSurvivesUntilAReviewInvalidatesIt) {
  // A marker object no parsed review could equal, so finding it afterwards proves that the field
  // was left untouched.
  const Json earlier = Json{{"earlier", true}};
  struct Case {
    std::string name;
    Json review;
    bool keeps_earlier;
    // When both flags are false, the field is expected to be null: the earlier map was dropped and
    // nothing took its place.
    bool becomes_new;
  } cases[] = {
      {"no claims, target unstated", not_ready_review(), true, false},
      {"no claims, target matched", patched(not_ready_review(), {{"target_match", true}}), true,
       false},
      {"target rejected", patched(not_ready_review(), {{"target_match", false}}), false, false},
      {"flagged claim",
       patched(not_ready_review(), {{"unsupported_or_speculative_claims", {"Fees may fall."}}}),
       false, false},
      {"usable claims of its own", partial_synthesis_review(), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedTurn t(FEE, fee_pages(), "passport renewal fee");
    t.turn.last_usable_synthesis_review = earlier;
    // A not-ready partial synthesis that may stop ends the loop; the others go on.
    t.host.script.add(ModelStep::once("review", review_reply(c.review)));
    // The returned edge is ignored because it differs between the cases; only the remembered claim
    // map matters here.
    t.turn.result_review();
    if (c.keeps_earlier) {
      EXPECT_EQ(t.turn.last_usable_synthesis_review, earlier);
    } else if (c.becomes_new) {
      // Compared with the parsed review and not with c.review, because parsing adds fields such as
      // parse_status.
      EXPECT_EQ(t.turn.last_usable_synthesis_review, t.turn.parsed_review);
    } else {
      EXPECT_TRUE(t.turn.last_usable_synthesis_review.is_null());
    }
  }
}

// A review that matched the target but needs to know which one is meant ends the turn with its
// question as the reply. Only the review step is scripted, so the question goes out as written,
// without another model call.
TEST(AgenticReview, ClarificationQuestionEndsTheTurn) {
  const std::string question = "Which Harrowgate paddleboard licence do you mean?";
  PreparedTurn t(DEADLINE, {blog_page()});
  t.host.script.add(ModelStep::once(
      "review",
      review_reply(patched(not_ready_review(), {{"target_match", true},
                                                {"clarification_required", true},
                                                {"clarification_question", question},
                                                {"missing", "which licence is meant"}}))));
  EXPECT_EQ(t.turn.result_review(), Edge::end_turn);
  // Dereferencing an empty optional is undefined, so the test has to stop here if no outcome was
  // set.
  ASSERT_TRUE(t.turn.outcome);
  EXPECT_EQ((*t.turn.outcome)["text"], question);
  EXPECT_TRUE((*t.turn.outcome).contains("trace_path"));
  EXPECT_EQ(t.host.sent.back()["content"], question);
  // The acceptance is stored on the review's own record as well as in a separate trace entry, so
  // the record shows why no verdict followed.
  EXPECT_EQ(t.record()["clarification_accepted"], true);
  EXPECT_EQ(t.turn.trace["result_review_clarification"],
            (Json{{"searches_used", 1}, {"question", question}}));
  EXPECT_EQ(t.timing("final_answer_static_clarification"),
            (Json{{"clarification", true}, {"review_based", true}}));
  // The turn total is written on this early exit too, and it counts the one review that was made.
  EXPECT_EQ(t.timing("web_turn_total")["result_review_count"], 1);
}

// When the client leaves during the review, the cut-off text is neither parsed nor recorded, and
// the model's outcome is passed on unchanged as the turn's outcome.
TEST(AgenticReview, StoppedReviewRecordsNothing) {
  PreparedTurn t(DEADLINE, {blog_page()});
  const TurnOutcome stopped = {{"text", "{\"answer"},
                               {"stopped", true},
                               {"stop_reason", "client_disconnected"},
                               {"emitted", false}};
  t.host.script.add(ModelStep::once("review", stopped));
  EXPECT_EQ(t.turn.result_review(), Edge::end_turn);
  EXPECT_EQ(t.turn.outcome, stopped);
  // This holds whether the key is missing or an empty array: indexing a missing key on a non-const
  // object yields null, and empty() is true for null.
  EXPECT_TRUE(t.turn.trace["result_reviews"].empty());
  EXPECT_EQ(t.timing_count("result_review_model"), 0u);
  EXPECT_TRUE(t.turn.last_evidence_review.is_null());
  // A stopped turn leaves no file in the fixture's directory, whereas the clarification ending
  // reports a trace path.
  EXPECT_TRUE(files_in(t.dir.path()).empty());
}

// The target is already matched and the claims are mapped, so the search ends at once. Only one
// model step is scripted; a completion call would have no reply.
TEST(AgenticReview, PartialSynthesisStopsTheSearchWithoutACompletion) {
  PreparedTurn t(FEE, fee_pages(), "passport renewal fee");
  t.turn.compact_review_mode = "synthesis";
  t.host.script.add(ModelStep::once("review", review_reply(partial_synthesis_review())));
  EXPECT_EQ(t.turn.result_review(), Edge::leave_loop);
  // The early stop has its own slot. evidence_review stays null because the loop is left before a
  // verdict could accept anything, so later code must look at both.
  EXPECT_EQ(t.turn.qualified_synthesis_early_stop, t.turn.parsed_review);
  EXPECT_TRUE(t.turn.evidence_review.is_null());
  EXPECT_EQ(t.record()["qualified_synthesis_early_stop"], true);
  EXPECT_EQ(t.turn.trace["qualified_synthesis_early_stop"],
            (Json{{"searches_used", 1},
                  {"claim_count", 2},
                  {"supporting_sources", {1, 2}},
                  {"supporting_hosts", {"alpha-news.example", "beta-news.example"}},
                  {"reason", "safe_partial_claim_map_already_available"}}));
  EXPECT_FALSE(t.turn.trace.contains("qualified_synthesis_completions"));
}

// With the target unstated, a second short model call is asked for the missing verdict. Its reply
// counts if it follows the two-line protocol and agrees with what the review already said;
// otherwise the review stands unchanged and the loop goes on.
TEST(AgenticReview, PartialSynthesisCompletion) {
  // Null here is what triggers the completion. coverage_complete stays false, so a reply of
  // COVERAGE_COMPLETE: FALSE agrees with the review and TRUE contradicts it, even though both are
  // well-formed.
  const Json open_review = patched(partial_synthesis_review(), {{"target_match", nullptr}});
  struct Case {
    std::string name;
    TurnOutcome completion;
    Edge edge;
    bool accepted;
  } cases[] = {
      {"accepted, then the early stop", run_outcome("TARGET_MATCH: TRUE\nCOVERAGE_COMPLETE: FALSE"),
       Edge::leave_loop, true},
      {"broken protocol", run_outcome("The target matches."), Edge::go_on, false},
      {"contradicts the stated coverage",
       run_outcome("TARGET_MATCH: TRUE\nCOVERAGE_COMPLETE: TRUE"), Edge::go_on, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedTurn t(FEE, fee_pages(), "passport renewal fee");
    t.turn.compact_review_mode = "synthesis";
    t.host.script.add(ModelStep::once("review", review_reply(open_review)));
    t.host.script.add(ModelStep::once("completion", c.completion)
                          .with_system(std::string(SYNTHESIS_COMPLETION_SYSTEM_PROMPT))
                          .with_options(synthesis_completion_generation_options())
                          .containing("Mapped claims:"));
    // The accepted completion goes straight on to the early stop within the same call, so one
    // result_review can make two model calls before it returns.
    EXPECT_EQ(t.turn.result_review(), c.edge);
    t.host.script.expect_finished();
    // Context first, then a fresh cache for the completion's run.
    EXPECT_EQ(t.host.log, (std::vector<std::string>{"context:result_review", "answer",
                                                    "context:qualified_synthesis_completion",
                                                    "reset", "answer"}));
    const Json& completions = t.turn.trace["qualified_synthesis_completions"];
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(object_keys(completions[0]),
              (std::vector<std::string>{"searches_used", "requested_source_roles", "text", "parsed",
                                        "accepted"}));
    // Rejected replies are recorded with their text and accepted set to false, so the trace
    // explains why the review was not completed.
    EXPECT_EQ(completions[0]["accepted"], c.accepted);
    EXPECT_EQ(completions[0]["text"], c.completion["text"]);
    // The time is recorded for a rejected completion as well, since the model call was made either
    // way.
    EXPECT_EQ(t.timing_count("qualified_synthesis_completion_model"), 1u);
    const Json timing = t.timing("qualified_synthesis_completion_model");
    EXPECT_EQ(object_keys(timing),
              (std::vector<std::string>{"searches_used", "accepted", "stats"}));
    EXPECT_EQ(timing["accepted"], c.accepted);

    // The record was written before the completion ran, so its parsed field has to be refreshed
    // afterwards. These two checks catch a completed review that reached only one of the three
    // places holding it.
    EXPECT_EQ(t.record()["parsed"], t.turn.parsed_review);
    EXPECT_EQ(t.turn.last_evidence_review, t.turn.parsed_review);
    if (c.accepted) {
      EXPECT_EQ(
          object_keys(t.record()),
          (std::vector<std::string>{"searches_used", "review_mode", "tool_query", "text", "parsed",
                                    "pre_completion_parsed", "qualified_synthesis_early_stop"}));
      // The review as first parsed is kept beside the completed one, so the trace shows that
      // target_match was null and was filled in later.
      EXPECT_TRUE(t.record()["pre_completion_parsed"]["target_match"].is_null());
      EXPECT_EQ(t.turn.parsed_review["target_match"], true);
      EXPECT_TRUE(t.turn.parsed_review.contains("schema_completion"));
      EXPECT_EQ(t.turn.last_usable_synthesis_review, t.turn.parsed_review);
      EXPECT_EQ(t.turn.qualified_synthesis_early_stop, t.turn.parsed_review);
      EXPECT_EQ(t.turn.trace["qualified_synthesis_early_stop"]["claim_count"], 2);
    } else {
      // A refused completion must leave no trace on the review itself: the target stays unstated
      // and no early stop is set.
      EXPECT_FALSE(t.record().contains("pre_completion_parsed"));
      EXPECT_TRUE(t.turn.parsed_review["target_match"].is_null());
      EXPECT_TRUE(t.turn.qualified_synthesis_early_stop.is_null());
    }
  }
}

// The review is recorded and timed before the completion starts, so losing the client during the
// completion keeps that record. The interrupted completion adds neither a timing nor a trace
// entry.
TEST(AgenticReview, StoppedCompletionKeepsTheReviewsRecord) {
  PreparedTurn t(FEE, fee_pages(), "passport renewal fee");
  t.turn.compact_review_mode = "synthesis";
  t.host.script.add(ModelStep::once(
      "review", review_reply(patched(partial_synthesis_review(), {{"target_match", nullptr}}))));
  t.host.script.add(ModelStep::once("completion", disconnected_sse_outcome()));
  EXPECT_EQ(t.turn.result_review(), Edge::end_turn);
  EXPECT_EQ(t.turn.outcome, disconnected_sse_outcome());
  EXPECT_EQ(t.turn.trace["result_reviews"].size(), 1u);
  EXPECT_EQ(t.timing_count("result_review_model"), 1u);
  EXPECT_EQ(t.timing_count("qualified_synthesis_completion_model"), 0u);
  EXPECT_FALSE(t.turn.trace.contains("qualified_synthesis_completions"));
  EXPECT_TRUE(files_in(t.dir.path()).empty());
}

// --- the verdict ---

TEST(AgenticVerdict, Exits) {
  struct Case {
    std::string name;
    Json page;
    std::string query;
    Json review;
    Edge edge;
    // "" when the loop is left; the next round's query otherwise.
    std::string next_query;
    // What becomes evidence_review: "" none, "review" the parsed review, "anchor" another.
    std::string evidence;
    // Fields to check on the review's record. A null value means the field should be unset, an
    // empty object checks nothing, and a null in place of the object skips the check altogether.
    Json record_fields;
  };
  const std::string site_query =
      "site:harrowgate.gov.uk Harrowgate paddleboard licence renewal deadline";
  const Case cases[] = {
      // No anchor lookup and no override for an accepted review without a follow-up reason.
      {"accepted review", council_page(true), "Harrowgate paddleboard licence", accepted_review(),
       Edge::leave_loop, "", "review",
       Json{{"target_anchor_skipped", nullptr},
            {"target_anchor_used", nullptr},
            {"answer_ready_override", nullptr}}},
      {"primary anchor for a review that is not ready", council_page(true),
       "Harrowgate paddleboard licence", not_ready_review(), Edge::leave_loop, "", "anchor",
       nullptr},
      {"ready but rejected, no better query", blog_page(), "paddleboard licence official source",
       patched(accepted_review(), {{"supporting_quote", ""}}), Edge::leave_loop, "", "",
       Json{{"answer_ready_override", nullptr}}},
      {"ready but rejected: evidence query", blog_page(), "paddleboard licence",
       patched(accepted_review(), {{"supporting_quote", ""}}), Edge::next_round,
       "paddleboard licence official source", "",
       Json{{"answer_ready_override", "missing_supporting_quote"},
            {"followup_query", "paddleboard licence official source"}}},
      {"ready but rejected: source-focused query", council_page(false),
       "Harrowgate paddleboard licence",
       patched(accepted_review(),
               {{"supporting_quote", ""}, {"candidate_comparison", "only one row"}}),
       Edge::next_round, site_query, "",
       Json{{"answer_ready_override", "missing_supporting_quote"},
            {"source_focused_followup_query", site_query},
            {"followup_query", site_query}}},
      {"not ready, nothing to search", blog_page(), "Harrowgate paddleboard licence",
       not_ready_review(), Edge::leave_loop, "", "", Json::object()},
      {"not ready: source-focused query beats the model's", council_page(false),
       "Harrowgate paddleboard licence",
       patched(not_ready_review(), {{"followup_query", "paddleboard licence dates"}}),
       Edge::next_round, site_query, "", Json{{"source_focused_followup_query", site_query}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedTurn t(DEADLINE, {c.page}, c.query);
    t.host.script.add(ModelStep::once("review", review_reply(c.review)));
    // The verdict works on what result_review left in the turn, so the review has to run first and
    // must not have ended the loop. A failure here stops the remaining cases too.
    ASSERT_EQ(t.turn.result_review(), Edge::go_on);
    EXPECT_EQ(t.turn.review_verdict(), c.edge);
    // The review is the one scripted step, so none of these verdicts, including those that search
    // again, may call the model.
    t.host.script.expect_finished();
    // The verdict replaces query_text when another round follows and leaves the searched query in
    // place when the loop ends.
    EXPECT_EQ(t.turn.query_text, c.next_query.empty() ? c.query : c.next_query);
    if (c.evidence.empty()) {
      EXPECT_TRUE(t.turn.evidence_review.is_null());
    } else if (c.evidence == "review") {
      EXPECT_EQ(t.turn.evidence_review, t.turn.parsed_review);
    } else {
      // An anchor is a review of its own, built from the page and marked ready. It must not
      // overwrite parsed_review, which still holds the model's refusal.
      EXPECT_NE(t.turn.evidence_review, t.turn.parsed_review);
      EXPECT_EQ(t.turn.evidence_review["answer_ready"], true);
      EXPECT_EQ(t.record()["target_anchor_used"], t.turn.evidence_review);
    }
    if (c.record_fields.is_object()) {
      for (auto it = c.record_fields.begin(); it != c.record_fields.end(); ++it) {
        // Read through get because the record is const, and indexing a const object with a missing
        // key is undefined.
        EXPECT_EQ(get(t.record(), it.key()), it.value()) << it.key();
      }
    }
    // Reviews past the verdict stay the turn's latest.
    EXPECT_EQ(t.turn.last_evidence_review, t.turn.parsed_review);
  }
}

// Each of these reviews makes the verdict pass over the page lookup and write the reason on the
// record. With no follow-up query either, the loop ends without evidence.
TEST(AgenticVerdict, AnchorLookupSkippedForThreeKindsOfReview) {
  struct Case {
    std::string name;
    TurnOutcome reply;
    std::string skipped;
  } cases[] = {
      {"unreadable review", run_outcome("no review here"), "invalid_structured_review"},
      {"synthesis review",
       review_reply(patched(not_ready_review(), {{"answer_shape", "synthesis"}})),
       "synthesis_review"},
      {"structured evidence selection",
       review_reply(
           patched(not_ready_review(), {{"selected_evidence", "row 1 names the deadline"}})),
       "structured_model_review_present"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The council's page would anchor an answer, were the lookup made.
    PreparedTurn t(DEADLINE, {council_page(true)});
    t.host.script.add(ModelStep::once("review", c.reply));
    ASSERT_EQ(t.turn.result_review(), Edge::go_on);
    EXPECT_EQ(t.turn.review_verdict(), Edge::leave_loop);
    EXPECT_EQ(t.record()["target_anchor_skipped"], c.skipped);
    // The skip reason and the anchor exclude each other: a record naming why the lookup was
    // skipped must not also hold its result.
    EXPECT_FALSE(t.record().contains("target_anchor_used"));
    EXPECT_TRUE(t.turn.evidence_review.is_null());
  }
}

// A rejected review leads to one more search if the evidence query differs from the current one.
// It is formed by trimming the query and adding "official source" unless those words are already
// there in any letter case.
TEST(AgenticVerdict, OverrideNeedsAnotherQuery) {
  const Json rejected = patched(accepted_review(), {{"supporting_quote", ""}});
  struct Case {
    // The first query comes back unchanged, capitals included, so it equals the current one. The
    // second loses its outer blanks, so it compares as different although its words are the same.
    std::string query;
    Edge edge;
  } cases[] = {
      // The evidence query is the current one, trimmed: no new search...
      {"Paddleboard Licence Official Source", Edge::leave_loop},
      // ...unless blanks surrounded the current one.
      {" paddleboard licence official source ", Edge::next_round},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    PreparedTurn t(DEADLINE, {blog_page()}, c.query);
    t.host.script.add(ModelStep::once("review", review_reply(rejected)));
    ASSERT_EQ(t.turn.result_review(), Edge::go_on);
    EXPECT_EQ(t.turn.review_verdict(), c.edge);
    // The override is written together with the new search. A rejected review that ends the loop
    // carries no override, so its presence on a record means another round was started.
    EXPECT_EQ(t.record().contains("answer_ready_override"), c.edge == Edge::next_round);
    EXPECT_TRUE(t.turn.evidence_review.is_null());
  }
}

TEST(AgenticVerdict, AcceptedReviewWithAFollowupReason) {
  // Accepted, but the answer leaves out terms of the question, and no primary page anchors
  // one: the evidence query searches once more unless it is the query just searched.
  const std::string quote = "The adult passport renewal fee rose to $130.";
  // The quote matches source 1 word for word and the source fields describe a third party, so the
  // review is still accepted. The short answer omits words such as "passport", which gives the
  // reason for a follow-up.
  const Json answered = patched(accepted_review(), {{"direct_answer", "It rose to $130."},
                                                    {"supporting_quote", quote},
                                                    {"source_requirement", "any_reliable_source"},
                                                    {"source_authority", "third_party"}});
  // The second case gets this by adding "official source" to its query. The first case already
  // searches exactly this text, so no different query is left and the review is used as it is.
  const std::string evidence_query = "adult passport renewal application fee official source";
  struct Case {
    std::string query;
    Edge edge;
  } cases[] = {
      {evidence_query, Edge::leave_loop},
      {"adult passport renewal application fee", Edge::next_round},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    PreparedTurn t(FEE, fee_pages(), c.query);
    t.host.script.add(ModelStep::once("review", review_reply(answered)));
    ASSERT_EQ(t.turn.result_review(), Edge::go_on);
    // Confirms that the acceptance path is being tested. If the review were rejected, the same
    // query and edge could come out for another reason.
    ASSERT_TRUE(result_review_is_accepted(t.turn.parsed_review, t.turn.user_text, t.turn.trace));
    EXPECT_EQ(t.turn.review_verdict(), c.edge);
    // True on both edges: the first case keeps its query, and the second has just been given this
    // one.
    EXPECT_EQ(t.turn.query_text, evidence_query);
    // The anchor lookup ran and found nothing.
    EXPECT_FALSE(t.record().contains("target_anchor_skipped"));
    EXPECT_FALSE(t.record().contains("target_anchor_used"));
    if (c.edge == Edge::leave_loop) {
      EXPECT_EQ(t.turn.evidence_review, t.turn.parsed_review);
      EXPECT_FALSE(t.record().contains("answer_ready_override"));
    } else {
      // Although the review was accepted, it is not kept as evidence when another search follows;
      // the next round has to settle the answer.
      EXPECT_TRUE(t.turn.evidence_review.is_null());
      EXPECT_EQ(t.record()["answer_ready_override"], "direct_answer_missing_request_terms");
      EXPECT_EQ(t.record()["followup_query"], evidence_query);
    }
  }
}

// A rejected news overview ends the loop at once. Adding "official source" to this query would
// have given a new one, so the unchanged query_text shows that the rule was applied and not that
// no other query existed.
TEST(AgenticVerdict, NewsOverviewRejectionGetsNoEvidenceQuery) {
  PreparedTurn t("What is the latest news about the Harrowgate ferry strike?",
                 {result(1, "https://ferry-blog.example.com/strike", "Harrowgate ferry strike",
                         "Ferry staff walked out on Monday."),
                  result(2, "https://harbour-chat.example.net/strike", "Ferry strike talk",
                         "Talks resume on Friday.")},
                 "Harrowgate ferry strike news");
  t.host.script.add(ModelStep::once(
      "review", review_reply({{"answer_ready", true},
                              {"answer_shape", "synthesis"},
                              {"synthesis_intent", "current_news_overview"},
                              {"direct_answer", "Ferry staff walked out on Monday."},
                              {"supporting_sources", {1, 2}},
                              {"target_match", true},
                              {"coverage_complete", true},
                              {"claim_support",
                               {claim("Ferry staff walked out on Monday.", {1}),
                                claim("Talks resume on Friday.", {2})}},
                              {"followup_query", ""}})));
  ASSERT_EQ(t.turn.result_review(), Edge::go_on);
  // The reason is worked out separately to make sure the review fails on a news rule. Only the
  // prefix is checked, so the test does not depend on which of those rules fires first.
  const std::string reason =
      result_review_rejection_reason(t.turn.parsed_review, t.turn.user_text, t.turn.trace);
  ASSERT_TRUE(reason.starts_with("news_overview_")) << reason;
  EXPECT_EQ(t.turn.review_verdict(), Edge::leave_loop);
  EXPECT_FALSE(t.record().contains("answer_ready_override"));
  EXPECT_EQ(t.record()["target_anchor_skipped"], "synthesis_review");
  EXPECT_EQ(t.turn.query_text, "Harrowgate ferry strike news");
}

TEST(AgenticVerdict, ModelFollowUpIsRefinedBeforeTheNextRound) {
  // The question's content words plus "opening". Dropping one of them could send the proposal to
  // the query-review model, for which no step is scripted.
  const std::string proposal = "Harrowgate paddleboard licence renewal deadline opening";
  PreparedTurn t(DEADLINE, {blog_page()});
  t.host.script.add(ModelStep::once(
      "review", review_reply(patched(not_ready_review(), {{"followup_query", proposal}}))));
  ASSERT_EQ(t.turn.result_review(), Edge::go_on);
  // The proposal keeps every target term: searched as it is, without a model call.
  EXPECT_EQ(t.turn.review_verdict(), Edge::next_round);
  t.host.script.expect_finished();
  EXPECT_EQ(t.turn.query_text, proposal);
  // The skip is recorded with its reason, which shows that the query was passed through by rule
  // and not approved by a model.
  EXPECT_EQ(t.turn.trace["query_review_skips"].at(0)["reason"],
            "router_query_preserved_target_and_intent_detail");
  EXPECT_TRUE(t.turn.evidence_review.is_null());
  // The outcome stays empty because the turn is still running; a value here would mean that it had
  // ended.
  EXPECT_FALSE(t.turn.outcome);
}

// "licence dates" leaves out terms such as Harrowgate and paddleboard, so it needs the query
// review. A client lost during that call ends the turn, even though the model returns a usable
// query.
TEST(AgenticVerdict, ClientGoneWhileTheFollowUpWasRefined) {
  PreparedTurn t(DEADLINE, {blog_page()});
  t.host.script.add(ModelStep::once(
      "review", review_reply(patched(not_ready_review(), {{"followup_query", "licence dates"}}))));
  ASSERT_EQ(t.turn.result_review(), Edge::go_on);
  // The short proposal goes to the query review, during which the page goes away.
  t.host.fail_send_when = [](const Json&) { return true; };
  ModelStep query_review = ModelStep::once("query review", run_outcome("licence dates 2026"));
  // The failing send happens inside the model call, so the verdict learns of the lost client only
  // when the call returns. The lambda refers to t, which owns the script and outlives the step.
  query_review.during = [&t] { t.host.send_sse(Json{{"type", "status"}}); };
  t.host.script.add(std::move(query_review));
  EXPECT_EQ(t.turn.review_verdict(), Edge::end_turn);
  t.host.script.expect_finished();
  EXPECT_EQ(t.turn.outcome, disconnected_sse_outcome());
}

// --- a whole turn ---

const std::string GALA = "When does the Zephyr Gala 2026 start?";
// Serves as the snippet, the quote and the direct answer, so the final check's quote is found word
// for word in the source it cites.
const std::string GALA_SENTENCE = "The Zephyr Gala 2026 starts on May 9, 2026.";

// The review finds no date after the first search and names a follow-up; the second
// search brings the date; the final check accepts it and the answer quotes it.
TEST(AgenticReviewTurn, AcceptedFinalCheckAfterTheReviewsFollowUp) {
  // The plain fixture is used and not PreparedTurn, because run() has to build the search state
  // itself from the router's query onwards.
  AgenticFixture f;
  const std::string first_query = "Zephyr Gala 2026 start";
  // The first query plus one word. It keeps every target term, so the follow-up is searched
  // without a query-review step in the script.
  const std::string followup = "Zephyr Gala 2026 start opening";
  f.host.search->on_search = [&](const std::string& query, int) {
    // The first query returns two rows without a date; any other query returns the row with it. A
    // wrong follow-up would therefore still find the date, which is why the searched text is
    // checked at the end.
    if (query == first_query) {
      return std::vector<SearchResult>{
          {"Zephyr Gala 2026 tickets", "https://tickets.example.com/zephyr-gala",
           "Zephyr Gala 2026 tickets are on sale now.", ""},
          {"Zephyr Gala 2026 lineup", "https://music-news.example.org/zephyr-gala",
           "The Zephyr Gala 2026 lineup was announced.", ""}};
    }
    // Source numbers run on across searches: the first search took 1 and 2, so this row becomes 3,
    // the number the final check cites and the answer ends with.
    return std::vector<SearchResult>{{"Zephyr Gala 2026 opening",
                                      "https://city-events.example.net/zephyr-gala", GALA_SENTENCE,
                                      ""}};
  };
  f.host.script.add(AgenticFixture::router_step(GALA, AgenticFixture::router_query(first_query)));
  f.host.script.add(
      ModelStep::once("compact judge", run_outcome(slow_reply({{"REVIEW_MODE", "UNCERTAIN"}})))
          .with_system(std::string(COMPACT_EVIDENCE_SYSTEM_PROMPT)));
  // The compact judge answered UNCERTAIN, so a classifier is asked for the answer's shape.
  // SINGLE_FACT leads to the full review, sent without a system prompt.
  f.host.script.add(ModelStep::once("answer-shape classifier", run_outcome("SINGLE_FACT"))
                        .with_system(std::string(REVIEW_MODE_SYSTEM_PROMPT)));
  f.host.script.add(ModelStep::once("review", review_reply(patched(not_ready_review(),
                                                                   {{"missing", "the start date"},
                                                                    {"followup_query", followup}})))
                        .with_system("<none>")
                        .with_options(judgment_options())
                        .containing("Web results gathered so far:")
                        .containing("Searches used: 1. Searches remaining: 1"));
  // With both searches used, the second look at the results is the final check and not the in-loop
  // review. It uses the same options and no system prompt, and its record is told apart by
  // final_check.
  f.host.script.add(
      ModelStep::once("final check", review_reply({{"answer_ready", true},
                                                   {"answer_shape", "single_fact"},
                                                   {"direct_answer", GALA_SENTENCE},
                                                   {"supporting_sources", {3}},
                                                   {"supporting_quote", GALA_SENTENCE},
                                                   {"target_match", true},
                                                   {"coverage_complete", true},
                                                   {"source_requirement", "any_reliable_source"},
                                                   {"source_authority", "third_party"},
                                                   {"missing", ""},
                                                   {"followup_query", ""}}))
          .with_system("<none>")
          .with_options(judgment_options())
          .containing("Searches used: 2. Searches remaining: 0"));

  AgenticWebTurn turn(f.host, {}, GALA, std::nullopt, nullptr, f.options());
  const TurnOutcome outcome = turn.run();
  f.host.script.expect_finished();

  // Written without a model call: one chunk ending in the cited source.
  EXPECT_TRUE(outcome.value("text", "").ends_with("[3].")) << outcome.dump();
  EXPECT_EQ(outcome["static_grounded"], true);
  const std::vector<std::string> sent = f.host.sent_types();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "chunk"), 1);
  const std::vector<FakeSearch::SearchCall> searches = f.host.search->search_calls();
  // Must hold before searches[1] is read below, as indexing past the end of a vector is undefined.
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[1].query, followup);
  // Read from the saved file and not from the turn, so the test also covers what was written when
  // the turn ended.
  const Json trace = f.saved_trace();
  ASSERT_TRUE(trace.is_object());
  EXPECT_EQ(trace["query_review_skips"].back()["reason"],
            "router_query_preserved_target_and_intent_detail");
  const Json& reviews = trace["result_reviews"];
  // One record from the in-loop review and one from the final check, in that order. Both share the
  // same array, so result_review_count in the turn total is 2 as well.
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[0]["review_mode"], "full");
  EXPECT_FALSE(reviews[0].contains("final_check"));
  EXPECT_EQ(reviews[1]["final_check"], true);
  EXPECT_EQ(reviews[1]["parsed"]["supporting_sources"], Json::array({3}));
  // The second round went straight from its search to the budget: no second judgment.
  EXPECT_EQ(trace["compact_evidence_candidate_rounds"].size(), 1u);
  EXPECT_EQ(timing_fields(trace, "web_turn_total")["result_review_count"], 2);
}

}  // namespace
}  // namespace kestrane::testing
