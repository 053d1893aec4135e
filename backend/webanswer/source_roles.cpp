/*
 * Brings the source roles of a review into one form and lowers strong roles that the search result
 * contradicts. normalized_source_roles accepts several JSON shapes and writes a plain list of
 * source and role entries. source_role_map reads a list of that shape, checks its numbers against
 * the trace and passes each role through the cue test before storing it. Labels go through
 * normalize_review_label on both paths, with "unknown" as the fallback.
 */
#include "backend/webanswer/source_roles.h"

#include <map>

#include "backend/common/regex.h"
#include "backend/common/value.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/trace_sources.h"

namespace kestrane {

// Only these roles can be demoted; any other role leaves the cue test as it came.
const LabelSet STRONG_NEWS_SOURCE_ROLES{"primary_record", "direct_statement",
                                        "established_reporting"};
const LabelSet WEAK_NEWS_SOURCE_ROLES{"derivative_roundup", "opinion_analysis",
                                      "generic_background", "unknown"};

void SourceRoleMap::set(long long source, std::string role) {
  for (auto& entry : entries_) {
    if (entry.first == source) {
      entry.second = std::move(role);
      return;
    }
  }
  entries_.emplace_back(source, std::move(role));
}

// The pointer refers into the entry list, so a later set() may change the role behind it or leave
// it dangling.
const std::string* SourceRoleMap::find(long long source) const {
  for (const auto& entry : entries_) {
    if (entry.first == source) return &entry.second;
  }
  return nullptr;
}

namespace {

void add_role_pair(std::map<long long, std::string>& roles, const Json& raw_source,
                   const Json& raw_role) {
  const std::vector<long long> sources = parse_source_numbers(raw_source);
  if (sources.empty()) return;
  const std::string role = normalize_review_label(raw_role, SOURCE_ROLES, "unknown");
  // One entry may name several sources, which all get its role; a later entry for the same number
  // overwrites an earlier one.
  for (long long source : sources) roles[source] = role;
}

}  // namespace

Json normalized_source_roles(const Json& value) {
  // The ordered map gives both the ascending output and the single entry per number.
  std::map<long long, std::string> roles;
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (item.is_object()) {
        const Json& listed = first_truthy(item, {"source", "source_number"});
        // A number given inside the item wins over the object's key, which is only the fallback.
        add_role_pair(roles, truthy(listed) ? listed : Json(key),
                      first_truthy(item, {"role", "source_role"}));
      } else {
        add_role_pair(roles, Json(key), item);
      }
    }
  } else if (value.is_array()) {
    for (const Json& item : value) {
      if (!item.is_object()) continue;
      add_role_pair(roles,
                    first_truthy(item, {"source", "source_number", "number", "id", "sources"}),
                    first_truthy(item, {"role", "source_role", "classification"}));
    }
  }
  Json out = Json::array();
  for (const auto& [source, role] : roles) {
    Json entry = Json::object();
    entry["source"] = source;
    entry["role"] = role;
    out.push_back(std::move(entry));
  }
  return out;
}

std::string deterministic_current_news_source_role(std::string_view role, const Json& result) {
  static const Regex WEAK_CUE(
      R"(\b(?:fan\s+site|fan\s+blog|rumou?r(?:s|ed|ing)?|highlights?|best\s+sources?|newsletter|opinion|prediction|predicted|forecast|outlook|what\s+to\s+expect|patient\s+action\s+guide|what\s+(?:patients|providers|prescribers)\s+need\s+to\s+know|market\s+(?:size|share|forecast|outlook|report|growth)|growth\s+report|sale\s+forecast|wiki(?:pedia)?|encyclopedia)\b)",
      RX_IGNORECASE);
  // Holds a subset of the weak cues and is consulted only after one of those has matched, so a cue
  // added here alone has no effect.
  static const Regex DERIVATIVE_CUE(
      R"(\b(?:fan\s+site|fan\s+blog|rumou?r(?:s|ed|ing)?|highlights?|best\s+sources?|newsletter|patient\s+action\s+guide|what\s+(?:patients|providers|prescribers)\s+need\s+to\s+know|wiki(?:pedia)?|encyclopedia)\b)",
      RX_IGNORECASE);
  if (!truthy(result) || !STRONG_NEWS_SOURCE_ROLES.contains(role)) return std::string(role);
  std::string source_text;
  for (const char* field : {"title", "url", "snippet", "page_excerpt"}) {
    // The line break keeps the last word of one field from fusing with the first of the next,
    // which would hide a cue from the word boundaries.
    if (field != std::string_view("title")) source_text += '\n';
    source_text += text_of(get(result, field));
  }
  if (!WEAK_CUE.contains_match(source_text)) return std::string(role);
  // Derivative cues win when both kinds occur: "newsletter" with "forecast" gives
  // derivative_roundup, "forecast" alone opinion_analysis.
  return DERIVATIVE_CUE.contains_match(source_text) ? "derivative_roundup" : "opinion_analysis";
}

SourceRoleMap source_role_map(const Json& parsed_review, const Json& trace) {
  // Null and empty traces differ: null keeps every parsed number with its role unchanged, while an
  // empty trace has no results to match and so drops them all.
  const bool has_trace = !trace.is_null();
  const TraceResults lookup = truthy(trace) ? trace_results_by_source(trace) : TraceResults{};
  static const Json NO_RESULT;
  SourceRoleMap roles;
  const Json& listed = get(parsed_review, "source_roles");
  if (!listed.is_array()) return roles;
  for (const Json& item : listed) {
    if (!item.is_object()) continue;
    const std::vector<long long> sources = parse_source_numbers(get(item, "source"));
    if (sources.empty()) continue;
    const std::string role = normalize_review_label(get(item, "role"), SOURCE_ROLES, "unknown");
    for (long long source : sources) {
      auto found = lookup.find(source);
      if (has_trace && found == lookup.end()) continue;
      roles.set(source, deterministic_current_news_source_role(
                            role, found == lookup.end() ? NO_RESULT : found->second));
    }
  }
  return roles;
}

}  // namespace kestrane
