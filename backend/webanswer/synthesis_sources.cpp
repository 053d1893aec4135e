/*
 * Chooses the source numbers for a follow-up synthesis, mixing sources the earlier review relied
 * on with fresh ones from the last search. Selection runs in passes over one duplicate-free list:
 * earlier sources, candidates from the last search, the remaining latest results by score, then
 * other candidates. Filling the limit ends the work at once, so the order of the passes is the
 * order of priority.
 */
#include "backend/webanswer/synthesis_sources.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "backend/common/value.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/source_authority.h"
#include "backend/webanswer/supporting_sources.h"
#include "backend/webanswer/synthesis_rules.h"
#include "backend/webanswer/target_contract.h"
#include "backend/webanswer/token_scores.h"
#include "backend/webanswer/trace_sources.h"

namespace kestrane {
namespace {

// A JSON integer that fits a source number's type.
std::optional<long long> integer_source(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // The range check must precede the conversion: 9223372036854775808 is one above the largest long
  // long and would otherwise come out negative.
  if (value.is_number_unsigned() &&
      value.get<unsigned long long>() >
          static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
    return std::nullopt;
  }
  return value.get<long long>();
}

// An ordered list without repeats that reports when it holds `limit` numbers.
class Selection {
 public:
  explicit Selection(long long limit) : limit_(static_cast<size_t>(limit)) {}
  bool full() const { return numbers_.size() >= limit_; }
  bool contains(long long n) const {
    return std::find(numbers_.begin(), numbers_.end(), n) != numbers_.end();
  }
  // Adding does not enforce the limit, so callers test full() themselves. Repeats are ignored and
  // take no slot.
  void add(long long n) {
    if (!contains(n)) numbers_.push_back(n);
  }
  std::vector<long long>& numbers() { return numbers_; }

 private:
  size_t limit_;
  std::vector<long long> numbers_;
};

}  // namespace

std::vector<long long> bounded_followup_synthesis_source_numbers(std::string_view user_text,
                                                                 const Json& trace,
                                                                 const Json& earlier_review,
                                                                 long long limit) {
  // Selection casts the limit to size_t, where a negative value would become a huge one.
  if (limit <= 0) return {};
  if (!review_has_usable_synthesis_claims(earlier_review, trace)) return {};
  const TraceResults known = trace_results_by_source(trace);
  const Json& searches = get(trace, "searches");
  static const Json NO_RESULTS = Json::array();
  const Json& latest_results = searches.is_array() && !searches.empty() &&
                                       searches.back().is_object() &&
                                       get(searches.back(), "results").is_array()
                                   ? get(searches.back(), "results")
                                   : NO_RESULTS;
  std::set<long long> latest;
  for (const Json& result : latest_results) {
    if (!result.is_object()) continue;
    if (const auto number = integer_source(get(result, "source_number"))) latest.insert(*number);
  }
  // When the last search brought no numbered result, the earlier sources alone are not returned.
  if (latest.empty()) return {};

  // Claim sources go in before the other supporting sources, so they are the last to be lost when
  // the list is cut below. Numbers absent from the trace are left out.
  std::vector<long long> previous;
  const auto add_previous = [&](long long number) {
    if (known.contains(number) &&
        std::find(previous.begin(), previous.end(), number) == previous.end()) {
      previous.push_back(number);
    }
  };
  for (const Json& claim : usable_synthesis_claim_support(earlier_review, trace)) {
    for (const long long number : parse_source_numbers(get(claim, "sources"))) add_previous(number);
  }
  const Json none = Json::object();
  for (const long long number :
       review_supporting_sources(earlier_review.is_null() ? none : earlier_review, trace)) {
    add_previous(number);
  }

  Selection selected(limit);
  // One slot is held back for a further source: limit 4 keeps at most three earlier ones. Limit 1
  // still keeps one, which fills the selection, so the latest results then add nothing.
  const size_t kept = static_cast<size_t>(std::max(1LL, limit - 1));
  for (size_t i = 0; i < previous.size() && i < kept; ++i) selected.add(previous[i]);
  if (selected.full()) return selected.numbers();

  std::vector<long long> ranked;
  const Json& candidates = get(trace, "target_evidence_candidates");
  if (candidates.is_array()) {
    for (const Json& candidate : candidates) {
      if (!candidate.is_object()) continue;
      const auto number = integer_source(get(candidate, "source_number"));
      if (number && known.contains(*number) &&
          std::find(ranked.begin(), ranked.end(), *number) == ranked.end()) {
        ranked.push_back(*number);
      }
    }
  }
  for (const long long number : ranked) {
    if (!latest.contains(number) || selected.contains(number)) continue;
    selected.add(number);
    if (selected.full()) return selected.numbers();
  }

  const TermSet target_terms = trace_target_terms(user_text, trace);
  const AuthorityRequest authority = authority_request(user_text);
  struct Fallback {
    size_t overlap;
    int authority;
    long long number;
  };
  std::vector<Fallback> fallback;
  for (const Json& result : latest_results) {
    if (!result.is_object()) continue;
    const auto number = integer_source(get(result, "source_number"));
    if (!number || !known.contains(*number)) continue;
    const std::string title = text_of(get(result, "title"));
    const TermSet terms = meaningful_target_tokens(title + "\n" + text_of(get(result, "snippet")) +
                                                   "\n" + text_of(get(result, "page_excerpt")));
    // Counts the target terms found in the result, not how often each occurs there, so a page that
    // repeats one word gains nothing.
    const size_t overlap = std::count_if(target_terms.begin(), target_terms.end(),
                                         [&](const std::string& t) { return terms.contains(t); });
    fallback.push_back(
        {overlap, target_authority_score(authority, text_of(get(result, "url")), title), *number});
  }
  // Swapping a and b in the first two fields sorts overlap and authority downward while source
  // numbers stay ascending. Written as overlap, authority, number, the entries 3,1,9 and 3,5,7 and
  // 4,0,8 come out as sources 8, 7, 9.
  std::stable_sort(fallback.begin(), fallback.end(), [](const Fallback& a, const Fallback& b) {
    return std::tie(b.overlap, b.authority, a.number) < std::tie(a.overlap, a.authority, b.number);
  });
  for (const Fallback& entry : fallback) {
    if (selected.contains(entry.number)) continue;
    selected.add(entry.number);
    if (selected.full()) return selected.numbers();
  }
  // Only candidates outside the last search can still be unselected, since the passes above took
  // the others. An earlier source cut by the reserved slot may return here, and the result can
  // still be shorter than the limit.
  for (const long long number : ranked) {
    if (selected.contains(number)) continue;
    selected.add(number);
    if (selected.full()) return selected.numbers();
  }
  return selected.numbers();
}

}  // namespace kestrane
