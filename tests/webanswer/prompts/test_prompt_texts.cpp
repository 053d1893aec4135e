/*
 * Compares the system prompts and prompt builders with golden files, then checks how the builders
 * treat dates, search counts, long input and absent sections. The fixture pins the clock and loads
 * the shared inputs, since the golden texts depend on both. One table test covers the builders
 * with their usual arguments. Later tests state a difference from a golden text through
 * replace_once, or look for a passage together with the text around it. The last test closes the
 * circle: it fills in the reply lines a prompt shows and gives them to the parsers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backend/common/clock.h"
#include "backend/common/json.h"
#include "backend/common/text.h"
#include "backend/core/assistant_instructions.h"
#include "backend/webanswer/final_answer_prompt.h"
#include "backend/webanswer/review_prompts.h"
#include "backend/webanswer/router_decisions.h"
#include "backend/webanswer/router_prompts.h"
#include "backend/webanswer/synthesis_completion.h"
#include "backend/webanswer/synthesis_prompts.h"
#include "backend/webanswer/synthesis_verification.h"
#include "backend/webanswer/system_prompts.h"
#include "backend/webanswer/tool_call_line.h"
#include "tests/support/local_time.h"
#include "tests/support/scoped_clock_override.h"
#include "tests/support/test_data.h"

namespace kestrane {
namespace {

std::string read_data(const std::string& name) {
  return testing::read_test_data("prompts/" + name);
}

// Noon is far enough from midnight that a daylight-saving shift of an hour cannot move the pinned
// date.
std::chrono::system_clock::time_point local_noon(int year, int month, int day) {
  return testing::local_time_point(year, month, day, 12);
}

// Replaces exactly one occurrence, so a stale expectation fails loudly.
std::string replace_once(const std::string& text, const std::string& from, const std::string& to) {
  // A non-fatal check, because GoogleTest's fatal assertions work only in functions that return
  // void. The test therefore runs on after a failure here, and the message names the passage that
  // did not occur exactly once.
  EXPECT_EQ(count(text, from), 1u) << from;
  return replace_all(text, from, to);
}

// Every golden text was written for Thursday, July 4, 2024 and the inputs in inputs.json:
// a question with quotes, a line feed and non-ASCII text, two numbered web results, etc.
class PromptTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    JsonParse parsed = json_loads(read_data("inputs.json"));
    ASSERT_TRUE(parsed.ok) << parsed.error;
    inputs_ = parsed.value;
  }

  // Throws when the key is missing or its value is not a string, so a bad input name cannot pass
  // as empty text.
  std::string input(const char* key) const { return inputs_.at(key).get<std::string>(); }

  // The target evidence is passed although it leaves the text unchanged, as the FinalAnswerPrompt
  // tests check. The golden files therefore hold for calls with and without it.
  std::string final_answer(const char* review) const {
    return build_final_answer_prompt(input("user_text"), input("search_context"),
                                     inputs_.at("final_reviews").at(review),
                                     input("target_evidence"));
  }

  // Not const, because the date test moves the clock to another day through it.
  ScopedClockOverride clock_{local_noon(2024, 7, 4)};
  Json inputs_;
};

TEST_F(PromptTexts, SystemPromptsAndGuidance) {
  // Looked up by the name line, so the order of the constants in the golden file does not matter.
  const std::map<std::string, std::string_view> constants = {
      {"SOURCE_OF_RECORD_GUIDANCE", SOURCE_OF_RECORD_GUIDANCE},
      {"EVENT_STATUS_GUIDANCE", EVENT_STATUS_GUIDANCE},
      {"DATE_RECONCILIATION_GUIDANCE", DATE_RECONCILIATION_GUIDANCE},
      {"ROUTER_SYSTEM_PROMPT", ROUTER_SYSTEM_PROMPT},
      {"REVIEW_MODE_SYSTEM_PROMPT", REVIEW_MODE_SYSTEM_PROMPT},
      {"COMPACT_EVIDENCE_SYSTEM_PROMPT", COMPACT_EVIDENCE_SYSTEM_PROMPT},
      {"SYNTHESIS_REVIEW_SYSTEM_PROMPT", SYNTHESIS_REVIEW_SYSTEM_PROMPT},
      {"SYNTHESIS_COMPLETION_SYSTEM_PROMPT", SYNTHESIS_COMPLETION_SYSTEM_PROMPT},
      {"SERVICEABLE_WEB_GROUNDED_SYSTEM_PROMPT", SERVICEABLE_WEB_GROUNDED_SYSTEM_PROMPT},
      {"TITLE_SYSTEM_PROMPT", TITLE_SYSTEM_PROMPT},
      {"SERVICEABLE_WEB_ROUTER_SYSTEM_PROMPT", SERVICEABLE_WEB_ROUTER_SYSTEM_PROMPT},
      {"NO_SEARCH_FINAL_SYSTEM_PROMPT", NO_SEARCH_FINAL_SYSTEM_PROMPT},
      {"GROUNDED_FINAL_SYSTEM_PROMPT", GROUNDED_FINAL_SYSTEM_PROMPT},
  };
  // The golden file holds a name line, then the text on one line, for each constant.
  const std::vector<std::string> lines = split(read_data("system_prompts.txt"), "\n");
  // Splitting after the last line feed leaves an empty part at the end, hence the extra one: 13
  // constants give 27 parts. A line feed inside a constant would break the pairs and fail here.
  ASSERT_EQ(lines.size(), 2 * constants.size() + 1);
  // The condition stops before that empty part: with 27 parts the last pair starts at index 24,
  // and index 26 is not visited.
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    SCOPED_TRACE(lines[i]);
    // Fatal, so that an unknown name is reported here instead of making at() throw on the next
    // line.
    ASSERT_TRUE(constants.count(lines[i]));
    EXPECT_EQ(constants.at(lines[i]), lines[i + 1]);
  }

  // The assembled prompts embed the shared instruction objects themselves.
  for (std::string_view prompt : {NO_SEARCH_FINAL_SYSTEM_PROMPT, GROUNDED_FINAL_SYSTEM_PROMPT}) {
    EXPECT_EQ(prompt.substr(0, DEFAULT_SYSTEM_PROMPT.size()), DEFAULT_SYSTEM_PROMPT);
    // The two blanks at the end of the searched string are part of the text, so tidying them away
    // in either prompt fails.
    EXPECT_NE(prompt.find("as a setup phrase.  "), std::string_view::npos);
  }
  // The words on both sides are part of the search, so a lost blank at either join is caught as
  // well as a changed policy.
  EXPECT_NE(SERVICEABLE_WEB_ROUTER_SYSTEM_PROMPT.find(
                "a question. " + std::string(SEARCH_EVIDENCE_POLICY) + " If external"),
            std::string_view::npos);
}

TEST_F(PromptTexts, EveryBuilderMatchesItsGoldenText) {
  const std::string user = input("user_text");
  const std::string context = input("search_context");
  // The builders are wrapped in functions so that each one runs inside the loop, under a trace
  // that names its golden file.
  const std::vector<std::pair<std::string, std::function<std::string()>>> cases = {
      {"search_decision.txt", [&] { return build_search_decision_prompt(user); }},
      {"search_decision_repair.txt",
       [&] { return build_search_decision_repair_prompt(user, input("invalid_output")); }},
      {"agentic_tool.txt", [&] { return build_agentic_tool_prompt(user); }},
      {"grounded.txt", [&] { return build_grounded_prompt(user, context); }},
      {"query_refinement.txt",
       [&] { return build_query_refinement_prompt(user, input("proposed_query")); }},
      {"query_review.txt",
       [&] {
         return build_query_review_prompt(user, input("proposed_query"), input("candidate_query"),
                                          context);
       }},
      {"result_review.txt",
       [&] { return build_result_review_prompt(user, context, 0, 2, input("target_evidence")); }},
      {"synthesis_result_review.txt",
       [&] { return build_synthesis_result_review_prompt(user, context, 2); }},
      {"synthesis_review_repair.txt",
       [&] {
         return build_synthesis_review_repair_prompt(user, context, inputs_.at("previous_review"),
                                                     input("rejection_reason"), 1);
       }},
      {"synthesis_answer.txt",
       [&] {
         return build_synthesis_answer_prompt(user, context, inputs_.at("synthesis_review"));
       }},
      {"qualified_synthesis_answer.txt",
       [&] {
         return build_qualified_synthesis_answer_prompt(
             user, context, inputs_.at("synthesis_review"), input("rejection_reason"));
       }},
      {"source_grounded_synthesis_answer.txt",
       [&] {
         return build_source_grounded_synthesis_answer_prompt(
             user, context, inputs_.at("synthesis_review"),
             "synthesis_review_declared_insufficient");
       }},
      {"partial_target_verification.txt",
       [&] {
         return build_partial_synthesis_target_verification_prompt(
             user, context, inputs_.at("verification_review"));
       }},
      {"qualified_synthesis_completion.txt",
       [&] {
         // The builder returns an object, of which only the prompt member is compared here.
         return build_qualified_synthesis_completion_prompt(user, inputs_.at("completion_review"),
                                                            inputs_.at("completion_trace"))
             .prompt;
       }},
      {"qualified_synthesis_completion_no_roles.txt",
       [&] {
         // Changing a copy leaves inputs_ as loaded, so the cases do not depend on their order.
         Json review = inputs_.at("completion_review");
         review["synthesis_intent"] = "general_overview";
         return build_qualified_synthesis_completion_prompt(user, review,
                                                            inputs_.at("completion_trace"))
             .prompt;
       }},
      {"final_answer_accepted.txt", [&] { return final_answer("accepted"); }},
      {"final_answer_quote_anchor.txt", [&] { return final_answer("quote_anchor"); }},
      {"final_answer_unfaithful.txt", [&] { return final_answer("unfaithful"); }},
      {"final_answer_unverified.txt", [&] { return final_answer("unverified"); }},
      // No review: a broad look-up assumes the top source.
      {"final_answer_assumed.txt",
       [&] { return build_final_answer_prompt(user, context, Json(), input("target_evidence")); }},
      {"final_answer_no_grounding.txt", [&] { return build_final_answer_prompt(user); }},
  };
  for (const auto& [file, build] : cases) {
    SCOPED_TRACE(file);
    const std::string expected = read_data(file);
    // Keeps an empty golden file from matching a builder that returns nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(build(), expected);
  }
}

TEST_F(PromptTexts, DateFollowsThePinnedClockInEnglish) {
  // The searched text includes the blank lines around the date, so the date must stand as a
  // paragraph of its own. The day has no leading zero: "January 1", not "January 01".
  clock_.set_now(local_noon(2025, 1, 1));
  EXPECT_NE(build_query_refinement_prompt("q", "q").find(
                "\n\nCurrent local date: Wednesday, January 1, 2025\n\n"),
            std::string::npos);
}

TEST_F(PromptTexts, RouterPromptIgnoresContextAndBudget) {
  // The table above matches this golden file with a call that gives the question alone, so the
  // context and the numbers 7 and 1 must leave no trace.
  EXPECT_EQ(build_search_decision_prompt(input("user_text"), input("search_context"), 7, 1),
            read_data("search_decision.txt"));
}

TEST_F(PromptTexts, RouterRepairClipsInvalidOutputAt800CodePoints) {
  const std::string prefix = "User question:\nq\n\n" + std::string(
                                                           "The previous router output was "
                                                           "invalid because it answered, "
                                                           "explained, or asked a question "
                                                           "instead of choosing a route:\n");
  struct Case {
    std::string output, shown;
  };
  // Exactly 800 characters pass whole and 801 lose one. In the last case 798 letters, two blanks
  // and "tail" make 804: the first 800 are kept, then their two blanks are trimmed. The marker
  // still says 4, since it counts what was cut and not what was trimmed.
  const std::vector<Case> cases = {
      {repeat("é", 800), repeat("é", 800)},
      {repeat("é", 801), repeat("é", 800) + " ... [truncated 1 chars]"},
      // Trailing blanks of the kept part are dropped before the marker.
      {repeat("a", 798) + "  tail", repeat("a", 798) + " ... [truncated 4 chars]"},
  };
  for (const Case& c : cases) {
    const std::string prompt = build_search_decision_repair_prompt("q", c.output);
    // Fatal, because the substr below throws if the prompt is shorter than the prefix.
    ASSERT_EQ(prompt.substr(0, prefix.size()), prefix);
    // Taking two more bytes than the expected output shows that the blank line follows at once and
    // that no further character slipped through. The lengths are in bytes, so 800 two-byte letters
    // count as 1600.
    EXPECT_EQ(prompt.substr(prefix.size(), c.shown.size() + 2), c.shown + "\n\n");
  }
}

TEST_F(PromptTexts, ToolPromptBudgetNeverGoesNegative) {
  const std::string user = input("user_text");
  const std::string context = input("search_context");
  const std::string grounded = read_data("grounded.txt");
  // With 5 searches used of 2 allowed, the prompt reports the 5 but otherwise reads as it does for
  // 2 of 2, with no sign of 2 - 5 = -3. Once the budget is spent, the tool prompt is the same text
  // that build_grounded_prompt gives.
  EXPECT_EQ(build_agentic_tool_prompt(user, context, 5, 2),
            replace_once(grounded, "Searches used: 2.", "Searches used: 5."));
  EXPECT_EQ(build_agentic_tool_prompt(user, context, 2, 2), grounded);
}

TEST_F(PromptTexts, WhitespaceOnlyGroundingCountsAsGathered) {
  // The context is neither trimmed nor tested for visible text: the blank, line feed and blank
  // appear unchanged under the heading, and the wording for no context must be absent.
  const std::string prompt = build_agentic_tool_prompt("q", " \n ");
  EXPECT_NE(prompt.find("\n\nGrounding context gathered so far:\n \n \n\nIf the gathered context"),
            std::string::npos);
  EXPECT_EQ(prompt.find("No grounding context"), std::string::npos);
}

TEST_F(PromptTexts, QueryPromptsContextSection) {
  // The searched strings run on into the next paragraph, so they also fix the order of the
  // sections and the blank lines between them.
  const std::string with_context = build_query_refinement_prompt("q", "p", "[1] A");
  EXPECT_NE(with_context.find("Proposed web_search query:\np\n\nPrevious web results:\n[1] A\n\n"
                              "Rewrite the proposed query"),
            std::string::npos);
  const std::string without = build_query_review_prompt("q", "p", "c");
  EXPECT_NE(without.find("Candidate query:\nc\n\nNo previous web results.\n\nCheck the candidate"),
            std::string::npos);
}

TEST_F(PromptTexts, FullReviewWithoutSearchesOrTargetEvidence) {
  const std::string user = input("user_text");
  const std::string context = input("search_context");
  std::string expected = read_data("result_review.txt");
  // The evidence is removed together with the blank line after it, so leaving it out must not
  // leave a gap.
  expected = replace_once(expected, input("target_evidence") + "\n\n", "");
  // Three searches used of two allowed must show 0 remaining, not -1, and must also select the
  // wording for a spent budget. The last call of this test gives no limit, and its "Searches
  // remaining: 2." shows that the default is 2.
  expected = replace_once(expected, "Searches used: 0. Searches remaining: 2.",
                          "Searches used: 3. Searches remaining: 0.");
  expected = replace_once(expected,
                          "If the results are insufficient and searches remain, set answer_ready "
                          "to false and put the best next search query in followup_query. ",
                          "No searches remain. If the results are insufficient, set answer_ready "
                          "to false, explain the missing evidence in missing, and leave "
                          "followup_query empty. ");
  EXPECT_EQ(build_result_review_prompt(user, context, 3, 2), expected);
  // An empty results block leaves its own line empty.
  EXPECT_NE(build_result_review_prompt("q", "", 0)
                .find("Web results gathered so far:\n\n\nSearches used: 0. Searches remaining: 2."),
            std::string::npos);
}

TEST_F(PromptTexts, SynthesisReviewWithSearchesAndTargetEvidence) {
  const std::string user = input("user_text");
  const std::string context = input("search_context");
  const std::string target = input("target_evidence");
  std::string expected = read_data("synthesis_result_review.txt");
  // The golden text comes from a call with 2 searches used and no target evidence. With 1 of 2
  // used and evidence given, the excerpts and their heading appear just before the counts.
  expected = replace_once(expected, "Searches used: 2. Searches remaining: 0.",
                          "Target-bearing excerpts (hints only; verify them against the numbered "
                          "sources):\n" +
                              target + "\n\nSearches used: 1. Searches remaining: 1.");
  // One search left also changes the instruction, from keeping partial coverage to asking for one
  // more query.
  expected = replace_once(expected,
                          "No search remains. Leave followup_query empty and preserve every "
                          "useful supported claim even when coverage is partial.",
                          "If one material requested facet is still missing and another search "
                          "can retrieve it, set answer_ready false and put one concise "
                          "search-engine query in followup_query.");
  EXPECT_EQ(build_synthesis_result_review_prompt(user, context, 1, 2, target), expected);
}

TEST_F(PromptTexts, RepairPassAlwaysShowsNoSearchesLeft) {
  const std::string user = input("user_text");
  const std::string context = input("search_context");
  for (int used : {0, 1, 4}) {
    const std::string prompt =
        build_synthesis_review_repair_prompt(user, context, Json::object(), "x", used);
    // Passing the count as its own limit leaves 0 remaining whatever its value: 4 of 4, and also 0
    // of 0, where the default limit would have left 2. The repair prompt must open with exactly
    // this text and a blank line.
    const std::string base = build_result_review_prompt(user, context, used, used);
    ASSERT_EQ(prompt.substr(0, base.size() + 2), base + "\n\n");
    EXPECT_NE(base.find("Searches remaining: 0."), std::string::npos);
    EXPECT_NE(prompt.find("\nRejection reason: x\nPrevious structured review: {}\n\n"),
              std::string::npos);
  }
}

TEST_F(PromptTexts, RepairPassClipsLongPreviousReview) {
  Json review = Json::object();
  review["missing"] = repeat("x", 3300);  // dumps to 3315 characters
  const std::string prompt = build_synthesis_review_repair_prompt("q", "", review, "r", 0);
  // The dumped review is cut at 3200 characters. Its opening up to the value's first quote takes
  // 13, which leaves room for 3187 of the x's, and 3315 - 3200 = 115 are reported as cut. The
  // closing quote and brace are among them, so the JSON shown is incomplete.
  const std::string expected = "\nPrevious structured review: {\"missing\": \"" +
                               repeat("x", 3187) + " ... [truncated 115 chars]\n\n";
  const size_t at = prompt.find("\nPrevious structured review: ");
  // Fatal, because substr throws when its start is npos.
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(prompt.substr(at, expected.size()), expected);
}

// The reply lines each prompt shows the model, filled in, must read back with the parsers
// the callers use on the model's reply.
TEST_F(PromptTexts, ShownReplyLinesReadBackWithTheReplyParsers) {
  struct Case {
    std::string name, prompt;
    std::vector<std::string> modes;  // in the order the prompt shows its search lines
  };
  const std::vector<Case> cases = {
      {"router", build_search_decision_prompt("q"), {"single_fact", "synthesis"}},
      {"repair", build_search_decision_repair_prompt("q", "bad"), {"synthesis"}},
      {"tool", build_agentic_tool_prompt("q"), {"uncertain"}},
      {"query review", build_query_review_prompt("q", "p", "c"), {"uncertain"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> modes;
    bool shows_no_search = false;
    for (const std::string& line : split(c.prompt, "\n")) {
      // Only a line that is exactly NO_SEARCH counts, and the flag is then the parser's own
      // verdict on it, so true means both shown and understood.
      if (line == "NO_SEARCH") shows_no_search = is_no_search_decision(line);
      // rfind with position 0 can match only at the start of the line, so a mention of the token
      // inside a sentence is passed over.
      if (line.rfind("WEB_SEARCH: {", 0) != 0) continue;
      // Lines without a placeholder stay as the prompt shows them. A mode placeholder is filled in
      // capitals, and the reader has to bring it back as "synthesis".
      const std::string reply =
          replace_all(replace_all(line, "<query>", "cafe hours"), "<review_mode>", "SYNTHESIS");
      const auto payload = extract_web_search_request_payload(reply);
      ASSERT_TRUE(payload.has_value()) << reply;
      EXPECT_EQ(payload->query, "cafe hours");
      modes.push_back(payload->review_mode);
    }
    // Comparing the whole list also checks the number and order of the search lines, so one that
    // vanished or was added fails even if each of them parses.
    EXPECT_EQ(modes, c.modes);
    EXPECT_EQ(shows_no_search, c.name == "router" || c.name == "repair");
  }
}

}  // namespace
}  // namespace kestrane
