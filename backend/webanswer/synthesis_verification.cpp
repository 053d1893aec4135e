/*
 * Builds the prompt that asks a model whether mapped claims answer part of the request, reads its
 * one-line verdict, and applies two rules to review JSON. The prompt builder and the parser are a
 * pair: the line the one demands is the line the other accepts. The two review rules call no model
 * and work only on the JSON passed to them. No result is kept between calls.
 */
#include "backend/webanswer/synthesis_verification.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "backend/common/ascii.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/hygiene/control_tokens.h"
#include "backend/webanswer/cited_context.h"
#include "backend/webanswer/prompt_lines.h"
#include "backend/webanswer/review_labels.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/supporting_sources.h"
#include "backend/webanswer/synthesis_rules.h"

namespace kestrane {
namespace {

constexpr std::string_view VERIFICATION_INSTRUCTIONS =
    R"txt(This is a narrow safety classification, not an answer. Decide whether at least one mapped claim, as supported by its cited source text, gives useful information about the same subject, entity, audience, and general kind of information the user requested. Incomplete breadth or a missing exact period, schedule, or facet can still be a partial target match. A shared name alone is not enough. Return false for a wrong namesake, entity, audience, category, lifecycle action, or claims that answer no useful part of the request.)txt";

constexpr std::string_view VERIFICATION_OUTPUT_HEADER = "Output exactly one line and nothing else:";
// The pattern in parse_partial_synthesis_target_verification spells this key again, so both must
// change together or replies that follow the prompt read as false.
constexpr std::string_view VERIFICATION_PROTOCOL_LINE = "PARTIAL_TARGET_MATCH: true|false";

// Both tests want a real JSON boolean: null or the string "true" is neither true nor false, so one
// test is not the negation of the other.
bool is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }
bool is_false(const Json& value) { return value.is_boolean() && !value.get<bool>(); }

}  // namespace

std::string build_partial_synthesis_target_verification_prompt(std::string_view user_text,
                                                               std::string_view search_context,
                                                               const Json& evidence_review,
                                                               const Json& trace) {
  std::vector<long long> cited_sources;
  std::vector<std::string> claim_lines;
  for (const Json& claim : usable_synthesis_claim_support(evidence_review, trace)) {
    const std::vector<long long> sources = parse_source_numbers(get(claim, "sources"));
    for (long long source : sources) {
      // Sources keep the order of first citation and repeats are dropped: claims citing 2, 5 and
      // then 5, 1 give 2, 5, 1.
      if (std::find(cited_sources.begin(), cited_sources.end(), source) == cited_sources.end()) {
        cited_sources.push_back(source);
      }
    }
    claim_lines.push_back("- " + text_of(get(claim, "claim")) + " (" + citation_list(sources) +
                          ")");
  }
  const std::string source_context =
      cited_sources.empty() ? std::string() : cited_source_context(search_context, cited_sources);

  return concat_texts({"User request:\n", user_text, "\n\nMapped claims:\n",
                       join(claim_lines, "\n"), "\n\nCited source text:\n", source_context, "\n\n",
                       VERIFICATION_INSTRUCTIONS, "\n\n", VERIFICATION_OUTPUT_HEADER, "\n",
                       VERIFICATION_PROTOCOL_LINE});
}

bool parse_partial_synthesis_target_verification(const Json& text) {
  static const Regex PROTOCOL_LINE(R"(PARTIAL_TARGET_MATCH\s*:\s*(true|false)\s*\.?)",
                                   RX_IGNORECASE);
  const std::string reply = strip(clean_for_history(text_of(text)));
  const std::optional<RegexMatch> match = PROTOCOL_LINE.fullmatch(reply);
  // The group holds the bare word without the full stop, and it is lowered because the pattern
  // ignores case: "TRUE." compares as "true".
  return match && ascii_lower(match->group(1)) == "true";
}

// The result points at the caller's own object, so that object must outlive each use of the
// pointer.
const Json* retain_uninvalidated_synthesis_claims(const Json* earlier_review,
                                                  const Json* later_review) {
  if (earlier_review == nullptr || !truthy(*earlier_review)) return nullptr;
  const Json none;
  const Json& later = later_review == nullptr ? none : *later_review;
  // Only an explicit false rejects the target; a null here leaves the earlier claims standing.
  if (is_false(get(later, "target_match"))) return nullptr;
  if (!normalized_claim_issues(get(later, "unsupported_or_speculative_claims")).empty()) {
    return nullptr;
  }
  return earlier_review;
}

// Coverage must be explicitly false, so a review that claims full coverage does not qualify, nor
// does one whose "missing" text is only blanks.
bool usable_partial_synthesis_can_skip_repair(const Json& evidence_review, const Json& trace) {
  return truthy(evidence_review) && get(evidence_review, "parse_status") == "json" &&
         review_is_synthesis(evidence_review) && is_true(get(evidence_review, "target_match")) &&
         is_false(get(evidence_review, "coverage_complete")) &&
         !strip(text_of(get(evidence_review, "missing"))).empty() &&
         normalized_claim_issues(get(evidence_review, "unsupported_or_speculative_claims"))
             .empty() &&
         review_has_usable_synthesis_claims(evidence_review, trace);
}

}  // namespace kestrane
