/*
 * Reads a reply made of "NAME: value" lines into a decision map and refuses it at the first
 * defect. The fence is removed, the lines are gathered into a field map, fixed-vocabulary values
 * are lowercased and checked, the two rows are read, and the finished record is held to the rules
 * of its action. Later steps look fields up without testing the result, so the missing-field check
 * has to stay ahead of them. Refusals all go through invalid_compact_evidence_decision, which
 * gives callers the same keys as a valid reply.
 */
#include "backend/webanswer/compact_decision.h"

#include <map>
#include <vector>

#include "backend/common/clip.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/value.h"
#include "backend/webanswer/compact_followup_guards.h"
#include "backend/webanswer/compact_reply_checks.h"

namespace kestrane {
namespace {

// These reasons are passed on as views, so they must point to storage that outlives the call, as
// string literals do.
constexpr std::string_view ROW_NOT_A_NUMBER = "row is not a number or NONE";
constexpr std::string_view ROW_OUT_OF_RANGE = "row is outside the candidate range";

struct Vocabulary {
  // Must be one of the protocol fields, because the parser dereferences the lookup of this name
  // without a check.
  std::string_view field;
  std::vector<std::string_view> allowed;
  std::string_view reason;
};

// Tested in this order; the first value outside its list is the reason.
const Vocabulary VOCABULARIES[] = {
    {"DECISION", {"answer", "search", "clarify", "slow"}, "invalid decision"},
    {"REVIEW_MODE", {"single_fact", "synthesis", "uncertain"}, "invalid review mode"},
    {"TARGET_STATUS", {"match", "ambiguous", "mismatch", "uncertain"}, "invalid target status"},
    {"TEMPORAL_STATUS",
     {"verified", "not_applicable", "mismatch", "uncertain"},
     "invalid temporal status"},
    {"EVENT_STATUS",
     {"verified", "not_applicable", "mismatch", "uncertain"},
     "invalid event status"},
    {"SOURCE_REQUIREMENT", {"primary", "reliable", "uncertain"}, "invalid source requirement"},
    {"SOURCE_STATUS", {"primary", "reliable", "weak", "uncertain"}, "invalid source status"},
};

template <typename Options>
bool is_one_of(std::string_view value, const Options& allowed) {
  for (std::string_view option : allowed) {
    if (value == option) return true;
  }
  return false;
}

bool is_protocol_field(std::string_view name) {
  for (std::string_view field : COMPACT_EVIDENCE_PROTOCOL_FIELDS) {
    if (name == field) return true;
  }
  return false;
}

Json row_value(const std::optional<long long>& row) { return row ? Json(*row) : Json(nullptr); }

// Valid and refused decisions are both built here, which keeps their keys alike. The response goes
// under the key that fits the action and the other two stay empty; for "slow" all three are empty.
CompactEvidenceDecision decision_record(
    std::string_view action, std::string_view review_mode, const Json& row,
    const Json& corroborating_row, std::string_view target_status, std::string_view temporal_status,
    std::string_view event_status, std::string_view source_requirement,
    std::string_view source_status, std::string_view response, std::string_view parse_status,
    std::string_view parse_reason, std::string_view raw_text) {
  CompactEvidenceDecision decision = Json::object();
  decision["action"] = action;
  decision["review_mode"] = review_mode;
  decision["row"] = row;
  decision["corroborating_row"] = corroborating_row;
  decision["target_status"] = target_status;
  decision["temporal_status"] = temporal_status;
  decision["event_status"] = event_status;
  decision["source_requirement"] = source_requirement;
  decision["source_status"] = source_status;
  decision["answer"] = action == "answer" ? response : "";
  decision["question"] = action == "clarify" ? response : "";
  decision["query"] = action == "search" ? response : "";
  decision["parse_status"] = parse_status;
  decision["parse_reason"] = parse_reason;
  decision["raw_text"] = clip_trace_text(raw_text, COMPACT_RAW_TEXT_LIMIT);
  return decision;
}

// The reply without control text and without one code fence around it.
std::string unfenced_reply(std::string_view text) {
  // Only the tags "text" and "json" are removed with the fence. After "```yaml" the word "yaml"
  // stays behind as a line of its own, and the parser then refuses the reply.
  static const Regex LEADING_FENCE(R"(^```(?:text|json)?\s*)", RX_IGNORECASE);
  static const Regex TRAILING_FENCE(R"(\s*```$)");
  std::string cleaned = cleaned_compact_text(text);
  cleaned = strip(LEADING_FENCE.sub(cleaned, "", 1));
  return strip(TRAILING_FENCE.sub(cleaned, "", 1));
}

// The reason an action's contract fails, or "" when the decision keeps it.
std::string_view contract_failure(const Json& d) {
  // A "slow" action matches none of the branches below, so it has no contract to break and gives
  // "".
  const std::string action = text_of(get(d, "action"));
  auto is = [&](const char* key, std::initializer_list<std::string_view> allowed) {
    return is_one_of(text_of(get(d, key)), allowed);
  };
  const Json& row = get(d, "row");
  const bool no_rows = row.is_null() && get(d, "corroborating_row").is_null();
  if (action == "answer") {
    // The corroborating row may be null, which differs from a row number, but it may not repeat
    // the answer's own row. A source status of "weak" or "uncertain" is refused here whatever the
    // requirement.
    const bool explicit_answer = !row.is_null() && is("review_mode", {"single_fact"}) &&
                                 get(d, "corroborating_row") != row &&
                                 is("target_status", {"match"}) &&
                                 is("temporal_status", {"verified", "not_applicable"}) &&
                                 is("event_status", {"verified", "not_applicable"}) &&
                                 is("source_requirement", {"primary", "reliable"}) &&
                                 is("source_status", {"primary", "reliable"}) &&
                                 valid_compact_direct_answer(text_of(get(d, "answer")));
    if (!explicit_answer) return "answer contract was not explicit";
    // Requirement "primary" with status "reliable" passes the lists above and fails here. The
    // reverse, requirement "reliable" with status "primary", is accepted.
    if (is("source_requirement", {"primary"}) && !is("source_status", {"primary"})) {
      return "primary answer lacked primary source status";
    }
  } else if (action == "clarify") {
    // A question must come without rows: naming one would mean the judge had picked a reading
    // after all.
    if (!no_rows || !is("target_status", {"ambiguous"}) ||
        !valid_compact_clarification_question(text_of(get(d, "question")))) {
      return "clarification contract was not explicit";
    }
  } else if (action == "search") {
    // A search needs a matched target, so an ambiguous one cannot be turned into a follow-up
    // query.
    if (!no_rows || !is("target_status", {"match"}) ||
        !valid_compact_followup_query(text_of(get(d, "query")))) {
      return "follow-up search contract was not explicit";
    }
  }
  return "";
}

}  // namespace

CompactEvidenceDecision invalid_compact_evidence_decision(std::string_view reason,
                                                          std::string_view text) {
  return decision_record("slow", "uncertain", nullptr, nullptr, "uncertain", "uncertain",
                         "uncertain", "uncertain", "uncertain", "", "invalid_protocol", reason,
                         text);
}

// With max_candidate 5, "[ 3 ]" and "3" both give row 3, "9" is out of range, and "3." is not a
// number. With max_candidate 0 only NONE can be read.
CompactRowRead parse_compact_row(std::string_view value, long long max_candidate) {
  static const Regex BRACKETED(R"(\[\s*(\d+)\s*\])");
  static const Regex DIGITS(R"(\d+)");
  std::string text = to_upper(strip(value));
  if (text == "NONE") return {std::nullopt, ""};
  if (const auto m = BRACKETED.fullmatch(text)) text = m->group(1);
  if (!DIGITS.fullmatch(text)) return {std::nullopt, ROW_NOT_A_NUMBER};
  // Digits too many for an integer are far beyond any row.
  const std::optional<long long> number = parse_int(text);
  if (!number || *number < 1 || *number > max_candidate) return {std::nullopt, ROW_OUT_OF_RANGE};
  return {number, ""};
}

CompactEvidenceDecision parse_compact_evidence_decision(std::string_view text,
                                                        long long max_candidate) {
  // Names must be in capitals, so "Decision: answer" does not match. The name cannot contain a
  // colon but the value can: "RESPONSE: Opens: 9" gives the value "Opens: 9".
  static const Regex FIELD_LINE(R"(([A-Z_]+)\s*:\s*(.*))");
  const std::string cleaned = unfenced_reply(text);
  auto invalid = [&](std::string_view reason) {
    return invalid_compact_evidence_decision(reason, cleaned);
  };

  // The transparent comparator lets the string_view field names be looked up without building a
  // string for each.
  std::map<std::string, std::string, std::less<>> fields;
  for (const std::string& raw_line : splitlines(cleaned)) {
    const std::string line = strip(raw_line);
    if (line.empty()) continue;
    const auto m = FIELD_LINE.fullmatch(line);
    // One odd line refuses the whole reply. A response that runs on to a second line without a
    // field name ends here too.
    if (!m) return invalid("unexpected protocol line");
    std::string name = m->group(1);
    // A repeated field is refused rather than letting one value win, since nothing tells which of
    // them was meant.
    if (!is_protocol_field(name) || fields.contains(name)) {
      return invalid("unknown or duplicate protocol field");
    }
    fields.emplace(std::move(name), strip(m->group(2)));
  }
  std::vector<std::string> missing;
  for (std::string_view field : COMPACT_EVIDENCE_PROTOCOL_FIELDS) {
    if (!fields.contains(field)) missing.emplace_back(field);
  }
  // Together with the unknown-name test this leaves exactly the protocol's fields in the map, so
  // the unchecked lookups below cannot miss.
  if (!missing.empty()) return invalid("missing fields: " + join(missing, ", "));

  // The values are changed in place through the reference, before any is checked. RESPONSE is not
  // in the table and so keeps its case.
  for (const Vocabulary& vocabulary : VOCABULARIES) {
    std::string& value = fields.find(vocabulary.field)->second;
    value = to_lower(value);
    // "match" is in neither field's list and would be refused, so it is read as "verified" first.
    // TARGET_STATUS has its own "match" and is left alone.
    if ((vocabulary.field == "TEMPORAL_STATUS" || vocabulary.field == "EVENT_STATUS") &&
        value == "match") {
      value = "verified";
    }
  }
  for (const Vocabulary& vocabulary : VOCABULARIES) {
    if (!is_one_of(fields.find(vocabulary.field)->second, vocabulary.allowed)) {
      return invalid(vocabulary.reason);
    }
  }
  const CompactRowRead row = parse_compact_row(fields.find("ROW")->second, max_candidate);
  if (!row.error.empty()) return invalid(row.error);
  const CompactRowRead corroborating =
      parse_compact_row(fields.find("CORROBORATING_ROW")->second, max_candidate);
  if (!corroborating.error.empty()) return invalid(corroborating.error);

  const std::string& response_value = fields.find("RESPONSE")->second;
  // The word counts in any case, so "None" also gives an empty response.
  const std::string response = to_upper(response_value) == "NONE" ? "" : response_value;
  const std::string& action = fields.find("DECISION")->second;
  CompactEvidenceDecision decision = decision_record(
      action, fields.find("REVIEW_MODE")->second, row_value(row.row), row_value(corroborating.row),
      fields.find("TARGET_STATUS")->second, fields.find("TEMPORAL_STATUS")->second,
      fields.find("EVENT_STATUS")->second, fields.find("SOURCE_REQUIREMENT")->second,
      fields.find("SOURCE_STATUS")->second, response, "protocol", "", cleaned);
  // The rules are tested on the finished record because they read the answer, question or query
  // from it. A failure discards the record, and the caller gets "slow" in its place.
  const std::string_view failure = contract_failure(decision);
  if (!failure.empty()) return invalid(failure);
  // "slow" has no key for a response, so the text remains only in raw_text. That is noted but does
  // not make the decision invalid.
  if (action == "slow" && !response.empty()) {
    decision["parse_reason"] = "ignored surplus slow response";
  }
  return decision;
}

}  // namespace kestrane
