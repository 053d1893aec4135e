/*
 * Turns a request, the query already searched and a judge's proposal into the next search query,
 * or into an empty string when none qualifies. The retry after an empty search reuses the bare
 * target phrase and passes it on only if it differs from the current query and still covers the
 * target terms. The evidence-grounded path tries the proposal first, then falls back to adding a
 * year taken from the candidate rows. Both of its outcomes go through
 * compact_followup_query_is_target_preserving, so a year from the rows gets no exemption from the
 * guard.
 */
#include "backend/webanswer/compact_followup_queries.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/webanswer/compact_followup_guards.h"
#include "backend/webanswer/compact_reply_checks.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/intent_flags.h"
#include "backend/webanswer/query_tokens.h"
#include "backend/webanswer/request_focus.h"
#include "backend/webanswer/source_sentences.h"
#include "backend/webanswer/target_contract.h"
#include "backend/webanswer/token_scores.h"
#include "backend/webanswer/trace_sources.h"

namespace kestrane {
namespace {

constexpr size_t MIN_CORROBORATING_HOSTS = 2;
// Taken off the end of the base query before the year goes on.
constexpr std::string_view QUERY_END_CHARS = " ?.!";

// The request's target terms from a contract built afresh (an empty trace holds none).
TermSet request_target_terms(std::string_view user_text) {
  return trace_target_terms(user_text, Json::object());
}

// std::includes needs both sets in the same sorted order. An empty `inner` counts as included in
// anything, so callers rule out empty target terms before they rely on this.
bool includes_all(const TermSet& outer, const TermSet& inner) {
  return std::includes(outer.begin(), outer.end(), inner.begin(), inner.end());
}

// The latest year that rows of at least two sites name and that is not after
// `current_year`.
std::optional<long long> corroborated_year(const Json& candidates, long long current_year) {
  static const Regex YEAR(R"(\b(?:19|20)\d{2}\b)");
  // Hosts are kept as a set, so ten rows from one site still count as one witness for a year.
  std::map<long long, std::set<std::string>> year_hosts;
  if (!candidates.is_array()) return std::nullopt;
  for (const Json& row : candidates) {
    if (!row.is_object()) continue;
    const std::string host = canonical_search_host(get(row, "url"));
    if (host.empty()) continue;
    // The line break keeps digits at the end of the title from fusing with digits at the start of
    // the text into a false year.
    const std::string evidence = text_of(get(row, "title")) + "\n" + text_of(get(row, "text"));
    YEAR.for_each_match(evidence, [&](const RegexMatchView& m) {
      // The last two digits may be any decimal digits; parse_int reads them by value.
      if (const std::optional<long long> year = parse_int(m.group())) {
        year_hosts[*year].insert(host);
      }
      return true;
    });
  }
  std::optional<long long> latest;
  for (const auto& [year, hosts] : year_hosts) {
    // The map runs in ascending order, so the last year assigned is the latest. With 2024 and 2027
    // on two hosts each, 2025 on one host and a current year of 2026, the result is 2024.
    if (year <= current_year && hosts.size() >= MIN_CORROBORATING_HOSTS) latest = year;
  }
  return latest;
}

}  // namespace

std::string compact_unqualified_target_followup_query(std::string_view user_text) {
  const std::string target_text = strip(cleaned_target_text(user_text));
  if (target_text.empty()) return "";
  const TermSet target_literal_terms = normalized_word_terms(target_text);
  const TermSet intent_terms = date_value_intent_terms(user_text);
  std::vector<std::string> parts = {target_text};
  for (const QueryToken& token : query_token_records(user_text)) {
    const std::string& term = token.normalized;
    // Only date words that the target phrase lacks are added, in request order. The search starts
    // after parts[0], the phrase itself, so it compares against words already appended and a word
    // repeated in the request goes in once.
    if (intent_terms.contains(term) && !target_literal_terms.contains(term) &&
        std::find(parts.begin() + 1, parts.end(), term) == parts.end()) {
      parts.push_back(term);
    }
  }
  return cp_prefix(strip(join(parts, " ")), MAX_UNQUALIFIED_TARGET_QUERY_CHARS);
}

std::string empty_search_target_retry_query(std::string_view user_text,
                                            std::string_view current_query) {
  std::string retry = compact_unqualified_target_followup_query(user_text);
  // Case, blanks and punctuation do not make a query new: "Acme deadline?" and "acme deadline"
  // both reduce to "acmedeadline", and no retry is made.
  if (retry.empty() || compact_alnum(retry) == compact_alnum(current_query)) return "";
  const TermSet target_terms = request_target_terms(user_text);
  // A target term counts as kept when any of the three readings of the retry yields it.
  TermSet retry_terms = meaningful_query_tokens(retry);
  retry_terms.merge(normalized_literal_word_terms(retry));
  retry_terms.merge(target_entity_terms(retry));
  if (target_terms.empty() || !includes_all(retry_terms, target_terms)) return "";
  return retry;
}

CompactFollowupQuery evidence_grounded_compact_followup_query(
    std::string_view user_text, std::string_view current_query, std::string_view proposed_query,
    const Json& candidates, const std::optional<LocalTime>& today) {
  const std::string proposed_raw = cleaned_compact_text(proposed_query);
  auto [normalized_proposed, removed_outer_quotes] = normalize_compact_followup_query(proposed_raw);
  // Outer quotes stay only if the user or the current query already used a quoted expression;
  // otherwise a fully quoted proposal is searched without them.
  const bool keep_quotes =
      removed_outer_quotes && (text_has_explicit_balanced_quote_expression(user_text) ||
                               text_has_explicit_balanced_quote_expression(current_query));
  const std::string proposed = keep_quotes ? proposed_raw : normalized_proposed;
  if (compact_followup_query_is_target_preserving(user_text, current_query, proposed)) {
    if (keep_quotes) return {proposed, "model_target_preserving_explicit_quote_syntax"};
    if (removed_outer_quotes) {
      return {proposed, "model_target_preserving_specificity_outer_quotes_removed"};
    }
    return {proposed, "model_target_preserving_specificity"};
  }

  // From here on the proposal has failed the guard, and only a year backed by the rows can still
  // produce a query.
  const TermSet target_terms = request_target_terms(user_text);
  if (target_terms.empty()) return {"", "missing_target_contract"};
  const long long current_year = today ? today->year : local_now().year;
  const std::optional<long long> year = corroborated_year(candidates, current_year);
  if (!year) return {"", "no_independently_corroborated_nonfuture_year"};

  TermSet proposed_terms = meaningful_query_tokens(proposed);
  proposed_terms.merge(target_entity_terms(proposed));
  // A rejected proposal may still serve as the base if it holds every target term; otherwise the
  // current query does. The view points into `proposed` or the caller's text, and both outlive it.
  const std::string_view base_query =
      !proposed.empty() && includes_all(proposed_terms, target_terms) ? std::string_view(proposed)
                                                                      : current_query;
  // End punctuation comes off first, so "Acme Prize date?" with 2025 becomes "Acme Prize date
  // 2025".
  const std::string qualified =
      strip(rstrip_chars(base_query, QUERY_END_CHARS) + " " + std::to_string(*year));
  if (!compact_followup_query_is_target_preserving(user_text, current_query, qualified)) {
    return {"", "grounded_year_query_failed_target_contract"};
  }
  return {qualified, "independent_evidence_year_specificity_repair"};
}

}  // namespace kestrane
