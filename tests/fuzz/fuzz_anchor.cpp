// Random requests, traces, reviews and texts through the anchoring checks, the anchor and
// primary reviews, the follow-up queries and the synthesis source choice: nothing throws or
// crashes, queries stay within 300 characters, anchor reviews hold their 11 keys, and the
// chosen synthesis sources are distinct, known and within the limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/webanswer/anchor_review.h"
#include "backend/webanswer/answer_faithfulness.h"
#include "backend/webanswer/followup_queries.h"
#include "backend/webanswer/followup_reasons.h"
#include "backend/webanswer/primary_anchor.h"
#include "backend/webanswer/record_identity.h"
#include "backend/webanswer/source_focused_query.h"
#include "backend/webanswer/source_sentences.h"
#include "backend/webanswer/synthesis_rules.h"
#include "backend/webanswer/synthesis_sources.h"
#include "backend/webanswer/trace_sources.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr size_t ANCHOR_REVIEW_KEYS = 11;
constexpr size_t QUERY_LIMIT = 300;

void check_review(const std::optional<kestrane::Json>& review) {
  if (review) check(review->is_object() && review->size() == ANCHOR_REVIEW_KEYS);
}

kestrane::Json parse_or_text(const std::string& text) {
  const kestrane::JsonParse parsed = kestrane::json_loads(text);
  return parsed.ok ? parsed.value : kestrane::Json(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrane;
  if (size == 0) return 0;
  static const long long LIMITS[] = {-1, 0, 1, 3, 50};
  const long long limit = LIMITS[data[0] % 5];
  // Request, trace, review and a free text, separated by U+001F.
  const std::string input =
      sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  std::vector<std::string> parts = split(input, "\x1f", 3);
  parts.resize(4);
  const std::string& request = parts[0];
  const Json trace = parse_or_text(parts[1]);
  const Json review = parse_or_text(parts[2]);
  const std::string& text = parts[3];

  direct_answer_is_source_faithful(text, parts[2], request, parts[1]);
  supporting_quote_can_anchor_review(review, request, text);
  source_sentence_target_terms(request);
  context_confirmed_source_target_terms(request, parts[1]);
  source_context_answer_sentences(parts[1], request);
  target_record_identity_is_explicit(request, review);

  Json turn = trace;
  check_review(target_candidate_anchor_review(request, turn));
  check_review(target_candidate_anchor_review(request, turn, true, review));
  target_allows_primary_anchor_rescue(request, turn);
  primary_anchor_review_signature(request, review);
  primary_target_anchor_has_conflict(request, turn);
  check_review(accepted_primary_target_anchor_review(request, turn));
  answer_ready_followup_reason(request, review, turn);
  target_evidence_value_reason(request, review, turn);

  for (const std::string& query :
       {build_source_focused_followup_query(request, text, turn),
        target_bound_primary_fetch_retry_query(request, text, turn),
        build_evidence_followup_query(request, text, parts[2]),
        compact_source_verification_followup_query(request, text, trace, review, limit)}) {
    check(cp_length(query) <= QUERY_LIMIT);
  }

  usable_synthesis_claim_support(review, trace);
  structurally_safe_partial_synthesis_sources(review, trace);
  qualified_synthesis_review_can_stop(review, request, trace);
  qualified_synthesis_review_needs_completion(review, trace);
  const std::vector<long long> chosen =
      bounded_followup_synthesis_source_numbers(request, trace, review, limit);
  check(static_cast<long long>(chosen.size()) <= std::max(0LL, limit));
  check(std::set<long long>(chosen.begin(), chosen.end()).size() == chosen.size());
  const auto known = trace_results_by_source(trace);
  for (const long long number : chosen) check(known.contains(number));
  return 0;
}
