/*
 * Checks when a review's clarification question may be put to the user. Tests begin with a review
 * that passes, change a field or the question, and expect either the trimmed question or an empty
 * string. A question has to pass the review's own flags, a check of its form, a comparison of its
 * terms with the request and the stated gap, and a check that the request has not already settled
 * the choice. That last check is also tested directly, through
 * clarification_reasks_resolved_alternative.
 */
#include <gtest/gtest.h>

#include <string>

#include "backend/common/json.h"
#include "backend/webanswer/clarification_questions.h"

namespace kestrane {
namespace {

const char* USER = "When does the semester start at Harlow College?";
const char* QUESTION = "Which Harlow College semester do you mean?";

// Passes every condition as it stands, so a single changed field explains a rejection. The white
// space around the question makes each successful comparison with QUESTION a test of trimming as
// well.
Json asking_review() {
  return Json{{"answer_ready", false},
              {"target_match", true},
              {"coverage_complete", false},
              {"clarification_required", true},
              {"clarification_question", "  " + std::string(QUESTION) + "\n"},
              {"missing", "Which semester is meant"},
              {"mismatch_reason", ""},
              {"parse_status", "json"}};
}

TEST(ClarificationQuestions, ReviewMustAskStrictly) {
  // Flags must be real booleans with the exact value: 0 and "false" do not count as a false
  // answer_ready, nor 1 or "yes" as a true clarification_required. Only target_match may take any
  // of the values tried.
  struct Case {
    const char* key;
    Json value;
    bool asks;
  } cases[] = {
      {"parse_status", "lenient_json", false},
      {"parse_status", nullptr, false},
      {"answer_ready", nullptr, false},
      {"answer_ready", true, false},
      {"answer_ready", 0, false},
      {"answer_ready", "false", false},
      {"clarification_required", nullptr, false},
      {"clarification_required", "yes", false},
      {"clarification_required", 1, false},
      {"coverage_complete", nullptr, false},
      {"coverage_complete", true, false},
      {"target_match", nullptr, true},
      {"target_match", false, true},
      {"missing", "   \n", false},
      {"missing", nullptr, false},
      {"clarification_question", nullptr, false},
  };
  for (const Case& c : cases) {
    Json review = asking_review();
    review[c.key] = c.value;
    // Erasing the key reads the same as null.
    for (const bool erased : {false, true}) {
      Json changed = review;
      // Just the null rows lose their key; for the others the second pass repeats the first.
      if (erased && c.value.is_null()) changed.erase(c.key);
      EXPECT_EQ(result_review_clarification_question(changed, USER), c.asks ? QUESTION : "")
          << c.key << "=" << c.value;
    }
  }
  EXPECT_EQ(result_review_clarification_question(asking_review(), USER), QUESTION);
  // The gap may be stated in missing or in mismatch_reason. Blank text in both rejects the
  // question, and filling either one is enough.
  Json both_empty = asking_review();
  both_empty["missing"] = " ";
  EXPECT_EQ(result_review_clarification_question(both_empty, USER), "");
  both_empty["mismatch_reason"] = "semester unknown";
  EXPECT_EQ(result_review_clarification_question(both_empty, USER), QUESTION);
  EXPECT_EQ(result_review_clarification_question(Json(), USER), "");
  EXPECT_EQ(result_review_clarification_question(Json::object(), USER), "");
  // A valid review wrapped in a list is not unpacked.
  EXPECT_EQ(result_review_clarification_question(Json::array({asking_review()}), USER), "");
}

TEST(ClarificationQuestions, QuestionForm) {
  // The parts have 30, 205 and 6 characters, 241 together, which is already too long.
  const std::string too_long = "Which Harlow College semester " + std::string(205, 'x') + " mean?";
  ASSERT_EQ(too_long.size(), 241u);
  const std::string longest = too_long.substr(1);
  // The rows cover a question that is too short or too long, a line break inside it, a second
  // question mark, text after the mark, a source number in brackets and an internal name in
  // capitals. Most keep the words of the request, so their form is what rejects them.
  struct Case {
    std::string question;
    bool asks;
  } cases[] = {
      {"Which?", false},
      {too_long, false},
      {"Which Harlow College\nsemester do you mean?", false},
      {"Which Harlow College semester? Fall?", false},
      {"Which Harlow College semester do you mean?.", false},
      {"Which Harlow College semester do you mean [3]?", false},
      {"Which Harlow College semester do you mean for WEB_SEARCH?", false},
      {"Harlow College decision : which semester?", false},
  };
  for (const Case& c : cases) {
    Json review = asking_review();
    review["clarification_question"] = c.question;
    EXPECT_EQ(result_review_clarification_question(review, USER), c.asks ? c.question : "")
        << c.question;
    // The form check holds without a request too.
    EXPECT_EQ(result_review_clarification_question(review), c.asks ? c.question : "") << c.question;
  }
  // With no request the terms are not compared.
  Json unrelated = asking_review();
  unrelated["clarification_question"] = "Do you mean the river or the lake?";
  // The gap is not compared either: missing speaks of a semester, which this question never
  // mentions.
  EXPECT_EQ(result_review_clarification_question(unrelated), "Do you mean the river or the lake?");
  EXPECT_EQ(result_review_clarification_question(unrelated, USER), "");
}

TEST(ClarificationQuestions, TermsOfRequestAndGap) {
  // A question must share a term with the request and also one with the gap. In the third row
  // "semester" from mismatch_reason is enough, although "campus" from missing still finds no
  // match.
  struct Case {
    const char* question;
    const char* missing;
    const char* mismatch;
    bool asks;
  } cases[] = {
      {"Do you mean the river or the lake?", "which water", "", false},
      // The gap names the campus; the question never mentions it.
      {"Which Harlow College semester do you mean?", "campus", "", false},
      {"Which Harlow College semester do you mean?", "campus", "semester", true},
      // Generic fact words only: no gap terms, so no gap test.
      {"Which Harlow College semester do you mean?", "date", "deadline", true},
      {"Which Harlow College semester do you mean?", "the date", "", true},
  };
  for (const Case& c : cases) {
    Json review = asking_review();
    review["clarification_question"] = c.question;
    review["missing"] = c.missing;
    review["mismatch_reason"] = c.mismatch;
    EXPECT_EQ(result_review_clarification_question(review, USER), c.asks ? c.question : "")
        << c.question << " / " << c.missing;
  }
}

TEST(ClarificationQuestions, ReaskedAlternatives) {
  // A question asks again when the request fits exactly one of its alternatives. With "spring or
  // fall", a request naming fall has settled the choice, while one naming neither or both has left
  // it open. Commas, semicolons and a free-standing "or" in any case separate alternatives; a
  // slash does not. Short and long month names are equal, so "Mar" matches "march".
  struct Case {
    const char* question;
    const char* user_text;
    bool reask;
  } cases[] = {
      {"Do you mean the spring or fall semester?", "When does the fall semester start", true},
      {"Do you mean the spring or fall semester?", "When does the semester start", false},
      {"Do you mean the spring or fall semester?", "When do the spring and fall semesters start",
       false},
      {"Do you mean the spring, summer or fall semester?", "When does the fall semester start",
       true},
      {"Do you mean the March or April deadline?", "When is the March deadline?", true},
      {"Do you mean the Mar; Apr deadline?", "When is the march deadline?", true},
      // One alternative: never a re-ask.
      {"Do you mean the fall semester in March and April?", "When does the fall semester start",
       false},
      {"Do you mean the spring/fall semester?", "When does the fall semester start", false},
      // "or" inside a word, or without white space on both sides, does not split.
      {"Which order for the spring and fall semester?", "fall semester order", false},
      {"Which color: spring and fall?", "fall semester", false},
      {"Spring OR fall semester?", "When does the fall semester start", true},
      {"Spring or\nfall semester?", "When does the fall semester start", true},
      {"", "fall", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clarification_reasks_resolved_alternative(c.question, c.user_text), c.reask)
        << c.question << " / " << c.user_text;
  }
  // The same check works inside the review function: the question disappears when the request
  // already says fall, and survives when no season is named.
  Json review = asking_review();
  review["clarification_question"] = "Do you mean the spring or fall semester?";
  EXPECT_EQ(result_review_clarification_question(review, "When does the fall semester start"), "");
  EXPECT_EQ(result_review_clarification_question(review, "When does the semester start"),
            "Do you mean the spring or fall semester?");
}

TEST(ClarificationQuestions, ReaskedActions) {
  // The request's action is renewing, and it names no season or month that could decide instead.
  const char* user = "When is the deadline for renewing passports?";
  struct Case {
    const char* question;
    bool reask;
  } cases[] = {
      // Exactly one alternative carries the request's action.
      {"Do you mean renewing a passport or applying for a visa?", true},
      // Two alternatives carry it: the action test decides nothing.
      {"Do you mean renewing a passport or renewing a licence?", false},
      // None carries it.
      {"Do you mean applying for a visa or a licence?", false},
      // Action test undecided; the seasons decide.
      {"Renewing a passport in spring or renewing one in fall?", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clarification_reasks_resolved_alternative(c.question, user), c.reask) << c.question;
  }
  // Both alternatives speak of renewing, so the action cannot separate them. This request adds
  // "fall", which fits only the second one and settles the choice.
  EXPECT_TRUE(clarification_reasks_resolved_alternative(
      "Renewing a passport in spring or renewing one in fall?",
      "When is the fall deadline for renewing passports?"));
}

}  // namespace
}  // namespace kestrane
