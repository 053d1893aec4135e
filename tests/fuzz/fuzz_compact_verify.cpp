// Compact decisions with rows of any type (bool, text, float and huge row numbers) and rows
// whose fields hold any type, against random UTF-8 requests and answers, through the whole
// compact answer verification: nothing throws or crashes, reconciliation leaves its input
// unchanged, and reviews hold 16 keys (from one row) or 17 (with compact_decision).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/webanswer/compact_corroboration.h"
#include "backend/webanswer/compact_decision_review.h"
#include "backend/webanswer/compact_faithfulness.h"
#include "backend/webanswer/current_status_identity.h"
#include "backend/webanswer/row_selection.h"
#include "backend/webanswer/selected_row_review.h"
#include "backend/webanswer/shared_prefix_repair.h"
#include "tests/fuzz/odd_json.h"

namespace {

using kestrane::Json;
using kestrane::fuzzing::odd_json_value;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view ROW_KEYS[] = {"source_number",
                                         "title",
                                         "text",
                                         "authority_score",
                                         "has_answer_signal",
                                         "score",
                                         "line_request_terms",
                                         "line_matched_terms"};

Json base_rows(const std::string& answer) {
  return Json::array({
      {{"source_number", 1},
       {"title", "Records 2025"},
       {"text", answer},
       {"authority_score", 8},
       {"has_answer_signal", true}},
      {{"source_number", 2},
       {"title", "Notes"},
       {"text", answer + " 2025"},
       {"authority_score", 2},
       {"has_answer_signal", false}},
      {{"source_number", 3},
       {"title", "Blog 2025"},
       {"text", "Mara Quillon is the harbor master; " + answer},
       {"authority_score", 4}},
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrane;
  if (size < 7) return 0;
  // Request, answer and optionally a JSON row list, separated by U+001F.
  const std::string text =
      sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data) + 7, size - 7));
  const std::vector<std::string> parts = split(text, "\x1f", 2);
  const std::string& request = parts[0];
  const std::string answer = parts.size() > 1 ? parts[1] : parts[0];
  Json rows = base_rows(answer);
  if (parts.size() > 2) {
    const JsonParse parsed = json_loads(parts[2]);
    rows = parsed.ok ? parsed.value : Json(parts[2]);
  }
  if (rows.is_array() && !rows.empty()) {
    for (size_t i = 3; i < 7; ++i) {
      Json& target = rows[data[i] % rows.size()];
      if (target.is_object())
        target[std::string(ROW_KEYS[(data[i] >> 3) % std::size(ROW_KEYS)])] =
            odd_json_value(data[i] >> 2);
    }
  }
  const uint8_t flags = data[2];
  const Json decision = {
      {"action", flags & 1 ? "answer" : "search"},
      {"row", odd_json_value(data[0])},
      {"corroborating_row", odd_json_value(data[1])},
      {"temporal_status", flags & 2 ? "verified" : "uncertain"},
      {"source_requirement", flags & 4 ? "primary" : "reliable"},
      {"source_status", flags & 8 ? Json("primary") : odd_json_value(flags >> 4)},
      {"answer", flags & 16 ? Json(answer) : odd_json_value(flags >> 5)},
      {"parse_status", flags & 128 ? "invalid_protocol" : "protocol"}};
  const std::string before = decision.dump();

  if (const auto review = review_from_compact_evidence_decision(request, rows, decision)) {
    check(review->size() == 17 && review->contains("compact_decision"));
    check((*review)["compact_decision"].size() >= 7);
  }
  const auto [reconciled, reason] = reconcile_compact_corroborating_row(request, rows, decision);
  check(decision.dump() == before);
  check(reason.empty() || reason == SELECTED_CORROBORATING_ROW_FAILED_EXACT_ANSWER_CHECKS ||
        reason == SHARED_ANSWER_PREFIX_BOUND_TO_INDEPENDENT_ROW);
  check(reconciled.size() == decision.size());
  if (!reason.empty())
    check(review_from_compact_evidence_decision(request, rows, reconciled).has_value());
  if (const auto review = compact_primary_candidate_review(rows)) check(review->size() == 17);

  if (rows.is_array()) {
    for (size_t i = 0; i < rows.size() && i < 4; ++i) {
      const Json& row = rows[i];
      if (const auto review = review_from_selected_row(row, static_cast<long long>(i) + 1))
        check(review->size() == 16);
      compact_direct_answer_is_source_faithful(answer, row, request);
      compact_current_status_identity_is_corroborated(request, answer, row);
      compact_answer_shared_prefix_repair(request, answer, rows[0], row);
      compact_answer_with_shared_year(request, answer, rows[0], row);
    }
  }
  const long long count = rows.is_array() ? static_cast<long long>(rows.size()) : 0;
  const auto parsed_row = parse_row_selection(answer, count);
  check(!parsed_row || (*parsed_row >= 1 && *parsed_row <= count));
  const auto [chosen, why] = reconcile_row_selection_with_material_constraints(
      request, Json::object(), rows, parsed_row ? parsed_row : std::optional<long long>(1));
  check(!chosen || why.empty() || (*chosen >= 1 && *chosen <= count));
  build_row_selection_prompt(request, rows);
  return 0;
}
