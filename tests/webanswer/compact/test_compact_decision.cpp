/*
 * Checks how a judge's reply text becomes a decision record, and how a single row value is read.
 * Replies come from the shared builders, pass through the parser with a count of rows shown, and
 * are flattened to one line of text that is compared with an expected line. One helper writes the
 * expected line for an accepted reply and another the fixed fallback for a rejected one, so a
 * rejected case differs only in its reason. The raw text is left out of that line and has its own
 * checks.
 */
#include "backend/webanswer/compact_decision.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "tests/webanswer/compact/compact_replies.h"

namespace kestrane {
namespace {

using testing::clarify_reply;
using testing::reply;
using testing::search_reply;
using testing::slow_reply;

// Every key of a decision as one text, so a table row states the whole record.
std::string shape(const Json& d) {
  std::vector<std::string> parts;
  for (const auto& [key, value] : d.items()) {
    // The raw text differs with each input, so including it would force table rows to repeat their
    // whole reply. Strings are written without quotes and other values as JSON, so the number 2
    // and the string "2" both show as row=2, and an absent row shows as null; the integer type
    // therefore needs a separate check.
    if (key != "raw_text")
      parts.push_back(key + "=" + (value.is_string() ? value.get<std::string>() : value.dump()));
  }
  return join(parts, " ");
}

// Takes the values in the key order of the record, all as text, so an absent row is passed as
// "null". The arguments share one type, and a swapped pair would compile and show up only as a
// failed comparison.
std::string valid(const std::string& action, const std::string& mode, const std::string& row,
                  const std::string& corroborating, const std::string& target,
                  const std::string& temporal, const std::string& event,
                  const std::string& requirement, const std::string& status,
                  const std::string& answer, const std::string& question, const std::string& query,
                  const std::string& reason = "") {
  // The key order is part of the expectation, because the flattened record follows the order in
  // which the decision yields its keys. An empty reason leaves the line ending in "parse_reason=",
  // which matches how an empty string is flattened.
  return "action=" + action + " review_mode=" + mode + " row=" + row +
         " corroborating_row=" + corroborating + " target_status=" + target +
         " temporal_status=" + temporal + " event_status=" + event +
         " source_requirement=" + requirement + " source_status=" + status + " answer=" + answer +
         " question=" + question + " query=" + query +
         " parse_status=protocol parse_reason=" + reason;
}

// A rejected reply keeps none of its parsed values: the action falls back to slow, both rows are
// null and the statuses are uncertain, even when just one field was bad. A new key in the decision
// has to be added here and in the accepted form alike.
std::string invalid(const std::string& reason) {
  return "action=slow review_mode=uncertain row=null corroborating_row=null "
         "target_status=uncertain temporal_status=uncertain event_status=uncertain "
         "source_requirement=uncertain source_status=uncertain answer= question= query= "
         "parse_status=invalid_protocol parse_reason=" +
         reason;
}

// The record for the unchanged default reply, shared by the cases whose variation must make no
// difference. It is built from literals alone, so it does not depend on the initialization order
// of other source files.
const std::string ANSWERED =
    valid("answer", "single_fact", "2", "3", "match", "verified", "not_applicable", "reliable",
          "reliable", "The filing is due March 31.", "", "");

// The cases also pin which fault is reported when there are several. A stray line ahead of a
// repeated field gives "unexpected protocol line", and a bad decision together with a bad mode
// gives "invalid decision". Field names must match exactly in upper case, while the values of the
// choice fields may be in mixed case: "Answer" passes, "row: 2" does not.
TEST(ParseCompactEvidenceDecision, RepliesToDecisions) {
  // Missing names are listed in protocol order and all at once, not just the first one. An empty
  // reply and one holding nothing but a thought block give the same list.
  const std::string all_missing =
      "missing fields: DECISION, REVIEW_MODE, ROW, CORROBORATING_ROW, TARGET_STATUS, "
      "TEMPORAL_STATUS, EVENT_STATUS, SOURCE_REQUIREMENT, SOURCE_STATUS, RESPONSE";
  std::string reversed;
  // Putting each line in front of the earlier ones makes RESPONSE come first and DECISION last,
  // which shows that the parser does not rely on field order.
  for (const std::string& line : splitlines(reply())) reversed = line + "\n" + reversed;
  // Several cases turn on values after normalization. MATCH as a temporal or event status is
  // stored as verified, but VERIFIED as a target status is refused. A corroborating row of "[2]"
  // is read as 2, so it equals the main row and breaks the answer contract. Thirty nines give the
  // range error rather than an overflow or a syntax error. A slow reply with a surplus response is
  // still accepted: the response is dropped and the reason records that, so a non-empty reason
  // does not by itself mean rejection.
  const struct {
    std::string name, text, expected;
  } cases[] = {
      {"bare", reply(), ANSWERED},
      {"json fence", "```json\n" + reply() + "```", ANSWERED},
      {"text fence upper", "```TEXT\n" + reply() + "\n```", ANSWERED},
      {"other fence label", "```yaml\n" + reply() + "```", invalid("unexpected protocol line")},
      {"blank lines", replace_all(reply(), "\n", "\n \n\n"), ANSWERED},
      {"crlf", replace_all(reply(), "\n", "\r\n"), ANSWERED},
      {"any order", reversed, ANSWERED},
      {"spaces around colon", replace_all(reply(), ": ", "  :   "), ANSWERED},
      {"lower-case values", to_lower(reply()), invalid("unexpected protocol line")},
      {"lower-case name", replace_all(reply(), "ROW: 2", "row: 2"),
       invalid("unexpected protocol line")},
      {"marked-up name", replace_all(reply(), "DECISION:", "**DECISION**:"),
       invalid("unexpected protocol line")},
      {"extra field", reply() + "NOTE: fine", invalid("unknown or duplicate protocol field")},
      {"repeated field", reply() + "ROW: 2", invalid("unknown or duplicate protocol field")},
      {"bad line before repeat", reply() + "oops\nROW: 2", invalid("unexpected protocol line")},
      {"empty", "", invalid(all_missing)},
      {"blank and thought only", " \n<|channel>thought\nhmm<channel|>\n", invalid(all_missing)},
      {"two missing", reply({{"ROW", ""}, {"RESPONSE", ""}}),
       invalid("missing fields: ROW, RESPONSE")},
      {"mixed-case decision", reply({{"DECISION", "Answer"}}), ANSWERED},
      {"bad decision and mode", reply({{"DECISION", "MAYBE"}, {"REVIEW_MODE", "BOTH"}}),
       invalid("invalid decision")},
      {"bad mode", reply({{"REVIEW_MODE", "FACT"}}), invalid("invalid review mode")},
      {"verified as target", reply({{"TARGET_STATUS", "VERIFIED"}}),
       invalid("invalid target status")},
      {"bad temporal", reply({{"TEMPORAL_STATUS", "CURRENT"}}), invalid("invalid temporal status")},
      {"bad event", reply({{"EVENT_STATUS", "YES"}}), invalid("invalid event status")},
      {"bad requirement", reply({{"SOURCE_REQUIREMENT", "WEAK"}}),
       invalid("invalid source requirement")},
      {"bad status", reply({{"SOURCE_STATUS", "OFFICIAL"}}), invalid("invalid source status")},
      {"match as temporal and event",
       reply({{"TEMPORAL_STATUS", "MATCH"}, {"EVENT_STATUS", "match"}}),
       valid("answer", "single_fact", "2", "3", "match", "verified", "verified", "reliable",
             "reliable", "The filing is due March 31.", "", "")},
      {"bracketed row", reply({{"ROW", "[ 2 ]"}}), ANSWERED},
      {"leading zero", reply({{"ROW", "002"}}), ANSWERED},
      {"row zero", reply({{"ROW", "0"}}), invalid("row is outside the candidate range")},
      {"row four", reply({{"ROW", "4"}}), invalid("row is outside the candidate range")},
      {"row thirty digits", reply({{"ROW", std::string(30, '9')}}),
       invalid("row is outside the candidate range")},
      {"row word", reply({{"ROW", "two"}}), invalid("row is not a number or NONE")},
      {"row sign", reply({{"ROW", "+2"}}), invalid("row is not a number or NONE")},
      {"row decimal", reply({{"ROW", "2.0"}}), invalid("row is not a number or NONE")},
      {"row superscript", reply({{"ROW", "\u00b2"}}), invalid("row is not a number or NONE")},
      {"row arabic-indic two", reply({{"ROW", "\u0662"}}), ANSWERED},
      {"corroborating word", reply({{"CORROBORATING_ROW", "three"}}),
       invalid("row is not a number or NONE")},
      {"lower-case none corroborating", reply({{"CORROBORATING_ROW", "none"}}),
       valid("answer", "single_fact", "2", "null", "match", "verified", "not_applicable",
             "reliable", "reliable", "The filing is due March 31.", "", "")},
      {"answer without row", reply({{"ROW", "NONE"}}), invalid("answer contract was not explicit")},
      {"answer same rows", reply({{"CORROBORATING_ROW", "[2]"}}),
       invalid("answer contract was not explicit")},
      {"answer none response", reply({{"RESPONSE", "none"}}),
       invalid("answer contract was not explicit")},
      {"answer synthesis", reply({{"REVIEW_MODE", "SYNTHESIS"}}),
       invalid("answer contract was not explicit")},
      {"answer ambiguous", reply({{"TARGET_STATUS", "AMBIGUOUS"}}),
       invalid("answer contract was not explicit")},
      {"answer temporal mismatch", reply({{"TEMPORAL_STATUS", "MISMATCH"}}),
       invalid("answer contract was not explicit")},
      {"answer weak", reply({{"SOURCE_STATUS", "WEAK"}}),
       invalid("answer contract was not explicit")},
      {"answer uncertain requirement", reply({{"SOURCE_REQUIREMENT", "UNCERTAIN"}}),
       invalid("answer contract was not explicit")},
      {"answer question", reply({{"RESPONSE", "Is it due March 31?"}}),
       invalid("answer contract was not explicit")},
      {"answer citation", reply({{"RESPONSE", "It is due March 31 [2]."}}),
       invalid("answer contract was not explicit")},
      {"primary without primary", reply({{"SOURCE_REQUIREMENT", "PRIMARY"}}),
       invalid("primary answer lacked primary source status")},
      {"primary with primary",
       reply({{"SOURCE_REQUIREMENT", "PRIMARY"}, {"SOURCE_STATUS", "PRIMARY"}}),
       valid("answer", "single_fact", "2", "3", "match", "verified", "not_applicable", "primary",
             "primary", "The filing is due March 31.", "", "")},
      {"reliable with primary status", reply({{"SOURCE_STATUS", "PRIMARY"}}),
       valid("answer", "single_fact", "2", "3", "match", "verified", "not_applicable", "reliable",
             "primary", "The filing is due March 31.", "", "")},
      {"clarify", clarify_reply(),
       valid("clarify", "single_fact", "null", "null", "ambiguous", "verified", "not_applicable",
             "reliable", "reliable", "", "Which Acme company do you mean?", "")},
      {"clarify with row", clarify_reply({{"ROW", "1"}}),
       invalid("clarification contract was not explicit")},
      {"clarify match", clarify_reply({{"TARGET_STATUS", "MATCH"}}),
       invalid("clarification contract was not explicit")},
      {"clarify statement", clarify_reply({{"RESPONSE", "Tell me which Acme."}}),
       invalid("clarification contract was not explicit")},
      {"search", search_reply(),
       valid("search", "single_fact", "null", "null", "match", "uncertain", "mismatch", "primary",
             "uncertain", "", "", "Acme Corp annual filing deadline 2099")},
      {"search none", search_reply({{"RESPONSE", "NONE"}}),
       invalid("follow-up search contract was not explicit")},
      {"search with row", search_reply({{"CORROBORATING_ROW", "1"}}),
       invalid("follow-up search contract was not explicit")},
      {"search ambiguous", search_reply({{"TARGET_STATUS", "AMBIGUOUS"}}),
       invalid("follow-up search contract was not explicit")},
      {"search tool word", search_reply({{"RESPONSE", "WEB_SEARCH acme filing deadline"}}),
       invalid("follow-up search contract was not explicit")},
      {"slow", slow_reply(),
       valid("slow", "synthesis", "null", "null", "uncertain", "verified", "not_applicable",
             "reliable", "reliable", "", "", "")},
      {"slow keeps rows", slow_reply({{"ROW", "1"}, {"CORROBORATING_ROW", "[3]"}}),
       valid("slow", "synthesis", "1", "3", "uncertain", "verified", "not_applicable", "reliable",
             "reliable", "", "", "")},
      {"slow row nine", slow_reply({{"ROW", "9"}}), invalid("row is outside the candidate range")},
      {"slow with response", slow_reply({{"RESPONSE", "It needs a full review."}}),
       valid("slow", "synthesis", "null", "null", "uncertain", "verified", "not_applicable",
             "reliable", "reliable", "", "", "", "ignored surplus slow response")},
  };
  for (const auto& c : cases) {
    // Three rows are shown in every case, which makes 3 the highest accepted row and 4 the first
    // one out of range.
    const Json decision = parse_compact_evidence_decision(c.text, 3);
    EXPECT_EQ(shape(decision), c.expected) << c.name;
  }
}

TEST(ParseCompactEvidenceDecision, KeysInOrderAndRawTextClipped) {
  // The fenced input serves two checks: the key order, which the flattened form shows only without
  // raw_text, and the stored text after cleaning.
  const Json d = parse_compact_evidence_decision("```json\n" + reply() + "```", 3);
  std::vector<std::string> keys;
  for (const auto& [key, value] : d.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "action", "review_mode", "row", "corroborating_row", "target_status",
                      "temporal_status", "event_status", "source_requirement", "source_status",
                      "answer", "question", "query", "parse_status", "parse_reason", "raw_text"}));
  // The fences are gone from the stored reply.
  EXPECT_EQ(d["raw_text"], strip(reply()));
  // Flattened text cannot tell a number from a string of digits, so the type is checked here.
  EXPECT_TRUE(d["row"].is_number_integer());

  // The text is 8 + 2000 = 2008 characters long. The first 1000 are kept and the marker counts the
  // other 1008. The reply is rejected, yet its raw text is still stored for the record.
  const std::string long_reply = "garbage " + std::string(2000, 'x');
  const Json bad = parse_compact_evidence_decision(long_reply, 3);
  EXPECT_EQ(bad["raw_text"], long_reply.substr(0, 1000) + " ... [truncated 1008 chars]");

  // An accepted reply is clipped in the same way. The surplus response is left out of the answer
  // but remains part of the raw text.
  const std::string long_slow = slow_reply({{"RESPONSE", std::string(1500, 'y')}});
  const std::string cleaned = strip(long_slow);
  const Json slow = parse_compact_evidence_decision(long_slow, 3);
  EXPECT_EQ(slow["parse_status"], "protocol");
  // The count is taken from the stripped reply, so the final newline is not included. Here the
  // stripped text has 1715 characters, which gives a marker of 715.
  EXPECT_EQ(slow["raw_text"], cleaned.substr(0, 1000) + " ... [truncated " +
                                  std::to_string(cleaned.size() - 1000) + " chars]");
}

// The upper bound comes from the caller's row count, not from a fixed limit. With a count of zero
// or below no row number can be valid, so the default reply with row 2 fails.
TEST(ParseCompactEvidenceDecision, RowBoundFollowsTheRowsShown) {
  EXPECT_EQ(shape(parse_compact_evidence_decision(reply(), 0)),
            invalid("row is outside the candidate range"));
  EXPECT_EQ(shape(parse_compact_evidence_decision(reply(), -1)),
            invalid("row is outside the candidate range"));
  // The corroborating row stays 3, so the two rows differ and the answer contract holds. A
  // rejected reply would give null here instead of 99999.
  EXPECT_EQ(parse_compact_evidence_decision(reply({{"ROW", "99999"}}), INT_MAX)["row"], 99999);
  // With no rows shown only a decision without rows can stand.
  EXPECT_EQ(parse_compact_evidence_decision(slow_reply(), 0)["parse_status"], "protocol");
}

// An empty error marks success, and NONE succeeds without a row. A caller must therefore look at
// the error and not just at the missing row, since bad input has no row either. One pair of
// brackets is removed, so "[3]" is 3 but "[[1]]" is not a number. "-1" fails on its form and "0"
// on its range.
TEST(ParseCompactRow, ValuesAndErrors) {
  const struct {
    std::string value;
    std::optional<long long> row;
    std::string_view error;
  } cases[] = {
      {" none ", std::nullopt, ""},
      {"NONE", std::nullopt, ""},
      {"[3]", 3, ""},
      {"[ 1 ]", 1, ""},
      {"01", 1, ""},
      {"[]", std::nullopt, "row is not a number or NONE"},
      {"", std::nullopt, "row is not a number or NONE"},
      {"-1", std::nullopt, "row is not a number or NONE"},
      {"1_0", std::nullopt, "row is not a number or NONE"},
      {"[[1]]", std::nullopt, "row is not a number or NONE"},
      {"4", std::nullopt, "row is outside the candidate range"},
      {"0", std::nullopt, "row is outside the candidate range"},
  };
  // The expectations do not stop the loop, so one run reports all failing values, each labelled
  // with its input.
  for (const auto& c : cases) {
    const CompactRowRead read = parse_compact_row(c.value, 3);
    EXPECT_EQ(read.row, c.row) << c.value;
    EXPECT_EQ(read.error, c.error) << c.value;
  }
}

// Calls the fallback builder directly with a reason alone. The result must equal what the parser
// returns for a rejected reply, apart from the raw text.
TEST(InvalidCompactEvidenceDecision, EmptyTextByDefault) {
  const Json d = invalid_compact_evidence_decision("reason");
  EXPECT_EQ(shape(d), invalid("reason"));
  // The flattened comparison skips this key, so the default needs its own check.
  EXPECT_EQ(d["raw_text"], "");
}

}  // namespace
}  // namespace kestrane
