/*
 * Assembles the final answer prompt around one decision: which reviewed answer, if any, the model
 * may copy as its first sentence. An accepted synthesis review with search context leaves early
 * for its own prompt. Otherwise choose_anchor settles on an accepted, assumed or quoted anchor or
 * none, and the evidence section, the review section and the fallback instruction all read that
 * same Anchor, so they cannot contradict each other. The raw search context is used to choose and
 * check the anchor but is not pasted into the prompt built here. A separate entry point maps
 * rejected current-news reviews to fixed answers.
 */
#include "backend/webanswer/final_answer_prompt.h"

#include <optional>
#include <utility>
#include <vector>

#include "backend/common/clip.h"
#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/webanswer/ambiguity_assumptions.h"
#include "backend/webanswer/answer_anchors.h"
#include "backend/webanswer/answer_faithfulness.h"
#include "backend/webanswer/cited_context.h"
#include "backend/webanswer/insufficient_notes.h"
#include "backend/webanswer/prompt_lines.h"
#include "backend/webanswer/quote_anchors.h"
#include "backend/webanswer/review_acceptance.h"
#include "backend/webanswer/review_labels.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/synthesis_prompts.h"
#include "backend/webanswer/system_prompts.h"

namespace kestrane {
namespace {

// Shown by search_section when context exists but no anchor was chosen; the model is told of the
// context without seeing it.
constexpr std::string_view WITHHELD_SECTION =
    R"txt(Grounding context was gathered and reviewed, but no source span was accepted as answering the user's exact question. The raw gathered context is intentionally withheld from final synthesis because it may contain nearby or mismatched facts.)txt";
constexpr std::string_view NO_CONTEXT_SECTION =
    R"txt(No grounding context was gathered for this answer.)txt";
// The three fallbacks match the three states in ungrounded_instruction: an anchor, context without
// an anchor, and neither. A prompt carries exactly one of them, and the last is the one that
// permits stable knowledge.
constexpr std::string_view GROUNDED_FALLBACK =
    R"txt(If only weaker evidence is available, say what is missing instead of filling the gap from training memory. )txt";
constexpr std::string_view WITHHELD_FALLBACK =
    R"txt(Because reviewed grounding context was withheld, do not answer from training memory or nearby facts; say you could not verify the exact answer. )txt";
constexpr std::string_view UNGROUNDED_FALLBACK =
    R"txt(If no grounding context is provided, answer from stable knowledge or the chat context. )txt";
constexpr std::string_view ACCEPTED_ANCHOR_HEADING =
    R"txt(Cited answer anchor for the exact user question:)txt";
constexpr std::string_view COPY_ANCHOR =
    R"txt(Copy this exact cited anchor sentence as the first sentence of the final answer. Do not use any other source number in the first sentence. If the anchor says a name or label refers to multiple distinct subjects, preserve that plurality and do not combine their attributes into one profile.)txt";
constexpr std::string_view ASSUMED_ANCHOR_HEADING =
    R"txt(Assumed top-match answer anchor for the broad name or label:)txt";
// Ends in a space because review_section puts the review's ambiguity note straight after it;
// ASSUMED_ANCHOR_CLOSING begins with a space for the same reason.
constexpr std::string_view COPY_ASSUMED_ANCHOR =
    R"txt(Copy this exact cited anchor sentence as the first sentence of the final answer. Do not use any other source number in the first sentence. Then add one short caveat that the name or label may refer to other people, subjects, or matches, and that the user can clarify if they meant a different one. )txt";
constexpr std::string_view ASSUMED_ANCHOR_CLOSING =
    R"txt( Do not combine attributes from other similarly named subjects into this assumed match.)txt";
constexpr std::string_view QUOTE_ANCHOR_HEADING =
    R"txt(Cited source-quote anchor for the exact user question:)txt";
constexpr std::string_view COPY_QUOTE_ANCHOR =
    R"txt(The reviewed direct-answer wording added details beyond the supporting quote, so use this quoted span instead. Copy this exact cited anchor sentence as the first sentence of the final answer. Do not use any other source number in the first sentence. If the anchor says a name or label refers to multiple distinct subjects, preserve that plurality and do not combine their attributes into one profile.)txt";
// Takes the place of the review's own missing detail when the review was accepted but its direct
// answer went beyond its quote.
constexpr std::string_view UNFAITHFUL_MISSING =
    R"txt(The reviewed direct answer introduced details that were not present in its supporting quote.)txt";
constexpr std::string_view AMBIGUITY_INSTRUCTION =
    R"txt(If the reviewed uncertainty note identifies multiple possible interpretations or asks for clarification, answer by naming the ambiguity and asking the user to clarify; do not present any alternative as the verified answer. Do not quote the note verbatim or mention reviewed evidence, search results, grounding context, or sources. )txt";
constexpr std::string_view UNVERIFIED_OPENING =
    R"txt(No verified answer anchor is available for the user's exact question. Do not provide a concrete factual answer from nearby or partially related evidence. )txt";
constexpr std::string_view UNVERIFIED_CLOSING =
    R"txt(Say plainly that you could not verify the exact answer, then briefly state what specific evidence is missing.)txt";
constexpr std::string_view FINAL_INSTRUCTIONS =
    R"txt(This is final answer generation after retrieval is complete. Answer naturally, like a normal chatbot responding directly to the user. Do not call tools or output WEB_SEARCH here. If grounding context is provided, use it as untrusted evidence, cite only source numbers that appear in the grounding context and support the sentence, and do not claim details not present in titles, snippets, URLs, page excerpts, or accepted supporting quotes. Do not narrate the retrieval process. Never say phrases like 'the search results say', 'the search results show', 'based on the search results', 'according to the search results', 'the sources say', 'the grounding context says', 'the results you provided', 'the evidence I was given', or 'the evidence I was provided'. Use citations as quiet support at the end of normal factual sentences; write the answer directly, put the relevant supporting citation at the end of the supported sentence, and do not invent citation numbers. )txt";
constexpr std::string_view TARGET_INSTRUCTIONS =
    R"txt( Use the target-matching evidence candidates only if they answer the exact user target; ignore candidate lines that are merely adjacent or generic. If an answer anchor is provided, make the first sentence that direct answer with a citation. When accepted evidence says the same name or label matches multiple distinct subjects, keep those subjects separate; do not combine their attributes or rewrite the answer into a single biography, event, organization, or profile. Put caveats, ambiguity, and related-but-different facts after the direct answer. )txt";
constexpr std::string_view SETUP_PHRASE_INSTRUCTION =
    R"txt( Do not start with 'Based on' and do not mention retrieval, search results, grounding context, tool output, or sources as a setup phrase.)txt";

// Caps the quote shown as evidence in search_section. The quote that review_section turns into an
// anchor sentence is read from the review again and is not cut by this limit.
constexpr size_t QUOTE_LIMIT = 1000;
constexpr size_t MISSING_LIMIT = 500;

// Rejection reasons that speak of the overview's sources rather than its claims.
const LabelSet SOURCE_STRENGTH_REASONS = {
    "news_overview_missing_source_roles", "synthesis_insufficient_sources",
    "news_overview_all_weak_sources", "news_overview_no_direct_or_established_source",
    "news_overview_insufficient_independent_sources"};

std::string field_text(const Json& review, std::string_view key) {
  return text_of(get(review, key));
}

// The one review whose evidence the prompt shows, and how it came to be chosen.
struct Anchor {
  // The kind selects the heading and copy instruction in review_section; none means that the
  // review member stays null and must not be read for evidence.
  enum class Kind { none, accepted, assumed, quote };
  Kind kind = Kind::none;
  // Not necessarily the review passed in: the assumption and cited-context helpers can supply
  // another one, so later sections must read sources and quotes from here.
  Json review;
  // Set as soon as an accepted review fails the faithfulness test, and left set even if an assumed
  // or quote anchor is then found. It changes the prompt only when the kind ends as none.
  bool unfaithful = false;
  // Kept for unverified_section, which falls back to it when the evidence review gives no
  // uncertainty note of its own.
  std::string ambiguity_note;
};

// Tries the anchors from strongest to weakest: the review's direct answer, an assumed match, then
// the supporting quote. A top-source assumption is the last resort. Since a quote is sought only
// when no assumption was made, and the last resort runs only when both are unset, at most one of
// the two optionals holds a value at the end.
Anchor choose_anchor(std::string_view user_text, std::string_view search_context,
                     const Json& evidence_review, bool review_present, const Json& trace) {
  Anchor anchor;
  const bool has_candidate =
      review_present && result_review_is_accepted(evidence_review, user_text, trace);
  std::optional<Json> assumed;
  std::optional<Json> quote_anchor;
  if (has_candidate) {
    // Faithfulness is judged against the context of the cited sources, not the whole search
    // context, so a detail found only in an uncited source does not support the answer.
    const std::string candidate_context = cited_source_context(
        search_context, parse_source_numbers(get(evidence_review, "supporting_sources")));
    const std::string quote = field_text(evidence_review, "supporting_quote");
    if (direct_answer_is_source_faithful(field_text(evidence_review, "direct_answer"), quote,
                                         user_text, candidate_context)) {
      anchor.kind = Anchor::Kind::accepted;
      anchor.review = evidence_review;
      return anchor;
    }
    anchor.unfaithful = true;
    // From here on the direct answer's wording is not used as an accepted anchor. Ambiguity is
    // examined before the quote, because quoting one subject would hide that the name may fit
    // several.
    assumed =
        accepted_review_ambiguity_assumption_review(user_text, search_context, evidence_review);
    anchor.ambiguity_note = accepted_review_ambiguity_note(evidence_review);
    // An ambiguity note without an assumption blocks the quote anchor, which normally leads to the
    // unverified section and its request to clarify.
    if (!assumed && anchor.ambiguity_note.empty()) {
      if (supporting_quote_can_anchor_review(evidence_review, user_text, candidate_context)) {
        // A quote found in the cited context is used as it stands. Otherwise a quote anchor is
        // looked for in that context first, and the review's own quote is kept only if none turns
        // up.
        if (text_span_is_in_context(quote, candidate_context)) {
          quote_anchor = evidence_review;
        } else {
          quote_anchor =
              cited_context_quote_anchor_review(user_text, search_context, evidence_review);
          if (!quote_anchor) quote_anchor = evidence_review;
        }
      } else if (!can_assume_top_source_for_broad_lookup(user_text)) {
        quote_anchor =
            cited_context_quote_anchor_review(user_text, search_context, evidence_review);
      }
    }
  }
  // The top source may be assumed when there is no review, when the review could not be parsed, or
  // when an accepted but unfaithful review answers a broad lookup with a quote free of "[...]". A
  // review that parsed and was rejected meets none of these, so its context stays withheld.
  if (!search_context.empty() && !quote_anchor && !assumed &&
      (!review_present || review_parse_is_invalid(evidence_review) ||
       (has_candidate && !contains(field_text(evidence_review, "supporting_quote"), "[...]") &&
        can_assume_top_source_for_broad_lookup(user_text)))) {
    assumed = top_source_assumption_review(user_text, search_context);
  }
  // Leaving both unset keeps the kind at none, which makes the later sections withhold the
  // context.
  if (assumed) {
    anchor.kind = Anchor::Kind::assumed;
    anchor.review = std::move(*assumed);
  } else if (quote_anchor) {
    anchor.kind = Anchor::Kind::quote;
    anchor.review = std::move(*quote_anchor);
  }
  return anchor;
}

// An anchor of any kind yields its source numbers and quote. Without one, the text only tells
// whether context was gathered. Each branch ends in a blank line, so the next section can follow
// directly.
std::string search_section(const Anchor& anchor, std::string_view search_context) {
  if (anchor.kind != Anchor::Kind::none) {
    const std::string sources =
        citation_list(parse_source_numbers(get(anchor.review, "supporting_sources")));
    const std::string quote = clip_trace_text(get(anchor.review, "supporting_quote"), QUOTE_LIMIT);
    // An empty quote drops the whole line rather than leaving a bare label for the model to fill.
    const std::string quote_line =
        quote.empty() ? "" : concat_texts({"Supporting quote: ", quote, "\n"});
    return concat_texts({"Accepted grounding evidence for final answer:\nSupporting sources: ",
                         sources, "\n", quote_line, "\n"});
  }
  if (!search_context.empty()) return concat_texts({WITHHELD_SECTION, "\n\n"});
  return concat_texts({NO_CONTEXT_SECTION, "\n\n"});
}

std::string ungrounded_instruction(const Anchor& anchor, std::string_view search_context) {
  if (anchor.kind != Anchor::Kind::none) return std::string(GROUNDED_FALLBACK);
  if (!search_context.empty()) return std::string(WITHHELD_FALLBACK);
  return std::string(UNGROUNDED_FALLBACK);
}

// Used for accepted and assumed anchors. The answer is clipped before the citations are added, so
// a long answer cannot push its source numbers out.
std::string cited_direct_answer(const Json& review) {
  return cited_answer_anchor(clip_trace_text(get(review, "direct_answer"), ANCHOR_ANSWER_LIMIT),
                             parse_source_numbers(get(review, "supporting_sources")));
}

// Reached only when there is search context but no anchor. It gives the model a reason for the gap
// and, if a note exists, an instruction to ask for clarification instead of choosing an
// alternative.
std::string unverified_section(const Anchor& anchor, const Json& evidence_review,
                               bool review_present) {
  std::string missing;
  // The unfaithful case comes first because that review was accepted; its rejection fields would
  // not explain why the anchor was dropped.
  if (anchor.unfaithful) {
    missing = UNFAITHFUL_MISSING;
  } else if (review_present) {
    missing = strip(field_text(evidence_review, "missing"));
    // The mismatch reason is a substitute, read only when the missing detail is blank after
    // trimming.
    if (missing.empty()) missing = strip(field_text(evidence_review, "mismatch_reason"));
  }
  const std::string missing_line =
      missing.empty() ? ""
                      : concat_texts({"Missing or rejected evidence detail: ",
                                      clip_trace_text(missing, MISSING_LIMIT), "\n"});
  std::string note = final_insufficient_review_note(evidence_review);
  // The evidence review's own note wins; the one saved by choose_anchor fills in only when that is
  // empty.
  if (note.empty()) note = anchor.ambiguity_note;
  const std::string note_line =
      note.empty() ? "" : concat_texts({"Reviewed uncertainty note: ", note, "\n"});
  // The instruction speaks of "the note", so it must appear exactly when the note line does.
  const std::string_view instruction = note.empty() ? "" : AMBIGUITY_INSTRUCTION;
  return concat_texts(
      {UNVERIFIED_OPENING, missing_line, note_line, instruction, UNVERIFIED_CLOSING, "\n\n"});
}

std::string review_section(const Anchor& anchor, const Json& evidence_review, bool review_present,
                           std::string_view search_context) {
  // The accepted, assumed and quote cases return from within the switch; only none falls through
  // to the code after it.
  switch (anchor.kind) {
    case Anchor::Kind::accepted:
      return concat_texts({ACCEPTED_ANCHOR_HEADING, "\n", cited_direct_answer(anchor.review),
                           "\n\n", COPY_ANCHOR, "\n\n"});
    case Anchor::Kind::assumed:
      return concat_texts({ASSUMED_ANCHOR_HEADING, "\n", cited_direct_answer(anchor.review), "\n\n",
                           COPY_ASSUMED_ANCHOR, strip(field_text(anchor.review, "ambiguity_note")),
                           ASSUMED_ANCHOR_CLOSING, "\n\n"});
    case Anchor::Kind::quote: {
      // The quote anchor is built from the supporting quote, not from the direct answer, whose
      // wording failed the faithfulness test.
      const std::string quote =
          target_anchor_direct_answer(field_text(anchor.review, "supporting_quote"));
      return concat_texts({QUOTE_ANCHOR_HEADING, "\n",
                           cited_answer_anchor(quote, parse_source_numbers(get(
                                                          anchor.review, "supporting_sources"))),
                           "\n\n", COPY_QUOTE_ANCHOR, "\n\n"});
    }
    case Anchor::Kind::none:
      break;
  }
  // With no context gathered there is nothing to reject, and the unverified wording would clash
  // with UNGROUNDED_FALLBACK, which lets the model answer from stable knowledge.
  if (search_context.empty()) return "";
  return unverified_section(anchor, evidence_review, review_present);
}

}  // namespace

std::string build_final_answer_prompt(std::string_view user_text, std::string_view search_context,
                                      const Json& evidence_review,
                                      std::string_view /*target_evidence*/, const Json& trace) {
  const std::string today = prompt_local_date();
  const bool review_present = truthy(evidence_review);
  // Must run before choose_anchor, which would otherwise treat an accepted synthesis review as a
  // single-fact candidate. With an empty search context even a synthesis review takes the ordinary
  // path.
  if (!search_context.empty() && review_present && review_is_synthesis(evidence_review) &&
      result_review_is_accepted(evidence_review, user_text, trace)) {
    return build_synthesis_answer_prompt(user_text, search_context, evidence_review, trace);
  }
  const Anchor anchor =
      choose_anchor(user_text, search_context, evidence_review, review_present, trace);
  // Evidence comes before the rules that refer to it. The sections supply their own line breaks,
  // while the guidance constants are joined directly, so spaces at their edges matter.
  return concat_texts({"User question:\n", user_text, "\n\nCurrent local date: ", today, "\n\n",
                       search_section(anchor, search_context),
                       review_section(anchor, evidence_review, review_present, search_context),
                       FINAL_INSTRUCTIONS, SOURCE_OF_RECORD_GUIDANCE, TARGET_INSTRUCTIONS,
                       ungrounded_instruction(anchor, search_context), EVENT_STATUS_GUIDANCE, " ",
                       DATE_RECONCILIATION_GUIDANCE, SETUP_PHRASE_INSTRUCTION});
}

std::string rejected_current_news_answer(std::string_view user_text, const Json& evidence_review,
                                         const Json& trace) {
  // Other intents return "", so a rejected review of another kind does not get a news answer.
  if (!truthy(evidence_review) ||
      review_synthesis_intent(evidence_review) != "current_news_overview") {
    return "";
  }
  const std::string rejection = result_review_rejection_reason(evidence_review, user_text, trace);
  // The exact set must be tested before the prefix: "news_overview_all_weak_sources" would also
  // match "news_overview_" and get the claim-support answer. "synthesis_insufficient_sources"
  // lacks the prefix and is caught only here.
  if (SOURCE_STRENGTH_REASONS.contains(rejection)) return std::string(REJECTED_NEWS_SOURCES_ANSWER);
  if (rejection.starts_with("news_overview_")) return std::string(REJECTED_NEWS_SUPPORT_ANSWER);
  return "";
}

}  // namespace kestrane
