/*
 * Turns a message into a JSON record of what it asks for, and reads that record back from a search
 * trace. trace_target_terms goes through trace_target_contract, so a stored record wins over the
 * message text at both entry points. Nothing here writes to the trace: a caller has to store a
 * fresh contract if later stages are to share it.
 */
#include "backend/webanswer/target_contract.h"

#include "backend/common/clip.h"
#include "backend/common/value.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/intent_flags.h"
#include "backend/webanswer/request_focus.h"
#include "backend/webanswer/token_scores.h"

namespace kestrane {
namespace {

// TermSet iterates in code-point order, which is the order the contract stores.
Json sorted_list(const TermSet& terms) {
  // Starting from an array makes an empty set store as [] and not null, so a contract without
  // terms still passes the list test in trace_target_contract.
  Json list = Json::array();
  for (const auto& term : terms) list.push_back(term);
  return list;
}

}  // namespace

TargetContract build_target_contract(std::string_view user_text) {
  const std::string focus = request_focus_text(user_text);
  const TermSet target_terms = meaningful_target_tokens(focus);
  TargetContract contract = Json::object();
  contract["raw_user_text"] = clip_trace_text(user_text, CONTRACT_RAW_TEXT_LIMIT);
  contract["target_text"] =
      clip_trace_text(cleaned_target_text(focus, target_terms), CONTRACT_TARGET_TEXT_LIMIT);
  contract["target_terms"] = sorted_list(target_terms);
  contract["entity_terms"] = sorted_list(target_entity_terms(focus));
  contract["intent_flags"] = sorted_list(query_intent_flags(focus));
  return contract;
}

TargetContract trace_target_contract(std::string_view user_text, const Json& trace) {
  const Json& stored = get(trace, "target_contract");
  // Only "target_terms" is checked; a stored map that lacks other fields is returned as it is.
  if (stored.is_object() && get(stored, "target_terms").is_array()) return stored;
  return build_target_contract(user_text);
}

TermSet trace_target_terms(std::string_view user_text, const Json& trace) {
  const TargetContract contract = trace_target_contract(user_text, trace);
  TermSet terms;
  for (const auto& entry : get(contract, "target_terms")) {
    std::string term = py_str(entry);
    if (!term.empty()) terms.insert(std::move(term));
  }
  return terms;
}

}  // namespace kestrane
