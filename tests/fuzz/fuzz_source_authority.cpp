// Random requests, URLs, titles, traces and reviews through the source authority, trace
// readers, page-fetch candidates, fetch retry check, review enrichment and coverage checks:
// nothing throws or crashes, scores stay among the values the rules give, candidates are
// primary and in order, and readers leave their input unchanged.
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
#include "backend/webanswer/fetch_candidates.h"
#include "backend/webanswer/fetch_retry.h"
#include "backend/webanswer/review_enrichment.h"
#include "backend/webanswer/source_authority.h"
#include "backend/webanswer/source_hosts.h"
#include "backend/webanswer/term_coverage.h"
#include "backend/webanswer/trace_queries.h"
#include "backend/webanswer/trace_sources.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Text that does not parse becomes a JSON string, so the readers also get traces and reviews that
// are not objects.
kestrane::Json as_json(const std::string& text) {
  const kestrane::JsonParse parsed = kestrane::json_loads(text);
  return parsed.ok ? parsed.value : kestrane::Json(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrane;
  // Fields separated by U+001F: request, url, title, trace JSON, review JSON.
  const std::string text =
      sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  // At most four cuts, then padding to five fields. An input with a single separator gives a
  // request and a url, with the title, trace and review texts empty. Empty input needs no early
  // return, as all five fields are then empty.
  std::vector<std::string> fields = split(text, "\x1f", 4);
  fields.resize(5);
  const std::string& request = fields[0];
  const std::string& url = fields[1];
  const std::string& title = fields[2];
  const Json trace = as_json(fields[3]);
  const Json review = as_json(fields[4]);

  // The totals the scoring rules can add up to; a 1, 3 or 12 means a combination that should not
  // occur. Changing a rule's weight means working this set out again.
  static const std::set<int> SCORES = {0, 2, 4, 6, 8, 9, 10, 11, 13};
  const int score = target_authority_score(request, url, title);
  check(SCORES.contains(score));
  // Reducing a request to its authority form must not change the score, so callers may pass either
  // form.
  check(target_authority_score(authority_request(request), url, title) == score);
  // The yes or no answer has to agree exactly with the threshold on the score, in both directions.
  check(is_likely_primary_record_url_for_target(request, url, title) ==
        (score >= PRIMARY_AUTHORITY_SCORE));
  const std::string host = url_host(url);
  check(is_valid_utf8(host));
  is_likely_primary_record_url(url);
  for (char c : registrable_domain_label(host))
    check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
  named_entity_initialism_domain_match(request, url, title);

  // Compared as text: NaN values are not equal to themselves.
  const std::string trace_before = json_dumps(trace);
  // Both snapshots are taken before the first reader runs and compared again at the very end,
  // which covers the calls in between.
  const std::string review_before = json_dumps(review);
  for (const Json& source : answer_sources_from_trace(trace)) check(source.size() == 3);
  primary_search_query(trace);
  latest_search_failed_without_results(trace);
  trace_has_current_news_overview_review(trace);
  canonical_search_host(trace);
  failed_primary_target_fetch_requires_retry(trace);
  initial_trace_query(trace);
  trace_target_text(request, trace);

  // Enriching twice from the same inputs must give the same text, so the result cannot depend on
  // state left by the first call.
  const Json enriched = enrich_result_review_from_trace(review, request, trace);
  check(json_dumps(enrich_result_review_from_trace(review, request, trace)) ==
        json_dumps(enriched));
  // Only an object review is promised a supporting_sources array; for other types the lookup
  // itself would not be valid.
  if (review.is_object()) check(enriched["supporting_sources"].is_array());
  const std::string authority = source_authority_from_trace(request, review, trace);
  // Empty is a legal third outcome, for when the trace settles no authority.
  check(authority.empty() || authority == "primary" || authority == "third_party");
  check(is_valid_utf8(supporting_evidence_text(review, trace)));
  direct_answer_is_uncertain(title);

  // Gives limits from -1 to 9: a size of 10 gives 9 and a size of 11 gives -1. The cast comes
  // before the subtraction because an unsigned 0 - 1 would wrap to a huge number.
  const long long limit = static_cast<long long>(size % 11) - 1;
  const Json candidates = target_content_fetch_candidates(request, trace, limit);
  // A negative limit counts as zero, so it must yield no candidates rather than an unlimited list.
  check(static_cast<long long>(candidates.size()) <= std::max(limit, 0LL));
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Json& c = candidates[i];
    check(c.size() == 8 && c["authority_score"].get<int>() >= PRIMARY_AUTHORITY_SCORE);
    // Scores may not rise along the list; equal neighbours are allowed.
    if (i > 0) check(candidates[i - 1]["score"].get<long long>() >= c["score"].get<long long>());
  }
  const std::string coverage = request_term_coverage_reason(request, review, trace);
  check(coverage.empty() || coverage == MISSING_REQUEST_TERMS_REASON);
  compact_semantic_target_coverage_is_explicit(request, review, trace);
  // Has to stay after the last reader, or a change made by a later call would go unnoticed.
  check(json_dumps(trace) == trace_before && json_dumps(review) == review_before);
  return 0;
}
