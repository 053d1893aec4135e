// The evidence stage of a search round: the compact judge's decision and its one follow-up
// search, the page reads put off until after it with the primary-anchor acceptance and the
// early source retry, and the answer-shape check, second judgment, failed-primary-fetch retry
// and budget test that close the round. Each phase runs on a turn whose state is set by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend/common/value.h"
#include "backend/core/generation_types.h"
#include "backend/webanswer/evidence_candidates.h"
#include "backend/webanswer/primary_anchor.h"
#include "backend/webanswer/review_mode_prompt.h"
#include "tests/server/agentic/agentic_fixture.h"
#include "tests/webanswer/compact/compact_replies.h"

namespace kestrane::testing {
namespace {

using Edge = AgenticWebTurn::LoopEdge;

// GALA_SENTENCE serves both as the snippet of the search results and as the judge's RESPONSE, so a
// test can compare direct_answer with it directly.
const std::string GALA = "When does the Zephyr Gala 2026 start?";
const std::string GALA_QUERY = "Zephyr Gala 2026 start";
const std::string GALA_SENTENCE = "The Zephyr Gala 2026 starts on May 9, 2026.";

// source_number is what a fetch_record and a review's supporting_sources refer back to, so it has
// to stay distinct within one trace.
Json result(long long source, const std::string& url, const std::string& title,
            const std::string& snippet) {
  return {{"source_number", source}, {"title", title}, {"url", url}, {"snippet", snippet}};
}

// The same dated sentence on two hosts.
std::vector<Json> gala_results() {
  // Having two rows lets gala_answer name row 1 as the answer and row 2 as its corroboration.
  return {result(1, "https://gala.zephyr.example/", "Zephyr Gala 2026", GALA_SENTENCE),
          result(2, "https://events.city.example/gala", "Zephyr Gala dates", GALA_SENTENCE)};
}

// The trace holds one search whatever searches_used says. Tests that need a second round change
// only the counter on the turn and leave this list alone.
Json trace_with(const std::vector<Json>& results, const std::string& query = GALA_QUERY) {
  return Json{{"searches", Json::array({Json{{"query", query}, {"results", results}}})}};
}

// A turn in its first round, its search already traced.
struct PhaseFixture : AgenticFixture {
  // The turn is built on the host inherited from AgenticFixture. Base classes are constructed
  // before members, so the host already exists when the turn receives it.
  AgenticWebTurn turn;
  // The constructor body overwrites the trace and the counter by hand because no search phase runs
  // in these tests. The same query goes into the trace and into query_text, so the from_query of a
  // later follow-up matches the search that was traced.
  PhaseFixture(const std::string& user_text, const std::vector<Json>& results,
               const std::string& query = GALA_QUERY)
      : turn(host, {}, user_text, std::nullopt, nullptr, options()) {
    turn.trace = trace_with(results, query);
    turn.searches_used = 1;
    turn.query_text = query;
  }
  void judge(const std::string& reply) { judge_outcome(run_outcome(reply)); }
  // Queues one model step tied to the compact judge's system prompt and generation options, so it
  // has to be called before the phase that asks the judge. Taking a whole outcome rather than text
  // lets a test hand back a stopped run.
  void judge_outcome(const TurnOutcome& reply) {
    host.script.add(ModelStep::once("compact judge", reply)
                        .with_system(std::string(COMPACT_EVIDENCE_SYSTEM_PROMPT))
                        .with_options(compact_evidence_generation_options()));
  }
  // Pins the whole prompt as well as the system text and options. The prompt is built from
  // turn.user_text at the time of this call, so the step fits only while that text stays
  // unchanged.
  void classifier(const std::string& reply) {
    host.script.add(ModelStep::once("answer-shape classifier", run_outcome(reply))
                        .with_system(std::string(REVIEW_MODE_SYSTEM_PROMPT))
                        .with_options(review_mode_generation_options())
                        .equal_to(build_review_mode_prompt(turn.user_text)));
  }
  // Counts the answer calls the host recorded. Zero shows that a phase reached its edge without
  // asking any model.
  size_t model_calls() const { return host.answer_calls.size(); }
};

// The shape is written in upper case as the model replies, while the turn keeps it in lower case:
// SINGLE_FACT here is checked as single_fact in compact_review_mode.
std::string gala_answer(const std::string& review_mode = "SINGLE_FACT") {
  return reply({{"REVIEW_MODE", review_mode},
                {"ROW", "1"},
                {"CORROBORATING_ROW", "2"},
                {"TEMPORAL_STATUS", "VERIFIED"},
                {"EVENT_STATUS", "VERIFIED"},
                {"RESPONSE", GALA_SENTENCE}});
}

// --- compact stage ---

TEST(AgenticCompactStage, JudgeDecisions) {
  // Each row pairs a reply with the state it must leave behind. An UNCERTAIN shape does not
  // overwrite an earlier one: row two starts and ends as single_fact, while row one moves from
  // uncertain to single_fact.
  struct Case {
    const char* name;
    std::string reply;
    long long searches_used;
    std::string mode_before;
    Edge edge;
    std::string mode_after;
    bool answered;
    std::string clarification;
    bool requested_search;
  } cases[] = {
      {"answer, shape single fact", gala_answer(), 1, "uncertain", Edge::leave_loop, "single_fact",
       true, "", false},
      {"answer in uncertain shape keeps the earlier shape", gala_answer("UNCERTAIN"), 1,
       "single_fact", Edge::leave_loop, "single_fact", true, "", false},
      {"clarify", clarify_reply({{"RESPONSE", "Which Zephyr Gala do you mean?"}}), 1, "uncertain",
       Edge::leave_loop, "single_fact", false, "Which Zephyr Gala do you mean?", false},
      {"slow in synthesis shape", slow_reply(), 1, "uncertain", Edge::go_on, "synthesis", false, "",
       false},
      {"search in round two is rejected", search_reply({{"RESPONSE", "Zephyr Gala 2026 dates"}}), 2,
       "uncertain", Edge::go_on, "single_fact", false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseFixture f(GALA, gala_results());
    // The last row sets this to 2, and that alone makes its search request arrive too late, since
    // a first request made at 1 can be granted.
    f.turn.searches_used = c.searches_used;
    f.turn.compact_review_mode = c.mode_before;
    f.judge(c.reply);
    // An answer or a clarification leaves the loop. A slow decision and a refused search go on, so
    // that the later phases of the same round still get their turn.
    EXPECT_EQ(f.turn.compact_stage(), c.edge);
    f.host.script.expect_finished();
    EXPECT_TRUE(f.turn.compact_evidence_attempted);
    // The flag is set even when the reply's own shape was UNCERTAIN, as in row two. It says that a
    // judge completed, not that it settled the shape.
    EXPECT_TRUE(f.turn.compact_review_mode_available);
    EXPECT_EQ(f.turn.compact_review_mode, c.mode_after);
    // Only an answer fills evidence_review. A clarification travels in compact_clarification
    // instead, and the trace is printed when this check fails.
    EXPECT_EQ(truthy(f.turn.evidence_review), c.answered) << f.turn.trace.dump();
    if (c.answered) {
      EXPECT_EQ(f.turn.evidence_review["direct_answer"], GALA_SENTENCE);
    }
    EXPECT_EQ(f.turn.compact_clarification, c.clarification);
    // A refused request stays marked here because deferred_page_reads uses the flag later in the
    // round to decide on the early source retry.
    EXPECT_EQ(f.turn.compact_requested_search, c.requested_search);
    EXPECT_FALSE(f.turn.compact_followup_used);
    EXPECT_EQ(f.turn.query_text, GALA_QUERY);
    const Json& candidates = f.turn.trace["compact_evidence_candidates"];
    EXPECT_EQ(candidates.size(), 2u);
    // Each judged round adds an entry holding its candidates and the search count, so a later
    // round does not erase what an earlier judge saw.
    EXPECT_EQ(
        f.turn.trace["compact_evidence_candidate_rounds"],
        (Json::array({Json{{"searches_used", c.searches_used}, {"candidates", candidates}}})));
    EXPECT_FALSE(f.turn.trace.contains("compact_followup_queries"));
    if (c.requested_search) {
      // The count is a literal 2 because the one row that asks for a search runs in round two. The
      // entry keeps both the query in force and the query that was turned down.
      EXPECT_EQ(f.turn.trace["compact_followup_rejections"],
                (Json::array({Json{{"searches_used", 2},
                                   {"from_query", GALA_QUERY},
                                   {"query", "Zephyr Gala 2026 dates"},
                                   {"reason", "compact_followup_round_unavailable"}}})));
    } else {
      EXPECT_FALSE(f.turn.trace.contains("compact_followup_rejections"));
    }
  }
}

// Covers both halves of the single follow-up: the first request becomes the next round's query,
// and a second request is refused because round two is the last.
TEST(AgenticCompactStage, GrantedFollowupStartsTheNextRoundOnce) {
  PhaseFixture f(GALA, gala_results());
  // The spaces around the reply are deliberate: neither query_text nor the trace may carry them.
  f.judge(search_reply({{"RESPONSE", "  Zephyr Gala 2026 start Harbour Pavilion  "}}));
  EXPECT_EQ(f.turn.compact_stage(), Edge::next_round);
  EXPECT_EQ(f.turn.query_text, "Zephyr Gala 2026 start Harbour Pavilion");
  EXPECT_TRUE(f.turn.compact_followup_used);
  // The flag is cleared because the query changed. Left set, it would make compact_stage pass over
  // the judge in the next round, as it does for a query already attempted.
  EXPECT_FALSE(f.turn.compact_evidence_attempted);
  // A granted request is no longer open, so this stays false. Only a request that was turned down
  // is left standing for the page-read phase.
  EXPECT_FALSE(f.turn.compact_requested_search);
  // The model's proposal and the query put to use are recorded separately, though they are equal
  // here once the spaces are gone.
  EXPECT_EQ(f.turn.trace["compact_followup_queries"],
            (Json::array({Json{{"searches_used", 1},
                               {"from_query", GALA_QUERY},
                               {"proposed_query", "Zephyr Gala 2026 start Harbour Pavilion"},
                               {"query", "Zephyr Gala 2026 start Harbour Pavilion"},
                               {"reason", "model_target_preserving_specificity"}}})));

  // Round two judges again, and its search request is turned down.
  f.turn.searches_used = 2;
  // The second step is queued only after the first call has used its own, so each compact_stage
  // call meets the reply meant for it. The counter was moved to 2 by hand, as no search runs in
  // between.
  f.judge(search_reply({{"RESPONSE", "Zephyr Gala 2026 programme"}}));
  EXPECT_EQ(f.turn.compact_stage(), Edge::go_on);
  f.host.script.expect_finished();
  EXPECT_TRUE(f.turn.compact_requested_search);
  // The refused request leaves the query of the granted follow-up in place, so the rest of round
  // two works on what was actually searched.
  EXPECT_EQ(f.turn.query_text, "Zephyr Gala 2026 start Harbour Pavilion");
  EXPECT_EQ(f.turn.trace["compact_evidence_candidate_rounds"].size(), 2u);
  EXPECT_EQ(f.turn.trace["compact_evidence_candidate_rounds"][1]["searches_used"], 2);
  EXPECT_EQ(f.turn.trace["compact_followup_queries"].size(), 1u);
  EXPECT_EQ(f.turn.trace["compact_followup_rejections"][0]["reason"],
            "compact_followup_round_unavailable");
}

// With searches_used at 1 a further round is still available, so the refusal has to come from the
// query itself: "weather in May" shares none of the gala's name.
TEST(AgenticCompactStage, FollowupThatLosesTheTargetIsRejectedWithItsReason) {
  PhaseFixture f(GALA, gala_results());
  f.judge(search_reply({{"RESPONSE", "weather in May"}}));
  EXPECT_EQ(f.turn.compact_stage(), Edge::go_on);
  EXPECT_TRUE(f.turn.compact_requested_search);
  // A refused proposal does not use up the one follow-up.
  EXPECT_FALSE(f.turn.compact_followup_used);
  const Json& rejection = f.turn.trace["compact_followup_rejections"][0];
  EXPECT_EQ(rejection["searches_used"], 1);
  EXPECT_EQ(rejection["query"], "weather in May");
  // The exact reason is left open. It must only be present and differ from the one given when no
  // round is left, which would point to the wrong check.
  EXPECT_NE(rejection["reason"], "compact_followup_round_unavailable");
  EXPECT_NE(rejection["reason"], "");
}

// The text is cut off in the middle of a decision. The turn must pass the run on exactly as it
// came, partial text included, and must not read a shape or an answer out of it.
TEST(AgenticCompactStage, StoppedJudgeEndsTheTurnWithItsOutcome) {
  PhaseFixture f(GALA, gala_results());
  TurnOutcome stopped = STOPPED_OUTCOME;
  stopped["text"] = "DECISION: ANS";
  f.judge_outcome(stopped);
  EXPECT_EQ(f.turn.compact_stage(), Edge::end_turn);
  // ASSERT stops the test here if the outcome is empty, because the next line dereferences the
  // optional.
  ASSERT_TRUE(f.turn.outcome.has_value());
  EXPECT_EQ(*f.turn.outcome, stopped);
  EXPECT_FALSE(f.turn.compact_review_mode_available);
}

TEST(AgenticCompactStage, StoppedJudgmentWithoutItsRunEndsAsDisconnected) {
  // The null value is only a marker for leaving the outcome key out, while the empty object is
  // stored under it. Both must fall back to STOPPED_OUTCOME, so the turn never ends with an empty
  // outcome.
  for (const Json& run : {Json(nullptr), Json::object()}) {
    PhaseFixture f(GALA, gala_results());
    Json compact = {{"action", "stopped"}};
    if (!run.is_null()) compact["outcome"] = run;
    EXPECT_EQ(f.turn.settle_compact_judgment(compact), Edge::end_turn);
    ASSERT_TRUE(f.turn.outcome.has_value());
    EXPECT_EQ(*f.turn.outcome, STOPPED_OUTCOME);
  }
}

TEST(AgenticCompactStage, AnswerOrQuestionMissingFromTheJudgment) {
  // The edge is optional because settle_compact_judgment may leave the matter open. For slow it
  // returns nullopt, and compact_stage then carries on to go_on, as the slow row of JudgeDecisions
  // shows.
  struct Case {
    const char* name;
    Json compact;
    std::optional<Edge> edge;
  } cases[] = {
      {"answer without a review", Json{{"action", "answer"}}, Edge::leave_loop},
      {"clarify without a question", Json{{"action", "clarify"}}, Edge::leave_loop},
      {"clarify with an empty question", Json{{"action", "clarify"}, {"question", ""}},
       Edge::leave_loop},
      {"slow", Json{{"action", "slow"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseFixture f(GALA, gala_results());
    EXPECT_EQ(f.turn.settle_compact_judgment(c.compact), c.edge);
    // The loop ends with neither a review nor a question; the checks after it decide.
    EXPECT_TRUE(f.turn.evidence_review.is_null());
    EXPECT_EQ(f.turn.compact_clarification, "");
    EXPECT_FALSE(f.turn.outcome.has_value());
  }
}

TEST(AgenticCompactStage, PassedOverWithoutAJudge) {
  // An earlier attempt is tested before the shape: the third row meets both conditions yet records
  // no skip. Only a fresh query passed over for its synthesis shape leaves a trace entry.
  struct Case {
    const char* name;
    bool attempted;
    std::string mode;
    bool skip_recorded;
  } cases[] = {
      {"synthesis shape", false, "synthesis", true},
      {"already attempted for this query", true, "uncertain", false},
      {"already attempted, synthesis shape", true, "synthesis", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseFixture f(GALA, gala_results());
    f.turn.compact_evidence_attempted = c.attempted;
    f.turn.compact_review_mode = c.mode;
    // Set beforehand as a leftover of an earlier round, to show that the stage clears it even when
    // it asks no judge. Otherwise the old request could set off a source retry in this round.
    f.turn.compact_requested_search = true;
    // Reads are marked as put off, but unlike in judged_on_snippets nothing here sets
    // compact_judged_this_round. That is why deferred_page_reads has nothing to do further down.
    f.turn.deferred_target_fetch = true;
    EXPECT_EQ(f.turn.compact_stage(), Edge::go_on);
    EXPECT_EQ(f.model_calls(), 0u);
    // In the first row this turns from false to true without a judge, so passing over a query
    // counts as having dealt with it.
    EXPECT_TRUE(f.turn.compact_evidence_attempted);
    EXPECT_FALSE(f.turn.compact_requested_search);
    EXPECT_FALSE(f.turn.trace.contains("compact_evidence_candidate_rounds"));
    if (c.skip_recorded) {
      EXPECT_EQ(f.turn.trace["compact_evidence_skips"],
                (Json::array({Json{{"searches_used", 1},
                                   {"action", "skipped"},
                                   {"reason", "explicit_router_synthesis_mode"}}})));
    } else {
      EXPECT_FALSE(f.turn.trace.contains("compact_evidence_skips"));
    }
    // The page reads put off by this round's search are not made either.
    EXPECT_EQ(f.turn.deferred_page_reads(), Edge::go_on);
    // A resumed read would show up in the log as "fetches", so an empty log proves that the host
    // was not asked.
    EXPECT_EQ(f.host.log, std::vector<std::string>{});
  }
}

// Unlike a skipped stage, this one still records its round, with an empty candidate list. No model
// is asked about nothing, and the shape stays uncertain because no reply supplied one.
TEST(AgenticCompactStage, NoCandidatesIsSlowWithoutAShape) {
  PhaseFixture f(GALA, {});
  EXPECT_EQ(f.turn.compact_stage(), Edge::go_on);
  EXPECT_EQ(f.model_calls(), 0u);
  EXPECT_FALSE(f.turn.compact_review_mode_available);
  EXPECT_EQ(f.turn.compact_review_mode, "uncertain");
  EXPECT_EQ(f.turn.trace["compact_evidence_candidate_rounds"],
            (Json::array({Json{{"searches_used", 1}, {"candidates", Json::array()}}})));
}

// --- deferred page reads ---

const std::string DEADLINE = "When is the Harrowgate paddleboard licence renewal deadline?";
const std::string FEE = "How much is the Harrowgate Marina adult passport renewal application fee?";

// Two pages of the council's own sites agreeing on the answer `sentence`.
std::vector<Json> primary_results(const std::string& sentence) {
  // The title names the paddleboard licence even when the sentence is about the fee, so in the fee
  // case the passport and the amount appear only in the snippet.
  const std::string title = "Harrowgate paddleboard licence renewal";
  return {result(1, "https://www.harrowgate.gov.uk/paddleboard-licence", title, sentence),
          result(2, "https://licensing.harrowgate.gov.uk/paddleboard-licence", title, sentence)};
}
const std::string DEADLINE_SENTENCE =
    "The Harrowgate paddleboard licence renewal deadline is March 5.";
// Repeats the subject of FEE word for word, so a refusal in the fee case cannot be put down to a
// weak match between question and page.
const std::string FEE_SENTENCE =
    "The Harrowgate Marina adult passport renewal application fee is $130.";

// Stands for one page read of the given source. The matched terms are two of the three
// target_terms that passport_turn sets, which ties the record to that target.
Json fetch_record(long long source, const std::string& error = "") {
  Json record = {{"source_number", source},
                 {"authority_score", 8},
                 {"matched_terms", Json::array({"passport", "renewal"})}};
  // A successful read has no error key at all, rather than an empty one.
  if (!error.empty()) record["error"] = error;
  return record;
}

// The resumed reads append `records` to the trace's page reads.
void reads_add(FakeHost& host, std::vector<Json> records) {
  // The records are captured by copy because the hook runs after this function has returned. It
  // returns an empty array, so its only effect on the turn is through the trace.
  host.on_repair_fetches = [records](const std::string&, Json& trace) {
    // Indexing a missing key creates a null, which is replaced by an array before anything is
    // appended. Reads already in the trace are kept, and an empty records list still leaves an
    // array behind.
    if (!trace["target_content_fetches"].is_array()) {
      trace["target_content_fetches"] = Json::array();
    }
    for (const Json& record : records) trace["target_content_fetches"].push_back(record);
    return Json::array();
  };
}

// A round whose compact judge ran on snippets with the page reads put off.
void judged_on_snippets(AgenticWebTurn& turn) {
  // The first two flags open the way for deferred_page_reads. The third matches a query that has
  // been judged, so a test can see whether a retry clears it.
  turn.compact_judged_this_round = true;
  turn.deferred_target_fetch = true;
  turn.compact_evidence_attempted = true;
}

TEST(AgenticDeferredReads, NothingWhenThePagesWereReadInTheRound) {
  PhaseFixture f(DEADLINE, primary_results(DEADLINE_SENTENCE));
  judged_on_snippets(f.turn);
  // Only this flag differs from a round that resumes its reads. The hook installed next would add
  // a record if it ran, so the empty log and the equal counts below have something to rule out.
  f.turn.deferred_target_fetch = false;
  reads_add(f.host, {fetch_record(1)});
  EXPECT_EQ(f.turn.deferred_page_reads(), Edge::go_on);
  EXPECT_EQ(f.host.log, std::vector<std::string>{});
  EXPECT_EQ(timing_stages(f.turn.trace), std::vector<std::string>{});
  EXPECT_FALSE(f.turn.trace.contains("post_fetch_primary_anchor_reviews"));
  EXPECT_EQ(f.turn.fetch_count_after, f.turn.fetch_count_before);
}

TEST(AgenticDeferredReads, PrimaryAnchorOnlyAfterNewReadsOfADateOrWhoRequest) {
  // The first two rows differ only in whether a record arrives, and the third changes only the
  // question and its sentence. Acceptance therefore needs both a new read and a request of the
  // right kind.
  struct Case {
    const char* name;
    std::string user_text;
    std::string sentence;
    std::vector<Json> records;
    bool accepted;
  } cases[] = {
      {"date request, a page read", DEADLINE, DEADLINE_SENTENCE, {fetch_record(1)}, true},
      {"date request, nothing read", DEADLINE, DEADLINE_SENTENCE, {}, false},
      // The primary pages would anchor the fee, but a fee is neither a date nor who holds
      // a post now.
      {"fee request", FEE, FEE_SENTENCE, {fetch_record(1)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseFixture f(c.user_text, primary_results(c.sentence));
    judged_on_snippets(f.turn);
    reads_add(f.host, c.records);
    const Edge edge = f.turn.deferred_page_reads();
    // The host is asked in every row, including the one where nothing comes back. It is the number
    // of records added, not the attempt, that opens the anchor check.
    EXPECT_EQ(f.host.log, std::vector<std::string>{"fetches"});
    EXPECT_EQ(f.model_calls(), 0u);
    // The cast gives the count the signed type of the turn's counters, so the comparisons do not
    // mix signed and unsigned values.
    const long long added = static_cast<long long>(c.records.size());
    EXPECT_EQ(f.turn.fetch_count_after - f.turn.fetch_count_before, added);
    EXPECT_EQ(timing_fields(f.turn.trace, "target_content_fetches_after_compact"),
              (Json{{"searches_used", 1}, {"fetch_count", added}}));
    EXPECT_EQ(f.turn.trace["target_evidence_candidates"], f.turn.target_candidates);
    const Json& anchor_reviews = f.turn.trace["post_fetch_primary_anchor_reviews"];
    ASSERT_EQ(anchor_reviews.size(), 1u);
    // Comparing vectors fixes the order of the keys as well as their names. The entry is written
    // for refusals too, with a null review.
    EXPECT_EQ(object_keys(anchor_reviews[0]),
              (std::vector<std::string>{"searches_used", "new_fetch_count", "accepted", "review"}));
    EXPECT_EQ(anchor_reviews[0]["new_fetch_count"], added);
    EXPECT_EQ(anchor_reviews[0]["accepted"], c.accepted);
    if (c.accepted) {
      EXPECT_EQ(edge, Edge::leave_loop);
      // Only source 1 is named, although source 2 carries the same sentence.
      EXPECT_EQ(f.turn.evidence_review["supporting_sources"], Json::array({1}));
      EXPECT_EQ(anchor_reviews[0]["review"], f.turn.evidence_review);
      // The text is empty because no model wrote this review. The post_fetch_primary_anchor flag
      // marks where it came from.
      EXPECT_EQ(f.turn.trace["result_reviews"],
                (Json::array({Json{{"searches_used", 1},
                                   {"post_fetch_primary_anchor", true},
                                   {"text", ""},
                                   {"parsed", f.turn.evidence_review}}})));
    } else {
      EXPECT_EQ(edge, Edge::go_on);
      EXPECT_TRUE(f.turn.evidence_review.is_null());
      EXPECT_TRUE(anchor_reviews[0]["review"].is_null());
      EXPECT_FALSE(f.turn.trace.contains("result_reviews"));
    }
  }
  // The same fee pages do anchor a review when asked directly: only the request kind kept
  // it out above.
  Json trace = trace_with(primary_results(FEE_SENTENCE));
  EXPECT_TRUE(accepted_primary_target_anchor_review(FEE, trace).has_value());
}

const std::string PASSPORT = "Passport renewal fee renew deadline";
const std::string PASSPORT_RETRY = "site:agency.gov Passport renewal fee deadline renew";

// One primary result whose page read can fail; the target text fixes the retry query.
PhaseFixture& passport_turn(PhaseFixture& f, const std::string& target_text) {
  // Replaces the whole trace, so the results and the query given to the fixture's constructor are
  // lost. Callers therefore build the fixture with an empty result list and set their own flags or
  // records after this call.
  f.turn.trace = trace_with({result(1, "https://www.agency.gov/passport", "Passport renewal fee",
                                    "Fees for passport renewal.")},
                            "passport renewal");
  f.turn.trace["target_contract"] = {{"target_text", target_text},
                                     {"target_terms", {"fee", "passport", "renewal"}}};
  // Has to equal the query traced above, because it is the from_query that the retry entry
  // records.
  f.turn.query_text = "passport renewal";
  return f;
}

TEST(AgenticDeferredReads, EarlySourceRetryAfterASearchRequestAndAFailedPrimaryRead) {
  // Each row after the first changes a single condition, so all four are needed for the retry: a
  // refused search request, a search still left, a shape other than synthesis, and a failed
  // primary read.
  struct Case {
    const char* name;
    bool requested_search;
    long long searches_used;
    std::string mode;
    bool failed;
    bool retried;
  } cases[] = {
      {"retry", true, 1, "single_fact", true, true},
      {"no search was asked for", false, 1, "single_fact", true, false},
      {"both searches used", true, 2, "single_fact", true, false},
      {"synthesis shape", true, 1, "synthesis", true, false},
      {"the read succeeded", true, 1, "single_fact", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseFixture f(PASSPORT, {});
    passport_turn(f, "Passport renewal fee deadline");
    judged_on_snippets(f.turn);
    f.turn.compact_requested_search = c.requested_search;
    f.turn.searches_used = c.searches_used;
    f.turn.compact_review_mode = c.mode;
    reads_add(f.host, {fetch_record(1, c.failed ? "timeout" : "")});
    const Edge edge = f.turn.deferred_page_reads();
    // The anchor check runs first and refuses in every row, so the edge that follows depends on
    // the retry conditions alone.
    EXPECT_EQ(f.turn.trace["post_fetch_primary_anchor_reviews"][0]["accepted"], false);
    if (!c.retried) {
      EXPECT_EQ(edge, Edge::go_on);
      EXPECT_EQ(f.turn.query_text, "passport renewal");
      // The query has not changed, so it stays marked as attempted and the judge would not be
      // asked about it again.
      EXPECT_TRUE(f.turn.compact_evidence_attempted);
      EXPECT_FALSE(f.turn.trace.contains("failed_primary_fetch_source_retries"));
      EXPECT_FALSE(f.turn.trace.contains("post_fetch_compact_rejudgments"));
      continue;
    }
    EXPECT_EQ(edge, Edge::next_round);
    EXPECT_EQ(f.turn.query_text, PASSPORT_RETRY);
    // Cleared together with the change of query, so that the next round's compact stage judges the
    // new results instead of passing them over.
    EXPECT_FALSE(f.turn.compact_evidence_attempted);
    // A fresh search takes the place of a second judgment on the same pages, and the skip is
    // written down so the trace explains why none was made.
    EXPECT_EQ(
        f.turn.trace["post_fetch_compact_rejudgments"],
        (Json::array({Json{{"searches_used", 1},
                           {"action", "skipped"},
                           {"reason", "compact_search_plus_target_primary_fetch_failure"}}})));
    // The longer reason and the extra flag set this entry apart from the retry made later by
    // rejudge_retry_and_budget, which writes to the same list.
    EXPECT_EQ(f.turn.trace["failed_primary_fetch_source_retries"],
              (Json::array(
                  {Json{{"searches_used", 1},
                        {"from_query", "passport renewal"},
                        {"query", PASSPORT_RETRY},
                        {"reason", "target_bound_primary_page_fetch_failed_after_compact_search"},
                        {"post_fetch_compact_rejudgment_skipped", true}}})));
    // The skip is recorded before the retry.
    std::vector<std::string> keys = object_keys(f.turn.trace);
    // If the first key were missing, find would return the end iterator and the comparison would
    // fail as well.
    EXPECT_LT(std::find(keys.begin(), keys.end(), "post_fetch_compact_rejudgments"),
              std::find(keys.begin(), keys.end(), "failed_primary_fetch_source_retries"));
  }
}

// --- rejudgment, retry and budget ---

TEST(AgenticRejudgment, FailedPrimaryReadRetryAndTheBudget) {
  // One failed primary read leads to three different edges. The retry needs a search left, a shape
  // other than synthesis and a query that differs from the current one. Once both searches are
  // used, the round leaves the loop instead.
  struct Case {
    const char* name;
    long long searches_used;
    std::string mode;
    std::string target_text;
    std::string query_text;
    Edge edge;
  } cases[] = {
      {"retry", 1, "uncertain", "Passport renewal fee deadline", "passport renewal",
       Edge::next_round},
      {"synthesis shape", 1, "synthesis", "Passport renewal fee deadline", "passport renewal",
       Edge::go_on},
      // Lower case keeps "ß" apart from "SS"; full case folding makes them the same query.
      {"same query under case folding", 1, "uncertain", "Passport renewal fee Straße",
       "site:agency.gov passport renewal fee STRASSE deadline renew", Edge::go_on},
      {"both searches used", 2, "uncertain", "Passport renewal fee deadline", "passport renewal",
       Edge::leave_loop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseFixture f(PASSPORT, {});
    passport_turn(f, c.target_text);
    // In the "Straße" row this is already the retry query in another spelling of case, so going
    // ahead would only repeat the search just made.
    f.turn.query_text = c.query_text;
    f.turn.searches_used = c.searches_used;
    f.turn.compact_review_mode = c.mode;
    f.turn.compact_evidence_attempted = true;
    // The failed read is put straight into the trace and the fetch counts are left alone. The
    // phase therefore sees no new reads, and no second judgment comes before the retry.
    f.turn.trace["target_content_fetches"] = Json::array({fetch_record(1, "timeout")});
    EXPECT_EQ(f.turn.rejudge_retry_and_budget(), c.edge);
    EXPECT_EQ(f.model_calls(), 0u);
    if (c.edge == Edge::next_round) {
      EXPECT_EQ(f.turn.query_text, PASSPORT_RETRY);
      EXPECT_FALSE(f.turn.compact_evidence_attempted);
      EXPECT_EQ(f.turn.trace["failed_primary_fetch_source_retries"],
                (Json::array({Json{{"searches_used", 1},
                                   {"from_query", "passport renewal"},
                                   {"query", PASSPORT_RETRY},
                                   {"reason", "target_bound_primary_page_fetch_failed"}}})));
      // The retry is decided before the cache is reset for the result review, so the host is not
      // touched at all.
      EXPECT_EQ(f.host.log, std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(f.turn.query_text, c.query_text);
    EXPECT_TRUE(f.turn.compact_evidence_attempted);
    EXPECT_FALSE(f.turn.trace.contains("failed_primary_fetch_source_retries"));
    // Below the budget the cache is reset for the result review; at it nothing more runs.
    EXPECT_EQ(f.host.log, c.edge == Edge::go_on ? std::vector<std::string>{"reset"}
                                                : std::vector<std::string>{});
  }
}

TEST(AgenticRejudgment, ClassifierBeforeTheResultReviewRunsOncePerTurn) {
  struct Case {
    // The classifier runs only when a shape is available, that shape is not synthesis, and no
    // classification was tried earlier in the turn. Each of the last three rows breaks one of
    // these conditions.
    const char* name;
    bool available;
    std::string mode;
    bool attempted;
    std::string reply;
    bool classified;
    std::string mode_after;
  } cases[] = {
      {"shape known, not yet classified", true, "single_fact", false, "SYNTHESIS", true,
       "synthesis"},
      {"an uncertain answer keeps the shape", true, "single_fact", false, "UNCERTAIN", true,
       "single_fact"},
      {"already classified", true, "single_fact", true, "", false, "single_fact"},
      {"no shape from a judge or the router", false, "uncertain", false, "", false, "uncertain"},
      {"synthesis shape", true, "synthesis", false, "", false, "synthesis"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseFixture f(GALA, gala_results());
    f.turn.compact_review_mode_available = c.available;
    f.turn.compact_review_mode = c.mode;
    f.turn.review_mode_classification_attempted = c.attempted;
    // A step is queued only where a call is expected, so the other rows give the phase no reply to
    // draw on.
    if (c.classified) f.classifier(c.reply);
    EXPECT_EQ(f.turn.rejudge_retry_and_budget(), Edge::go_on);
    f.host.script.expect_finished();
    EXPECT_EQ(f.turn.compact_review_mode, c.mode_after);
    // An UNCERTAIN reply also counts as the turn's one attempt, even though it leaves the shape as
    // it was.
    EXPECT_EQ(f.turn.review_mode_classification_attempted, c.attempted || c.classified);
    // A classified row logs the classifier's context and answer with a reset on either side, on
    // top of the single reset that the other rows log.
    EXPECT_EQ(f.host.log, c.classified ? (std::vector<std::string>{
                                             "reset", "reset", "context:review_mode_classification",
                                             "answer", "reset"})
                                       : std::vector<std::string>{"reset"});
  }
}

// A round whose resumed page reads added a record.
void after_new_reads(AgenticWebTurn& turn) {
  // A rise from 0 to 1 is what tells the phase that new pages arrived since the first judgment,
  // and so that a second one is worthwhile.
  turn.fetch_count_before = 0;
  turn.fetch_count_after = 1;
  // With no target candidates the timeframe check finds no competing rows and lets the judgment go
  // ahead. The timeframe test fills the list again after calling this.
  turn.target_candidates = Json::array();
}

TEST(AgenticRejudgment, SecondJudgmentAfterNewReads) {
  // The rule must be in the prompt even in rows where searches_used is 1: the second judgment may
  // not ask for a search whatever the budget still allows.
  const std::string no_search_rule =
      "No retrieval round remains. Never use SEARCH; choose ANSWER, CLARIFY, or SLOW.";
  struct Case {
    const char* name;
    long long searches_used;
    std::string classifier_reply;  // empty: the classifier ran earlier in the turn
    std::string judge_reply;       // empty: no judgment
    Edge edge;
    std::string mode_after;
    Json rejudgment;
  } cases[] = {
      {"answer", 1, "SINGLE_FACT", gala_answer(), Edge::leave_loop, "single_fact",
       Json{{"searches_used", 1}, {"candidate_count", 2}, {"action", "answer"}}},
      {"clarify", 2, "", clarify_reply({{"RESPONSE", "Which Zephyr Gala do you mean?"}}),
       Edge::leave_loop, "single_fact",
       Json{{"searches_used", 2}, {"candidate_count", 2}, {"action", "clarify"}}},
      // The decision's shape is taken before its action; a synthesis shape then needs no
      // second classification before the result review.
      {"slow in synthesis shape", 1, "UNCERTAIN", slow_reply(), Edge::go_on, "synthesis",
       Json{{"searches_used", 1}, {"candidate_count", 2}, {"action", "slow"}}},
      // The classifier ran before the judgment, so not again before the result review.
      {"slow, classified once", 1, "SINGLE_FACT", slow_reply({{"REVIEW_MODE", "UNCERTAIN"}}),
       Edge::go_on, "single_fact",
       Json{{"searches_used", 1}, {"candidate_count", 2}, {"action", "slow"}}},
      {"classifier chose synthesis", 1, "SYNTHESIS", "", Edge::go_on, "synthesis",
       Json{{"searches_used", 1},
            {"candidate_count", 2},
            {"action", "skipped"},
            {"reason", "tiny_answer_shape_classifier_selected_synthesis"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseFixture f(GALA, gala_results());
    // The clarify row runs at 2, with both searches used, and still gets its judgment, so the
    // second judgment comes before the budget test.
    f.turn.searches_used = c.searches_used;
    f.turn.compact_review_mode_available = true;
    // An empty classifier_reply stands for a classification made earlier, and the flag must say
    // so, or the phase would ask for one that has no step queued.
    f.turn.review_mode_classification_attempted = c.classifier_reply.empty();
    after_new_reads(f.turn);
    if (!c.classifier_reply.empty()) f.classifier(c.classifier_reply);
    if (!c.judge_reply.empty()) {
      f.host.script.add(ModelStep::once("second compact judgment", run_outcome(c.judge_reply))
                            .with_system(std::string(COMPACT_EVIDENCE_SYSTEM_PROMPT))
                            .containing(no_search_rule));
    }
    EXPECT_EQ(f.turn.rejudge_retry_and_budget(), c.edge);
    f.host.script.expect_finished();
    EXPECT_TRUE(f.turn.review_mode_classification_attempted);
    // The shape can change twice. In the third row the classifier's UNCERTAIN leaves it uncertain
    // and the slow reply then makes it synthesis. In the fourth, SINGLE_FACT from the classifier
    // survives the judge's UNCERTAIN.
    EXPECT_EQ(f.turn.compact_review_mode, c.mode_after);
    // Exactly one entry is written per call, also when the classifier's choice of synthesis means
    // that no judge is asked.
    EXPECT_EQ(f.turn.trace["post_fetch_compact_rejudgments"], Json::array({c.rejudgment}));
    const std::string action = c.rejudgment["action"];
    EXPECT_EQ(truthy(f.turn.evidence_review), action == "answer");
    EXPECT_EQ(f.turn.compact_clarification,
              action == "clarify" ? "Which Zephyr Gala do you mean?" : "");
  }
}

TEST(AgenticRejudgment, StoppedSecondJudgmentEndsTheTurn) {
  PhaseFixture f(GALA, gala_results());
  // Marks the classification as done, so the stopped judge is the only model step this test has to
  // supply.
  f.turn.review_mode_classification_attempted = true;
  after_new_reads(f.turn);
  f.judge_outcome(STOPPED_OUTCOME);
  EXPECT_EQ(f.turn.rejudge_retry_and_budget(), Edge::end_turn);
  ASSERT_TRUE(f.turn.outcome.has_value());
  EXPECT_EQ(*f.turn.outcome, STOPPED_OUTCOME);
  // The stopped judgment is still recorded in the trace before the turn ends.
  EXPECT_EQ(f.turn.trace["post_fetch_compact_rejudgments"][0]["action"], "stopped");
}

TEST(AgenticRejudgment, TimeframeQuestionAfterNewReadsAsksNoModel) {
  // The question names no term, while the two results give different deadlines for Fall 2027 and
  // Spring 2027. Choosing either date would be a guess, so the turn has to ask back.
  const std::string question_text = "When is the Zephyr College application deadline?";
  PhaseFixture f(question_text,
                 {result(1, "https://admissions.zephyr.example/apply", "Zephyr College admissions",
                         "Fall 2027 application deadline: January 15, 2027."),
                  result(2, "https://news.other.example/zephyr", "Zephyr College deadlines",
                         "Spring 2027 application deadline: October 1, 2026.")});
  after_new_reads(f.turn);
  // Must come after after_new_reads, which empties the list. The candidates are computed from the
  // trace rather than written by hand, so the check works on rows the real extraction produces.
  f.turn.target_candidates = target_evidence_candidates(question_text, f.turn.trace);
  EXPECT_EQ(f.turn.rejudge_retry_and_budget(), Edge::leave_loop);
  EXPECT_EQ(f.model_calls(), 0u);
  // The question goes into the same field as a judge's clarification, so code after the loop need
  // not know which of the two asked it.
  EXPECT_EQ(f.turn.compact_clarification, "Which timeframe do you mean?");
  const Json& ambiguity = f.turn.trace["post_fetch_temporal_ambiguity"];
  EXPECT_EQ(object_keys(ambiguity),
            (std::vector<std::string>{"searches_used", "candidate_count", "question", "reason"}));
  // Two rows are the least that can disagree. The exact number is left open because it depends on
  // how many candidates are drawn from the two snippets.
  EXPECT_GE(ambiguity["candidate_count"].get<int>(), 2);
  EXPECT_EQ(ambiguity["question"], "Which timeframe do you mean?");
  EXPECT_EQ(ambiguity["reason"], "multiple_answer_rows_with_distinct_omitted_calendar_qualifiers");
  // The timeframe check comes ahead of the classifier, so the turn's one classification has not
  // been spent.
  EXPECT_FALSE(f.turn.review_mode_classification_attempted);
}

}  // namespace
}  // namespace kestrane::testing
