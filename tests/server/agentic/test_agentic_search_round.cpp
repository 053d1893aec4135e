// The search round: what each round sends and records, its ways out (failed search, empty
// search retried once, early timeframe question, client gone) and the fixed endings after
// the loop that close such a turn.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "backend/core/fetch_errors.h"
#include "backend/webanswer/grounding_items.h"
#include "tests/server/agentic/agentic_fixture.h"

namespace kestrane::testing {
namespace {

// The search round can reduce this question to GALA_RETRY below. A router query equal to the
// question therefore leaves room for one retry, and a router query equal to GALA_RETRY leaves
// none.
const std::string GALA_QUESTION = "Can you tell me when the Zephyr Gala 2026 starts?";
const std::string GALA_RETRY = "Zephyr Gala 2026 starts";
const std::string DEADLINE_QUESTION = "When is the Zephyr College application deadline?";
const std::string DEADLINE_QUERY = "Zephyr College application deadline";

// The empty row list is never delivered because the second member throws instead. A round that
// fails uses up two of these, since it tries the search twice before giving up.
FakeSearch::ScriptedSearch failing_search() {
  return {{}, [] { throw URLError("timed out"); }};
}

// The null second member means nothing is thrown. So rows({}) is a search that succeeded and found
// nothing, which takes a different way out of the round than failing_search().
FakeSearch::ScriptedSearch rows(std::vector<SearchResult> results) {
  return {std::move(results), nullptr};
}

// Two answer rows that differ only by a term the question leaves open.
std::vector<SearchResult> fall_and_spring_rows() {
  // Both rows answer with a deadline, one for Fall 2027 and one for Spring 2027. DEADLINE_QUESTION
  // names neither term, so the two dates cannot be told apart without asking the user.
  return {SearchResult{"Zephyr College admissions", "https://admissions.zephyr.example/apply",
                       "Fall 2027 application deadline: January 15, 2027.", ""},
          SearchResult{"Zephyr College deadlines", "https://news.other.example/zephyr",
                       "Spring 2027 application deadline: October 1, 2026.", ""}};
}

// The same dated sentence on two hosts: enough to judge from the snippets.
std::vector<SearchResult> agreeing_gala_rows() {
  const std::string sentence = "The Zephyr Gala 2026 starts on May 9, 2026.";
  return {SearchResult{"Zephyr Gala 2026", "https://gala.zephyr.example/", sentence, ""},
          SearchResult{"Zephyr Gala dates", "https://events.city.example/gala", sentence, ""}};
}

// Both rows come from the same host and neither snippet gives a start date, so they offer no
// independent agreement and the pages have to be read.
std::vector<SearchResult> one_host_gala_rows() {
  return {SearchResult{"Zephyr Gala 2026", "https://gala.zephyr.example/", "Gala programme.", ""},
          SearchResult{"Zephyr Gala tickets", "https://gala.zephyr.example/tickets",
                       "Tickets for the Zephyr Gala 2026.", ""}};
}

// A turn whose router asked for `query`, with the first query chosen.
struct RoundFixture : AgenticFixture {
  // The turn is built on the host and options of the base fixture, which C++ constructs first.
  // Keep them in the base, or the turn would be handed members that do not exist yet.
  AgenticWebTurn turn;
  RoundFixture(const std::string& user_text, const std::string& query,
               const std::string& review_mode = "")
      : turn(host, {}, user_text, std::nullopt, nullptr, options()) {
    // The router step has to be scripted before start_turn(), which consumes it. An empty result
    // from start_turn() means the turn did not end early, and choose_first_query() then sets the
    // query, so a test can call search_round() directly instead of going through run().
    host.script.add(ModelStep::hidden("router", router_query(query, review_mode)));
    EXPECT_FALSE(turn.start_turn().has_value());
    turn.choose_first_query();
  }
};

// Returns the queries in call order, one entry per attempt. A failed round therefore shows its
// query twice.
std::vector<std::string> searched_queries(const FakeHost& host) {
  std::vector<std::string> queries;
  for (const FakeSearch::SearchCall& call : host.search->search_calls()) {
    queries.push_back(call.query);
  }
  return queries;
}

// Runs a whole turn through run(), so it covers the events sent, the returned outcome, the trace
// in memory and the trace file together.
TEST(AgenticSearchRound, FailedSearchEndsWithTheFixedMessageAndSavesTheTrace) {
  AgenticFixture f;
  f.host.script.add(AgenticFixture::router_step(
      GALA_QUESTION, AgenticFixture::router_query("Zephyr Gala 2026 start date")));
  // Two failures for a single round: the first attempt and its one repeat. That is why the checks
  // below expect searches_used to be 1 but failed_fast_after_attempts to be 2.
  f.host.search->script_searches({failing_search(), failing_search()});
  AgenticWebTurn turn(f.host, {}, GALA_QUESTION, std::nullopt, nullptr, f.options());
  TurnOutcome outcome = turn.run();
  f.host.script.expect_finished();

  const std::string message = "I couldn't reach web search just now. Please try again.";
  EXPECT_EQ(f.host.sent,
            (std::vector<Json>{Json{{"type", "status"},
                                    {"status", "searching"},
                                    {"query", "Zephyr Gala 2026 start date"}},
                               Json{{"type", "status"}, {"message", "Finding sources..."}},
                               Json{{"type", "chunk"}, {"content", message}}}));
  // Compares the keys as an ordered list, so both a missing key and a changed key order fail here.
  EXPECT_EQ(object_keys(outcome), (std::vector<std::string>{"text", "emitted", "trace_path",
                                                            "images", "sources", "search_query"}));
  EXPECT_EQ(outcome["text"], message);
  EXPECT_EQ(outcome["emitted"], true);
  EXPECT_EQ(outcome["images"], Json::array());
  EXPECT_EQ(outcome["sources"], Json::array());
  EXPECT_EQ(outcome["search_query"], "Zephyr Gala 2026 start date");

  Json saved = f.saved_trace();
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(outcome["trace_path"], f.trace_files()[0].string());
  // Read from the turn's own trace because the key order is checked next, and the saved file does
  // not keep that order.
  Json failure = turn.trace["retrieval_failure"];
  EXPECT_EQ(object_keys(failure), (std::vector<std::string>{"searches_used", "query", "error",
                                                            "failed_fast_after_attempts"}));
  // Both sides are dumped and parsed again into plain nlohmann::json, which sorts object keys. The
  // comparison then covers content only and ignores the different key order of file and memory.
  EXPECT_EQ(nlohmann::json::parse(saved["retrieval_failure"].dump()),
            nlohmann::json::parse(failure.dump()));
  EXPECT_EQ(failure["searches_used"], 1);
  EXPECT_EQ(failure["query"], "Zephyr Gala 2026 start date");
  // rfind with position 0 matches only at the start of the string, so this is a prefix check. The
  // text after the error type is left open.
  EXPECT_EQ(failure["error"].get<std::string>().rfind("URLError: ", 0), 0u) << failure["error"];
  EXPECT_EQ(failure["failed_fast_after_attempts"], 2);
  // The page step still writes its timing after a failed search. No judgment stage appears between
  // it and the fixed answer, so the router is the turn's only model call.
  EXPECT_EQ(timing_stages(saved),
            (std::vector<std::string>{"search_router_model", "web_search_context",
                                      "target_content_fetches",
                                      "final_answer_static_retrieval_failure", "web_turn_total"}));
  EXPECT_EQ(timing_fields(saved, "final_answer_static_retrieval_failure"),
            (Json{{"retrieval_error", true}}));
  EXPECT_EQ(timing_fields(turn.trace, "web_turn_total"),
            (Json{{"searches_used", 1}, {"result_review_count", 0}}));
  EXPECT_EQ(saved["final_answer_preview"], message);
  EXPECT_FALSE(saved.contains("compact_clarification"));
}

// The router step is the only one in the script, and the turn must end on the clarifying question
// straight after the first search, with result_review_count still 0.
TEST(AgenticSearchRound, TimeframeQuestionIsAskedBeforeAnyJudgment) {
  AgenticFixture f;
  f.host.script.add(
      AgenticFixture::router_step(DEADLINE_QUESTION, AgenticFixture::router_query(DEADLINE_QUERY)));
  f.host.search->script_searches({rows(fall_and_spring_rows())});
  AgenticWebTurn turn(f.host, {}, DEADLINE_QUESTION, std::nullopt, nullptr, f.options());
  TurnOutcome outcome = turn.run();
  f.host.script.expect_finished();

  const std::string question = "Which timeframe do you mean?";
  EXPECT_EQ(f.host.sent,
            (std::vector<Json>{
                Json{{"type", "status"}, {"status", "searching"}, {"query", DEADLINE_QUERY}},
                Json{{"type", "status"}, {"message", "Reading 2 sources"}},
                Json{{"type", "chunk"}, {"content", question}}}));
  EXPECT_EQ(outcome["text"], question);
  EXPECT_EQ(outcome["sources"].size(), 2u);
  Json saved = f.saved_trace();
  ASSERT_TRUE(saved.is_object());
  // The file sorts its keys; the order is the turn's own.
  Json ambiguity = turn.trace["pre_compact_temporal_ambiguity"];
  EXPECT_EQ(object_keys(ambiguity),
            (std::vector<std::string>{"searches_used", "candidate_count", "question", "reason"}));
  EXPECT_EQ(ambiguity["searches_used"], 1);
  // The count noted with the question must match the candidate list that is saved. It has to be at
  // least 2, because one candidate alone could not be ambiguous.
  EXPECT_EQ(ambiguity["candidate_count"], saved["target_evidence_candidates"].size());
  EXPECT_GE(ambiguity["candidate_count"].get<int>(), 2);
  EXPECT_EQ(ambiguity["question"], question);
  EXPECT_EQ(ambiguity["reason"], "multiple_answer_rows_with_distinct_omitted_calendar_qualifiers");
  EXPECT_EQ(saved["compact_clarification"], question);
  EXPECT_EQ(timing_fields(saved, "final_answer_static_clarification"),
            (Json{{"clarification", true}}));
  EXPECT_EQ(timing_fields(turn.trace, "web_turn_total"),
            (Json{{"searches_used", 1}, {"result_review_count", 0}}));
}

// Sets both endings by hand and calls prepare_final_check() without running a round, so only the
// order in which it looks at them decides the result. The losing question must not reach the trace
// either.
TEST(AgenticSearchRound, RetrievalFailureWinsOverAClarificationQuestion) {
  AgenticFixture f;
  AgenticWebTurn turn(f.host, {}, DEADLINE_QUESTION, std::nullopt, nullptr, f.options());
  turn.retrieval_failure = "I couldn't reach web search just now. Please try again.";
  turn.compact_clarification = "Which timeframe do you mean?";
  std::optional<TurnOutcome> ended = turn.prepare_final_check();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ((*ended)["text"], turn.retrieval_failure);
  EXPECT_FALSE(turn.trace.contains("compact_clarification"));
}

// Each case plays two rounds. The first finds nothing, rewrites query_text and asks for another
// round; the second must never ask for a third, whatever it finds.
TEST(AgenticSearchRound, EmptySearchIsRetriedOnceWithTheDeframedQuery) {
  struct Case {
    const char* name;
    std::vector<FakeSearch::ScriptedSearch> second;  // both attempts when it fails
    AgenticWebTurn::LoopEdge second_edge;
  } cases[] = {
      {"results on the retry", {rows(one_host_gala_rows())}, AgenticWebTurn::LoopEdge::go_on},
      {"nothing again: no second retry", {rows({})}, AgenticWebTurn::LoopEdge::go_on},
      {"the retry fails after an empty first round",
       {failing_search(), failing_search()},
       AgenticWebTurn::LoopEdge::leave_loop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoundFixture f(GALA_QUESTION, GALA_QUESTION);
    // The empty first round comes first in the script, followed by the case's own searches. The
    // failing case thus scripts three searches for two rounds.
    std::vector<FakeSearch::ScriptedSearch> searches = {rows({})};
    searches.insert(searches.end(), c.second.begin(), c.second.end());
    f.host.search->script_searches(searches);
    EXPECT_EQ(f.turn.search_round(), AgenticWebTurn::LoopEdge::next_round);
    // The round itself replaced the query. The opening words "Can you tell me when the" and the
    // question mark are gone, while the name, the year and "starts" remain.
    EXPECT_EQ(f.turn.query_text, GALA_RETRY);
    EXPECT_EQ(f.turn.trace["zero_result_retries"],
              (Json::array({Json{{"searches_used", 1},
                                 {"from_query", GALA_QUESTION},
                                 {"query", GALA_RETRY},
                                 {"reason", "target_preserving_conversational_deframing"}}})));

    EXPECT_EQ(f.turn.search_round(), c.second_edge);
    // searches_used counts rounds, not attempts. It is 2 even in the failing case, where three
    // searches were made.
    EXPECT_EQ(f.turn.searches_used, 2);
    std::vector<std::string> queries = searched_queries(f.host);
    // A set is used because the failing case searches GALA_RETRY twice. It shows that no other
    // query was sent, and the next check pins which one came first.
    EXPECT_EQ(std::set<std::string>(queries.begin(), queries.end()),
              (std::set<std::string>{GALA_QUESTION, GALA_RETRY}));
    EXPECT_EQ(queries[0], GALA_QUESTION);
    EXPECT_EQ(f.turn.trace["zero_result_retries"].size(), 1u);
    EXPECT_EQ(f.turn.trace["searches"].size(), 2u);
    std::vector<std::string> stages = timing_stages(f.turn.trace);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "web_search_context"), 2);
    // Every round adds a block, including one that finds nothing or fails.
    EXPECT_EQ(f.turn.search_blocks.size(), 2u);
    if (c.second_edge == AgenticWebTurn::LoopEdge::leave_loop) {
      EXPECT_FALSE(f.turn.retrieval_failure.empty());
      EXPECT_EQ(f.turn.trace["retrieval_failure"]["searches_used"], 2);
      EXPECT_EQ(f.turn.trace["retrieval_failure"]["query"], GALA_RETRY);
      // The checks below describe a turn that goes on, so the failed case stops here.
      continue;
    }
    EXPECT_TRUE(f.turn.retrieval_failure.empty());
    // The context still opens with the first round's empty notice, even when the retry found rows.
    // Later blocks are added after it and do not replace it.
    EXPECT_EQ(
        f.turn.search_context.rfind("No grounding items found for query: " + GALA_QUESTION, 0), 0u)
        << f.turn.search_context;
    EXPECT_EQ(f.turn.trace["target_evidence_candidates"], f.turn.target_candidates);
  }
}

// Shows the two conditions for a retry separately: the reduced query must differ from the one just
// searched, and a further round must still be allowed.
TEST(AgenticSearchRound, NoRetryWithoutADifferentQueryOrInTheLastRound) {
  {
    SCOPED_TRACE("the router already searched the plain target");
    // The router query is already the reduced form, so reducing the question again gives the same
    // text. The round goes on with an empty result instead of repeating the search.
    RoundFixture f(GALA_QUESTION, GALA_RETRY);
    f.host.search->script_searches({rows({})});
    EXPECT_EQ(f.turn.search_round(), AgenticWebTurn::LoopEdge::go_on);
    EXPECT_FALSE(f.turn.trace.contains("zero_result_retries"));
    EXPECT_EQ(f.turn.search_context, "No grounding items found for query: " + GALA_RETRY);
  }
  {
    SCOPED_TRACE("second round found nothing");
    RoundFixture f(GALA_QUESTION, GALA_QUESTION);
    // Makes the next call count as round two. The query could still be reduced to GALA_RETRY here,
    // so only the round number prevents the retry.
    f.turn.searches_used = 1;
    f.host.search->script_searches({rows({})});
    EXPECT_EQ(f.turn.search_round(), AgenticWebTurn::LoopEdge::go_on);
    EXPECT_FALSE(f.turn.trace.contains("zero_result_retries"));
  }
}

// A failure in a later round ends the turn with the fixed message and does not fall back to an
// answer from the first round's rows.
TEST(AgenticSearchRound, RoundTwoFailureEndsTheTurnAlthoughRoundOneFoundResults) {
  RoundFixture f(GALA_QUESTION, GALA_RETRY);
  // One search for round one, then two failures for the two attempts of round two.
  f.host.search->script_searches({rows(one_host_gala_rows()), failing_search(), failing_search()});
  EXPECT_EQ(f.turn.search_round(), AgenticWebTurn::LoopEdge::go_on);
  // search_round() searches whatever query_text holds, so setting it here plays the part of a
  // follow-up query chosen between rounds.
  f.turn.query_text = "Zephyr Gala 2026 official";
  EXPECT_EQ(f.turn.search_round(), AgenticWebTurn::LoopEdge::leave_loop);
  EXPECT_EQ(f.turn.trace["retrieval_failure"]["searches_used"], 2);
  std::optional<TurnOutcome> ended = f.turn.prepare_final_check();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ((*ended)["text"], "I couldn't reach web search just now. Please try again.");
  // The first round's results are still the turn's sources.
  EXPECT_EQ((*ended)["sources"].size(), 2u);
  // The outcome reports the turn's first query, not the "official" query that failed in round two.
  EXPECT_EQ((*ended)["search_query"], GALA_RETRY);
}

// The first two cases use the same rows and differ only in review mode, so the mode alone must
// switch deferral off. The third keeps the default mode and changes the rows.
TEST(AgenticSearchRound, PageReadsAreDeferredOnlyWhenSnippetsMaySettleIt) {
  struct Case {
    const char* name;
    std::string review_mode;
    std::vector<SearchResult> results;
    bool deferred;
  } cases[] = {
      {"agreeing snippets on two hosts", "", agreeing_gala_rows(), true},
      {"synthesis always reads", "synthesis", agreeing_gala_rows(), false},
      {"one host cannot settle it", "", one_host_gala_rows(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoundFixture f(GALA_QUESTION, GALA_RETRY, c.review_mode);
    f.host.search->script_searches({rows(c.results)});
    // Replaces the page reads with two fixed records, written to the trace and also returned. The
    // expected fetch_count of 2 comes from here; when reading is deferred the hook is not reached
    // and the count is 0.
    f.host.on_repair_fetches = [](const std::string&, Json& trace) {
      Json records = Json::array({Json{{"source_number", 1}}, Json{{"source_number", 2}}});
      for (const Json& record : records) trace["target_content_fetches"].push_back(record);
      return records;
    };
    // Deferring the reads does not change the way out of the round. It is visible only in the
    // flag, the host's log and the trace.
    EXPECT_EQ(f.turn.search_round(), AgenticWebTurn::LoopEdge::go_on);
    EXPECT_EQ(f.turn.deferred_target_fetch, c.deferred);
    bool read = std::count(f.host.log.begin(), f.host.log.end(), "fetches") == 1;
    EXPECT_EQ(read, !c.deferred);
    EXPECT_EQ(
        timing_fields(f.turn.trace, "target_content_fetches"),
        (Json{
            {"searches_used", 1}, {"fetch_count", c.deferred ? 0 : 2}, {"deferred", c.deferred}}));
    if (c.deferred) {
      // The skip is recorded as resumable, meaning that the reads are postponed and can still take
      // place before a full review.
      EXPECT_EQ(f.turn.trace["target_content_fetch_skips"],
                (Json::array({Json{{"searches_used", 1},
                                   {"reason", "independent_snippets_support_compact_judgment"},
                                   {"resumable_before_full_review", true}}})));
    } else {
      EXPECT_FALSE(f.turn.trace.contains("target_content_fetch_skips"));
    }
  }
}

// Each images event carries the complete merged list and not just the additions, so the last event
// always equals assistant_images. The list stops at four: images 1 to 3 plus 4 and 5 give 1, 2, 3,
// 4, and image 5 is dropped.
TEST(AgenticSearchRound, ImagesAreMergedByIdentityAndSentWholeEveryRound) {
  struct Case {
    const char* name;
    std::vector<SearchImage> second_round;
    std::vector<int> merged;  // image numbers after round two
  } cases[] = {
      {"new images fill up to four", {image_row(4), image_row(5)}, {1, 2, 3, 4}},
      {"nothing new is still sent again", {}, {1, 2, 3}},
      {"a known identity is not added twice",
       {image_row(6, "https://img.example/2.jpg"), image_row(7)},
       {1, 2, 3, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoundFixture f(GALA_QUESTION, GALA_QUESTION);
    // The counter is shared because the callback is copied into a std::function, and atomic
    // because the image search can run on a thread of its own.
    auto round = std::make_shared<std::atomic<int>>(0);
    // Image 8 carries the address of image 1, so it counts as the same image and is dropped within
    // the first round already. That leaves 1, 2 and 3.
    std::vector<SearchImage> first = {image_row(1), image_row(8, "https://img.example/1.jpg"),
                                      image_row(2), image_row(3)};
    f.host.search->on_images = [round, first, second = c.second_round](const std::string&, int) {
      return ++*round == 1 ? first : second;
    };
    // The first search returns no rows, which forces a second round. It also shows that images are
    // sent even when the text search found nothing.
    f.host.search->script_searches({rows({}), rows(one_host_gala_rows())});
    EXPECT_EQ(f.turn.search_round(), AgenticWebTurn::LoopEdge::next_round);
    EXPECT_EQ(f.turn.search_round(), AgenticWebTurn::LoopEdge::go_on);

    // The expected lists go through the same merge function, but from input without duplicates or
    // surplus, so they have the exact JSON form of the events.
    Json first_images =
        merge_image_results(Json::array(), {image_row(1), image_row(2), image_row(3)});
    std::vector<SearchImage> merged;
    for (int n : c.merged) merged.push_back(image_row(n));
    Json expected = merge_image_results(Json::array(), merged);
    std::vector<Json> image_events;
    for (const Json& event : f.host.sent) {
      if (event["type"] == "images") image_events.push_back(event["images"]);
    }
    EXPECT_EQ(image_events, (std::vector<Json>{first_images, expected}));
    EXPECT_EQ(f.turn.assistant_images, expected);
    // Each images event follows its round's search status.
    std::vector<std::string> types = f.host.sent_types();
    EXPECT_EQ(types, (std::vector<std::string>{"status", "status", "images", "status", "status",
                                               "images"}));
  }
}

// Each case lets a different send fail and checks how far the turn got. Wherever the client
// leaves, the outcome is STOPPED_OUTCOME and no trace file or answer preview is written.
TEST(AgenticSearchRound, ClientGoneEndsTheTurnWithoutATraceFile) {
  auto is_images = [](const Json& event) { return event["type"] == "images"; };
  auto is_reading = [](const Json& event) {
    // value() supplies an empty string when an event has no "message" key, so events of other
    // kinds simply do not match.
    return event.value("message", "").rfind("Reading", 0) == 0;
  };
  // Matches the second "searching" status, which is the start of round two. The count sits behind
  // a shared pointer so that copies of the predicate keep one common count; with a count each, a
  // copy could miss the second event.
  auto is_second_searching = [count = std::make_shared<int>(0)](const Json& event) {
    return event.value("status", "") == "searching" && ++*count == 2;
  };
  auto is_chunk = [](const Json& event) { return event["type"] == "chunk"; };
  struct Case {
    const char* name;
    std::function<bool(const Json&)> fail_send_when;
    std::vector<FakeSearch::ScriptedSearch> searches;
    bool with_images;
    size_t searches_made;
    bool pages_looked_at;  // the round reached its page step
    bool turn_closed;      // the turn's total timing was written
  } cases[] = {
      {"images cannot be sent", is_images, {rows(one_host_gala_rows())}, true, 1, false, false},
      {"gone while searching", is_reading, {rows(one_host_gala_rows())}, false, 1, false, false},
      {"second round cannot start",
       is_second_searching,
       {rows({}), rows(one_host_gala_rows())},
       false,
       1,
       true,
       false},
      {"fixed answer cannot be sent",
       is_chunk,
       {failing_search(), failing_search()},
       false,
       2,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgenticFixture f;
    // The router asks for the full question, so an empty first search can still be reduced and
    // leads to the second round that one of the cases needs.
    f.host.script.add(ModelStep::hidden("router", AgenticFixture::router_query(GALA_QUESTION)));
    f.host.search->script_searches(c.searches);
    if (c.with_images) {
      f.host.search->on_images = [](const std::string&, int) {
        return std::vector<SearchImage>{image_row(1)};
      };
    }
    f.host.fail_send_when = c.fail_send_when;
    AgenticWebTurn turn(f.host, {}, GALA_QUESTION, std::nullopt, nullptr, f.options());
    TurnOutcome outcome = turn.run();
    f.host.script.expect_finished();

    EXPECT_EQ(outcome, STOPPED_OUTCOME);
    EXPECT_TRUE(f.trace_files().empty());
    EXPECT_EQ(f.host.search->search_calls().size(), c.searches_made);
    std::vector<std::string> stages = timing_stages(turn.trace);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "target_content_fetches") > 0,
              c.pages_looked_at);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "web_turn_total") > 0, c.turn_closed);
    EXPECT_FALSE(turn.trace.contains("final_answer_preview"));
  }
}

TEST(AgenticSearchRound, BlockedImageSearchDoesNotHoldTheRound) {
  RoundFixture f(GALA_QUESTION, GALA_RETRY);
  // Both events are shared pointers because the image thread can outlive the round and still uses
  // them after search_round() has returned.
  auto release = std::make_shared<Event>();
  auto image_thread_done = std::make_shared<Event>();
  // The image search may take 0.05 seconds of the round but blocks for up to 10, so the budget is
  // certain to run out first.
  f.turn.options.search_context.image_budget_seconds = 0.05;
  f.turn.options.search_context.image_starter = starter_signalling(image_thread_done);
  f.host.search->on_images = [release](const std::string&, int) {
    // The wait has a limit so that the thread still ends if the test stops before it sets the
    // event.
    release->wait_for(std::chrono::seconds(10));
    return std::vector<SearchImage>{image_row(1)};
  };
  f.host.search->script_searches({rows(one_host_gala_rows())});
  EXPECT_EQ(f.turn.search_round(), AgenticWebTurn::LoopEdge::go_on);
  // The round went on without the images, and nothing of them reaches the turn later.
  EXPECT_EQ(f.turn.assistant_images, Json::array());
  EXPECT_EQ(f.host.sent_types(), (std::vector<std::string>{"status", "status"}));
  // Lets the image search finish late and waits for its thread to end before looking again.
  // Without that wait the last check could run before a late result had a chance to arrive.
  release->set();
  ASSERT_TRUE(image_thread_done->wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(f.turn.assistant_images, Json::array());
}

TEST(AgenticSearchRound, ClientGoneBeforeTheFirstRoundSearchesNothing) {
  AgenticFixture f;
  // The page goes away while the router runs, yet the router itself finishes.
  f.host.fail_send_when = [](const Json& event) { return event["type"] == "keep-alive"; };
  ModelStep router = ModelStep::hidden("router", AgenticFixture::router_query(GALA_QUESTION));
  // Sends an event from inside the router step. That send fails and reveals that the client is
  // gone, while the router step still returns its query.
  router.during = [&f] { f.host.send_sse(Json{{"type", "keep-alive"}}); };
  f.host.script.add(router);
  AgenticWebTurn turn(f.host, {}, GALA_QUESTION, std::nullopt, nullptr, f.options());
  EXPECT_EQ(turn.run(), STOPPED_OUTCOME);
  f.host.script.expect_finished();
  // The turn must notice the lost client before round one: no search is made, searches_used stays
  // 0, and not even the "searching" status is recorded as sent.
  EXPECT_TRUE(f.host.search->search_calls().empty());
  EXPECT_TRUE(f.host.sent.empty());
  EXPECT_EQ(turn.searches_used, 0);
  EXPECT_TRUE(f.trace_files().empty());
}

}  // namespace
}  // namespace kestrane::testing
