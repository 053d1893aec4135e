#pragma once

// The role each cited source plays in a synthesis review (primary record, direct
// statement, established reporting, or a weaker kind) and its demotion when the search
// result itself shows a fan, rumour, roundup, wiki, newsletter, forecast or opinion page.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/common/json.h"
#include "backend/webanswer/review_labels.h"

namespace kestrane {

extern const LabelSet STRONG_NEWS_SOURCE_ROLES;
extern const LabelSet WEAK_NEWS_SOURCE_ROLES;

// Source number -> role label, iterated in the order each number was first assigned.
class SourceRoleMap {
 public:
  // Replaces the role of a number already present, keeping its place.
  void set(long long source, std::string role);
  // nullptr when the number has no role.
  const std::string* find(long long source) const;
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const std::vector<std::pair<long long, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<long long, std::string>> entries_;
};

// Whatever the model wrote under `source_roles` as a list of {"source", "role"} maps, one
// per distinct source number, ascending.
Json normalized_source_roles(const Json& value);

// `role` unchanged unless it is strong and the result's title, url, snippet or page excerpt
// shows a weak page: then "derivative_roundup" or "opinion_analysis". `result` may be null.
std::string deterministic_current_news_source_role(std::string_view role, const Json& result);

// The review's `source_roles` as a map; with a trace (not null) only numbers the trace
// returned are kept and strong roles face the demotion.
SourceRoleMap source_role_map(const Json& parsed_review, const Json& trace = Json());

}  // namespace kestrane
