/*
 * Recovers a review from model text by searching for each field with its own pattern instead of
 * parsing the whole as JSON, so one badly quoted value need not cost the other fields. The text is
 * first stripped of fences, and without a readable answer_ready the result is a default Json.
 * Otherwise an object is filled field by field, with "" for missing strings and an empty list for
 * missing sources. String values are cut at the next known key, since their own closing quote
 * cannot be relied on.
 */
#include "backend/webanswer/lenient_review.h"

#include <map>

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/value.h"
#include "backend/webanswer/json_extraction.h"
#include "backend/webanswer/result_review.h"
#include "backend/webanswer/review_labels.h"
#include "backend/webanswer/review_values.h"

namespace kestrane {

namespace {

const char* const LENIENT_STRING_FIELDS_BEFORE_SOURCES[] = {"target_slots", "candidate_comparison",
                                                            "selected_evidence", "direct_answer"};

std::string key_pattern(std::string_view field) {
  // The pattern takes in the opening quote of the value, so a match ends exactly where the value
  // begins. A value that is not a string does not match.
  return "\"" + regex_escape(field) + R"("\s*:\s*")";
}

// Key patterns of the review fields, compiled once.
const std::map<std::string, Regex, std::less<>>& review_key_regexes() {
  // std::less<> lets find take a string_view without building a string.
  static const std::map<std::string, Regex, std::less<>> regexes = [] {
    std::map<std::string, Regex, std::less<>> out;
    for (std::string_view field : RESULT_REVIEW_FIELDS) {
      out.emplace(std::string(field), Regex(key_pattern(field)));
    }
    return out;
  }();
  return regexes;
}

const Regex& terminator_regex() {
  static const Regex re = [] {
    std::string names;
    for (std::string_view field : RESULT_REVIEW_FIELDS) {
      if (!names.empty()) names += '|';
      names += regex_escape(field);
    }
    // A value ends only at a comma followed by a quoted review field name and a colon, so commas
    // and unescaped quotes inside prose do not end it.
    return Regex(R"re(,\s*"(?:)re" + names + R"re()"\s*:)re");
  }();
  return re;
}

Json optional_bool_field(const std::string& text, const Regex& re) {
  auto match = re.search(text);
  // An absent field gives a default Json rather than false, which keeps "not stated" apart from
  // "no".
  if (!match) return Json();
  return optional_bool_json(Json(match->group(1)));
}

}  // namespace

std::string lenient_review_string_field(std::string_view text, std::string_view field) {
  const auto& known = review_key_regexes();
  auto it = known.find(field);
  // A field outside the known list still works, but its pattern is compiled on each call.
  auto key = it != known.end() ? it->second.search(text) : Regex(key_pattern(field)).search(text);
  if (!key) return "";
  const size_t start = key->end();
  std::string_view rest = text.substr(start);
  std::string_view raw;
  if (auto end = terminator_regex().search(rest)) {
    raw = rest.substr(0, end->start());
  } else {
    // With no later key the value runs to the first closing brace. When there is none, find
    // returns npos and min takes the rest of the text, which covers a reply that was cut off.
    raw = rest.substr(0, std::min(rest.find('}'), rest.size()));
  }
  std::string value = strip(raw);
  // Only one quote is the closing one; a quote before it belongs to the text. The raw value `the
  // "final" date"` becomes `the "final" date`.
  if (!value.empty() && value.back() == '"') value.pop_back();
  value = replace_all(value, "\\\"", "\"");
  value = replace_all(value, "\\\\", "\\");
  value = replace_all(value, "\\n", "\n");
  value = replace_all(value, "\\t", "\t");
  return strip(value);
}

Json extract_lenient_result_review_object(std::string_view text) {
  static const Regex ANSWER_READY(R"("answer_ready"\s*:\s*(true|false)\b)", RX_IGNORECASE);
  // At most 300 characters may stand between the brackets; a longer list does not match and counts
  // as absent.
  static const Regex SOURCES(R"("supporting_sources"\s*:\s*(\[[^\]]{0,300}\]))");
  static const Regex TARGET_MATCH(R"("target_match"\s*:\s*(true|false|null)\b)", RX_IGNORECASE);
  static const Regex COVERAGE(R"("coverage_complete"\s*:\s*(true|false|null)\b)", RX_IGNORECASE);
  static const Regex CLARIFICATION(R"("clarification_required"\s*:\s*(true|false|null)\b)",
                                   RX_IGNORECASE);
  static const Regex SHAPE(R"re("answer_shape"\s*:\s*"([a-z_]+)")re", RX_IGNORECASE);
  static const Regex INTENT(R"re("synthesis_intent"\s*:\s*"([a-z_]+)")re", RX_IGNORECASE);

  const std::string cleaned = strip_review_fences(text);
  if (cleaned.empty()) return Json();
  // The one required field. It must be a bare true or false in any letter case; null or a quoted
  // "true" does not match.
  auto ready = ANSWER_READY.search(cleaned);
  if (!ready) return Json();

  Json object = Json::object();
  object["answer_ready"] = to_lower(ready->group(1)) == "true";
  auto shape = SHAPE.search(cleaned);
  object["answer_shape"] =
      normalize_review_label(Json(shape ? shape->group(1) : ""), ANSWER_SHAPES, "single_fact");
  auto intent = INTENT.search(cleaned);
  object["synthesis_intent"] =
      normalize_review_label(Json(intent ? intent->group(1) : ""), SYNTHESIS_INTENTS, "other");
  for (const char* field : LENIENT_STRING_FIELDS_BEFORE_SOURCES) {
    object[field] = lenient_review_string_field(cleaned, field);
  }
  auto sources = SOURCES.search(cleaned);
  object["supporting_sources"] = source_numbers_json(
      sources ? parse_source_numbers(Json(sources->group(1))) : std::vector<long long>{});
  object["supporting_quote"] = lenient_review_string_field(cleaned, "supporting_quote");
  object["target_match"] = optional_bool_field(cleaned, TARGET_MATCH);
  object["coverage_complete"] = optional_bool_field(cleaned, COVERAGE);
  object["clarification_required"] = optional_bool_field(cleaned, CLARIFICATION);
  for (const char* field :
       {"clarification_question", "mismatch_reason", "source_requirement", "source_authority"}) {
    object[field] = lenient_review_string_field(cleaned, field);
  }
  // These three lists are not searched for, so they are empty even when the text holds them.
  object["source_roles"] = Json::array();
  object["claim_support"] = Json::array();
  object["unsupported_or_speculative_claims"] = Json::array();
  for (const char* field : {"sufficiency_reason", "missing", "followup_query"}) {
    object[field] = lenient_review_string_field(cleaned, field);
  }
  return object;
}

Json extract_lenient_result_review_object(const Json& text) {
  return extract_lenient_result_review_object(std::string_view(text_of(text)));
}

}  // namespace kestrane
