/*
 * Collects the source numbers and hosts behind a review and brings its flagged claims to one
 * shape. The supporting sources start from the review's own list and, for a synthesis, gain those
 * of its kept claims; repeats are dropped and first-seen order stays. Hosts are taken from the
 * review when it stores usable ones, otherwise those source numbers are looked up in the trace for
 * their urls. The claim-issue clean-up stands apart from the rest and shares no data with it.
 */
#include "backend/webanswer/supporting_sources.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "backend/common/clip.h"
#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/webanswer/claim_support.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/trace_sources.h"

namespace kestrane {

const LabelSet DEFAULT_SUPPORTED_CLAIM_STATUSES{"confirmed", "speculative", "reported"};

namespace {

void append_unique(std::vector<long long>& list, long long number) {
  if (std::find(list.begin(), list.end(), number) == list.end()) list.push_back(number);
}

// nullopt: no filter (no trace given).
std::optional<std::set<long long>> trace_source_filter(const Json& trace) {
  if (trace.is_null()) return std::nullopt;
  // A trace without results gives an empty set rather than nullopt, so every number is then
  // filtered out.
  std::set<long long> numbers;
  for (const auto& [number, result] : trace_results_by_source(trace)) numbers.insert(number);
  return numbers;
}

}  // namespace

std::vector<long long> review_claim_support_sources(const Json& parsed_review,
                                                    const LabelSet* supported_statuses) {
  const LabelSet& keep = supported_statuses && !supported_statuses->empty()
                             ? *supported_statuses
                             : DEFAULT_SUPPORTED_CLAIM_STATUSES;
  std::vector<long long> sources;
  for (const Json& claim : normalized_claim_support(get(parsed_review, "claim_support"))) {
    // A status outside the known labels becomes "unknown", which the default set lacks, so such a
    // claim adds no sources unless the caller's own set keeps it.
    const std::string status =
        normalize_review_label(get(claim, "status"), CLAIM_SUPPORT_STATUSES, "unknown");
    if (!keep.contains(status)) continue;
    for (long long number : parse_source_numbers(get(claim, "sources"))) {
      append_unique(sources, number);
    }
  }
  return sources;
}

std::vector<long long> review_supporting_sources(const Json& parsed_review, const Json& trace) {
  const std::optional<std::set<long long>> filter = trace_source_filter(trace);
  std::vector<long long> sources;
  // Both lists go through this one gate. With a trace holding 1 and 3, supporting sources 3, 1, 3
  // and claim sources 2, 1 give 3, 1: the 2 is not in the trace and the repeats are dropped.
  auto add = [&](long long number) {
    if (filter && !filter->contains(number)) return;
    append_unique(sources, number);
  };
  for (long long number : parse_source_numbers(get(parsed_review, "supporting_sources"))) {
    add(number);
  }
  if (!review_is_synthesis(parsed_review)) return sources;
  for (long long number : review_claim_support_sources(parsed_review)) add(number);
  return sources;
}

std::vector<std::string> review_supporting_source_hosts(const Json& parsed_review,
                                                        const Json& trace) {
  std::vector<std::string> hosts;
  auto add = [&hosts](std::string host) {
    if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
      hosts.push_back(std::move(host));
    }
  };
  const Json& stored = get(parsed_review, "supporting_source_hosts");
  if (stored.is_array()) {
    for (const Json& item : stored) add(canonical_search_host(Json(text_of(item))));
    // A stored list whose entries all come out empty does not end the search; the trace is tried
    // next.
    if (!hosts.empty()) return hosts;
  }
  if (!truthy(trace)) return hosts;
  const TraceResults lookup = trace_results_by_source(trace);
  for (long long number : review_supporting_sources(parsed_review, trace)) {
    auto found = lookup.find(number);
    if (found == lookup.end() || !truthy(found->second)) continue;
    add(canonical_search_host(Json(text_of(get(found->second, "url")))));
  }
  return hosts;
}

Json normalized_claim_issues(const Json& value) {
  std::vector<const Json*> items;
  // Iterating a map visits its values and ignores its keys, so {"a": "x", "b": "y"} gives the two
  // claims x and y. Anything else that has text counts as a single item. The pointers refer into
  // `value`.
  if (value.is_object() || value.is_array()) {
    for (const Json& item : value) items.push_back(&item);
  } else if (!strip(text_of(value)).empty()) {
    items.push_back(&value);
  }
  Json issues = Json::array();
  for (const Json* item : items) {
    // The cap counts kept entries, so blank items do not use it up.
    if (issues.size() >= MAX_CLAIM_ISSUES) break;
    std::string claim;
    std::string problem;
    if (item->is_object()) {
      claim =
          clip_trace_text(std::string_view(strip(text_of(first_truthy(*item, {"claim", "text"})))),
                          CLAIM_TEXT_LIMIT);
      problem = clip_trace_text(
          std::string_view(strip(text_of(first_truthy(*item, {"problem", "reason", "status"})))),
          CLAIM_ISSUE_PROBLEM_LIMIT);
    } else {
      claim = clip_trace_text(std::string_view(strip(text_of(*item))), CLAIM_TEXT_LIMIT);
    }
    // An entry with only a problem is kept, with an empty claim.
    if (claim.empty() && problem.empty()) continue;
    Json entry = Json::object();
    entry["claim"] = std::move(claim);
    entry["problem"] = std::move(problem);
    issues.push_back(std::move(entry));
  }
  return issues;
}

}  // namespace kestrane
