#include "backend/webanswer/followup_queries.h"

#include <algorithm>
#include <array>
#include <vector>

#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"

namespace kestrane {
namespace {

// Reasons about the answer's sources or support: the follow-up asks for a source as well.
constexpr std::array<std::string_view, 10> SOURCE_REASONS = {
    "direct_answer_missing_date_value",
    "missing_supporting_source",
    "review_target_mismatch",
    "direct_answer_missing_target_evidence_value",
    "direct_answer_missing_request_terms",
    "non_primary_support_with_primary_sources_available",
    "missing_supporting_quote",
    "uncertain_direct_answer",
    "source_authority_too_weak",
    "future_effective_not_current",
};

}  // namespace

std::string build_evidence_followup_query(std::string_view user_text,
                                          std::string_view current_query, std::string_view reason) {
  std::string base = strip(current_query);
  if (base.empty()) base = strip(user_text);
  if (base.empty()) return "";
  const std::string lowered = to_lower(base);
  std::vector<std::string> parts = {base};
  if (!contains(lowered, "official")) parts.emplace_back("official");
  if (!contains(lowered, "source") &&
      std::find(SOURCE_REASONS.begin(), SOURCE_REASONS.end(), reason) != SOURCE_REASONS.end()) {
    parts.emplace_back("source");
  }
  return cp_prefix(strip(join(parts, " ")), FOLLOWUP_QUERY_LIMIT);
}

}  // namespace kestrane
