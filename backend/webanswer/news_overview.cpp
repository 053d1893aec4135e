/*
 * Puts a current-news review through a ladder of checks and returns the code of the first one it
 * fails, so a later check can count on the earlier ones. Supporting sources are counted, then
 * reduced to `covered`, the ones whose role is known, and the claims are matched against that
 * shorter list. A review with another synthesis intent leaves before anything else is read.
 */
#include "backend/webanswer/news_overview.h"

#include <algorithm>
#include <vector>

#include "backend/common/value.h"
#include "backend/webanswer/claim_support.h"
#include "backend/webanswer/review_labels.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/source_roles.h"
#include "backend/webanswer/supporting_sources.h"
#include "backend/webanswer/web_answer_settings.h"

namespace kestrane {
namespace {

// Distinct sites behind the overview: a number of its own, not tied to the source count.
constexpr size_t NEWS_OVERVIEW_MIN_HOSTS = 2;

}  // namespace

std::string news_overview_review_rejection_reason(const Json& parsed_review,
                                                  std::string_view /*user_text*/,
                                                  const Json& trace) {
  if (review_synthesis_intent(parsed_review) != "current_news_overview") return "";

  const std::vector<long long> sources = review_supporting_sources(parsed_review, trace);
  if (sources.size() < SYNTHESIS_MIN_SOURCES) return "synthesis_insufficient_sources";

  if (review_supporting_source_hosts(parsed_review, trace).size() < NEWS_OVERVIEW_MIN_HOSTS) {
    return "news_overview_insufficient_independent_sources";
  }

  const SourceRoleMap roles = source_role_map(parsed_review, trace);
  std::vector<long long> covered;
  bool strong_role = false;
  for (long long source : sources) {
    // A source without a role drops out for good: with sources 1, 2 and 3 and roles for 1 and 3,
    // `covered` is {1, 3} and a claim citing 2 alone is rejected below.
    const std::string* role = roles.find(source);
    if (role == nullptr) continue;
    covered.push_back(source);
    if (STRONG_NEWS_SOURCE_ROLES.contains(*role)) strong_role = true;
  }
  // The minimum is tested again because the first count took in sources without a role.
  if (covered.size() < SYNTHESIS_MIN_SOURCES) return "news_overview_missing_source_roles";
  if (!strong_role) return "news_overview_no_direct_or_established_source";

  const Json claims = normalized_claim_support(get(parsed_review, "claim_support"));
  if (claims.empty()) return "news_overview_missing_claim_support";
  for (const Json& claim : claims) {
    const std::vector<long long> cited = parse_source_numbers(get(claim, "sources"));
    // One covered citation is enough; other numbers beside it are not held against the claim. A
    // claim that cites nothing fails, since any_of over an empty list is false.
    const bool backed = std::any_of(cited.begin(), cited.end(), [&](long long number) {
      return std::find(covered.begin(), covered.end(), number) != covered.end();
    });
    if (!backed) return "news_overview_claim_without_cited_support";
  }
  return "";
}

}  // namespace kestrane
