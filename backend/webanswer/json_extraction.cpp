#include "backend/webanswer/json_extraction.h"

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/hygiene/control_tokens.h"

namespace kestrane {

namespace {

// A review object is shallow; a low depth limit bounds the work of a reply full of
// unclosed nested openings, where every brace position re-reads the rest of the text.
constexpr size_t REVIEW_SCAN_MAX_DEPTH = 32;

std::optional<Json> scan_for_review(std::string_view candidate) {
  static const JsonReadOptions READER = [] {
    JsonReadOptions options;
    options.allow_nan = true;
    options.reject_duplicate_keys = false;
    options.strict = true;
    options.max_depth = REVIEW_SCAN_MAX_DEPTH;
    options.want_error_text = false;  // only success counts here
    return options;
  }();
  // Every brace is a start position, even inside strings or already-decoded objects.
  for (size_t pos = candidate.find('{'); pos != std::string_view::npos;
       pos = candidate.find('{', pos + 1)) {
    JsonParse parsed = json_raw_decode(candidate, pos, READER);
    if (parsed.ok && parsed.value.is_object() && parsed.value.contains("answer_ready")) {
      return std::move(parsed.value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> repair_orphan_json_quotes(std::string_view text) {
  static const Regex ORPHAN_QUOTE(R"re("(\s+)"(\s*)([,}\]]))re");
  std::string repaired = ORPHAN_QUOTE.sub(text, R"("\2\3)");
  if (repaired == text) return std::nullopt;
  return repaired;
}

std::string strip_review_fences(std::string_view text) {
  static const Regex LEADING_FENCE(R"(^```(?:json)?\s*)", RX_IGNORECASE);
  std::string cleaned = strip(clean_for_history(text));
  cleaned = strip(LEADING_FENCE.sub(cleaned, "", 1));
  // "\s*```$" on a trimmed text: the closing backticks and the white space before them.
  // Done by hand because the regex search is quadratic over long white-space runs.
  if (cleaned.ends_with("```")) cleaned.resize(cleaned.size() - 3);
  return strip(cleaned);
}

std::optional<Json> extract_first_json_object(std::string_view text) {
  const std::string cleaned = strip_review_fences(text);
  if (cleaned.empty()) return std::nullopt;
  const std::optional<std::string> repaired = repair_orphan_json_quotes(cleaned);
  if (auto found = scan_for_review(cleaned)) return found;
  if (repaired) return scan_for_review(*repaired);
  return std::nullopt;
}

std::optional<Json> extract_first_json_object(const Json& text) {
  return extract_first_json_object(std::string_view(text_of(text)));
}

}  // namespace kestrane
