/*
 * Picks search results whose pages should be fetched, by filtering and scoring them against the
 * terms of the user's request. The request is analysed once, into target, entity, request and
 * action terms plus an intent, and each result is then compared with these sets. Results pass
 * cheap exclusions first, then the authority threshold, then the term tests; the survivors are
 * scored, sorted and cut to the limit. Only the title, URL and snippet are matched, since a result
 * that already has page text is skipped.
 */
#include "backend/webanswer/fetch_candidates.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <string>
#include <vector>

#include "backend/common/ascii.h"
#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/webanswer/action_terms.h"
#include "backend/webanswer/anchor_terms.h"
#include "backend/webanswer/answer_signals.h"
#include "backend/webanswer/evidence_dates.h"
#include "backend/webanswer/source_authority.h"
#include "backend/webanswer/target_contract.h"
#include "backend/webanswer/token_scores.h"
#include "backend/webanswer/trace_sources.h"

namespace kestrane {
namespace {

// A page already read or tried: its source number written as plain ASCII digits that fit
// in 64 bits ("7" and 7 count; "²", 7.0 and "-7" do not).
std::set<long long> attempted_sources(const Json& trace) {
  std::set<long long> attempted;
  const Json& fetches = get(trace, "target_content_fetches");
  if (!fetches.is_array()) return attempted;
  for (const Json& entry : fetches) {
    if (!entry.is_object()) continue;
    // Turning the value into text first lets a number and a digit string go through the same
    // check.
    const std::string text = py_str(get(entry, "source_number"));
    // The empty test is needed because all_of is true for an empty range.
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_ascii_digit)) continue;
    long long number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Digits too large for 64 bits make from_chars report an error, and the entry is ignored.
    if (error == std::errc() && end == text.data() + text.size()) attempted.insert(number);
  }
  return attempted;
}

std::vector<std::string> common_terms(const TermSet& a, const TermSet& b) {
  std::vector<std::string> common;
  // set_intersection needs both inputs sorted the same way, so this relies on the iteration order
  // of TermSet. The shared terms come out in that order too.
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(common));
  return common;
}

// Holds the sort keys beside the finished record, so that ordering does not have to read them back
// out of JSON.
struct Candidate {
  long long source = 0;
  std::string url;
  long long score = 0;
  Json record;
};

}  // namespace

Json target_content_fetch_candidates(std::string_view user_text, const Json& trace,
                                     long long limit) {
  Json out = Json::array();
  if (limit <= 0) return out;

  // The request side, once per call.
  const TermSet target_terms = trace_target_terms(user_text, trace);
  // Too few target terms would make almost no distinction between results, so the call ends with
  // an empty array before any result is examined.
  if (!has_enough_target_terms_for_evidence_anchor(user_text, target_terms)) return out;
  const AuthorityRequest authority = authority_request(user_text);
  const TermSet& entity_terms = authority.entity_terms;
  // Target terms that do not name the entity. They show whether a result is about what was asked,
  // not merely about the right subject.
  TermSet request_terms;
  for (const std::string& term : target_terms) {
    if (!entity_terms.contains(term)) request_terms.insert(term);
  }
  const QueryIntentRequest intent = query_intent_request(user_text);
  // Builds on both the intent and the authority analysis, so it has to follow them.
  const TermSet action_terms = target_anchor_action_terms(
      user_text, target_action_terms(intent.intent_terms, authority.ordered_tokens), entity_terms);
  const bool news_context = trace_has_current_news_overview_review(trace);
  const std::set<long long> attempted = attempted_sources(trace);

  std::vector<Candidate> candidates;
  std::set<std::string> seen_pages;
  const TraceResults results = trace_results_by_source(trace);
  for (const TraceResults::Entry* entry : results.ascending()) {
    const auto& [source, result] = *entry;
    if (attempted.contains(source)) continue;
    const std::string title = text_of(get(result, "title"));
    const std::string url = text_of(get(result, "url"));
    const std::string snippet = text_of(get(result, "snippet"));
    // A non-blank excerpt means page text is already at hand, so a fetch is not proposed.
    if (url.empty() || !strip(text_of(get(result, "page_excerpt"))).empty()) continue;
    std::string key = page_key(url);
    // Keys are stored only for accepted results, at the end of the loop. A result rejected below
    // therefore does not block a later one with the same page key.
    if (seen_pages.contains(key)) continue;
    const int authority_score = target_authority_score(authority, url, title);
    if (authority_score < PRIMARY_AUTHORITY_SCORE) continue;

    // The line breaks keep the last word of one field from running into the first of the next.
    const std::string context = title + "\n" + url + "\n" + snippet;
    const TermSet context_terms = meaningful_target_tokens(context);
    const std::vector<std::string> matched = common_terms(target_terms, context_terms);
    const std::vector<std::string> request_matched = common_terms(request_terms, context_terms);
    const size_t entity_matched = common_terms(entity_terms, context_terms).size();
    const size_t action_matched = common_terms(action_terms, context_terms).size();
    const bool intent_match = source_context_matches_query_intent(intent, context);
    // A matched entity together with a fitting intent, or a news overview trace, stands in for
    // term overlap: it lifts the next two tests.
    const bool primary_intent_entity = entity_matched > 0 && (intent_match || news_context);

    if (matched.size() < 2 && !primary_intent_entity) continue;
    // An empty request set could never match, so the test applies only when there are request
    // terms.
    if (!request_terms.empty() && request_matched.empty() && !primary_intent_entity) continue;
    // A result that matches none of the known entity terms needs an authority score at least 2
    // above the primary threshold.
    if (!entity_terms.empty() && entity_matched == 0 &&
        authority_score < PRIMARY_AUTHORITY_SCORE + 2) {
      continue;
    }

    // The sets overlap on purpose of the weights: a matched request term is also a matched target
    // term and earns 8 + 6 = 14. Three matched terms, two of them request terms, with one entity
    // and one action match give 24 + 12 + 4 + 10 = 50, on top of four times the authority score.
    // Intent and a date or value can add 16 more.
    long long score = 4LL * authority_score + 8LL * static_cast<long long>(matched.size()) +
                      6LL * static_cast<long long>(request_matched.size()) +
                      4LL * static_cast<long long>(entity_matched) +
                      10LL * static_cast<long long>(action_matched);
    if (intent_match) score += 12;
    if (DATE_OR_VALUE_RE.test(context)) score += 4;

    Json record = Json::object();
    record["source_number"] = source;
    record["title"] = title;
    record["url"] = url;
    record["authority_score"] = authority_score;
    record["matched_terms"] = matched;
    // Holds just the request terms found in this result, not the full set.
    record["request_terms"] = request_matched;
    record["intent_match"] = intent_match;
    record["score"] = score;
    candidates.push_back({source, url, score, std::move(record)});
    seen_pages.insert(std::move(key));
  }

  // Sorting waits until every result has been scored, because a later source can outrank an
  // earlier one. Source number and URL settle equal scores, which keeps the order repeatable.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     if (a.score != b.score) return a.score > b.score;
                     if (a.source != b.source) return a.source < b.source;
                     return a.url < b.url;
                   });
  // The early return leaves only positive limits here, so the cast cannot turn a negative number
  // into a huge count.
  const size_t keep = std::min(candidates.size(), static_cast<size_t>(limit));
  for (size_t i = 0; i < keep; ++i) out.push_back(std::move(candidates[i].record));
  return out;
}

}  // namespace kestrane
