// The model-judged compact evidence decision: the judge call, the rescue and prefetch for a
// broken reply, the one repair, and the guards that turn a decision into an outcome.
#include <gtest/gtest.h>

#include <stdexcept>

#include "backend/common/clip.h"
#include "backend/common/value.h"
#include "backend/core/generation_types.h"
#include "backend/server/compact_judge.h"
#include "backend/webanswer/compact_followup_queries.h"
#include "backend/webanswer/compact_prompt.h"
#include "backend/webanswer/system_prompts.h"
#include "tests/server/compact/compact_judge_fixture.h"
#include "tests/webanswer/compact/compact_replies.h"

namespace kestrane::testing {
namespace {

// Scripts model replies into a fake host, runs the judge, and checks the returned outcome, the
// order of host calls in host.log and the records left in the trace. The first scripted outcome
// answers the judge call, and a second one, where a test has it, answers the repair call. Whatever
// a test puts into the trace beforehand, such as searches, is input for the judge. The replies
// pick evidence by row position counted from 1, which is separate from a row's source_number.
const char* const BRIDGE = "Which company built the Corvale footbridge?";
const char* const BUILT = "The company Tessaly Works built the Corvale footbridge in 1921.";
const char* const MAYOR = "Who is currently the mayor of Corvale?";

// Row 1 is the primary record; rows 2 and 3 are weaker sources.
Json bridge_rows() {
  // All three texts name the same company, so when the model picks a weaker row there are still
  // other rows that agree with it. ReconciledCorroboratingRowReplacesTheParsedDecision depends on
  // that agreement.
  return Json::array({
      evidence_row(1, 8, "Corvale town records", BUILT),
      evidence_row(2, 2, "Brenmoor history blog",
                   "Records say the company Tessaly Works built the Corvale footbridge in 1921."),
      evidence_row(3, 4, "Bridge notes",
                   "Notes say the company Tessaly Works built the Corvale footbridge."),
  });
}

// SOURCE_STATUS follows the row: "1" claims PRIMARY and any other row claims RELIABLE. RESPONSE is
// the BUILT sentence whichever row is picked, so it has to fit the text of the rows a test passes
// in.
std::string answer_reply(const std::string& row, const std::string& corroborating = "NONE") {
  return reply({{"ROW", row},
                {"CORROBORATING_ROW", corroborating},
                {"TEMPORAL_STATUS", "NOT_APPLICABLE"},
                {"SOURCE_REQUIREMENT", "RELIABLE"},
                {"SOURCE_STATUS", row == "1" ? "PRIMARY" : "RELIABLE"},
                {"RESPONSE", BUILT}});
}

// Gives an action and a row but none of the other fields, so it parses as invalid_protocol. It is
// neither empty nor cut off, which is what makes it eligible for the repair call.
const char* const BROKEN = "DECISION: ANSWER\nROW: 1";

// Hands f.trace over by reference, so a test can seed it before the call and read the judge's
// records after it. Leaving allow unset lets the judge derive the follow-up permission from
// searches_used.
Json judge(JudgeFixture& f, const std::string& user, const Json& rows, long long searches_used = 1,
           std::optional<bool> allow = std::nullopt, const std::string& query = "") {
  return decide_compact_evidence_with_model(f.host, {}, user, rows, query, f.trace, searches_used,
                                            allow);
}

// Keeps the recorded order, so a comparison checks the sequence of timed steps and not just their
// presence. A trace without timings gives an empty list, and value() does not add the missing key.
std::vector<std::string> stages(const Json& trace) {
  std::vector<std::string> names;
  for (const Json& timing : trace.value("timings", Json::array())) names.push_back(timing["stage"]);
  return names;
}

// Each model call logs a reset and a context label before its answer. Comparing the whole log with
// this list therefore proves the order and also that no repair or page fetch happened.
const std::vector<std::string> ONE_CALL = {"reset", "context:compact_evidence_decision", "answer"};
// A repair repeats the whole sequence under its own context label, so the two calls can be told
// apart in the log.
const std::vector<std::string> WITH_REPAIR = {
    "reset", "context:compact_evidence_decision",        "answer",
    "reset", "context:compact_evidence_decision_repair", "answer"};

TEST(CompactJudge, NoRowsAsksNoModel) {
  JudgeFixture f;
  // The parse status sits directly in the outcome because no decision exists: an empty row list is
  // settled before any model call, and so neither the log nor the trace may change.
  EXPECT_EQ(judge(f, BRIDGE, Json::array()),
            (Json{{"action", "slow"}, {"parse_status", "no_candidates"}}));
  EXPECT_TRUE(f.host.log.empty());
  EXPECT_EQ(f.trace, Json::object());
}

TEST(CompactJudge, JudgeCallSettingsAndFollowupDefault) {
  // With allow unset, one search used still permits a follow-up (1 < 2) and two do not (2 < 2 is
  // false). The prompt must be built with that same flag.
  for (const long long used : {1LL, 2LL}) {
    JudgeFixture f;
    f.script(run_outcome(answer_reply("1")));
    judge(f, BRIDGE, bridge_rows(), used, std::nullopt, "Corvale footbridge builder");
    ASSERT_EQ(f.host.answer_calls.size(), 1u);
    const StreamOnceCall& call = f.host.answer_calls[0];
    // The expected text comes from the production prompt builder, so a change of wording does not
    // break this test, while passing the wrong rows, query or follow-up flag does.
    EXPECT_EQ(call.model_text, build_compact_evidence_decision_prompt(
                                   BRIDGE, bridge_rows(), "Corvale footbridge builder", used < 2));
    EXPECT_TRUE(call.suppress_tool);
    EXPECT_FALSE(call.stream_output);
    EXPECT_EQ(call.generation_options, compact_evidence_generation_options());
    EXPECT_EQ(call.system_prompt, std::string(COMPACT_EVIDENCE_SYSTEM_PROMPT));
  }
  JudgeFixture f;
  f.script(run_outcome(answer_reply("1")));
  // An explicit true wins over the count, since the default for two searches used would be false.
  judge(f, BRIDGE, bridge_rows(), 2, true);
  EXPECT_EQ(f.host.answer_calls[0].model_text,
            build_compact_evidence_decision_prompt(BRIDGE, bridge_rows(), "", true));
}

TEST(CompactJudge, AcceptedAnswerFromThePrimaryRow) {
  JudgeFixture f;
  f.script(run_outcome(answer_reply("1")));
  const Json outcome = judge(f, BRIDGE, bridge_rows());
  ASSERT_EQ(outcome["action"], "answer");
  EXPECT_EQ(outcome.begin().key(), "action");
  EXPECT_EQ(f.host.log, ONE_CALL);
  const Json& record = f.trace["compact_evidence_decisions"][0];
  EXPECT_EQ(record["searches_used"], 1);
  EXPECT_EQ(record["text"], answer_reply("1"));
  // The trace must hold the same decision and review that the caller receives, so a reader of the
  // trace sees what was really acted on.
  EXPECT_EQ(record["parsed"], outcome["decision"]);
  EXPECT_EQ(record["selected_review"], outcome["review"]);
  // Comparing the whole array also fails on a second review or an unexpected extra field.
  EXPECT_EQ(f.trace["result_reviews"], Json::array({{{"searches_used", 1},
                                                     {"compact_evidence", true},
                                                     {"primary_reconciliation", false},
                                                     {"text", answer_reply("1")},
                                                     {"parsed", outcome["review"]}}}));
  EXPECT_EQ(stages(f.trace), std::vector<std::string>{"compact_evidence_decision_model"});
  EXPECT_EQ(f.trace["timings"][0]["stats"]["finish_reason"], "stop");
}

TEST(CompactJudge, StoppedCalls) {
  const TurnOutcome stopped = {
      {"text", ""}, {"stopped", true}, {"stop_reason", "client_disconnected"}};
  {
    JudgeFixture f;
    f.script(stopped);
    // A stop during the judge call hands the host's outcome back unchanged. The call's timing is
    // recorded, but no decision is, because there is no reply to judge.
    EXPECT_EQ(judge(f, BRIDGE, bridge_rows()), (Json{{"action", "stopped"}, {"outcome", stopped}}));
    EXPECT_EQ(stages(f.trace), std::vector<std::string>{"compact_evidence_decision_model"});
    EXPECT_FALSE(f.trace.contains("compact_evidence_decisions"));
  }
  JudgeFixture f;
  f.script(run_outcome(BROKEN));
  f.script(stopped);
  // A stop during the repair takes precedence over the broken first reply, which would otherwise
  // end as slow. The first decision and the repair attempt both stay in the trace, with the
  // repair's timing marked as not accepted.
  EXPECT_EQ(judge(f, BRIDGE, bridge_rows()), (Json{{"action", "stopped"}, {"outcome", stopped}}));
  EXPECT_EQ(f.host.log, WITH_REPAIR);
  EXPECT_EQ(stages(f.trace), (std::vector<std::string>{"compact_evidence_decision_model",
                                                       "compact_evidence_decision_repair_model"}));
  EXPECT_EQ(f.trace["timings"][1]["accepted"], false);
  ASSERT_EQ(f.trace["compact_evidence_repairs"].size(), 1u);
  EXPECT_EQ(f.trace["compact_evidence_decisions"].size(), 1u);
}

TEST(CompactJudge, BrokenRepliesThatGetNoRepair) {
  TurnOutcome failed = run_outcome(BROKEN);
  failed["error"] = "RuntimeError: decode failed";
  TurnOutcome counted = run_outcome(BROKEN, "");
  // The finish reason is empty in this case, which leaves the token count as the only sign that
  // the reply was cut.
  counted["stats"]["generation_tokens"] = 180;
  struct Case {
    const char* name;
    TurnOutcome reply;
  } cases[] = {
      {"empty", run_outcome("  \n")},
      {"failed", failed},
      {"cut by finish reason", run_outcome(BROKEN, "length")},
      {"cut by token count", counted},
      {"tool line", Json{{"text", ""}, {"tool_query", "corvale footbridge"}}},
  };
  // An empty, failed, cut or tool-only reply ends as slow after one model call. The unparsed
  // decision is still returned, and fallback_reason stays absent because it marks a parsed answer
  // that a later check turned down.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JudgeFixture f;
    f.script(c.reply);
    const Json outcome = judge(f, BRIDGE, bridge_rows());
    EXPECT_EQ(outcome["action"], "slow");
    EXPECT_EQ(outcome["decision"]["parse_status"], "invalid_protocol");
    EXPECT_EQ(f.host.log, ONE_CALL);
    EXPECT_FALSE(f.trace.contains("compact_evidence_repairs"));
    EXPECT_FALSE(f.trace["compact_evidence_decisions"][0].contains("fallback_reason"));
  }
}

TEST(CompactJudge, AcceptedRepairIsTheDecisionInForce) {
  JudgeFixture f;
  f.script(run_outcome(BROKEN));
  f.script(run_outcome(answer_reply("1")));
  const Json outcome = judge(f, BRIDGE, bridge_rows());
  ASSERT_EQ(outcome["action"], "answer");
  EXPECT_EQ(f.host.log, WITH_REPAIR);
  const Json& record = f.trace["compact_evidence_decisions"][0];
  // The broken text and its parse stay in the record as evidence of what the model first said. The
  // repaired parse is added beside them, while the outcome and the review use the repaired reply.
  EXPECT_EQ(record["text"], BROKEN);
  EXPECT_EQ(record["parsed"]["parse_status"], "invalid_protocol");
  EXPECT_EQ(record["repair_accepted"], true);
  EXPECT_EQ(record["repaired_parsed"], outcome["decision"]);
  const Json& repair = f.trace["compact_evidence_repairs"][0];
  // Json keeps insertion order, so collecting the keys pins the order in which the repair's fields
  // are written as well as the exact set of them.
  std::vector<std::string> keys;
  for (auto it = repair.begin(); it != repair.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"searches_used", "parse_reason", "text", "parsed"}));
  EXPECT_EQ(repair["text"], answer_reply("1"));
  EXPECT_EQ(f.trace["result_reviews"][0]["text"], answer_reply("1"));
  EXPECT_EQ(f.trace["timings"][1]["accepted"], true);
}

TEST(CompactJudge, FailedRepairEndsSlow) {
  JudgeFixture f;
  f.script(run_outcome(BROKEN));
  f.script(run_outcome("I am not sure."));
  const Json outcome = judge(f, BRIDGE, bridge_rows());
  EXPECT_EQ(outcome["action"], "slow");
  // raw_text shows which decision survives: the failed repair is dropped and the first broken
  // reply is the one returned.
  EXPECT_EQ(outcome["decision"]["raw_text"], BROKEN);
  EXPECT_FALSE(f.trace["compact_evidence_decisions"][0].contains("repair_accepted"));
}

TEST(CompactJudge, PrefetchBeforeTheRepairOfABareSearch) {
  // Covers a prefetch that finds nothing and one that finds two pages. Neither count may skip the
  // repair, because fetched pages settle the request only when they yield a primary anchor.
  for (const int added : {0, 2}) {
    SCOPED_TRACE(added);
    JudgeFixture f;
    f.script(run_outcome("DECISION: SEARCH"));
    f.script(run_outcome("still not the protocol"));
    // Captures added by reference, which holds because judge() runs the callback before this
    // iteration ends.
    f.host.on_repair_fetches = [&](const std::string& user, Json& trace) {
      EXPECT_EQ(user, MAYOR);
      Json records = Json::array();
      for (int i = 0; i < added; ++i) records.push_back({{"source_number", i + 1}});
      // The first push_back turns the missing key into an array, so with added at 0 the trace
      // never gets a target_content_fetches key.
      for (const Json& r : records) trace["target_content_fetches"].push_back(r);
      return records;
    };
    const Json outcome = judge(f, MAYOR, bridge_rows());
    EXPECT_EQ(outcome["action"], "slow");
    EXPECT_EQ(f.host.log, (std::vector<std::string>{
                              "reset", "context:compact_evidence_decision", "answer", "fetches",
                              "reset", "context:compact_evidence_decision_repair", "answer"}));
    EXPECT_EQ(
        f.trace["compact_invalid_protocol_prefetches"],
        Json::array({{{"searches_used", 1}, {"new_fetch_count", added}, {"accepted", false}}}));
    EXPECT_EQ(stages(f.trace),
              (std::vector<std::string>{"compact_evidence_decision_model",
                                        "target_content_fetches_before_compact_repair",
                                        "compact_evidence_decision_repair_model"}));
    EXPECT_EQ(f.trace["timings"][1]["fetch_count"], added);
  }
}

TEST(CompactJudge, PrefetchErrorReachesTheCallerAndTheRecordStays) {
  JudgeFixture f;
  f.script(run_outcome("DECISION: SEARCH"));
  f.host.on_repair_fetches = [](const std::string&, Json&) -> Json {
    throw std::runtime_error("page reader broke");
  };
  // The judge lets the exception through instead of falling back to slow. The decision is recorded
  // before the prefetch starts and so survives, while the prefetch's own timing is never written.
  EXPECT_THROW(judge(f, MAYOR, bridge_rows()), std::runtime_error);
  EXPECT_EQ(f.trace["compact_evidence_decisions"].size(), 1u);
  EXPECT_EQ(stages(f.trace), std::vector<std::string>{"compact_evidence_decision_model"});
}

TEST(CompactJudge, ClarifySearchAndSlowDecisions) {
  {
    JudgeFixture f;
    f.script(run_outcome(clarify_reply()));
    const Json outcome = judge(f, BRIDGE, bridge_rows());
    EXPECT_EQ(outcome["action"], "clarify");
    EXPECT_EQ(outcome["question"], "Which Acme company do you mean?");
  }
  {
    JudgeFixture f;
    f.script(run_outcome(search_reply({{"RESPONSE", "Corvale footbridge builder 1921"}})));
    const Json outcome = judge(f, BRIDGE, bridge_rows());
    EXPECT_EQ(outcome["action"], "search");
    EXPECT_EQ(outcome["query"], "Corvale footbridge builder 1921");
    // An override needs a primary anchor from the trace's searches, and this trace has none, so
    // the model's own query goes through.
    EXPECT_FALSE(f.trace["compact_evidence_decisions"][0].contains("search_override"));
  }
  {
    JudgeFixture f;
    f.script(run_outcome(slow_reply()));
    const Json outcome = judge(f, BRIDGE, bridge_rows());
    // Reusing the outcome's own decision leaves the key set as the thing under test: a slow
    // outcome carries action and decision and nothing else.
    EXPECT_EQ(outcome, (Json{{"action", "slow"}, {"decision", outcome["decision"]}}));
    EXPECT_FALSE(f.trace["compact_evidence_decisions"][0].contains("fallback_reason"));
  }
}

TEST(CompactJudge, AmbiguousSlowAsksOnlyOnAnEntityOnlyRequest) {
  const std::string ambiguous =
      slow_reply({{"REVIEW_MODE", "SINGLE_FACT"}, {"TARGET_STATUS", "AMBIGUOUS"}});
  struct Case {
    const char* request;
    const char* action;
    const char* question;  // "" for none
  } cases[] = {
      {"Tessaly Corvale", "clarify", "Which specific interpretation do you mean?"},
      // Asking for a current status: the judge's slow stands, with no fallback reason.
      {"Tessaly Corvale today", "slow", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    JudgeFixture f;
    f.script(run_outcome(ambiguous));
    const Json outcome = judge(f, c.request, bridge_rows());
    EXPECT_EQ(outcome["action"], c.action);
    // Reads a missing question as "", so the slow case can share this check with the clarify case.
    EXPECT_EQ(text_of(get(outcome, "question")), c.question);
    EXPECT_EQ(f.host.log, ONE_CALL);
    const Json& record = f.trace["compact_evidence_decisions"][0];
    // The clarification is made out of a slow decision, so the record has to note that change;
    // when the slow stands there is nothing to note.
    EXPECT_EQ(record.contains("ambiguity_normalization"), *c.question != '\0');
    EXPECT_FALSE(record.contains("fallback_reason"));
    if (*c.question == '\0') {
      EXPECT_EQ(outcome, (Json{{"action", "slow"}, {"decision", outcome["decision"]}}));
    }
  }
}

TEST(CompactJudge, TemporalQualifierGuardSearchesAgainOrFallsBack) {
  // Row 1 adds a calendar qualifier the request left out.
  Json rows = bridge_rows();
  // Index 0 is the row that answer_reply("1") selects, so the penalty falls on the row behind the
  // model's answer.
  rows[0]["temporal_qualifier_penalty"] = 1;
  // A long request: its unqualified query is cut at the query builder's cap (below the trace's
  // 500), which drops target terms, so no search can preserve the target.
  std::string long_request = "Which company built the Corvale footbridge";
  // Appends a numbered phrase until the text reaches 600 characters, so no two repetitions are
  // identical.
  for (int i = 0; long_request.size() < 600; ++i) {
    long_request += " over the Tessaly river crossing " + std::to_string(i);
  }
  long_request += "?";
  struct Case {
    const char* name;
    std::string request;
    long long searches_used;
    bool searches_again;
  };
  const std::vector<Case> cases = {
      {"one search used", BRIDGE, 1, true},
      {"one search used, long request", long_request, 1, false},
      {"last search used", BRIDGE, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JudgeFixture f;
    f.script(run_outcome(answer_reply("1")));
    // allow is true in every case, so in the last one it is the count of searches used, not the
    // flag, that blocks another search.
    const Json outcome = judge(f, c.request, rows, c.searches_used, true);
    const Json& record = f.trace["compact_evidence_decisions"][0];
    EXPECT_EQ(f.host.log, ONE_CALL);
    // The guard acts before a review is recorded, whichever way it ends.
    EXPECT_FALSE(f.trace.contains("result_reviews"));
    if (c.searches_again) {
      // Built with the production helper, so the test checks that the guard uses that query rather
      // than how it is worded. The outcome carries it in full, while the trace keeps a clipped
      // copy.
      const std::string retry = compact_unqualified_target_followup_query(c.request);
      ASSERT_EQ(outcome["action"], "search") << json_dumps(record);
      EXPECT_EQ(outcome["query"], retry);
      // The same reason string is filed under answer_override when a search follows and under
      // fallback_reason when the judge gives up.
      EXPECT_EQ(record["answer_override"], "selected_row_added_omitted_temporal_qualifier");
      EXPECT_EQ(record["override_query"], clip_trace_text(retry, COMPACT_JUDGE_QUERY_TRACE_LIMIT));
      EXPECT_FALSE(record.contains("fallback_reason"));
    } else {
      EXPECT_EQ(outcome["action"], "slow");
      EXPECT_EQ(record["fallback_reason"], "selected_row_added_omitted_temporal_qualifier");
      EXPECT_FALSE(record.contains("override_query"));
    }
  }
  // A row number outside the list skips the guard.
  Json beyond = bridge_rows();
  beyond[2]["temporal_qualifier_penalty"] = 1;
  JudgeFixture g;
  g.script(run_outcome(answer_reply("1")));
  EXPECT_EQ(judge(g, BRIDGE, beyond, 2)["action"], "answer");
}

// Only row 2 states the fact; rows 1 and 3 are about other things.
Json lone_fact_rows(long long first_source, long long first_authority) {
  // The arguments set the role of row 1. With (1, 3) it is a separate but weak source, and with
  // (2, 8) it has high authority but shares row 2's source number.
  return Json::array({
      evidence_row(first_source, first_authority, "Corvale town records",
                   "The Corvale footbridge was repainted by the town."),
      evidence_row(2, 2, "Brenmoor history blog",
                   "Records say the company Tessaly Works built the Corvale footbridge in 1921."),
      evidence_row(3, 4, "Harbor notes", "Corvale harbor opened a ferry dock in 1930."),
  });
}

TEST(CompactJudge, WeakRowAnswerAsksForAVerificationSearch) {
  const Json rows = lone_fact_rows(1, 3);
  const std::string query = "company built Corvale footbridge";
  {
    JudgeFixture f;
    f.script(run_outcome(answer_reply("2")));
    const Json outcome = judge(f, BRIDGE, rows, 1, std::nullopt, query);
    ASSERT_EQ(outcome["action"], "search");
    // The judge extends the query it was given with "official source", because the only row
    // stating the fact has an authority of 2.
    EXPECT_EQ(outcome["query"], "company built Corvale footbridge official source");
    const Json& record = f.trace["compact_evidence_decisions"][0];
    EXPECT_EQ(record["fallback_reason"], "compact_answer_failed_deterministic_validation");
    // Two reasons are kept apart: why the answer was rejected, and why that rejection turned into
    // a search instead of slow.
    EXPECT_EQ(record["fallback_search_reason"], "exact_non_primary_fact_needs_independent_source");
    EXPECT_EQ(record["fallback_search_query"], outcome["query"]);
  }
  JudgeFixture f;
  f.script(run_outcome(answer_reply("2")));
  // The same rejected answer with both searches spent: the validation reason is still recorded,
  // but with no follow-up left the outcome is slow and no search query is written.
  const Json outcome = judge(f, BRIDGE, rows, 2, std::nullopt, query);
  EXPECT_EQ(outcome["action"], "slow");
  EXPECT_EQ(f.trace["compact_evidence_decisions"][0]["fallback_reason"],
            "compact_answer_failed_deterministic_validation");
  EXPECT_FALSE(f.trace["compact_evidence_decisions"][0].contains("fallback_search_query"));
}

TEST(CompactJudge, ReconciledCorroboratingRowReplacesTheParsedDecision) {
  JudgeFixture f;
  // The reply leaves CORROBORATING_ROW at NONE, so the row number found in the final decision must
  // have been filled in by the judge from the rows that agree.
  f.script(run_outcome(answer_reply("2")));
  const Json outcome = judge(f, BRIDGE, bridge_rows());
  ASSERT_EQ(outcome["action"], "answer");
  const Json& record = f.trace["compact_evidence_decisions"][0];
  EXPECT_FALSE(text_of(record["corroborating_reconciliation_reason"]).empty());
  // The reconciled decision replaces the parsed one in the record as well, which keeps the trace
  // equal to the outcome. Adding a corroborating row does not count as a primary reconciliation,
  // hence the false flag below.
  EXPECT_EQ(record["parsed"], outcome["decision"]);
  EXPECT_TRUE(outcome["decision"]["corroborating_row"].is_number_integer());
  EXPECT_EQ(f.trace["result_reviews"][0]["primary_reconciliation"], false);
}

TEST(CompactJudge, PrimaryRowRescuesARejectedAnswer) {
  // The primary row shares the answer row's source, so no independent row corroborates.
  Json rows = lone_fact_rows(2, 8);
  // Row 1 now states the fact itself with an authority of 8, so it can carry the answer alone
  // although the model picked row 2.
  rows[0]["text"] = BUILT;
  JudgeFixture f;
  f.script(run_outcome(answer_reply("2")));
  const Json outcome = judge(f, BRIDGE, rows);
  ASSERT_EQ(outcome["action"], "answer");
  const Json& record = f.trace["compact_evidence_decisions"][0];
  EXPECT_EQ(record["primary_reconciliation_reason"], "single_specialized_primary_answer_row");
  EXPECT_EQ(f.trace["result_reviews"][0]["primary_reconciliation"], true);
  // This status tells a review built by the reconciliation apart from one that follows the model's
  // own choice of row.
  EXPECT_EQ(outcome["review"]["parse_status"], "compact_primary_reconciliation");
}

const char* const DEADLINE = "When is the Harrowgate paddleboard licence renewal deadline?";

// A search whose primary source (the council's own site) states the deadline.
Json deadline_search() {
  // The judge finds this anchor through the trace's searches, not the evidence rows, so a test
  // turns it on or off by adding or leaving out this entry. Query, title and snippet all repeat
  // the request's terms.
  return {{"query", "Harrowgate paddleboard licence renewal"},
          {"results",
           {{{"source_number", 1},
             {"title", "Harrowgate paddleboard licence renewal"},
             {"url", "https://www.harrowgate.gov.uk/paddleboard-licence"},
             {"snippet", "The Harrowgate paddleboard licence renewal deadline is March 5."}}}}};
}

TEST(CompactJudge, BrokenReplyOnADeadlineRequestAnsweredByThePrimaryAnchor) {
  JudgeFixture f;
  // The evidence rows are about a bridge, so the deadline can only come from this search.
  f.trace["searches"] = Json::array({deadline_search()});
  f.script(run_outcome(BROKEN));
  const Json outcome = judge(f, DEADLINE, bridge_rows());
  ASSERT_EQ(outcome["action"], "answer");
  // The anchor is tried before the prefetch and the repair, so a broken reply costs no second
  // model call here.
  EXPECT_EQ(f.host.log, ONE_CALL);
  const Json& record = f.trace["compact_evidence_decisions"][0];
  EXPECT_EQ(record["primary_reconciliation_reason"],
            "exact_primary_current_or_deadline_before_protocol_repair");
  EXPECT_EQ(record["selected_review"], outcome["review"]);
  // The text is empty because the review rests on the anchor and not on anything the model wrote.
  EXPECT_EQ(f.trace["result_reviews"],
            Json::array({{{"searches_used", 1},
                          {"compact_invalid_protocol_primary_anchor", true},
                          {"text", ""},
                          {"parsed", outcome["review"]}}}));
  EXPECT_FALSE(f.trace.contains("compact_invalid_protocol_prefetches"));
}

TEST(CompactJudge, PrefetchThatFindsThePrimaryAnchor) {
  JudgeFixture f;
  f.script(run_outcome("DECISION: SEARCH"));
  // Adds the search only while the prefetch runs, so the anchor check before it finds nothing and
  // the check after it succeeds. That is why the log ends at "fetches" with no repair call.
  f.host.on_repair_fetches = [](const std::string&, Json& trace) {
    trace["searches"] = Json::array({deadline_search()});
    const Json records = Json::array({{{"source_number", 1}}, {{"source_number", 2}}});
    trace["target_content_fetches"] = records;
    return records;
  };
  const Json outcome = judge(f, DEADLINE, bridge_rows());
  ASSERT_EQ(outcome["action"], "answer");
  EXPECT_EQ(f.host.log, (std::vector<std::string>{"reset", "context:compact_evidence_decision",
                                                  "answer", "fetches"}));
  // An accepted prefetch also stores its review; the entry for one that is not accepted has no
  // such key.
  EXPECT_EQ(f.trace["compact_invalid_protocol_prefetches"],
            Json::array({{{"searches_used", 1},
                          {"new_fetch_count", 2},
                          {"accepted", true},
                          {"review", outcome["review"]}}}));
  EXPECT_EQ(f.trace["compact_evidence_decisions"][0]["primary_reconciliation_reason"],
            "exact_primary_after_nonaffirmative_protocol_prefetch");
  EXPECT_EQ(f.trace["result_reviews"][0]["compact_invalid_protocol_prefetch_anchor"], true);
}

TEST(CompactJudge, SearchOverriddenByAnAcceptedPrimaryAnchor) {
  // The model claims a matching target and a verified date yet still asks for a search, which is
  // the situation where an anchor already in the trace can answer instead.
  const std::string verified_search =
      search_reply({{"REVIEW_MODE", "SINGLE_FACT"},
                    {"TARGET_STATUS", "MATCH"},
                    {"TEMPORAL_STATUS", "VERIFIED"},
                    {"RESPONSE", "Harrowgate paddleboard licence renewal deadline 2027"}});
  {
    JudgeFixture f;
    f.trace["searches"] = Json::array({deadline_search()});
    f.script(run_outcome(verified_search));
    const Json outcome = judge(f, DEADLINE, bridge_rows());
    ASSERT_EQ(outcome["action"], "answer");
    EXPECT_EQ(f.trace["compact_evidence_decisions"][0]["search_override"],
              "exact_primary_target_anchor_already_answered_request");
    EXPECT_EQ(f.trace["result_reviews"][0]["compact_search_primary_anchor"], true);
  }
  // The same reply without a search in the trace leaves nothing to override it with, so the
  // model's query stands.
  JudgeFixture f;
  f.script(run_outcome(verified_search));
  const Json outcome = judge(f, DEADLINE, bridge_rows());
  EXPECT_EQ(outcome["action"], "search");
  EXPECT_EQ(outcome["query"], "Harrowgate paddleboard licence renewal deadline 2027");
}

TEST(CompactJudge, NonPrimaryAnswerGivesWayToThePrimaryAnchor) {
  const std::string stated = "The Harrowgate paddleboard licence renewal deadline is March 5.";
  const Json rows = Json::array({
      evidence_row(5, 3, "Paddling club news", stated),
      evidence_row(6, 3, "Harbour forum", "Members note: " + stated),
  });
  JudgeFixture f;
  f.trace["searches"] = Json::array({deadline_search()});
  // The reply cites rows 1 and 2, which are sources 5 and 6. Source 1 in the final review can
  // therefore only come from the search in the trace, which proves that the primary anchor
  // replaced the model's choice.
  f.script(run_outcome(reply({{"ROW", "1"},
                              {"CORROBORATING_ROW", "2"},
                              {"TEMPORAL_STATUS", "VERIFIED"},
                              {"RESPONSE", stated}})));
  const Json outcome = judge(f, DEADLINE, rows);
  EXPECT_EQ(outcome["action"], "answer") << json_dumps(f.trace["compact_evidence_decisions"]);
  EXPECT_EQ(f.trace["compact_evidence_decisions"][0]["primary_reconciliation_reason"],
            "accepted_primary_anchor_after_non_primary_compact_conflict");
  EXPECT_EQ(outcome["review"]["supporting_sources"], Json::array({1}));
  EXPECT_EQ(f.trace["result_reviews"][0]["primary_reconciliation"], true);
}

}  // namespace
}  // namespace kestrane::testing
