/*
 * Reads a finished or running search trace without changing it, to recover what the turn aimed at
 * and how it first put that into a query. Both lookups strip their candidates and pass over blank
 * ones, falling back to a plainer source.
 */
#include "backend/webanswer/trace_queries.h"

#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/webanswer/target_contract.h"

namespace kestrane {

std::string trace_target_text(std::string_view user_text, const Json& trace) {
  const TargetContract contract = trace_target_contract(user_text, trace);
  std::string target = strip(text_of(get(contract, "target_text")));
  return target.empty() ? std::string(user_text) : target;
}

std::string initial_trace_query(const Json& trace) {
  const Json& refinements = get(trace, "query_refinements");
  if (refinements.is_array()) {
    for (const Json& record : refinements) {
      if (!record.is_object()) continue;
      // The four keys of one record are tried before the next record is looked at, so a first
      // record's proposed_query wins over a second record's selected_query.
      for (const char* key :
           {"selected_query", "reviewed_query", "refined_query", "proposed_query"}) {
        const Json& value = get(record, key);
        if (!value.is_string()) continue;
        std::string query = strip(value.get_ref<const std::string&>());
        if (!query.empty()) return query;
      }
    }
  }
  const Json& searches = get(trace, "searches");
  if (!searches.is_array()) return "";
  for (const Json& search : searches) {
    const Json& value = get(search, "query");
    if (!value.is_string()) continue;
    std::string query = strip(value.get_ref<const std::string&>());
    if (!query.empty()) return query;
  }
  return "";
}

}  // namespace kestrane
