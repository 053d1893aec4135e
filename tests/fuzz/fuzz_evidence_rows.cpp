// Random JSON traces and rows through the row builders, de-duplication, selection,
// formatting and the timeframe question, with limits {-1, 0, 5, 50, INT_MAX}: nothing
// throws or crashes, limits hold, and every row is valid UTF-8 when written.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/common/json.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/webanswer/anchor_terms.h"
#include "backend/webanswer/calendar_qualifiers.h"
#include "backend/webanswer/cited_context.h"
#include "backend/webanswer/evidence_candidates.h"
#include "backend/webanswer/evidence_canonical.h"
#include "backend/webanswer/evidence_selection.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrane;
  if (size == 0) return 0;
  static const long long LIMITS[] = {-1, 0, 5, 50, INT_MAX};
  const long long limit = LIMITS[data[0] % 5];
  // Request, then U+001F, then a JSON trace or row list.
  const std::string text =
      sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  const Partition parts = partition(text, "\x1f");
  const JsonParse parsed = json_loads(parts.after);
  const Json value = parsed.ok ? parsed.value : Json(parts.after);
  const std::string& request = parts.before;

  const Json rows = target_evidence_candidates(request, value, limit);
  check(rows.is_array() && static_cast<long long>(rows.size()) <= std::max(0LL, limit));
  for (const Json& row : rows) {
    check(row.size() == 17);
    check(is_valid_utf8(json_dumps(row, {.ensure_ascii = false})));
  }
  const Json deduped = dedupe_evidence_candidates(value);
  check(deduped.size() <= (value.is_array() ? value.size() : 0));
  const Json selected = select_evidence_candidates_with_source_diversity(value, limit);
  check(static_cast<long long>(selected.size()) <= std::max(0LL, limit));
  format_target_evidence_candidates(value);
  format_target_evidence_candidates(rows);
  evidence_temporal_ambiguity_question(request, value);
  evidence_temporal_ambiguity_question(request, rows);
  target_anchor_candidate_score(request, value, {"a"}, {"b"}, {"c"});
  cited_trace_source_context(value, 1);
  return 0;
}
