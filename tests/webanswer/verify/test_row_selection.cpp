/*
 * Covers the way from numbered candidate rows to one chosen row: the prompt that lists them, the
 * reader for the model's reply, the evidence text built from a search trace, and the step that may
 * replace the model's choice. Row numbers start at 1 and mean the position in the list, not the
 * source number a row carries. The override tests first pin the term sets taken from the request,
 * because the expected replacements follow from how many of those terms each row covers.
 */
#include "backend/webanswer/row_selection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "backend/common/text.h"
#include "backend/webanswer/action_terms.h"
#include "backend/webanswer/anchor_terms.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/target_contract.h"

namespace kestrane {
namespace {

std::string terms(const TermSet& set) { return join({set.begin(), set.end()}, " "); }

TEST(RowSelectionPrompt, NumbersTheRowsBetweenQuestionAndInstructions) {
  // The source numbers 4 and 5 must not appear as row numbers; the prompt counts 1 and 2 by
  // position. The second row has no text and still gets its line, so the numbers in the reply keep
  // matching positions in the list.
  const Json rows = Json::array(
      {{{"source_number", 4}, {"text", "Permits renew by May 9."}}, {{"source_number", 5}}});
  // The whole prompt is compared, so a change of wording has to be made here too. Its last line
  // asks for the "ROW:" form that parse_row_selection reads.
  EXPECT_EQ(build_row_selection_prompt("When do Harrow boat permits renew?\nThanks", rows),
            "User question:\n"
            "When do Harrow boat permits renew?\n"
            "Thanks\n"
            "\n"
            "Candidate rows:\n"
            "1. Permits renew by May 9.\n"
            "2. \n"
            "\n"
            "Silently identify the material constraints in the user question, then choose the "
            "one row whose own wording satisfies them as a whole.\n"
            "Do not prefer a row merely because it repeats one action phrase if another row "
            "satisfies the limiting constraints better.\n"
            "Ignore page titles, snippets, page labels, and candidate order.\n"
            "If no row directly answers the question, choose none.\n"
            "Output exactly one line and nothing else:\n"
            "ROW: <number|none>");
}

TEST(RowSelectionReader, FirstRowLineWithinRangeOrNone) {
  struct Case {
    std::string reply;
    // Empty for "none" and its variants as well as for a reply that cannot be used, so the caller
    // sees no difference between the two.
    std::optional<long long> row;
  };
  // The number has to stand alone: "2x" is refused, not read as 2, and "ARROW: 2" does not count
  // as a row line. Twenty nines do not fit in a long long and must give no row instead of
  // overflowing. The first row line decides, except that one inside the leading channel block is
  // skipped, so the last case gives 1 and not 3.
  const Case cases[] = {
      {"ROW: 2", 2},
      {"I checked them.\nrow : 3 because it names the county", 3},
      {"row : none", std::nullopt},
      {"ROW: null", std::nullopt},
      {"ROW: no match", std::nullopt},
      {"ROW:\tNo \t Match", std::nullopt},
      {"ROW: 0", std::nullopt},
      {"ROW: 4", std::nullopt},
      {"ROW: 2x", std::nullopt},
      {"ROW: 003", 3},
      {"ROW: \u0663", 3},  // ARABIC-INDIC DIGIT THREE
      {"ROW: 99999999999999999999", std::nullopt},
      {"ROW: 1\nROW: 2", 1},
      {"ARROW: 2", std::nullopt},
      {"The second row.", std::nullopt},
      {"", std::nullopt},
      {"<|channel>thought\nROW: 3<channel|>ROW: 1", 1},
  };
  // The second argument is the number of rows, so 0 and 4 are out of range here.
  for (const Case& c : cases) EXPECT_EQ(parse_row_selection(c.reply, 3), c.row) << c.reply;
  // Leading zeros are dropped before the range check: "007" is 7, which fits among nine rows and
  // is refused among three.
  EXPECT_EQ(parse_row_selection("ROW: 007", 9), 7);
  EXPECT_EQ(parse_row_selection("ROW: 007", 3), std::nullopt);
}

TEST(TargetEvidenceContext, NumberedRowsOfTheTraceOrNothing) {
  const char* const request = "When is the Harrow County boat permit renewal deadline?";
  const Json trace = {
      {"searches",
       Json::array({{{"query", "q"},
                     {"results", Json::array({{{"source_number", 3},
                                               {"title", "Boat permits"},
                                               {"url", "https://harrow.example/boats"},
                                               {"snippet",
                                                "Harrow County boat permit renewal is due May "
                                                "9, 2026."}}})}}})}};
  const std::string context = target_evidence_context(request, trace);
  // Compares just the start, leaving whatever follows the first candidate's text open. "Candidate
  // 1" is the rank, while "[3]" is the row's source number.
  EXPECT_TRUE(context.starts_with(
      "Target-matching evidence candidates ranked against the original user question:\n"
      "Candidate 1 (source [3]): Harrow County boat permit renewal is due May 9, 2026."))
      << context;
  // A trace without searches gives an empty string, with no heading above an empty list.
  EXPECT_EQ(target_evidence_context(request, Json::object()), "");
}

// Rows of the override: the terms of their own line, their flag and score.
Json row(const Json& request_terms, const Json& matched_terms, bool signal = false,
         long long score = 10) {
  // The parameters take the request terms first, whereas the keys below start with the matched
  // terms. Source number and text are the same in every row, so a case can differ by terms, flag
  // and score alone.
  return {{"source_number", 1},
          {"text", "row"},
          {"line_matched_terms", matched_terms},
          {"line_request_terms", request_terms},
          {"has_answer_signal", signal},
          {"score", score}};
}

const char* const PERMIT = "When is the Harrow County boat permit renewal deadline?";

// The next test rests on these sets. From "boat county harrow permit renewal", taking away the
// entity terms and the action term "renewal" leaves "boat" and "permit". The joined form
// "harrowcounty" is not a target term, so removing it changes nothing.
TEST(RowSelectionOverride, RequestTermSets) {
  const TermSet action = target_anchor_action_terms(PERMIT);
  EXPECT_EQ(terms(trace_target_terms(PERMIT, Json::object())), "boat county harrow permit renewal");
  EXPECT_EQ(terms(target_entity_terms(PERMIT)), "county harrow harrowcounty");
  EXPECT_EQ(terms(action), "renewal");
  EXPECT_EQ(terms(target_action_object_terms(PERMIT, action)), "");
  // So the material terms are "boat" and "permit".
}

TEST(RowSelectionOverride, ReplacesTheModelsRowOnlyForBetterCoverage) {
  // Covers the action term but no material term, whereas the next set adds "boat", one of the two
  // material terms.
  const Json renewal = Json::array({"renewal"});
  const Json boat_renewal = Json::array({"boat", "renewal"});
  const Json county = Json::array({"county", "harrow"});
  struct Case {
    const char* name;
    Json rows;
    std::optional<long long> selected;
    std::optional<long long> row;
    // Decides which reason is expected: the fixed text when the row was replaced, an empty string
    // when it stands.
    bool replaced;
  };
  // In the first case row 1 covers no material term and row 2 covers "boat"; both cover "renewal",
  // so row 2 takes over. In the second, row 2 gains "boat" but loses "renewal", and the model's
  // row stays. With equal material terms, two entity words beat one unless the score drops, as
  // from 20 to 10. Terms of the wrong JSON type must be tolerated, and a selection of 0, 3 or none
  // comes back unchanged.
  const Case cases[] = {
      {"material term won", Json::array({row(renewal, county), row(boat_renewal, county)}), 1, 2,
       true},
      {"material term won but action overlap smaller",
       Json::array({row(renewal, county), row(Json::array({"boat"}), county)}), 1, 1, false},
      {"equal overlaps keep the later row",
       Json::array({row(renewal, county), row(renewal, county)}), 2, 2, false},
      {"answer signal alone is no reason",
       Json::array({row(renewal, county, true), row(renewal, county)}), 2, 2, false},
      {"entity terms won at equal material",
       Json::array({row(renewal, Json::array({"harrow"})), row(renewal, county)}), 1, 2, true},
      {"entity terms won but score smaller",
       Json::array({row(renewal, Json::array({"harrow"}), false, 20), row(renewal, county)}), 1, 1,
       false},
      {"terms read as text",
       Json::array({row(Json::array({1, nullptr}), county), row(boat_renewal, "county")}), 1, 2,
       true},
      {"no selection", Json::array({row(renewal, county), row(boat_renewal, county)}), std::nullopt,
       std::nullopt, false},
      {"row 0", Json::array({row(renewal, county), row(boat_renewal, county)}), 0, 0, false},
      {"past the last row", Json::array({row(renewal, county), row(boat_renewal, county)}), 3, 3,
       false},
  };
  for (const Case& c : cases) {
    const auto [chosen, reason] = reconcile_row_selection_with_material_constraints(
        PERMIT, Json::object(), c.rows, c.selected);
    EXPECT_EQ(chosen, c.row) << c.name;
    // The reason reads the same when the entity terms and not the material terms decided the
    // replacement.
    EXPECT_EQ(reason, c.replaced ? "selected_row_missed_material_constraint" : "") << c.name;
  }
}

TEST(RowSelectionOverride, WithoutMaterialOrEntityTermsTheModelsRowStands) {
  // The one target term is also the action term, so nothing material is left once it is taken
  // away, and there is no entity term either.
  const char* const plain = "When is the renewal deadline?";
  const TermSet action = target_anchor_action_terms(plain);
  EXPECT_EQ(terms(trace_target_terms(plain, Json::object())), "renewal");
  EXPECT_EQ(terms(target_entity_terms(plain)), "");
  EXPECT_EQ(terms(action), "renewal");
  // Row 2 is better on action term, answer signal and score, 99 against 10, and still must not
  // replace row 1.
  const Json rows = Json::array(
      {row(Json::array(), Json::array()), row(Json::array({"renewal"}), Json::array(), true, 99)});
  EXPECT_EQ(reconcile_row_selection_with_material_constraints(plain, Json::object(), rows, 1),
            std::make_pair(std::optional<long long>(1), std::string()));
}

TEST(RowSelectionOverride, TraceContractSuppliesTheTargetTerms) {
  // The stored contract names "boat" and "permit"; the request alone would name neither.
  const Json trace = {{"target_contract", {{"target_terms", {"boat", "permit", "renewal"}}}}};
  const Json rows = Json::array({row(Json::array({"renewal"}), Json::array()),
                                 row(Json::array({"boat", "renewal"}), Json::array())});
  EXPECT_EQ(reconcile_row_selection_with_material_constraints("When is the renewal deadline?",
                                                              trace, rows, 1)
                .first,
            2);
}

}  // namespace
}  // namespace kestrane
