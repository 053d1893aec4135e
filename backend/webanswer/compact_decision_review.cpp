/*
 * Builds a review from a compact decision when the offered rows bear out its answer, and returns
 * nothing otherwise. The main function checks the rows, then the claimed source standing, then the
 * support in the texts; on the way it may drop the corroborating row or shorten the answer. What
 * survives goes to compact_answer_with_shared_year, which may add a year.
 * compact_primary_candidate_review is a separate route that takes no decision and works from the
 * list of rows alone.
 */
#include "backend/webanswer/compact_decision_review.h"

#include <algorithm>
#include <vector>

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/hygiene/control_tokens.h"
#include "backend/webanswer/compact_faithfulness.h"
#include "backend/webanswer/current_status_identity.h"
#include "backend/webanswer/selected_row_review.h"
#include "backend/webanswer/shared_prefix_repair.h"
#include "backend/webanswer/source_authority.h"
#include "backend/webanswer/term_sets.h"

namespace kestrane {
namespace {

constexpr std::string_view DECISION_KEYS[] = {
    "row",          "corroborating_row",  "target_status", "temporal_status",
    "event_status", "source_requirement", "source_status"};

bool is_primary_row(const Json& candidate) {
  return int_of(get(candidate, "authority_score")) >= PRIMARY_AUTHORITY_SCORE;
}

// A row number of the list: a JSON integer from 1 to the number of rows.
std::optional<size_t> row_index(const Json& value, size_t count) {
  // A number in quotes or with a fraction part is refused, not converted. The test for values
  // below 1 comes before the unsigned cast, so a negative number cannot wrap round to a large one.
  if (!value.is_number_integer()) return std::nullopt;
  const long long number = int_of(value);
  if (number < 1 || static_cast<unsigned long long>(number) > count) return std::nullopt;
  return static_cast<size_t>(number - 1);
}

// Covers 1900 to 2099 as whole words, so 19999 is not read as 1999.
const Regex& year_re() {
  static const Regex RE(R"(\b(?:19|20)\d{2}\b)");
  return RE;
}

TermSet years_of(const Json& candidate) {
  const std::vector<std::string> years = year_re().findall(compact_row_text(candidate));
  return {years.begin(), years.end()};
}

}  // namespace

bool compact_decision_is_answer(const Json& decision) {
  return text_field_is(decision, "action", "answer") &&
         text_field_is(decision, "parse_status", "protocol");
}

std::optional<Json> review_from_compact_evidence_decision(std::string_view user_text,
                                                          const Json& candidates,
                                                          const Json& decision) {
  if (!compact_decision_is_answer(decision)) return std::nullopt;
  const size_t count = candidates.is_array() ? candidates.size() : 0;
  const Json& row_value = get(decision, "row");
  const std::optional<size_t> row = row_index(row_value, count);
  if (!row) return std::nullopt;
  const Json& selected = candidates[*row];
  const bool primary = is_primary_row(selected);

  const std::string source_requirement = text_of(get(decision, "source_requirement"));
  const std::string source_status = text_of(get(decision, "source_status"));
  const Json& corroborating_value = get(decision, "corroborating_row");
  std::string effective_requirement = source_requirement;
  bool authority_reconciled = false;
  // The row's own score decides whether it is primary, not the judge's word. A claim the score
  // does not bear out is lowered to "reliable", and then only if a corroborating row was named.
  if (!primary && (source_status == "primary" || source_requirement == "primary")) {
    if (!corroborating_value.is_number_integer()) return std::nullopt;
    effective_requirement = "reliable";
    authority_reconciled = true;
  }

  // Null means that no corroborating row is in play, and the later steps test this pointer.
  // Dropping the row below sets it back to null.
  const Json* corroborating = nullptr;
  if (corroborating_value.is_number_integer()) {
    const std::optional<size_t> index = row_index(corroborating_value, count);
    if (!index || *index == *row) return std::nullopt;
    corroborating = &candidates[*index];
    if (get(*corroborating, "source_number") == get(selected, "source_number")) return std::nullopt;
  }
  // A row below the primary score never carries an answer alone.
  if (!primary && !corroborating) return std::nullopt;

  std::string answer = strip(text_of(get(decision, "answer")));
  // The values of the answer as the model gave it; a repaired answer is held to them too.
  const TermSet answer_values = evidence_value_set(answer);
  const TermSet selected_values = evidence_value_set(text_of(get(selected, "text")));
  TermSet corroborating_values =
      corroborating ? evidence_value_set(text_of(get(*corroborating, "text"))) : TermSet();

  const bool selected_faithful =
      compact_direct_answer_is_source_faithful(answer, selected, user_text);
  // An identity match stands in for both the faithfulness and the value test of the corroborating
  // row. The selected row still has to pass its own tests.
  const bool identity_corroborated =
      corroborating &&
      compact_current_status_identity_is_corroborated(user_text, answer, *corroborating);
  // Without a corroborating row this counts as true, so that a primary row can pass alone.
  bool corroborating_faithful =
      !corroborating ||
      compact_direct_answer_is_source_faithful(answer, *corroborating, user_text) ||
      identity_corroborated;
  const bool value_mismatch = corroborating && !answer_values.empty() && !identity_corroborated &&
                              !is_term_subset(answer_values, corroborating_values);

  std::string_view answer_reconciliation;
  Json discarded_row;
  // A primary row that backs the answer is enough, so a second row that fails its tests is dropped
  // instead of sinking the answer. This happens only when identity_corroborated is false, so the
  // record below cannot report both.
  if (primary && selected_faithful && corroborating &&
      (!corroborating_faithful || value_mismatch)) {
    discarded_row = corroborating_value;
    corroborating = nullptr;
    corroborating_values.clear();
    corroborating_faithful = true;
    answer_reconciliation = NONESSENTIAL_CORROBORATING_ROW_REMOVED;
  }
  if (!(selected_faithful && corroborating_faithful)) {
    // The repair compares two rows, so without a second one an unsupported answer is given up.
    if (!corroborating) return std::nullopt;
    std::string repaired =
        compact_answer_shared_prefix_repair(user_text, answer, selected, *corroborating);
    if (repaired.empty()) return std::nullopt;
    answer = std::move(repaired);
    answer_reconciliation = UNSUPPORTED_TRAILING_DETAIL_REMOVED;
  }
  // If the answer had the values 5 and 12 and the selected text holds only 5, the result is
  // refused even when the repair cut off the 12.
  if (!answer_values.empty() && !is_term_subset(answer_values, selected_values))
    return std::nullopt;
  if (corroborating && !answer_values.empty() && !identity_corroborated &&
      !is_term_subset(answer_values, corroborating_values))
    return std::nullopt;
  // The year is added after the value tests and is not covered by them; the function checks the
  // extended answer against both rows itself.
  answer = compact_answer_with_shared_year(user_text, answer, selected,
                                           corroborating ? *corroborating : Json());

  // row_index gave a position from 0, while reviews count rows from 1.
  std::optional<Json> review = review_from_selected_row(selected, static_cast<long long>(*row + 1));
  if (!review) return std::nullopt;
  Json sources = Json::array({get(selected, "source_number")});
  if (corroborating && get(*corroborating, "source_number").is_number_integer())
    sources.push_back(get(*corroborating, "source_number"));
  (*review)["supporting_sources"] = std::move(sources);
  (*review)["direct_answer"] = answer;
  (*review)["source_requirement"] =
      effective_requirement == "primary" ? "official_or_primary" : "any_reliable_source";
  (*review)["source_authority"] = primary ? "primary" : "third_party";
  (*review)["answer_in_effect_today"] =
      text_field_is(decision, "temporal_status", "verified") ? Json(true) : Json();
  (*review)["parse_status"] = "compact_evidence_decision";

  // These are the judge's own values. After a lowered claim, source_requirement here can still say
  // "primary" while the review says "any_reliable_source".
  Json compact = Json::object();
  for (std::string_view key : DECISION_KEYS) compact[std::string(key)] = get(decision, key);
  if (authority_reconciled)
    compact["authority_reconciled"] = NON_PRIMARY_ROW_REQUIRED_EXPLICIT_CORROBORATION;
  if (!answer_reconciliation.empty()) compact["answer_reconciliation"] = answer_reconciliation;
  if (identity_corroborated)
    compact["current_status_corroboration"] = SAME_CURRENT_TARGET_AND_ANSWER_ENTITY;
  // Must follow the copying loop, which would otherwise put the dropped row number back.
  if (!discarded_row.is_null()) {
    compact["corroborating_row"] = nullptr;
    compact["discarded_corroborating_row"] = discarded_row;
  }
  (*review)["compact_decision"] = std::move(compact);
  return review;
}

// With 2024 as the only year common to both rows, "It opened in May." becomes "It opened in May
// (2024)." A closing "!" is kept, and any other ending gives a full stop.
std::string compact_answer_with_shared_year(std::string_view user_text,
                                            std::string_view direct_answer, const Json& selected,
                                            const Json& corroborating) {
  const std::string answer = strip(clean_for_history(direct_answer));
  if (answer.empty() || corroborating.is_null()) return answer;
  if (year_re().test(answer)) return answer;
  const TermSet shared = term_intersection(years_of(selected), years_of(corroborating));
  // With no common year there is nothing to add, and with two or more there is no telling which
  // one belongs to the answer.
  if (shared.size() != 1) return answer;
  const char last = answer.back();
  const std::string candidate = rstrip_chars(answer, " .!?") + " (" + *shared.begin() + ")" +
                                (last == '.' || last == '!' ? std::string(1, last) : ".");
  // The longer answer is used only if both rows still back it; otherwise the answer goes back
  // without the year.
  if (compact_direct_answer_is_source_faithful(candidate, selected, user_text) &&
      compact_direct_answer_is_source_faithful(candidate, corroborating, user_text))
    return candidate;
  return answer;
}

// Needs exactly one primary row with an answer signal. Two such rows are refused even when they
// share a source, since nothing here chooses between them.
std::optional<Json> compact_primary_candidate_review(const Json& candidates) {
  if (!candidates.is_array()) return std::nullopt;
  std::optional<size_t> found;
  size_t rows = 0;
  std::vector<Json> sources;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Json& candidate = candidates[i];
    const Json& signal = get(candidate, "has_answer_signal");
    // Only a JSON true counts as a signal; 1 or "true" does not.
    if (!is_primary_row(candidate) || !(signal.is_boolean() && signal.get<bool>())) continue;
    ++rows;
    found = i;
    const Json& source = get(candidate, "source_number");
    if (source.is_number_integer() &&
        std::find(sources.begin(), sources.end(), source) == sources.end())
      sources.push_back(source);
  }
  // With one row left, the source test fails when that row's source_number is not an integer.
  if (rows != 1 || sources.size() != 1) return std::nullopt;
  std::optional<Json> review =
      review_from_selected_row(candidates[*found], static_cast<long long>(*found + 1));
  if (!review) return std::nullopt;
  (*review)["parse_status"] = "compact_primary_reconciliation";
  (*review)["compact_decision"] = {
      {"primary_reconciliation", SINGLE_SPECIALIZED_PRIMARY_ANSWER_ROW}};
  return review;
}

}  // namespace kestrane
