/*
 * Decides whether two evidence rows from different sources and hosts agree on an answer. Each
 * usable row is first reduced to the names it adds to the question and the value phrases it
 * contains; then the rows are compared in pairs, and a single shared name or value is enough.
 */
#include "backend/webanswer/snippet_support.h"

#include <set>
#include <string>
#include <vector>

#include "backend/common/unicode.h"
#include "backend/common/value.h"
#include "backend/webanswer/compact_evidence_rows.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/evidence_values.h"
#include "backend/webanswer/source_hosts.h"

namespace kestrane {
namespace {

// Shorter answer names are too often parts of other words.
constexpr size_t MIN_ANSWER_ENTITY_CHARS = 4;
// A question name this long marks a row name that contains it as the same name.
constexpr size_t MIN_QUESTION_ENTITY_CHARS = 3;

// What one row contributes to the comparison: where it comes from, and what it could be saying in
// answer.
struct RowSignal {
  Json source_number;
  std::string host;
  TermSet answer_entities;
  std::set<std::string> values;
};

// A template, because names and values are held in different set types. An empty set shares
// nothing.
template <typename Set>
bool share_member(const Set& a, const Set& b) {
  for (const std::string& member : a) {
    if (b.contains(member)) return true;
  }
  return false;
}

}  // namespace

bool snippet_evidence_supports_compact_judgment(std::string_view user_text, const Json& trace) {
  const Json candidates = compact_result_evidence_candidates(user_text, trace);
  if (candidates.size() < 2) return false;
  const TermSet user_entities = named_entity_terms(user_text);

  std::vector<RowSignal> signals;
  for (const Json& row : candidates) {
    const Json& source_number = get(row, "source_number");
    // Without a source number a row cannot be shown to come from a different source, so it is left
    // out. If fewer than two rows remain, the pair loop finds nothing and the result is false.
    if (!source_number.is_number_integer()) continue;
    const std::string text = text_of(get(row, "text"));
    // The host is lower-cased so that two spellings of one site compare equal.
    RowSignal signal{source_number, to_lower(url_host(text_of(get(row, "url")))), {}, {}};
    for (const std::string& term : named_entity_terms(text)) {
      // Names already in the question say nothing about the answer; two rows sharing them merely
      // have the same topic.
      if (user_entities.contains(term) || term.size() < MIN_ANSWER_ENTITY_CHARS) continue;
      bool holds_question_entity = false;
      for (const std::string& entity : user_entities) {
        // With "acme" in the question, a row name "acmecorp" is dropped too, as it only restates
        // the subject.
        if (entity.size() >= MIN_QUESTION_ENTITY_CHARS && term.find(entity) != std::string::npos) {
          holds_question_entity = true;
          break;
        }
      }
      if (!holds_question_entity) signal.answer_entities.insert(term);
    }
    for (std::string& value : evidence_value_phrases(text)) signal.values.insert(std::move(value));
    signals.push_back(std::move(signal));
  }

  for (size_t i = 0; i < signals.size(); ++i) {
    const RowSignal& earlier = signals[i];
    if (earlier.host.empty()) continue;
    for (size_t j = i + 1; j < signals.size(); ++j) {
      const RowSignal& later = signals[j];
      // Rows of one source or one host may repeat the same text, so their agreement does not count
      // as a second witness.
      if (later.source_number == earlier.source_number || later.host == earlier.host) continue;
      if (share_member(earlier.answer_entities, later.answer_entities) ||
          share_member(earlier.values, later.values)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace kestrane
