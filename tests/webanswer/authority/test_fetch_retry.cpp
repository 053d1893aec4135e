/*
 * Checks when a failed fetch of a target page calls for another attempt. The two helpers build
 * fetch records and wrap them in the target_content_fetches list that the function under test
 * reads. One test varies a single record against the conditions for a retry: an integer source
 * number, a non-empty error, a score of at least 6 and two different non-empty terms. The other
 * checks that a later record of the same source replaces an earlier one.
 */
#include <gtest/gtest.h>

#include "backend/common/json.h"
#include "backend/webanswer/fetch_retry.h"

namespace kestrane {
namespace {

// A null argument leaves its key out, so the nullptr rows test an absent key. The source number is
// the exception: it is written even when null.
Json fetch(Json source, Json error, Json score, Json terms) {
  Json record = {{"source_number", std::move(source)}};
  if (!error.is_null()) record["error"] = std::move(error);
  if (!score.is_null()) record["authority_score"] = std::move(score);
  if (!terms.is_null()) record["matched_terms"] = std::move(terms);
  return record;
}

bool requires_retry(std::initializer_list<Json> records) {
  Json list = Json::array();
  for (const Json& record : records) list.push_back(record);
  return failed_primary_target_fetch_requires_retry(Json{{"target_content_fetches", list}});
}

// Two different non-empty terms are just enough to qualify; the rows with "hour" twice or with an
// empty second term are refused.
const Json TERMS = Json::array({"larkfield", "hour"});

TEST(FailedPrimaryFetch, OneRecordAgainstEachCondition) {
  struct Case {
    Json record;
    bool retry;
  } cases[] = {
      {fetch(2, "HTTP 503", 6, TERMS), true},
      {fetch(2, "HTTP 503", 5, TERMS), false},
      {fetch(2, "HTTP 503", 13, TERMS), true},
      {fetch(2, "", 6, TERMS), false},
      {fetch(2, nullptr, 6, TERMS), false},
      {fetch(2, "HTTP 503", 6, Json::array({"hour", "hour"})), false},
      {fetch(2, "HTTP 503", 6, Json::array({"hour", ""})), false},
      {fetch(2, "HTTP 503", 6, nullptr), false},
      {fetch(2, "HTTP 503", nullptr, TERMS), false},
      // A float score is truncated.
      {fetch(2, "HTTP 503", 6.9, TERMS), true},
      {fetch(2, "HTTP 503", 5.99, TERMS), false},
      // Scores and term lists of another form do not qualify.
      {fetch(2, "HTTP 503", "7", TERMS), false},
      {fetch(2, "HTTP 503", Json::array({7}), TERMS), false},
      {fetch(2, "HTTP 503", 6, "larkfield hour"), false},
      // Only integer source numbers count.
      {fetch(nullptr, "HTTP 503", 6, TERMS), false},
      {fetch("2", "HTTP 503", 6, TERMS), false},
      {fetch(2.0, "HTTP 503", 6, TERMS), false},
  };
  for (const auto& c : cases) EXPECT_EQ(requires_retry({c.record}), c.retry) << c.record.dump();
  // Parsed numbers (unsigned in the reader) behave like built ones.
  EXPECT_TRUE(failed_primary_target_fetch_requires_retry(
      json_loads(
          R"({"target_content_fetches": [{"source_number": 2, "error": "x", "authority_score": 6,
          "matched_terms": ["a", "b"]}]})")
          .value));
  EXPECT_FALSE(failed_primary_target_fetch_requires_retry(
      json_loads(
          R"({"target_content_fetches": [{"source_number": 2, "error": "x", "authority_score": 5,
          "matched_terms": ["a", "b"]}]})")
          .value));
}

TEST(FailedPrimaryFetch, OnlyTheLatestAttemptOfASourceCounts) {
  const Json failed = fetch(4, "timeout", 8, TERMS);
  const Json read = fetch(4, nullptr, 8, TERMS);
  EXPECT_FALSE(requires_retry({failed, read}));
  EXPECT_TRUE(requires_retry({read, failed}));
  // Source 4 alone decides here: source 1 has no error, the string is not a record and source 5
  // scores 2. A later record of another source therefore does not cancel the failure.
  EXPECT_TRUE(requires_retry({fetch(1, nullptr, 8, TERMS), "x", failed, fetch(5, "e", 2, TERMS)}));
  EXPECT_FALSE(requires_retry({}));
  EXPECT_FALSE(failed_primary_target_fetch_requires_retry(Json::object()));
  EXPECT_FALSE(failed_primary_target_fetch_requires_retry(Json{{"target_content_fetches", 3}}));
}

}  // namespace
}  // namespace kestrane
