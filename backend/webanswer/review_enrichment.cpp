/*
 * Checks a parsed review against the results in the trace and corrects what the trace can settle.
 * Enrichment works on a copy, filling in roles, sources and hosts step by step, and raises the
 * authority when a cited result scores high enough for the request. The other functions read
 * without changing anything: one gathers the text of the cited results, and one looks for hedging
 * phrases in an answer.
 */
#include "backend/webanswer/review_enrichment.h"

#include <climits>
#include <map>
#include <optional>
#include <vector>

#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/value.h"
#include "backend/webanswer/review_labels.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/source_authority.h"
#include "backend/webanswer/source_roles.h"
#include "backend/webanswer/supporting_sources.h"
#include "backend/webanswer/trace_sources.h"

namespace kestrane {

// Matched as substrings of lower-cased text, so entries must be lower case. A phrase counts
// wherever it stands: "The fee depends on age" is treated as uncertain. The array size has to
// agree with the declaration in the header.
const std::string_view UNCERTAIN_DIRECT_ANSWER_MARKERS[15] = {
    "cannot determine",
    "can't determine",
    "depends on",
    "does not explicitly",
    "doesn't explicitly",
    "do not explicitly",
    "don't explicitly",
    "is not explicitly",
    "isn't explicitly",
    "not explicitly stated",
    "not stated",
    "one source mentions",
    "unclear",
    "varies depending",
    "vary depending",
};

Json enrich_result_review_from_trace(const Json& parsed_review, std::string_view user_text,
                                     const Json& trace) {
  if (!parsed_review.is_object()) return parsed_review;
  Json review = parsed_review;
  if (review_synthesis_intent(review) == "current_news_overview") {
    const SourceRoleMap roles = source_role_map(review, trace);
    if (!roles.empty()) {
      // The ordered map lists the roles by ascending source number, which keeps the output stable.
      std::map<long long, std::string> ordered(roles.entries().begin(), roles.entries().end());
      Json entries = Json::array();
      for (const auto& [source, role] : ordered) {
        entries.push_back(Json{{"source", source}, {"role", role}});
      }
      review["source_roles"] = std::move(entries);
    }
  }
  // The sources are stored before the hosts are asked for, because that call receives the updated
  // review. When no host is found, the supporting_source_hosts key is not written here.
  review["supporting_sources"] = source_numbers_json(review_supporting_sources(review, trace));
  const std::vector<std::string> hosts = review_supporting_source_hosts(review, trace);
  if (!hosts.empty()) review["supporting_source_hosts"] = hosts;
  // Judged on the sources the model itself cited, not on those added from its claims.
  if (source_authority_from_trace(user_text, parsed_review, trace) == "primary") {
    // The label is only ever raised: a result of "third_party" or "" leaves the review's own
    // authority in place. Raising it lets the review meet an "official_or_primary" requirement in
    // the acceptance check.
    review["source_authority"] = "primary";
  }
  return review;
}

std::string source_authority_from_trace(std::string_view user_text, const Json& parsed_review,
                                        const Json& trace) {
  const std::vector<long long> numbers =
      parse_source_numbers(get(parsed_review, "supporting_sources"));
  if (numbers.empty()) return "";
  const TraceResults lookup = trace_results_by_source(trace);
  std::optional<AuthorityRequest> request;  // built at the first cited result found
  bool seen = false;
  for (long long number : numbers) {
    auto found = lookup.find(number);
    // Numbers without a usable result do not set `seen`, which is what separates "" from
    // "third_party".
    if (found == lookup.end() || !truthy(found->second)) continue;
    seen = true;
    if (!request) request = authority_request(user_text);
    const int score = target_authority_score(*request, text_of(get(found->second, "url")),
                                             text_of(get(found->second, "title")));
    // One primary source is enough, so the remaining ones are not scored.
    if (score >= PRIMARY_AUTHORITY_SCORE) return "primary";
  }
  return seen ? "third_party" : "";
}

std::string supporting_evidence_text(const Json& parsed_review, const Json& trace) {
  const Json& sources = get(parsed_review, "supporting_sources");
  if (!sources.is_array()) return "";
  const TraceResults lookup = trace_results_by_source(trace);
  std::vector<std::string> pieces;
  for (const Json& entry : sources) {
    // Entries are read as they stand, without parse_source_numbers, so a number written as a
    // string is skipped.
    if (!entry.is_number_integer()) continue;
    // A value above LLONG_MAX does not fit the lookup key and could turn into some other number
    // when converted.
    if (entry.is_number_unsigned() && entry.get<unsigned long long>() > LLONG_MAX) continue;
    auto found = lookup.find(entry.get<long long>());
    if (found == lookup.end() || !truthy(found->second)) continue;
    for (const char* field : {"title", "url", "snippet", "page_excerpt"}) {
      std::string piece = text_of(get(found->second, field));
      if (!piece.empty()) pieces.push_back(std::move(piece));
    }
  }
  return join(pieces, "\n");
}

bool direct_answer_is_uncertain(std::string_view text) {
  const std::string lowered = to_lower(text);
  for (std::string_view marker : UNCERTAIN_DIRECT_ANSWER_MARKERS) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kestrane
