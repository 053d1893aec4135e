/*
 * Decides whether a failed page read deserves another search. The first pass over the trace keeps
 * the latest record for each source number; the second asks whether one of those has an error and
 * clears both the authority and the topic test. The two helpers treat missing or wrongly typed
 * fields as a failed test.
 */
#include "backend/webanswer/fetch_retry.h"

#include <cmath>
#include <map>
#include <set>
#include <string>

#include "backend/common/value.h"
#include "backend/webanswer/source_authority.h"

namespace kestrane {
namespace {

constexpr size_t MIN_MATCHED_TERMS = 2;

bool authoritative(const Json& record) {
  const Json& score = get(record, "authority_score");
  if (score.is_null()) return false;  // absent reads as 0
  if (score.is_number_unsigned()) return score.get<unsigned long long>() >= PRIMARY_AUTHORITY_SCORE;
  if (score.is_number_integer()) return score.get<long long>() >= PRIMARY_AUTHORITY_SCORE;
  if (score.is_number_float()) {
    const double value = score.get<double>();
    // Without the finite check, positive infinity would pass the comparison.
    return std::isfinite(value) && std::trunc(value) >= PRIMARY_AUTHORITY_SCORE;
  }
  return false;
}

bool on_topic(const Json& record) {
  const Json& terms = get(record, "matched_terms");
  if (!terms.is_array()) return false;
  // Repeats count once: ["tax", "tax"] stays at one term and fails, ["tax", "rate"] passes at the
  // second.
  std::set<std::string> distinct;
  for (const Json& term : terms) {
    std::string text = text_of(term);
    if (!text.empty()) distinct.insert(std::move(text));
    if (distinct.size() >= MIN_MATCHED_TERMS) return true;
  }
  return false;
}

}  // namespace

bool failed_primary_target_fetch_requires_retry(const Json& trace) {
  const Json& fetches = get(trace, "target_content_fetches");
  if (!fetches.is_array()) return false;
  // Keyed by the number itself, so signed and unsigned forms of one value meet.
  std::map<Json, const Json*> latest;
  for (const Json& record : fetches) {
    const Json& number = get(record, "source_number");
    // A later record replaces an earlier one, so a failed read followed by a clean read of the
    // same source no longer counts.
    if (number.is_number_integer()) latest[number] = &record;
  }
  for (const auto& [number, record] : latest) {
    if (truthy(get(*record, "error")) && authoritative(*record) && on_topic(*record)) return true;
  }
  return false;
}

}  // namespace kestrane
