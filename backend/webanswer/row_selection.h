#pragma once

// Row selection: the model reads the question and numbered evidence rows and names the one
// row that answers it on a "ROW: " line. The prompt, the reader of that line, and an
// override that swaps the model's row for one that carries the question's limiting words.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/common/json.h"

namespace kestrane {

inline constexpr std::string_view SELECTED_ROW_MISSED_MATERIAL_CONSTRAINT =
    "selected_row_missed_material_constraint";

// The question, the rows numbered from 1 with their `text`, and the one-line answer form.
std::string build_row_selection_prompt(std::string_view user_text, const Json& candidates);

// The first "ROW: <n>" of the answer: a row from 1 to `max_candidate`, or none (also for
// "none", "null", "no match", a garbled answer or a number out of range).
std::optional<long long> parse_row_selection(std::string_view text, long long max_candidate);

// The model's row, or the best-ranked row with SELECTED_ROW_MISSED_MATERIAL_CONSTRAINT when
// that one covers more of the request's material terms (or, at equal material coverage,
// more of its entity terms) without losing action terms or score.
std::pair<std::optional<long long>, std::string> reconcile_row_selection_with_material_constraints(
    std::string_view user_text, const Json& trace, const Json& candidates,
    std::optional<long long> selected_index);

// The turn's ranked evidence rows as the numbered block the prompts show; "" for none.
std::string target_evidence_context(std::string_view user_text, const Json& trace);

}  // namespace kestrane
