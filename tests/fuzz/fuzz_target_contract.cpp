// Feeds arbitrary text to the request analysis and checks the contract's invariants.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/common/json.h"
#include "backend/common/utf8.h"
#include "backend/webanswer/action_terms.h"
#include "backend/webanswer/initialism_coverage.h"
#include "backend/webanswer/query_choice.h"
#include "backend/webanswer/query_tokens.h"
#include "backend/webanswer/target_contract.h"

namespace {

// A term is non-empty and made only of ASCII lower-case letters and digits. Bytes of multi-byte
// characters fail both ranges whether char is signed or not, so accented letters are refused too.
bool is_term(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

void check(bool ok) {
  if (!ok) std::abort();
}

// Strictly ascending order proves sorting and uniqueness together: a, b, b fails at the third item
// because b > b is false. Starting from the empty string lets any valid first term pass.
void check_sorted_terms(const kestrane::Json& list) {
  check(list.is_array());
  std::string previous;
  for (const auto& item : list) {
    check(item.is_string());
    const std::string term = item.get<std::string>();
    check(is_term(term) && term > previous);
    previous = term;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Ingress sanitises every message, so the analysis sees valid UTF-8.
  const std::string text =
      kestrane::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data), size));

  const kestrane::Json contract = kestrane::build_target_contract(text);
  // Exactly five keys, the ones read below, so a new contract field has to be added here as well.
  check(contract.size() == 5);
  check(contract["raw_user_text"].is_string() && contract["target_text"].is_string());
  check_sorted_terms(contract["target_terms"]);
  check_sorted_terms(contract["entity_terms"]);
  const auto& flags = contract["intent_flags"];
  check(flags.is_array() && flags.size() <= 2);
  // Catches a string cut in the middle of a character anywhere in the contract, since the whole of
  // it is serialised.
  check(kestrane::is_valid_utf8(kestrane::json_dumps(contract)));

  for (const auto& token : kestrane::query_token_records(text)) check(is_term(token.normalized));
  for (const auto& term : kestrane::target_action_object_terms(text)) check(is_term(term));

  // Split the input into a request and a second text for the two-text functions.
  const size_t half = kestrane::cp_to_byte(text, kestrane::cp_length(text) / 2);
  // The half is counted in code points and then turned into a byte offset. For three two-byte
  // letters that is one letter, byte 2, whereas halving the six bytes would cut the second letter
  // apart. Both views point into text, which outlives them.
  const std::string_view first = std::string_view(text).substr(0, half);
  const std::string_view second = std::string_view(text).substr(half);
  for (const auto& term : kestrane::primary_evidence_initialism_coverage_terms(first, second)) {
    check(is_term(term));
  }
  (void)kestrane::router_query_is_review_complete(first, second);
  const auto choice = kestrane::choose_intent_preserving_query(first, second, "", "");
  // The limit is in code points, so non-ASCII queries may take more bytes than this number.
  check(kestrane::cp_length(choice.query) <= kestrane::CHOSEN_QUERY_LIMIT);
  return 0;
}
