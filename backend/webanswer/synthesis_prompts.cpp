/*
 * Writes the prompts for model-written overviews at three levels of evidence: a full synthesis, a
 * qualified one resting on usable claims, and one that leans on the source text itself. All share
 * a layout: request, date and framing, then evidence blocks, then the answering rules, joined by
 * blank lines. Source numbers from the review select the grounding blocks, and claims and roles
 * become list lines beside them. The two fallbacks also tell the model why the full overview was
 * not accepted and what remains uncovered. The caller chooses the level; the builders do not test
 * whether it fits.
 */
#include "backend/webanswer/synthesis_prompts.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "backend/common/clip.h"
#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/webanswer/cited_context.h"
#include "backend/webanswer/claim_support.h"
#include "backend/webanswer/prompt_lines.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/source_roles.h"
#include "backend/webanswer/supporting_sources.h"
#include "backend/webanswer/synthesis_rules.h"
#include "backend/webanswer/system_prompts.h"
#include "backend/webanswer/trace_sources.h"

namespace kestrane {
namespace {

constexpr std::string_view SYNTHESIS_FRAMING =
    R"txt(This is an open-ended overview question. No single source answers it on its own, so synthesize across the grounding sources below.)txt";
// Refers to the "reviewed claim support map", which is the heading build_synthesis_answer_prompt
// gives that block. Text and heading have to change together. The words "when present" matter,
// because the block is left out when no claim line remains.
constexpr std::string_view SYNTHESIS_CLOSING =
    R"txt(Write a concise, well-organized overview that brings together the main relevant points across these sources. Group related developments together and do not fixate on a single item or headline. Lead with the most significant and most recent developments. Use only facts present in the grounding sources; do not add details from training memory, and if the coverage is thin say so plainly instead of filling the gap. Use the reviewed claim support map when present: every major claim in the answer should come from that map or from the cited grounding source text. Preserve claim status exactly: weave natural source attribution into claims marked reported rather than presenting them as settled fact, and label genuinely speculative claims as speculation. Do not repeat status labels or append the same uncertainty boilerplate to every sentence. Do not call a claim confirmed unless its own mapped sources show an official/primary or direct source, or multiple established reporting sources. Do not use generic biography, company-list, strategy-lesson, or evergreen background filler unless the cited current evidence makes that background directly newsworthy. Use citations as quiet support at the end of the sentences they support, citing only source numbers present in the grounding sources, and do not invent citation numbers. Answer naturally, like a normal chatbot responding directly to the user. Do not call tools or output WEB_SEARCH here. Do not narrate the retrieval process. Never say phrases like 'the search results say', 'the search results show', 'based on the search results', 'according to the search results', 'the sources say', or 'the grounding context says'. Do not start with 'Based on' and do not mention retrieval, search results, grounding context, tool output, or sources as a setup phrase. )txt";
constexpr std::string_view FLAGGED_CLAIMS_HEADING =
    R"txt(Claims or angles the evidence review flagged as unsupported, speculative, or non-central; do not state these as facts unless the grounding text below directly supports them:)txt";

constexpr std::string_view QUALIFIED_FRAMING =
    R"txt(The evidence review found usable claim-level support but did not meet the stricter contract for an unqualified overview. Give the user the best useful answer supported by the evidence instead of a generic refusal.)txt";
// Points back to "the claim map above", "source numbers shown above" and the requested coverage
// slots, so this text has to follow those blocks.
constexpr std::string_view QUALIFIED_CLOSING =
    R"txt(Lead with the useful supported facts. Every factual statement must be supported by the claim map and cited grounding text; omit unsupported details. When official or primary pages describe the provider's own programs, schedules, services, or participation options, those first-party facts may be stated as official without an independent publisher, but do not extend that authority to external impacts, disputes, or claims about other parties. For broad news supported only by derivative, fan, opinion, or otherwise weak sources, use natural source attribution for material claims (for example, name the publisher that reports the claim) rather than presenting them as verified consensus. Do not repeatedly call such information provisional or append a generic 'not independently confirmed' disclaimer. Add one short, specific uncertainty note only when a consequential claim is disputed, rumor-like, conflicts with another source, or could materially mislead the user. Compare the user's requested coverage and any requested coverage slots with the usable claim map. If the map covers only part of the request, still give the supported information and identify the uncovered part in one short, natural sentence. If an exact requested schedule, date, eligibility rule, or current detail is unavailable, state that precise limitation without turning the whole answer into a refusal. Separate specifically confirmed upcoming items from recurring, general, past, reported, or speculative items. Never invent dates, events, eligibility, current status, or availability, and never imply that a recurring or past offering is confirmed for the requested period. Do not output the generic 'not enough information' or 'could not verify from sufficiently reliable, independent sources' refusal when the claim map above contains usable supported facts. Use citations at the ends of the sentences they support, cite only source numbers shown above, and do not invent citation numbers. Answer directly and naturally. Do not mention internal review contracts, retrieval, grounding context, tool output, or search results. )txt";

constexpr std::string_view SOURCE_GROUNDED_FRAMING =
    R"txt(The structured reviewer identified relevant sources but did not return a usable claim map or a complete overview. Read the shown source text itself and give the user the most useful partial answer it directly supports instead of a generic refusal.)txt";
// Unlike the qualified closing, this one does not rely on a claim map, since that block may be
// absent here. It ties each fact to the grounding text and lets the model offer recurring or past
// options, as long as they are kept apart and marked as not confirmed.
constexpr std::string_view SOURCE_GROUNDED_CLOSING =
    R"txt(Use only concrete facts explicitly present in the grounding text and cite every factual sentence with its source number. Prefer official or primary evidence for a provider's own programs, schedules, services, rules, and participation options. If only weaker sources support a material claim, use natural source attribution rather than awkward repeated disclaimers or presenting it as verified consensus. Answer supported parts of the request first, then identify any important uncovered part in one short, natural sentence. When an exact requested period is unavailable but the sources show relevant recurring, general, or past opportunities, include those useful options in a clearly separated part of the answer and say briefly that they are not confirmed for the requested period. Do not collapse the answer to only a program description and a limitation when the grounding text contains other concrete, relevant opportunities. Do not invent dates, events, eligibility, current status, availability, causation, or consensus. Do not turn recurring, general, or past offerings into confirmed upcoming events. If the grounding text contains no useful fact that answers any part of the request, state the exact missing fact; otherwise do not output a generic 'not enough information' refusal. Answer directly and naturally. Do not mention internal review contracts, retrieval, grounding context, tool output, or search results. )txt";

constexpr std::string_view REASON_PREFIX = "Why the full overview contract was not met: ";
// Applies to the reason alone; REASON_PREFIX comes on top of it.
constexpr size_t REASON_LIMIT = 180;
// Applies to each note by itself: the coverage slots, the limitation and the coverage assessment.
constexpr size_t REVIEW_NOTE_LIMIT = 700;

// "User question:" with the request, today's date and the prompt's framing paragraph.
std::vector<std::string> opening_blocks(std::string_view user_text, std::string_view framing) {
  return {concat_texts({"User question:\n", user_text}), current_local_date_line(),
          std::string(framing)};
}

// The status is passed in rather than read from the claim, because two of the builders show a
// presentation status that may differ from the recorded one. The sources are passed in too, since
// the full synthesis may have dropped some of them.
std::string claim_line(const Json& claim, std::string_view status,
                       const std::vector<long long>& sources) {
  return concat_texts(
      {"- ", text_of(get(claim, "claim")), " (", status, "; ", citation_list(sources), ")"});
}

// Source 3 with the role "unknown" becomes "- [3]: unknown".
std::string role_line(long long source, std::string_view role) {
  return concat_texts({"- [", std::to_string(source), "]: ", role});
}

// "Heading:" and its lines; with no lines the heading and its line feed alone.
std::string listed_block(std::string_view heading, const std::vector<std::string>& lines) {
  return concat_texts({heading, "\n", join(lines, "\n")});
}

// Adds no separator, so each closing paragraph has to end in a space of its own or its last
// sentence would run into the date guidance.
std::string closing(std::string_view paragraph) {
  return concat_texts({paragraph, DATE_RECONCILIATION_GUIDANCE});
}

// Role lines for the cited sources in citation order, "unknown" where the map has none.
std::vector<std::string> cited_role_lines(const std::vector<long long>& sources,
                                          const SourceRoleMap& roles) {
  std::vector<std::string> lines;
  for (long long source : sources) {
    const std::string* role = roles.find(source);
    // The conditional builds a temporary string that lives until the end of this statement, long
    // enough for role_line to copy it into the new line.
    lines.push_back(role_line(source, role == nullptr ? "unknown" : *role));
  }
  return lines;
}

// The distinct sources of the usable claims, in order of first citation.
std::vector<long long> usable_claim_sources(const Json& claims) {
  // Claims citing 4, 2 and then 2, 7 give 4, 2, 7. This order carries over to the role lines of
  // the qualified prompt.
  std::vector<long long> sources;
  for (const Json& claim : claims) {
    for (long long source : parse_source_numbers(get(claim, "sources"))) {
      if (std::find(sources.begin(), sources.end(), source) == sources.end()) {
        sources.push_back(source);
      }
    }
  }
  return sources;
}

// The cited blocks, or the whole grounding text when nothing is cited.
std::string fallback_context(std::string_view search_context,
                             const std::vector<long long>& sources) {
  return sources.empty() ? std::string(search_context)
                         : cited_source_context(search_context, sources);
}

// The fallbacks' reason line, and the coverage slots and limitation the review names.
struct FallbackNotes {
  // Holds at least the prefix, so the builders add it untested. The other two fields may be empty
  // and are tested before use.
  std::string reason;
  std::string target_slots;
  std::string limitation;
};

// The limitation is the first filled field of the three, in the order listed: a named gap goes
// before a general note, and the mismatch reason comes last.
FallbackNotes fallback_notes(const Json& review, std::string_view rejection_reason) {
  return {concat_texts({REASON_PREFIX, clip_trace_text(rejection_reason, REASON_LIMIT)}),
          clip_trace_text(get(review, "target_slots"), REVIEW_NOTE_LIMIT),
          clip_trace_text(
              first_truthy(review, {"missing", "insufficient_answer_note", "mismatch_reason"}),
              REVIEW_NOTE_LIMIT)};
}

}  // namespace

// Of the three builders, this one takes all normalised claims that still have a source, not just
// the usable ones, and passes on the claims the review flagged.
std::string build_synthesis_answer_prompt(std::string_view user_text,
                                          std::string_view search_context,
                                          const Json& evidence_review, const Json& trace) {
  const std::vector<long long> sources = review_supporting_sources(evidence_review, trace);
  std::string synthesis_context =
      sources.empty() ? std::string() : cited_source_context(search_context, sources);
  // The whole grounding text is used both when nothing is cited and when the cited blocks turn out
  // blank, so whatever the search supplied still reaches the model.
  if (strip(synthesis_context).empty()) synthesis_context = std::string(search_context);

  const SourceRoleMap roles = source_role_map(evidence_review, trace);
  std::vector<std::string> claim_lines;
  const Json claim_support = normalized_claim_support(get(evidence_review, "claim_support"));
  if (!claim_support.empty()) {
    const TraceResults traced = trace_results_by_source(trace);
    for (const Json& record : claim_support) {
      std::vector<long long> claim_sources = parse_source_numbers(get(record, "sources"));
      // With a trace, sources it did not return are struck from the claim: 1 and 9 against a trace
      // of 1 to 3 leave 1. A null trace means there is nothing to check against, so all stay.
      if (!trace.is_null()) {
        std::erase_if(claim_sources, [&](long long source) { return !traced.contains(source); });
      }
      // A claim left with no source is dropped, so the map shows no claim without a citation.
      if (claim_sources.empty()) continue;
      // Computed after the filter above, so that the status shown rests on the sources still cited
      // beside it. Moving it earlier would let a struck source influence the status.
      const std::string status = synthesis_claim_presentation_status(
          user_text, get(record, "status"), claim_sources, roles, trace);
      claim_lines.push_back(claim_line(record, status, claim_sources));
    }
  }

  std::vector<std::pair<long long, std::string>> sorted_roles = roles.entries();
  // Sorting by source number makes the listing independent of the order in which the role map
  // holds its entries.
  std::sort(sorted_roles.begin(), sorted_roles.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> role_lines;
  // Lists each role the map knows, whether or not a claim cites the source; the fallback prompts
  // list the roles of their selected sources instead.
  for (const auto& [source, role] : sorted_roles) role_lines.push_back(role_line(source, role));

  std::vector<std::string> issue_lines;
  for (const Json& issue :
       normalized_claim_issues(get(evidence_review, "unsupported_or_speculative_claims"))) {
    const std::string problem = text_of(get(issue, "problem"));
    // Without a problem the brackets are left out too: "- claim" rather than "- claim ()".
    issue_lines.push_back("- " + text_of(get(issue, "claim")) +
                          (problem.empty() ? std::string() : " (" + problem + ")"));
  }

  std::vector<std::string> blocks = opening_blocks(user_text, SYNTHESIS_FRAMING);
  blocks.push_back(concat_texts({"Grounding sources to synthesize from:\n", synthesis_context}));
  // This and the next two blocks are left out together with their headings when they have no
  // lines.
  if (!role_lines.empty()) blocks.push_back(listed_block("Reviewed source roles:", role_lines));
  if (!claim_lines.empty()) {
    blocks.push_back(listed_block("Reviewed claim support map:", claim_lines));
  }
  if (!issue_lines.empty()) blocks.push_back(listed_block(FLAGGED_CLAIMS_HEADING, issue_lines));
  // The answering rules go last, after all the evidence they speak about.
  blocks.push_back(closing(SYNTHESIS_CLOSING));
  return join(blocks, "\n\n");
}

// Rests on the usable claims: they supply the claim lines, the selected sources, the grounding
// blocks and the role lines, so these parts agree with one another.
std::string build_qualified_synthesis_answer_prompt(std::string_view user_text,
                                                    std::string_view search_context,
                                                    const Json& evidence_review,
                                                    std::string_view rejection_reason,
                                                    const Json& trace) {
  const Json claims = usable_synthesis_claim_support(evidence_review, trace);
  // Taken from the claims and not from the review's supporting sources, so a supporting source
  // that no usable claim cites does not steer the choice of grounding blocks. With no usable
  // claims the list is empty and the whole grounding text is shown.
  const std::vector<long long> sources = usable_claim_sources(claims);
  const std::string synthesis_context = fallback_context(search_context, sources);
  const SourceRoleMap roles = source_role_map(evidence_review, trace);

  std::vector<std::string> claim_lines;
  for (const Json& claim : claims) {
    const std::vector<long long> claim_sources = parse_source_numbers(get(claim, "sources"));
    // The recorded status is weighed again against the claim's sources and their roles, as in the
    // full synthesis. The role map must therefore be built before this loop.
    const std::string status = synthesis_claim_presentation_status(user_text, get(claim, "status"),
                                                                   claim_sources, roles, trace);
    claim_lines.push_back(claim_line(claim, status, claim_sources));
  }
  const FallbackNotes notes = fallback_notes(evidence_review, rejection_reason);
  // Only this prompt passes on the review's comparison of candidates; the closing asks the model
  // to compare the requested coverage with the claim map, and this gives it the review's own view.
  const std::string coverage_assessment =
      clip_trace_text(get(evidence_review, "candidate_comparison"), REVIEW_NOTE_LIMIT);

  std::vector<std::string> blocks = opening_blocks(user_text, QUALIFIED_FRAMING);
  blocks.push_back(notes.reason);
  // This block and the next are added without an emptiness test, unlike in the other two prompts.
  // The claim map has to stand before the closing, which refers back to it.
  blocks.push_back(listed_block("Usable claim support:", claim_lines));
  blocks.push_back(listed_block("Source roles:", cited_role_lines(sources, roles)));
  // A blank note is left out together with its label, so the model is not told of slots the review
  // did not name. The same goes for the two notes below.
  if (!notes.target_slots.empty()) {
    blocks.push_back("Requested coverage slots: " + notes.target_slots);
  }
  if (!coverage_assessment.empty()) {
    blocks.push_back("Review coverage assessment: " + coverage_assessment);
  }
  if (!notes.limitation.empty()) blocks.push_back("Known coverage limitation: " + notes.limitation);
  blocks.push_back(concat_texts({"Grounding sources:\n", synthesis_context}));
  blocks.push_back(closing(QUALIFIED_CLOSING));
  return join(blocks, "\n\n");
}

// Serves a review without a usable claim map or complete overview, so the grounding text carries
// the answer. Claims and roles are extras that appear only when there are some.
std::string build_source_grounded_synthesis_answer_prompt(std::string_view user_text,
                                                          std::string_view search_context,
                                                          const Json& evidence_review,
                                                          std::string_view rejection_reason,
                                                          const Json& trace) {
  // Uses the review's supporting sources, because usable claims may be missing here. For a
  // synthesis this list already includes the sources of its supported claims.
  const std::vector<long long> sources = review_supporting_sources(evidence_review, trace);
  // With no sources left, the model gets the whole grounding text and no role lines.
  const std::string synthesis_context = fallback_context(search_context, sources);
  const std::vector<std::string> role_lines =
      cited_role_lines(sources, source_role_map(evidence_review, trace));

  std::vector<std::string> claim_lines;
  for (const Json& claim : usable_synthesis_claim_support(evidence_review, trace)) {
    // Shows the status as the claim records it; the presentation status that the other two
    // builders compute is not applied.
    claim_lines.push_back(claim_line(claim, text_of(get(claim, "status")),
                                     parse_source_numbers(get(claim, "sources"))));
  }
  const FallbackNotes notes = fallback_notes(evidence_review, rejection_reason);

  std::vector<std::string> blocks = opening_blocks(user_text, SOURCE_GROUNDED_FRAMING);
  // The reason comes straight after the framing, ahead of the evidence, as in the qualified
  // prompt.
  blocks.push_back(notes.reason);
  if (!notes.target_slots.empty()) {
    blocks.push_back("Requested coverage slots: " + notes.target_slots);
  }
  if (!notes.limitation.empty()) blocks.push_back("Known coverage limitation: " + notes.limitation);
  if (!claim_lines.empty())
    blocks.push_back(listed_block("Pre-mapped usable claims:", claim_lines));
  // There is one line per selected source, "unknown" included, so this block is missing only when
  // no source was selected.
  if (!role_lines.empty()) blocks.push_back(listed_block("Source roles:", role_lines));
  blocks.push_back(concat_texts({"Grounding sources:\n", synthesis_context}));
  blocks.push_back(closing(SOURCE_GROUNDED_CLOSING));
  return join(blocks, "\n\n");
}

}  // namespace kestrane
