/*
 * Cuts a ranked list of rows to a limit while holding back sources that would fill it alone, and
 * writes rows out as numbered text lines. The JSON entry point reduces each row to a source
 * number, canonical text and primary flag, lets the position-based selection choose, and copies
 * the original rows at those positions. Selection makes two passes that share one set of keys
 * already taken, so the second can fill free places without repeating a row.
 */
#include "backend/webanswer/evidence_selection.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/webanswer/evidence_canonical.h"
#include "backend/webanswer/source_authority.h"

namespace kestrane {
namespace {

// Anything but an array gives "", which the formatter takes as a sign to leave the line out.
std::string joined_terms(const Json& terms) {
  if (!terms.is_array()) return "";
  std::vector<std::string> texts;
  for (const Json& term : terms) texts.push_back(text_of(term));
  return join(texts, ", ");
}

}  // namespace

Json select_evidence_candidates_with_source_diversity(const Json& candidates, long long limit) {
  Json selected = Json::array();
  if (limit <= 0 || !candidates.is_array()) return selected;
  std::vector<std::string> canonical_texts;
  canonical_texts.reserve(candidates.size());
  for (const Json& row : candidates) {
    canonical_texts.push_back(canonical_evidence_candidate_text(text_of(get(row, "text"))));
  }
  // The entries hold views into canonical_texts, so that vector has to be complete before this
  // point and stay unchanged until the selection returns.
  std::vector<SelectionEntry> entries;
  entries.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    entries.push_back({int_of(get(candidates[i], "source_number")), canonical_texts[i],
                       int_of(get(candidates[i], "authority_score")) >= PRIMARY_AUTHORITY_SCORE});
  }
  for (size_t position : select_evidence_candidate_positions(entries, limit)) {
    selected.push_back(candidates[position]);
  }
  return selected;
}

std::vector<size_t> select_evidence_candidate_positions(const std::vector<SelectionEntry>& entries,
                                                        long long limit) {
  std::vector<size_t> selected;
  if (limit <= 0) return selected;
  const size_t wanted = static_cast<size_t>(std::min<long long>(limit, entries.size()));
  // In 64 bits; a limit so large that 3 * limit would wrap caps nothing anyway.
  const long long cap = std::max<long long>(
      2, limit > std::numeric_limits<long long>::max() / 3 ? limit : (3 * limit + 4) / 5);
  using Key = std::pair<long long, std::string_view>;
  std::set<Key> seen;
  std::map<long long, long long> per_source;
  // First pass: with limit 5 the cap is (15 + 4) / 5 = 3. If rows 0 to 4 are distinct rows of one
  // non-primary source and row 5 is from another, this pass takes 0, 1, 2 and 5.
  for (size_t i = 0; i < entries.size() && selected.size() < wanted; ++i) {
    const Key key{entries[i].source_number, entries[i].canonical_text};
    if (seen.contains(key)) continue;
    long long& taken = per_source[key.first];
    if (!entries[i].primary && taken >= cap) continue;
    // The key is recorded only once the row is taken. Recording it before the cap test would make
    // the second pass see a held-back row as a duplicate and lose it.
    seen.insert(key);
    // Primary rows are counted too, so they use up the allowance of non-primary rows with the same
    // source number.
    ++taken;
    selected.push_back(i);
  }
  // Second pass: rows taken above fail the insert, so only held-back ones are added, up to the
  // limit. In the example with limit 5 this adds row 3, giving 0, 1, 2, 5, 3; the result is
  // therefore not sorted by position.
  for (size_t i = 0; i < entries.size() && selected.size() < wanted; ++i) {
    if (seen.insert({entries[i].source_number, entries[i].canonical_text}).second) {
      selected.push_back(i);
    }
  }
  return selected;
}

std::string format_target_evidence_candidates(const Json& candidates) {
  if (!candidates.is_array() || candidates.empty()) return "";
  std::vector<std::string> lines = {
      "Target-matching evidence candidates ranked against the original user question:"};
  size_t number = 0;
  for (const Json& row : candidates) {
    lines.push_back("Candidate " + std::to_string(++number) + " (source [" +
                    std::to_string(int_of(get(row, "source_number"))) +
                    "]): " + text_of(get(row, "text")));
    const std::string matched = joined_terms(get(row, "line_matched_terms"));
    if (!matched.empty()) lines.push_back("Row-matched target terms: " + matched);
    const std::string context_only = joined_terms(get(row, "context_only_request_terms"));
    if (!context_only.empty()) lines.push_back("Context-only target terms: " + context_only);
  }
  return join(lines, "\n");
}

}  // namespace kestrane
