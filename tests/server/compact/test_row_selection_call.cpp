// The deadline row-selection call: when it runs, what it records, and which review it gives.
#include <gtest/gtest.h>

#include "backend/server/compact_judge.h"
#include "backend/webanswer/row_selection.h"
#include "backend/webanswer/selected_row_review.h"
#include "tests/server/compact/compact_judge_fixture.h"

namespace kestrane::testing {
namespace {

// Checks select_target_row_with_model, which asks the model to pick one evidence row for a
// deadline question and turns the pick into an accepted review. The rows built here go in with the
// question; a scripted "ROW: n" reply is parsed, may be reconciled against the rows' request
// terms, and is then handed on as a review. The trace shows how far a call got: a selection entry
// and a timing for a call that ran, and a result review just when a row was accepted.
const char* const PERMIT = "When is the Harrow County boat permit renewal deadline?";

// Matched terms, authority and score are the same for each row, so tests vary only the source
// number, the text and the request terms.
Json permit_row(long long source, const std::string& text, const Json& request_terms) {
  Json row = evidence_row(source, 7, "Harrow County permits", text);
  row["line_request_terms"] = request_terms;
  row["line_matched_terms"] = Json::array({"county", "harrow"});
  row["score"] = 10;
  return row;
}

// The three rows carry the same request terms, so nothing in those terms favours one over another
// and the model's pick can stand.
Json permit_rows() {
  const Json both = Json::array({"boat", "renewal"});
  return Json::array({
      permit_row(1, "Harrow County boat permit renewal is due May 9, 2026.", both),
      permit_row(2, "Harrow County boat permit renewal deadline is June 1, 2026.", both),
      permit_row(3, "Harrow County boat permit renewal closes July 3, 2026.", both),
  });
}

TEST(RowSelectionCall, NoCallWithoutADeadlineRequestOrAChoice) {
  JudgeFixture f;
  // Enough rows here, but the question asks for no deadline.
  EXPECT_FALSE(select_target_row_with_model(f.host, {}, "Who builds Harrow County boats?",
                                            permit_rows(), f.trace, 1));
  // The reverse case: a deadline question with a single row leaves nothing to choose between.
  Json one = Json::array({permit_rows()[0]});
  EXPECT_FALSE(select_target_row_with_model(f.host, {}, PERMIT, one, f.trace, 1));
  // Not even a reset is logged, and the trace stays an empty object, so skipping the call has no
  // side effects.
  EXPECT_TRUE(f.host.log.empty());
  EXPECT_EQ(f.trace, Json::object());
}

TEST(RowSelectionCall, ChosenRowBecomesTheAcceptedReview) {
  JudgeFixture f;
  f.script(run_outcome("ROW: 2"));
  const Json rows = permit_rows();
  const std::optional<Json> review =
      select_target_row_with_model(f.host, {}, PERMIT, rows, f.trace, 1);
  // Row numbers count from one: "ROW: 2" means rows[1], and the number 2 is passed along with it.
  const Json expected = *review_from_selected_row(rows[1], 2);
  ASSERT_TRUE(review);
  EXPECT_EQ(*review, expected);
  EXPECT_EQ(f.host.log, (std::vector<std::string>{"reset", "context:row_selection", "answer"}));
  ASSERT_EQ(f.host.answer_calls.size(), 1u);
  EXPECT_EQ(f.host.answer_calls[0].model_text, build_row_selection_prompt(PERMIT, rows));
  EXPECT_FALSE(f.host.answer_calls[0].system_prompt.has_value());
  EXPECT_FALSE(f.host.answer_calls[0].stream_output);
  EXPECT_EQ(f.host.answer_calls[0].generation_options["max_tokens"], 1800);
  EXPECT_EQ(f.trace["row_selection_reviews"], Json::array({{{"searches_used", 1},
                                                            {"text", "ROW: 2"},
                                                            {"parsed_row", 2},
                                                            {"selected_review", expected}}}));
  // The accepted review is also filed among the general result reviews, where the row_selection
  // flag marks its origin.
  EXPECT_EQ(f.trace["result_reviews"], Json::array({{{"searches_used", 1},
                                                     {"row_selection", true},
                                                     {"text", "ROW: 2"},
                                                     {"parsed", expected}}}));
  ASSERT_EQ(f.trace["timings"].size(), 1u);
  EXPECT_EQ(f.trace["timings"][0]["stage"], "row_selection_model");
  EXPECT_EQ(f.trace["timings"][0]["searches_used"], 1);
}

TEST(RowSelectionCall, ReconciledRowReplacesTheModelsChoice) {
  JudgeFixture f;
  f.script(run_outcome("ROW: 2"));
  Json rows = permit_rows();
  // Rows 1 and 2 lose "boat" while row 3 keeps both terms, so the model's row 2 misses a term that
  // another row covers.
  rows[0]["line_request_terms"] = Json::array({"renewal"});
  rows[1]["line_request_terms"] = Json::array({"renewal"});
  const std::optional<Json> review =
      select_target_row_with_model(f.host, {}, PERMIT, rows, f.trace, 2);
  ASSERT_TRUE(review);
  EXPECT_EQ(*review, *review_from_selected_row(rows[2], 3));
  const Json& entry = f.trace["row_selection_reviews"][0];
  // The model's own pick stays on record as 2; the replacement goes into a separate key, and the
  // review is built from row 3.
  EXPECT_EQ(entry["parsed_row"], 2);
  EXPECT_EQ(entry["reconciled_row"], 3);
  EXPECT_EQ(entry["reconciliation_reason"], "selected_row_missed_material_constraint");
  EXPECT_EQ(entry["selected_review"], *review);
}

TEST(RowSelectionCall, NoUsableRowLeavesOnlyTheSelectionEntry) {
  Json empty_text = permit_rows();
  // Blank text makes row 2 selectable by number but useless as a review.
  empty_text[1]["text"] = "  ";
  struct Case {
    const char* name;
    TurnOutcome reply;
    Json rows;
    // Null when the reply gave no row in range, as with 7 among three rows. The empty-text case
    // still records 2, because parsing succeeds there and the review fails later.
    Json parsed_row;
  } cases[] = {
      {"none", run_outcome("ROW: none"), permit_rows(), nullptr},
      {"beyond the rows", run_outcome("ROW: 7"), permit_rows(), nullptr},
      {"stopped", Json{{"text", ""}, {"stopped", true}}, permit_rows(), nullptr},
      {"empty row text", run_outcome("ROW: 2"), empty_text, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JudgeFixture f;
    f.script(c.reply);
    EXPECT_FALSE(select_target_row_with_model(f.host, {}, PERMIT, c.rows, f.trace, 1));
    ASSERT_EQ(f.trace["row_selection_reviews"].size(), 1u);
    const Json& entry = f.trace["row_selection_reviews"][0];
    EXPECT_EQ(entry["parsed_row"], c.parsed_row);
    EXPECT_FALSE(entry.contains("selected_review"));
    // The key must be missing altogether, not present with an empty list.
    EXPECT_FALSE(f.trace.contains("result_reviews"));
    EXPECT_EQ(f.trace["timings"].size(), 1u);
  }
}

}  // namespace
}  // namespace kestrane::testing
