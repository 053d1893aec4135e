/*
 * Decides how far an incomplete synthesis review can be relied on. One filter reduces the claim
 * map to usable claims, and a stricter gate turns a review into its claim sources or an empty
 * list. The stop, role and completion rules all build on that gate, so a change to it moves all
 * three. Nothing is stored between calls; each rule recomputes from the review and the trace.
 */
#include "backend/webanswer/synthesis_rules.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/webanswer/claim_support.h"
#include "backend/webanswer/news_overview.h"
#include "backend/webanswer/review_labels.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/source_authority.h"
#include "backend/webanswer/source_hosts.h"
#include "backend/webanswer/source_roles.h"
#include "backend/webanswer/supporting_sources.h"
#include "backend/webanswer/trace_sources.h"

namespace kestrane {
namespace {

constexpr std::string_view CURRENT_NEWS_OVERVIEW = "current_news_overview";
constexpr size_t MIN_PARTIAL_CLAIMS = 2;
constexpr size_t MIN_CLAIM_HOSTS = 2;

// Only a real JSON boolean counts, so null or the string "true" is neither true nor false. The
// completion rule uses that third state to tell an unset answer from a negative one.
bool is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }
bool is_false(const Json& value) { return value.is_boolean() && !value.get<bool>(); }

}  // namespace

// An untraced source is dropped from its claim, and the claim goes only when no source remains. If
// the trace holds 1 to 3, a claim citing 2 and 9 stays with 2, while one citing only 9 disappears.
Json usable_synthesis_claim_support(const Json& evidence_review, const Json& trace) {
  Json usable = Json::array();
  if (!truthy(evidence_review) || !review_is_synthesis(evidence_review)) return usable;
  std::set<long long> trace_sources;
  if (truthy(trace)) {
    for (const auto& [number, result] : trace_results_by_source(trace))
      trace_sources.insert(number);
  }
  for (const Json& entry : normalized_claim_support(get(evidence_review, "claim_support"))) {
    const std::string status =
        normalize_review_label(get(entry, "status"), CLAIM_SUPPORT_STATUSES, "unknown");
    if (status != "confirmed" && status != "reported") continue;
    Json sources = Json::array();
    for (const long long number : parse_source_numbers(get(entry, "sources"))) {
      // An empty set disables the filter, so a trace that yields no sources acts here like no
      // trace at all.
      if (trace_sources.empty() || trace_sources.contains(number)) sources.push_back(number);
    }
    if (sources.empty()) continue;
    Json claim = Json::object();
    claim["claim"] = text_of(get(entry, "claim"));
    claim["sources"] = std::move(sources);
    claim["status"] = status;
    usable.push_back(std::move(claim));
  }
  return usable;
}

bool review_has_usable_synthesis_claims(const Json& evidence_review, const Json& trace) {
  return !usable_synthesis_claim_support(evidence_review, trace).empty();
}

// Any unmet condition gives the empty list, which the rules below read as a refusal. An
// answer_ready that is not an explicit false is refused too.
std::vector<long long> structurally_safe_partial_synthesis_sources(const Json& evidence_review,
                                                                   const Json& trace) {
  const Json& review = evidence_review;
  if (!truthy(review) || get(review, "parse_status") != "json" ||
      !is_false(get(review, "answer_ready")) || !review_is_synthesis(review) ||
      !normalized_claim_issues(get(review, "unsupported_or_speculative_claims")).empty()) {
    return {};
  }
  if (strip(text_of(get(review, "missing"))).empty() &&
      strip(text_of(get(review, "sufficiency_reason"))).empty()) {
    return {};
  }
  const Json claims = normalized_claim_support(get(review, "claim_support"));
  const size_t usable = usable_synthesis_claim_support(review, trace).size();
  // Both counts come from the same normalized claims, so equality means none was dropped. With
  // three claims, one of them of another status, usable is 2 and the review is refused although
  // the minimum is met.
  if (usable < MIN_PARTIAL_CLAIMS || usable != claims.size()) return {};

  TraceResults traced;
  if (truthy(trace)) traced = trace_results_by_source(trace);
  std::set<long long> claim_sources;
  // The filter may have removed untraced sources from a claim that survived, so the full citations
  // are read again and one untraced number rejects the review. Unlike the filter, this test
  // applies to any non-null trace, even one without sources.
  for (const Json& claim : claims) {
    const std::vector<long long> numbers = parse_source_numbers(get(claim, "sources"));
    if (numbers.empty()) return {};
    for (const long long number : numbers) {
      if (!trace.is_null() && !traced.contains(number)) return {};
      claim_sources.insert(number);
    }
  }
  const std::vector<long long> supporting = review_supporting_sources(review, trace);
  if (claim_sources.size() < SYNTHESIS_MIN_SOURCES ||
      claim_sources.size() > SYNTHESIS_PARTIAL_MAX_SOURCES) {
    return {};
  }
  for (const long long number : claim_sources) {
    if (std::find(supporting.begin(), supporting.end(), number) == supporting.end()) return {};
  }
  if (get(review, "source_requirement") == "official_or_primary" &&
      get(review, "source_authority") != "primary" &&
      get(review, "source_authority") != "official") {
    return {};
  }
  return {claim_sources.begin(), claim_sources.end()};
}

bool qualified_synthesis_review_can_stop(const Json& evidence_review, std::string_view user_text,
                                         const Json& trace) {
  if (!truthy(evidence_review) || !is_true(get(evidence_review, "target_match")) ||
      !is_false(get(evidence_review, "coverage_complete"))) {
    return false;
  }
  const std::vector<long long> claim_sources =
      structurally_safe_partial_synthesis_sources(evidence_review, trace);
  if (claim_sources.empty()) return false;
  // Without a trace this stays false and the host check is skipped, but the news check below still
  // applies.
  bool provider_records = false;
  if (!trace.is_null()) {
    const TraceResults traced = trace_results_by_source(trace);
    std::set<std::string> initialism_hosts;
    // Every traced result is scanned, not only the cited ones, so a match on one page also vouches
    // for cited pages on the same host.
    for (const auto& [number, result] : traced) {
      const std::string url = text_of(get(result, "url"));
      if (named_entity_initialism_domain_match(user_text, url, text_of(get(result, "title")))) {
        initialism_hosts.insert(canonical_search_host(Json(url)));
      }
    }
    initialism_hosts.erase("");
    std::set<std::string> claim_hosts;
    for (const long long number : claim_sources) {
      const auto found = traced.find(number);
      if (found != traced.end()) {
        claim_hosts.insert(canonical_search_host(Json(text_of(get(found->second, "url")))));
      }
    }
    // An empty host would otherwise count as a distinct one, and a single real host beside it
    // would reach the minimum of two.
    claim_hosts.erase("");
    const AuthorityRequest authority = authority_request(user_text);
    // All cited sources must qualify, by authority score or by host, so a single ordinary page
    // turns the exemption off. The list is not empty here, so all_of cannot pass vacuously.
    provider_records = std::all_of(claim_sources.begin(), claim_sources.end(), [&](long long n) {
      const auto found = traced.find(n);
      if (found == traced.end()) return false;
      const std::string url = text_of(get(found->second, "url"));
      return target_authority_score(authority, url, text_of(get(found->second, "title"))) >=
                 PRIMARY_AUTHORITY_SCORE ||
             initialism_hosts.contains(canonical_search_host(Json(url)));
    });
    if (claim_hosts.size() < MIN_CLAIM_HOSTS && !provider_records) return false;
  }
  if (review_synthesis_intent(evidence_review) == CURRENT_NEWS_OVERVIEW && !provider_records &&
      !news_overview_review_rejection_reason(evidence_review, user_text, trace).empty()) {
    return false;
  }
  return true;
}

std::vector<long long> qualified_synthesis_completion_role_sources(const Json& evidence_review,
                                                                   const Json& trace) {
  if (review_synthesis_intent(evidence_review) != CURRENT_NEWS_OVERVIEW) return {};
  const SourceRoleMap roles = source_role_map(evidence_review, trace);
  std::vector<long long> missing;
  for (const long long number :
       structurally_safe_partial_synthesis_sources(evidence_review, trace)) {
    if (!roles.find(number)) missing.push_back(number);
  }
  return missing;
}

bool qualified_synthesis_review_needs_completion(const Json& evidence_review, const Json& trace) {
  if (!truthy(evidence_review)) return false;
  if (structurally_safe_partial_synthesis_sources(evidence_review, trace).empty()) return false;
  const Json& target_match = get(evidence_review, "target_match");
  const Json& coverage_complete = get(evidence_review, "coverage_complete");
  if (is_false(target_match) || is_true(coverage_complete)) return false;
  // An explicit mismatch or full coverage has already returned false, so a non-boolean here means
  // the field is still open. With both fields set, only a missing news role can ask for
  // completion.
  if (!target_match.is_boolean() || !coverage_complete.is_boolean()) return true;
  return !qualified_synthesis_completion_role_sources(evidence_review, trace).empty();
}

}  // namespace kestrane
