// Random reviews (any value under any review key), traces, grounding texts and replies
// through the synthesis prompts, the claim rules, the target verification, the completion,
// the final answer prompt and the static answer: nothing throws or crashes, prompts and
// answers are valid UTF-8, the verdict is true only for the protocol line, completion
// records take one of their two shapes, a static answer ends in one citation, a rejected
// news overview gets one of its two texts, and a merge or retention gives what it may.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/ascii.h"
#include "backend/common/json.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/hygiene/control_tokens.h"
#include "backend/webanswer/final_answer_prompt.h"
#include "backend/webanswer/static_answer.h"
#include "backend/webanswer/synthesis_completion.h"
#include "backend/webanswer/synthesis_prompts.h"
#include "backend/webanswer/synthesis_rules.h"
#include "backend/webanswer/synthesis_verification.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

kestrane::Json parse_or_text(const std::string& text) {
  const kestrane::JsonParse parsed = kestrane::json_loads(text);
  return parsed.ok ? parsed.value : kestrane::Json(text);
}

constexpr std::string_view REVIEW_KEYS[] = {
    "parse_status",         "answer_ready",
    "answer_shape",         "synthesis_intent",
    "target_match",         "coverage_complete",
    "claim_support",        "supporting_sources",
    "source_roles",         "missing",
    "sufficiency_reason",   "insufficient_answer_note",
    "mismatch_reason",      "target_slots",
    "candidate_comparison", "unsupported_or_speculative_claims",
    "source_requirement",   "source_authority",
    "direct_answer",        "supporting_quote",
    "compact_decision",     "ambiguity_note",
};

std::vector<std::string> keys_of(const kestrane::Json& record) {
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  return keys;
}

void check_prompt(const std::string& prompt) { check(kestrane::is_valid_utf8(prompt)); }

// "" or one sentence ending in a bracketed source number and then its final mark.
void check_static_answer(const std::string& answer) {
  if (answer.empty()) return;
  check(kestrane::is_valid_utf8(answer));
  std::string rest = answer;
  if (rest.ends_with('.') || rest.ends_with('!') || rest.ends_with('?')) rest.pop_back();
  rest = kestrane::rstrip(rest);
  check(rest.ends_with(']'));
  const size_t open = rest.rfind('[');
  check(open != std::string::npos && open + 2 < rest.size());
  check(rest.find(',', open) == std::string::npos);
}

void check_rejected_news_answer(const std::string& answer) {
  check(answer.empty() || answer == kestrane::REJECTED_NEWS_SOURCES_ANSWER ||
        answer == kestrane::REJECTED_NEWS_SUPPORT_ANSWER);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrane;
  if (size < 4) return 0;
  // Four bytes pick review fields; the rest is request, review, trace, grounding text,
  // reply and a value pool entry, separated by U+001F.
  const std::string input =
      sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data) + 4, size - 4));
  std::vector<std::string> parts = split(input, "\x1f", 5);
  parts.resize(6);
  const std::string& request = parts[0];
  Json review = parse_or_text(parts[1]);
  const Json trace = parse_or_text(parts[2]);
  const std::string& context = parts[3];
  const std::string& reply = parts[4];

  const Json pool[] = {
      Json(true),
      Json(false),
      Json(),
      Json("synthesis"),
      Json("json"),
      Json("current_news_overview"),
      Json(2),
      trace,
      parse_or_text(parts[5]),
      Json::parse(R"([{"claim": "c", "sources": [1, 2], "status": "confirmed"}])"),
      Json("compact_evidence_decision"),
      Json::parse(R"({"row": 1, "corroborating_row": null, "target_status": "exact",
                      "temporal_status": "current", "event_status": "none",
                      "source_requirement": "any", "source_status": "ok",
                      "primary_reconciliation": "single_specialized_primary_answer_row"})")};
  if (review.is_object() || review.is_null()) {
    for (size_t i = 0; i < 4; ++i) {
      const std::string_view key = REVIEW_KEYS[data[i] % std::size(REVIEW_KEYS)];
      review[std::string(key)] = pool[(data[i] >> 4) % std::size(pool)];
    }
  }
  for (const Json& traced : {trace, Json()}) {
    check_prompt(build_synthesis_answer_prompt(request, context, review, traced));
    check_prompt(build_qualified_synthesis_answer_prompt(request, context, review, reply, traced));
    check_prompt(
        build_source_grounded_synthesis_answer_prompt(request, context, review, reply, traced));
    check_prompt(
        build_partial_synthesis_target_verification_prompt(request, context, review, traced));
    const std::string final_prompt =
        build_final_answer_prompt(request, context, review, reply, traced);
    check_prompt(final_prompt);
    check(final_prompt.starts_with("User question:\n"));
    check_static_answer(static_accepted_single_fact_answer(request, context, review, traced));
    check_rejected_news_answer(rejected_current_news_answer(request, review, traced));
    usable_partial_synthesis_can_skip_repair(review, traced);
    qualified_synthesis_review_can_stop(review, request, traced);
    qualified_synthesis_review_needs_completion(review, traced);

    const QualifiedSynthesisCompletionPrompt asked =
        build_qualified_synthesis_completion_prompt(request, review, traced);
    check_prompt(asked.prompt);
    const Json completion = parse_qualified_synthesis_completion(reply, asked.role_sources);
    const std::vector<std::string> keys = keys_of(completion);
    if (completion["parse_status"] == "protocol") {
      check(keys == std::vector<std::string>{"parse_status", "target_match", "coverage_complete",
                                             "source_roles", "raw_text"});
      check(completion["target_match"].is_boolean() &&
            completion["coverage_complete"].is_boolean());
      check(completion["source_roles"].size() == asked.role_sources.size());
    } else {
      check(keys == std::vector<std::string>{"parse_status", "raw_text"});
      check(completion["parse_status"] == "invalid_protocol");
    }
    const std::optional<Json> merged =
        apply_qualified_synthesis_completion(review, completion, request, traced);
    if (merged) check(merged->contains("schema_completion"));
    // A random record in place of the completion never breaks the merge.
    apply_qualified_synthesis_completion(review, pool[data[0] % std::size(pool)], request, traced);
  }

  if (parse_partial_synthesis_target_verification(reply)) {
    std::string line = ascii_lower(clean_for_history(reply));
    check(line.starts_with("partial_target_match"));
    line = strip(rstrip_chars(line, "."));
    check(line.ends_with("true"));
  }
  const Json* kept = retain_uninvalidated_synthesis_claims(&review, &trace);
  check(kept == nullptr || kept == &review);
  return 0;
}
