/*
 * Decides whether an answer-ready review may be used as an answer, giving the first objection as a
 * code. Checks on the answer's own wording come first, then the review's shape selects either the
 * synthesis checks or the single-fact checks. A source of unknown reliability can still pass the
 * single-fact path when the trace shows independent strong sources behind one claim. Since the
 * first objection ends the search, the order of the checks decides which code is reported.
 */
#include "backend/webanswer/review_acceptance.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/webanswer/claim_support.h"
#include "backend/webanswer/evidence_dates.h"
#include "backend/webanswer/future_dates.h"
#include "backend/webanswer/news_overview.h"
#include "backend/webanswer/review_enrichment.h"
#include "backend/webanswer/review_labels.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/source_hosts.h"
#include "backend/webanswer/source_roles.h"
#include "backend/webanswer/supporting_sources.h"
#include "backend/webanswer/trace_sources.h"
#include "backend/webanswer/web_answer_settings.h"

namespace kestrane {
namespace {

// Strong sources behind one claim, and distinct sites among them.
constexpr size_t CORROBORATING_SOURCES = 2;
constexpr size_t CORROBORATING_SITES = 2;

// Expects a ready review whose direct answer is neither empty nor hedged, as its caller has
// already checked.
std::string single_fact_rejection_reason(const Json& review, std::string_view user_text,
                                         const Json& trace) {
  std::string reason = missing_required_deadline_date_value_reason(user_text, review);
  if (!reason.empty()) return reason;

  const std::string evidence =
      text_of(get(review, "direct_answer")) + "\n" + text_of(get(review, "supporting_quote"));
  if (future_effective_current_mismatch(user_text, evidence, review)) {
    return "future_effective_not_current";
  }
  // An unset target_match passes here, unlike in the synthesis path, where anything but true is
  // refused.
  if (get(review, "target_match") == Json(false)) return "review_target_mismatch";
  if (parse_source_numbers(get(review, "supporting_sources")).empty()) {
    return "missing_supporting_source";
  }
  if (strip(text_of(get(review, "supporting_quote"))).empty()) return "missing_supporting_quote";

  const Json& requirement = get(review, "source_requirement");
  const Json& authority = get(review, "source_authority");
  // A missing authority is refused here just like "third_party" or "unknown".
  if (requirement == "official_or_primary" && authority != "primary" && authority != "official") {
    return "source_authority_too_weak";
  }
  // Only "unknown" needs corroboration; "third_party" satisfies this requirement as it stands. The
  // requirements "not_source_dependent" and "unclear" skip both authority checks.
  if (requirement == "any_reliable_source" && authority == "unknown" &&
      !unknown_source_reliability_is_corroborated(review, trace)) {
    return "source_reliability_unverified";
  }
  return "";
}

}  // namespace

std::string result_review_rejection_reason(const Json& parsed_review, std::string_view user_text,
                                           const Json& trace) {
  if (!truthy(get(parsed_review, "answer_ready"))) return "";
  const std::string direct_answer = strip(text_of(get(parsed_review, "direct_answer")));
  if (direct_answer.empty()) return "empty_direct_answer";
  if (direct_answer_is_uncertain(direct_answer)) return "uncertain_direct_answer";

  if (!review_is_synthesis(parsed_review)) {
    return single_fact_rejection_reason(parsed_review, user_text, trace);
  }
  // Sources are counted after review_supporting_sources has held them against the trace, whereas
  // the single-fact path merely asks that the review lists a source number.
  if (review_supporting_sources(parsed_review, trace).size() < SYNTHESIS_MIN_SOURCES) {
    return "synthesis_insufficient_sources";
  }
  if (get(parsed_review, "target_match") != Json(true)) return "synthesis_target_not_confirmed";
  return news_overview_review_rejection_reason(parsed_review, user_text, trace);
}

bool result_review_is_accepted(const Json& parsed_review, std::string_view user_text,
                               const Json& trace) {
  // The reason is also empty for a review that is not ready, so readiness has to be tested
  // separately.
  return truthy(get(parsed_review, "answer_ready")) &&
         result_review_rejection_reason(parsed_review, user_text, trace).empty();
}

bool review_parse_is_invalid(const Json& parsed_review) {
  // The prefix covers both "invalid_json" and "invalid_json_answer_ready"; "lenient_json" does not
  // match.
  return text_of(get(parsed_review, "parse_status")).starts_with("invalid_json");
}

bool unknown_source_reliability_is_corroborated(const Json& parsed_review, const Json& trace) {
  if (trace.is_null()) return false;
  const std::vector<long long> supporting = review_supporting_sources(parsed_review, trace);
  // The set drops repeats, so sources 3 and 3 count as one and fail the minimum of two.
  const std::set<long long> supporting_set(supporting.begin(), supporting.end());
  if (supporting_set.size() < CORROBORATING_SOURCES) return false;

  const SourceRoleMap roles = source_role_map(parsed_review, trace);
  const TraceResults results = trace_results_by_source(trace);
  for (const Json& claim : normalized_claim_support(get(parsed_review, "claim_support"))) {
    const std::string status =
        normalize_review_label(get(claim, "status"), CLAIM_SUPPORT_STATUSES, "unknown");
    if (status != "confirmed" && status != "reported") continue;

    // Holds pointers into `results`, which must stay unchanged while they are used. A source
    // counts when it is among the review's supporting sources, has a strong role and has a result
    // in the trace.
    std::vector<const Json*> strong;
    for (long long number : parse_source_numbers(get(claim, "sources"))) {
      const std::string* role = roles.find(number);
      auto result = results.find(number);
      if (supporting_set.contains(number) && role != nullptr &&
          STRONG_NEWS_SOURCE_ROLES.contains(*role) && result != results.end()) {
        strong.push_back(&result->second);
      }
    }
    if (strong.size() < CORROBORATING_SOURCES) continue;

    // Results whose URLs give the same site label count once, and those without a label do not
    // count. Three strong sources from one site therefore give a single entry and fall short.
    std::set<std::string> sites;
    for (const Json* result : strong) {
      std::string label = registrable_domain_label(url_host(text_of(get(*result, "url"))));
      if (!label.empty()) sites.insert(std::move(label));
    }
    // Both minimums must be met within one claim; sources are not pooled across claims.
    if (sites.size() >= CORROBORATING_SITES) return true;
  }
  return false;
}

}  // namespace kestrane
