/*
 * Holds the label vocabularies of a review and the readers that bring its fields into them.
 * Free-form model text is normalised and then checked against an allowed set, with a fallback for
 * whatever does not fit. The shape and intent readers build on this and give defaults for a review
 * that is empty or not a map. Reconciliation can override the shape when a synthesis was expected.
 */
#include "backend/webanswer/review_labels.h"

#include "backend/common/clip.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/value.h"

namespace kestrane {

// Labels in these sets must use lower-case letters, digits and single inner underscores, since
// normalize_review_label produces nothing else and another spelling could not match.
const LabelSet ANSWER_SHAPES{"single_fact", "synthesis"};
const LabelSet SYNTHESIS_INTENTS{"current_news_overview", "general_overview",
                                 "ambiguous_broad_lookup", "other"};
const LabelSet SOURCE_REQUIREMENTS{"official_or_primary", "any_reliable_source",
                                   "not_source_dependent", "unclear"};
const LabelSet SOURCE_AUTHORITIES{"official", "primary", "third_party", "unknown"};
const LabelSet SOURCE_ROLES{"primary_record",
                            "direct_statement",
                            "established_reporting",
                            "derivative_roundup",
                            "opinion_analysis",
                            "generic_background",
                            "unknown"};
const LabelSet CLAIM_SUPPORT_STATUSES{"confirmed", "reported", "speculative", "unknown"};

std::string normalize_review_label(const Json& value, const LabelSet& allowed,
                                   std::string_view fallback) {
  static const Regex NON_LABEL(R"([^a-z0-9]+)");
  const std::string lowered = to_lower(strip(text_of(value)));
  // "Third-Party." is lowered to "third-party.", becomes "third_party_" and, once the edge
  // underscores are stripped, matches "third_party".
  const std::string label = strip_chars(NON_LABEL.sub(lowered, "_"), "_");
  if (allowed.contains(label)) return label;
  return std::string(fallback);
}

namespace {

bool empty_review(const Json& review) { return !review.is_object() || review.empty(); }

}  // namespace

std::string review_answer_shape(const Json& parsed_review) {
  if (empty_review(parsed_review)) return "single_fact";
  const Json& shape = get(parsed_review, "answer_shape");
  // The stored shape is compared exactly, without normalising, so "Synthesis" would read as
  // "single_fact". Records from full_review_record already hold the normalised label.
  if (shape.is_string() && ANSWER_SHAPES.contains(shape.get_ref<const std::string&>())) {
    return shape.get<std::string>();
  }
  return "single_fact";
}

bool review_is_synthesis(const Json& parsed_review) {
  return review_answer_shape(parsed_review) == "synthesis";
}

std::string review_synthesis_intent(const Json& parsed_review) {
  if (empty_review(parsed_review)) return "other";
  return normalize_review_label(get(parsed_review, "synthesis_intent"), SYNTHESIS_INTENTS, "other");
}

Json reconcile_expected_synthesis_shape(const Json& parsed_review, bool expected_synthesis) {
  if (!expected_synthesis) return parsed_review;
  const Json& status = get(parsed_review, "parse_status");
  // Relabelling is limited to strictly parsed reviews that are not already a synthesis; others
  // come back as they are.
  if (!status.is_string() || status.get_ref<const std::string&>() != "json" ||
      review_is_synthesis(parsed_review)) {
    return parsed_review;
  }
  Json relabelled = parsed_review;
  relabelled["answer_shape"] = "synthesis";
  // The extra key records that the shape was imposed here and not chosen by the review.
  relabelled["answer_shape_reconciliation"] = std::string(EXPECTED_SYNTHESIS_RECONCILIATION);
  return relabelled;
}

bool review_has_structured_evidence_selection(const Json& parsed_review) {
  if (empty_review(parsed_review)) return false;
  for (const char* field : {"candidate_comparison", "selected_evidence"}) {
    // One of the two fields with non-blank text is enough.
    if (!strip(text_of(get(parsed_review, field))).empty()) return true;
  }
  return false;
}

std::string review_debug_field(const Json& parsed, std::string_view field, size_t limit) {
  const Json& value = get(parsed, field);
  if (value.is_array() || value.is_object()) {
    // An empty array or object becomes empty text instead of "[]" or "{}".
    if (value.empty()) return "";
    JsonDumpOptions options;
    // Sorted keys give equal objects the same text, and ASCII-only output leaves no multi-byte
    // character for the clipping to split.
    options.sort_keys = true;
    options.ensure_ascii = true;
    return clip_trace_text(std::string_view(json_dumps(value, options)), limit);
  }
  if (value.is_string() && value.get_ref<const std::string&>().empty()) return "";
  return clip_trace_text(value, limit);
}

}  // namespace kestrane
