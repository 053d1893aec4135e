/*
 * Prepares a review's claims for display. normalized_claim_support accepts several JSON shapes and
 * turns them into one list of entries with claim, sources and status.
 * synthesis_claim_presentation_status then decides whether a "confirmed" status may stand, trying
 * the sources' roles first, then their authority scores, then the number of established reports.
 */
#include "backend/webanswer/claim_support.h"

#include <algorithm>
#include <map>
#include <optional>

#include "backend/common/clip.h"
#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/webanswer/review_labels.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/trace_sources.h"

namespace kestrane {

namespace {

void add_claim(Json& claims, const Json& raw_claim, const Json& raw_sources,
               const Json& raw_status) {
  // The limit is kept here as well as in the loops. Blank claims add no entry, so they do not use
  // up the limit.
  if (claims.size() >= MAX_REVIEW_CLAIMS) return;
  const std::string claim =
      clip_trace_text(std::string_view(strip(text_of(raw_claim))), CLAIM_TEXT_LIMIT);
  if (claim.empty()) return;
  Json entry = Json::object();
  entry["claim"] = claim;
  entry["sources"] = source_numbers_json(parse_source_numbers(raw_sources));
  entry["status"] = normalize_review_label(raw_status, CLAIM_SUPPORT_STATUSES, "unknown");
  claims.push_back(std::move(entry));
}

}  // namespace

// A value that is neither an object nor an array gives an empty list.
Json normalized_claim_support(const Json& value) {
  static const Json NO_STATUS = "";
  static const Json NO_SOURCES = Json::array();
  Json claims = Json::array();
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (claims.size() >= MAX_REVIEW_CLAIMS) break;
      if (item.is_object()) {
        const Json& claim = get(item, "claim");
        // In a keyed object the claim text may be the key itself: {"Fee is 5": {"sources": [2]}}
        // yields the claim "Fee is 5" with source 2. A non-empty "claim" field takes precedence
        // over the key.
        add_claim(claims, truthy(claim) ? claim : Json(key),
                  first_truthy(item, {"sources", "supporting_sources", "source_numbers"}),
                  first_truthy(item, {"status", "support_status"}));
      } else {
        // Here the item holds the sources directly, as in {"Fee is 5": [1, 2]}.
        add_claim(claims, Json(key), item, NO_STATUS);
      }
    }
  } else if (value.is_array()) {
    for (const Json& item : value) {
      if (claims.size() >= MAX_REVIEW_CLAIMS) break;
      if (item.is_object()) {
        add_claim(claims, get(item, "claim"),
                  first_truthy(item, {"sources", "supporting_sources", "source_numbers", "source"}),
                  first_truthy(item, {"status", "support_status"}));
      } else {
        // A plain array item is the claim text alone, with no sources or status.
        add_claim(claims, item, NO_SOURCES, NO_STATUS);
      }
    }
  }
  return claims;
}

std::string synthesis_claim_presentation_status(std::string_view user_text, const Json& raw_status,
                                                const std::vector<long long>& claim_sources,
                                                const SourceRoleMap& roles, const Json& trace,
                                                const AuthorityScorer& authority) {
  const std::string status = normalize_review_label(raw_status, CLAIM_SUPPORT_STATUSES, "unknown");
  // Only "confirmed" has to be earned; any other status is passed through and is never raised.
  if (status != "confirmed") return status;
  // Repeats are removed so that one source cited twice, as in [4, 4], cannot count as two
  // established reports at the end.
  std::vector<long long> sources;
  for (long long source : claim_sources) {
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) {
      sources.push_back(source);
    }
  }
  for (long long source : sources) {
    const std::string* role = roles.find(source);
    // One source with either of these roles is enough, and the trace is then not consulted.
    if (role && (*role == "direct_statement" || *role == "primary_record")) return "confirmed";
  }
  if (!trace.is_null()) {
    const TraceResults lookup = trace_results_by_source(trace);
    std::optional<AuthorityRequest> request;  // built at the first result scored
    for (long long source : sources) {
      auto found = lookup.find(source);
      // A source without a usable trace result is skipped here, but its role still counts below.
      if (found == lookup.end() || !truthy(found->second)) continue;
      const std::string url = text_of(get(found->second, "url"));
      const std::string title = text_of(get(found->second, "title"));
      int score = 0;
      // A scorer passed by the caller replaces the built-in scoring entirely; the two are not
      // combined.
      if (authority) {
        score = authority(user_text, url, title);
      } else {
        if (!request) request = authority_request(user_text);
        score = target_authority_score(*request, url, title);
      }
      if (score >= PRIMARY_AUTHORITY_SCORE) return "confirmed";
    }
  }
  size_t established = 0;
  for (long long source : sources) {
    const std::string* role = roles.find(source);
    if (role && *role == "established_reporting") ++established;
  }
  // The last way to stay confirmed is two different established reports. With one or none, the
  // claim is lowered to "reported".
  return established >= 2 ? "confirmed" : "reported";
}

}  // namespace kestrane
