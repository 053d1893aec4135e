/*
 * Covers both ends of a small exchange with the model that fills open fields of a partial
 * synthesis review: it writes the prompt, reads the reply and merges the result. The steps form a
 * chain. The builder returns the prompt together with the role sources it asked about, the parser
 * needs that same list to know which role lines to demand, and the merge takes only a completion
 * the parser marked "protocol". One line out of form rejects the whole reply, so no half-read
 * reply reaches the review.
 */
#include "backend/webanswer/synthesis_completion.h"

#include <algorithm>
#include <map>
#include <set>

#include "backend/common/ascii.h"
#include "backend/common/clip.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/hygiene/control_tokens.h"
#include "backend/webanswer/prompt_lines.h"
#include "backend/webanswer/review_enrichment.h"
#include "backend/webanswer/review_labels.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/source_roles.h"
#include "backend/webanswer/synthesis_rules.h"
#include "backend/webanswer/trace_sources.h"

namespace kestrane {
namespace {

// Ends in a space, as ROLE_INSTRUCTIONS does, because the next paragraph is appended directly
// behind it.
constexpr std::string_view COMPLETION_INSTRUCTIONS =
    R"txt(This is a narrow schema-completion check, not an answer and not a chance to add claims. TARGET_MATCH is TRUE only if the mapped claims concern the same subject, entity, audience, actions, and kind of information requested; otherwise FALSE. COVERAGE_COMPLETE is TRUE only if these mapped claims cover the important requested facets; when the named gap remains material, use FALSE. )txt";
constexpr std::string_view ROLE_INSTRUCTIONS =
    R"txt(For each requested SOURCE_ROLE field, classify what the shown source actually is: PRIMARY_RECORD for an authoritative record; DIRECT_STATEMENT for the subject/provider's own statement or program page; ESTABLISHED_REPORTING for direct reputable reporting; DERIVATIVE_ROUNDUP for repackaged summaries; OPINION_ANALYSIS for commentary or predictions; GENERIC_BACKGROUND for evergreen context; UNKNOWN when the shown text is insufficient. )txt";
constexpr std::string_view COMPLETION_OUTPUT_LINES =
    "Every listed field is required. Output exactly these lines and nothing else:\n"
    "TARGET_MATCH: TRUE|FALSE\n"
    "COVERAGE_COMPLETE: TRUE|FALSE";
// Each name offered here has to normalise to a member of SOURCE_ROLES, or the parser would reject
// a reply that uses it.
constexpr std::string_view ROLE_ALTERNATIVES =
    "PRIMARY_RECORD|DIRECT_STATEMENT|ESTABLISHED_REPORTING|DERIVATIVE_ROUNDUP|OPINION_ANALYSIS|"
    "GENERIC_BACKGROUND|UNKNOWN";

constexpr size_t SOURCE_TITLE_LIMIT = 180;
constexpr size_t SOURCE_EVIDENCE_LIMIT = 650;
constexpr size_t COMPLETION_RAW_TEXT_LIMIT = 1200;
// Used both to write the requested keys and to recognise them. It has to stay upper case, since
// keys are upper-cased before they are compared with it.
constexpr std::string_view ROLE_KEY_PREFIX = "SOURCE_ROLE_";

// Changes only ASCII a to z, whatever the locale: 'a' is 97 and becomes 65, 'A'. Other bytes pass
// through.
std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (is_ascii_lower(c)) c = static_cast<char>(c - 32);
  }
  return upper;
}

// The reply without control tokens, hidden thinking and one enclosing fence.
std::string cleaned_completion_reply(const Json& text) {
  static const Regex OPENING_FENCE(R"(^```(?:text|json)?\s*)", RX_IGNORECASE);
  // Trimmed before the fence is looked for, because the pattern matches only at the very start and
  // leading white space would hide the backticks.
  std::string reply = strip(clean_for_history(text_of(text)));
  reply = strip(OPENING_FENCE.sub(reply, "", 1));
  // The closing backticks and the white space before them, on a trimmed text.
  if (reply.ends_with("```")) reply.resize(reply.size() - 3);
  return strip(reply);
}

// The source number of a "SOURCE_ROLE_<digits>" key; nullopt for any other key and for
// digits too large for a 64-bit number.
std::optional<long long> role_key_source(std::string_view key) {
  if (!key.starts_with(ROLE_KEY_PREFIX)) return std::nullopt;
  const std::string_view digits = key.substr(ROLE_KEY_PREFIX.size());
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_ascii_digit)) {
    return std::nullopt;
  }
  // Drops leading zeros: "007" becomes "7". For "000" no other digit is found, the minimum is the
  // full length, and the empty rest is read as "0". SOURCE_ROLE_03 and SOURCE_ROLE_3 therefore
  // name the same source, and a reply with both is refused as a repeat.
  const size_t significant = std::min(digits.find_first_not_of('0'), digits.size());
  return parse_int(digits.substr(significant).empty() ? "0" : digits.substr(significant));
}

// `reply` is the text after cleaning, without fence and control tokens, not the model's raw
// output.
Json rejected_completion(const std::string& reply) {
  return {{"parse_status", "invalid_protocol"}, {"raw_text", reply}};
}

}  // namespace

QualifiedSynthesisCompletionPrompt build_qualified_synthesis_completion_prompt(
    std::string_view user_text, const Json& evidence_review, const Json& trace) {
  const std::vector<long long> safe_sources =
      structurally_safe_partial_synthesis_sources(evidence_review, trace);
  std::vector<long long> role_sources =
      qualified_synthesis_completion_role_sources(evidence_review, trace);
  const TraceResults results = trace_results_by_source(trace);

  std::vector<std::string> claim_lines;
  for (const Json& claim : usable_synthesis_claim_support(evidence_review, trace)) {
    claim_lines.push_back("- " + text_of(get(claim, "claim")) + " (" +
                          text_of(get(claim, "status")) + "; " +
                          citation_list(parse_source_numbers(get(claim, "sources"))) + ")");
  }

  std::vector<std::string> source_lines;
  // Stands for a source that the trace results lack. It is declared outside the loop because
  // `result` is a reference and needs a living object; such a source still gets its two lines.
  const Json no_result;
  for (long long source : safe_sources) {
    const auto found = results.find(source);
    const Json& result = found == results.end() ? no_result : found->second;
    const Json& url = get(result, "url");
    // A url that is not a string is replaced by empty text before it is canonicalised.
    std::string host = canonical_search_host(url.is_string() ? url : Json(""));
    if (host.empty()) host = "unknown";
    source_lines.push_back("SOURCE " + std::to_string(source) + " | " + host + " | " +
                           clip_trace_text(get(result, "title"), SOURCE_TITLE_LIMIT));
    // Snippet and page excerpt are joined before clipping, so they share one limit and a long
    // snippet leaves little room for the excerpt.
    source_lines.push_back("Evidence: " + clip_trace_text(text_of(get(result, "snippet")) + " " +
                                                              text_of(get(result, "page_excerpt")),
                                                          SOURCE_EVIDENCE_LIMIT));
  }

  std::vector<std::string> role_lines;
  for (long long source : role_sources) {
    role_lines.push_back(std::string(ROLE_KEY_PREFIX) + std::to_string(source) + ": " +
                         std::string(ROLE_ALTERNATIVES));
  }

  const std::string missing = text_of(get(evidence_review, "missing"));
  // The named gap comes first and the sufficiency reason only stands in for it. With neither, the
  // heading stays in the prompt with nothing under it.
  const std::string gap =
      missing.empty() ? text_of(get(evidence_review, "sufficiency_reason")) : missing;

  std::string prompt =
      concat_texts({"User request:\n", user_text, "\n\nMapped claims:\n", join(claim_lines, "\n"),
                    "\n\nCited source text:\n", join(source_lines, "\n"),
                    "\n\nKnown coverage gap:\n", gap, "\n\n", COMPLETION_INSTRUCTIONS});
  if (!role_sources.empty()) prompt += ROLE_INSTRUCTIONS;
  prompt += COMPLETION_OUTPUT_LINES;
  // COMPLETION_OUTPUT_LINES ends without a line feed, so one is added only when role lines follow.
  // The role lines then continue the list of exact output lines, which is why they come last.
  if (!role_sources.empty()) {
    prompt += "\n";
    prompt += join(role_lines, "\n");
  }
  // The list handed back is the one the role lines were written from, so the parser demands the
  // very sources the prompt named.
  return {std::move(prompt), std::move(role_sources)};
}

// Lines may come in any order and blank ones are ignored. Everything else must be a requested
// field, given once, with a permitted value.
Json parse_qualified_synthesis_completion(const Json& text,
                                          const std::vector<long long>& role_sources) {
  // Used with fullmatch, so the value must be one word with nothing after it: "target_match: true"
  // passes, since case is levelled below, but "TARGET_MATCH: TRUE." fails on the full stop.
  static const Regex PROTOCOL_LINE(R"(([A-Za-z0-9_]+)\s*:\s*([A-Za-z_]+))");
  const std::string reply = cleaned_completion_reply(text);
  const std::set<long long> requested(role_sources.begin(), role_sources.end());
  // An optional tells "not seen yet" from any value, so a second line for the same field is
  // refused even when it repeats the first.
  std::optional<std::string> target_match;
  std::optional<std::string> coverage_complete;
  std::map<long long, std::string> roles;

  for (const std::string& raw_line : splitlines(reply)) {
    const std::string line = strip(raw_line);
    if (line.empty()) continue;
    const std::optional<RegexMatch> match = PROTOCOL_LINE.fullmatch(line);
    if (!match) return rejected_completion(reply);
    const std::string key = ascii_upper(match->group(1));
    const std::string value = ascii_upper(match->group(2));
    if (key == "TARGET_MATCH" || key == "COVERAGE_COMPLETE") {
      std::optional<std::string>& slot = key == "TARGET_MATCH" ? target_match : coverage_complete;
      if (slot) return rejected_completion(reply);
      // Stored unchecked; whether it is TRUE or FALSE is tested after the loop, together with
      // missing fields.
      slot = value;
      continue;
    }
    const std::optional<long long> source = role_key_source(key);
    // Refuses a key that is not a role key, a source nobody asked about and a source already
    // answered.
    if (!source || !requested.count(*source) || roles.count(*source)) {
      return rejected_completion(reply);
    }
    // The empty default marks a word outside SOURCE_ROLES, so it is not mistaken for a role.
    std::string role = normalize_review_label(Json(value), SOURCE_ROLES, "");
    if (role.empty()) return rejected_completion(reply);
    roles.emplace(*source, std::move(role));
  }

  const auto is_verdict = [](const std::optional<std::string>& value) {
    return value && (*value == "TRUE" || *value == "FALSE");
  };
  // Comparing sizes is enough, because each stored role was already checked to be requested and
  // not repeated. With sources 2 and 5 requested and only 2 answered, 1 differs from 2 and the
  // reply is refused.
  if (!is_verdict(target_match) || !is_verdict(coverage_complete) ||
      roles.size() != requested.size()) {
    return rejected_completion(reply);
  }
  // The map is ordered by source number, so the roles come out ascending whatever order the reply
  // used.
  Json source_roles = Json::array();
  for (const auto& [source, role] : roles) {
    source_roles.push_back({{"source", source}, {"role", role}});
  }
  return {{"parse_status", "protocol"},
          {"target_match", *target_match == "TRUE"},
          {"coverage_complete", *coverage_complete == "TRUE"},
          {"source_roles", std::move(source_roles)},
          {"raw_text", clip_trace_text(reply, COMPLETION_RAW_TEXT_LIMIT)}};
}

std::optional<Json> apply_qualified_synthesis_completion(const Json& evidence_review,
                                                         const Json& completion,
                                                         std::string_view user_text,
                                                         const Json& trace) {
  if (get(completion, "parse_status") != "protocol") return std::nullopt;
  const Json& target_match = get(completion, "target_match");
  const Json& coverage_complete = get(completion, "coverage_complete");
  // The parser always gives booleans; a hand-made record without them fills nothing.
  if (!target_match.is_boolean() || !coverage_complete.is_boolean()) return std::nullopt;
  // Only a boolean in the review counts as decided. If the review holds true and the completion
  // false, the merge is refused; if the review left the field unset, that same false is accepted.
  for (const auto& [field, completed] :
       {std::pair{"target_match", &target_match}, {"coverage_complete", &coverage_complete}}) {
    const Json& decided = get(evidence_review, field);
    if (decided.is_boolean() && decided != *completed) return std::nullopt;
  }

  // The order of the two loops matters: emplace leaves an existing key alone, so the review's
  // roles go in first and the completion only fills gaps. If the review has a role for 4 and the
  // completion gives 4 and 6, only 6 is added.
  std::map<long long, std::string> roles;
  for (const Json& entry : normalized_source_roles(get(evidence_review, "source_roles"))) {
    roles.emplace(int_of(get(entry, "source")), text_of(get(entry, "role")));
  }
  const Json& filled = get(completion, "source_roles");
  if (filled.is_array()) {
    for (const Json& item : filled) {
      const Json& source = get(item, "source");
      if (!source.is_number_integer()) continue;
      std::string role = text_of(get(item, "role"));
      roles.emplace(int_of(source), role.empty() ? "unknown" : std::move(role));
    }
  }
  Json source_roles = Json::array();
  for (const auto& [source, role] : roles) {
    source_roles.push_back({{"source", source}, {"role", role}});
  }

  // Edits a copy, so the caller's review stays unchanged. A review that is not a map starts from
  // an empty one.
  Json merged = evidence_review.is_object() ? evidence_review : Json::object();
  merged["target_match"] = target_match;
  merged["coverage_complete"] = coverage_complete;
  merged["source_roles"] = std::move(source_roles);
  // Keeps a record of what the completion said, including roles that gave way to one the review
  // already had.
  merged["schema_completion"] = {
      {"target_match", target_match},
      {"coverage_complete", coverage_complete},
      {"filled_source_roles", filled.is_array() ? filled : Json::array()}};
  // Enrichment comes last so that it works on the filled fields.
  return enrich_result_review_from_trace(merged, user_text, trace);
}

}  // namespace kestrane
