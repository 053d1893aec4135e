/*
 * Reduces evidence texts to comparison keys and keeps the best row for each source and key. The
 * JSON entry point computes keys and qualities, then leaves the choice to the position-based
 * function, which other callers can use directly. Entries only view their keys, so the caller must
 * keep those strings alive during the call.
 */
#include "backend/webanswer/evidence_canonical.h"

#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/webanswer/evidence_dates.h"

namespace kestrane {
namespace {

constexpr size_t MAX_LABEL_WORDS = 8;

// Tuples compare from left to right, so score matters only between rows with the same answer
// signal.
std::tuple<int, long long, long long, long long> candidate_quality(const Json& candidate) {
  return {truthy(get(candidate, "has_answer_signal")) ? 1 : 0, int_of(get(candidate, "score")),
          -int_of(get(candidate, "evidence_value_count")),
          -static_cast<long long>(cp_length(text_of(get(candidate, "text"))))};
}

}  // namespace

std::string canonical_evidence_candidate_text(std::string_view text) {
  static const Regex LIST_MARKER("^(?:[-*\u2022]+|\\d+[.)])\\s+");
  static const Regex LABEL_WORD("[a-z0-9]+");
  std::string cleaned = to_lower(collapse_ws(text));
  cleaned = strip(LIST_MARKER.sub(cleaned, "", 1));
  const auto match = DATE_OR_VALUE_RE.search(cleaned);
  // A text that opens with its date or value has no label to remove. "Fee: $20 per request" has
  // the one-word prefix "fee" and becomes "$20 per request", while "| 5%" has an empty prefix and
  // stays whole.
  if (!match || match->start() == 0) return cleaned;
  const std::string_view before = std::string_view(cleaned).substr(0, match->start());
  const std::string prefix = strip_chars(before, " -:|");
  if (prefix.empty() || LABEL_WORD.count_matches(prefix) > MAX_LABEL_WORDS ||
      DATE_OR_VALUE_RE.test(prefix)) {
    return cleaned;
  }
  return strip(std::string_view(cleaned).substr(match->start()));
}

Json dedupe_evidence_candidates(const Json& candidates) {
  Json deduped = Json::array();
  if (!candidates.is_array()) return deduped;
  // Owns the keys that the entries view, so it is complete before the first entry is built.
  std::vector<std::string> canonical_texts;
  canonical_texts.reserve(candidates.size());
  for (const Json& candidate : candidates) {
    canonical_texts.push_back(canonical_evidence_candidate_text(text_of(get(candidate, "text"))));
  }
  std::vector<DedupeEntry> entries;
  entries.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    entries.push_back({int_of(get(candidates[i], "source_number")), canonical_texts[i],
                       candidate_quality(candidates[i])});
  }
  for (size_t position : dedupe_evidence_candidate_positions(entries)) {
    deduped.push_back(candidates[position]);
  }
  return deduped;
}

std::vector<size_t> dedupe_evidence_candidate_positions(const std::vector<DedupeEntry>& entries) {
  std::vector<size_t> kept;
  // Maps a key to its index in `kept`, not in `entries`, so a better row replaces the earlier one
  // in place. Keys A, B, A with the last A better give positions {2, 1}; on equal quality the
  // first row stays.
  std::map<std::pair<long long, std::string_view>, size_t> slot;
  for (size_t i = 0; i < entries.size(); ++i) {
    const DedupeEntry& entry = entries[i];
    if (entry.canonical_text.empty()) continue;
    const auto [it, fresh] =
        slot.try_emplace({entry.source_number, entry.canonical_text}, kept.size());
    if (fresh) {
      kept.push_back(i);
    } else if (entry.quality > entries[kept[it->second]].quality) {
      kept[it->second] = i;
    }
  }
  return kept;
}

}  // namespace kestrane
