/*
 * Turns season and month words into qualifier strings and uses them to tell which period an
 * evidence line belongs to. Lines are read strictly, with months needing a lead-in word, and
 * requests loosely; what the line has and the request lacks is the line's temporal qualifier set.
 * That set feeds a ranking penalty and the check that decides whether to ask the user for a
 * timeframe. The check walks the candidate rows, drops those that do not count, and compares the
 * periods of the rest.
 */
#include "backend/webanswer/calendar_qualifiers.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <vector>

#include "backend/common/ascii.h"
#include "backend/common/regex.h"
#include "backend/common/unicode.h"
#include "backend/common/value.h"
#include "backend/webanswer/answer_signals.h"
#include "backend/webanswer/evidence_canonical.h"
#include "backend/webanswer/evidence_dates.h"
#include "backend/webanswer/source_sentences.h"
#include "backend/webanswer/target_contract.h"
#include "backend/webanswer/token_scores.h"

namespace kestrane {
namespace {

// The quick look in calendar_context_qualifiers lists the same four words. A season added here
// must be added there too, or lines naming only that season are never examined for it.
const TermSet TEMPORAL_QUALIFIER_TERMS = {"spring", "fall", "summer", "winter"};

// Short and full names share a number, so "Sept" and "September" give the same qualifier,
// "month:9". Keys are lower case, and callers must look up lower-cased words.
const std::map<std::string, int, std::less<>>& month_numbers() {
  static const std::map<std::string, int, std::less<>> MONTHS = {
      {"jan", 1},  {"january", 1},  {"feb", 2},    {"february", 2},  {"mar", 3},  {"march", 3},
      {"apr", 4},  {"april", 4},    {"may", 5},    {"jun", 6},       {"june", 6}, {"jul", 7},
      {"july", 7}, {"aug", 8},      {"august", 8}, {"sep", 9},       {"sept", 9}, {"september", 9},
      {"oct", 10}, {"october", 10}, {"nov", 11},   {"november", 11}, {"dec", 12}, {"december", 12}};
  return MONTHS;
}

// Longest month words first, equal lengths in calendar order.
const Regex& month_context_re() {
  static const Regex RE(
      R"(\b(?:for|during|entering)\s+(september|february|november|december|january|october|)"
      R"(august|march|april|june|july|sept|jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)\b)",
      RX_IGNORECASE);
  return RE;
}

void add_seasons(const TermSet& terms, QualifierSet& out) {
  for (const std::string& word : TEMPORAL_QUALIFIER_TERMS) {
    if (terms.contains(word)) out.insert("season:" + word);
  }
}

// Whether any of the words appears in the lowered text. A season term or a month's
// lead-in needs its word somewhere, in any case; most page lines have neither, and the
// word and date passes cost far more than this look.
bool contains_any(std::string_view lowered, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return lowered.find(word) != lowered.npos; });
}

}  // namespace

QualifierSet calendar_context_qualifiers(std::string_view line) {
  QualifierSet qualifiers;
  const std::string lowered = ascii_lower(line);
  const bool seasons = contains_any(lowered, {"spring", "fall", "summer", "winter"});
  // A plain substring look, so "before" passes because it contains "for". That costs only time,
  // since the pattern below still demands whole words.
  const bool months = contains_any(lowered, {"for", "during", "entering"});
  if (!seasons && !months) return qualifiers;
  // Each date is replaced by a space rather than nothing, so the words on either side of it do not
  // run together.
  const std::string without_dates = DATE_WITH_YEAR_RE.sub(line, " ");
  if (seasons) add_seasons(normalized_word_terms(without_dates), qualifiers);
  if (!months) return qualifiers;
  month_context_re().for_each_match(without_dates, [&](const RegexMatchView& m) {
    auto found = month_numbers().find(to_lower(m.group(1)));
    if (found != month_numbers().end()) {
      qualifiers.insert("month:" + std::to_string(found->second));
    }
    return true;
  });
  return qualifiers;
}

// No lead-in word is needed and dates are not removed. Reading the request this broadly makes the
// difference taken later smaller, so fewer line periods count as unrequested.
QualifierSet request_calendar_qualifiers(std::string_view user_text) {
  QualifierSet qualifiers;
  const TermSet terms = normalized_word_terms(user_text);
  add_seasons(terms, qualifiers);
  for (const std::string& word : terms) {
    auto found = month_numbers().find(word);
    if (found != month_numbers().end()) qualifiers.insert("month:" + std::to_string(found->second));
  }
  return qualifiers;
}

QualifierSet target_temporal_qualifiers(std::string_view user_text, std::string_view line) {
  // A request that needs no date value returns before its qualifiers are worked out.
  if (!target_requires_deadline_date_value(user_text)) return {};
  return target_temporal_qualifiers(true, request_calendar_qualifiers(user_text), line);
}

QualifierSet target_temporal_qualifiers(bool deadline_request, const QualifierSet& requested,
                                        std::string_view line) {
  QualifierSet qualifiers;
  if (!deadline_request) return qualifiers;
  // If the request named "month:3" and the line yields "month:3" and "season:fall", only
  // "season:fall" is returned.
  for (const std::string& qualifier : calendar_context_qualifiers(line)) {
    if (!requested.contains(qualifier)) qualifiers.insert(qualifier);
  }
  return qualifiers;
}

int target_temporal_qualifier_penalty(std::string_view user_text, std::string_view line) {
  // The penalty grows with each unrequested period: two of them give 2 * 16 = 32.
  return TEMPORAL_QUALIFIER_PENALTY *
         static_cast<int>(target_temporal_qualifiers(user_text, line).size());
}

std::string evidence_temporal_ambiguity_question(std::string_view user_text,
                                                 const Json& candidates) {
  if (!candidates.is_array()) return "";
  const TargetContract contract = build_target_contract(user_text);
  TermSet target_terms;
  TermSet entity_terms;
  for (const Json& term : get(contract, "target_terms")) target_terms.insert(text_of(term));
  for (const Json& term : get(contract, "entity_terms")) entity_terms.insert(text_of(term));
  // Target terms that are not entity names, that is, what is asked about the entity. A row has to
  // touch at least one of them to count.
  TermSet request_terms;
  for (const std::string& term : target_terms) {
    if (!entity_terms.contains(term)) request_terms.insert(term);
  }
  const AnswerSignalRequest signals = answer_signal_request(user_text);
  const QualifierSet requested = request_calendar_qualifiers(user_text);

  std::vector<QualifierSet> row_qualifiers;
  std::set<std::string> seen_rows;
  for (const Json& row : candidates) {
    if (!row.is_object() || !truthy(get(row, "has_answer_signal"))) continue;
    const std::string text = text_of(get(row, "text"));
    // For date requests the row's stored answer flag is not enough; its text must pass the value
    // signal again with the same request data.
    if (signals.deadline && !current_value_answer_signal(signals, text, target_terms)) continue;
    if (!request_terms.empty()) {
      TermSet line_terms;
      const Json& listed = get(row, "line_request_terms");
      // A listed array is used as it stands, even when empty, in which case the row is skipped.
      // The text is searched for request terms only when the row has no such array.
      if (listed.is_array()) {
        for (const Json& term : listed) {
          std::string value = text_of(term);
          if (!value.empty()) line_terms.insert(std::move(value));
        }
      } else {
        for (const std::string& term : meaningful_target_tokens(text)) {
          if (request_terms.contains(term)) line_terms.insert(term);
        }
      }
      if (line_terms.empty()) continue;
    }
    const std::string key = canonical_evidence_candidate_text(text);
    // Rows with the same canonical text count once, so a line repeated across candidates cannot
    // make up the two rows needed below.
    if (key.empty() || !seen_rows.insert(key).second) continue;
    QualifierSet qualifiers = target_temporal_qualifiers(signals.deadline, requested, text);
    // The row's stored qualifiers are added without removing those the request named. For requests
    // that are not about a date they are the only qualifiers, since the call above returns none.
    const Json& context = get(row, "temporal_context_qualifiers");
    if (context.is_array()) {
      for (const Json& qualifier : context) {
        std::string value = text_of(qualifier);
        if (!value.empty()) qualifiers.insert(std::move(value));
      }
    }
    // One row without a period means the answer does not hinge on the timeframe.
    if (qualifiers.empty()) return "";
    row_qualifiers.push_back(std::move(qualifiers));
  }
  QualifierSet distinct;
  for (const QualifierSet& set : row_qualifiers) distinct.insert(set.begin(), set.end());
  // Rows with "season:fall" and "season:spring" lead to the question. Two rows that both carry
  // only "month:3" have one distinct period, and a single row with two periods is no choice
  // between rows, so both give "".
  if (row_qualifiers.size() < 2 || distinct.size() < 2) return "";
  return std::string(TIMEFRAME_QUESTION);
}

}  // namespace kestrane
