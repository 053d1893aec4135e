// Raw bytes into every evidence text function: nothing throws or crashes, lines and cells
// keep 260 code points and spans 560, and all output is valid UTF-8.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/common/utf8.h"
#include "backend/webanswer/answer_anchors.h"
#include "backend/webanswer/answer_signals.h"
#include "backend/webanswer/calendar_qualifiers.h"
#include "backend/webanswer/cited_context.h"
#include "backend/webanswer/evidence_canonical.h"
#include "backend/webanswer/evidence_dates.h"
#include "backend/webanswer/evidence_text.h"
#include "backend/webanswer/evidence_values.h"
#include "backend/webanswer/future_dates.h"
#include "backend/webanswer/source_sentences.h"
#include "backend/webanswer/temporal_contexts.h"

namespace {

// Aborts instead of using assert, so a broken rule stops the run even in a build that defines
// NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

// The limit counts code points, not bytes, so a line of 260 four-byte characters passes at 1040
// bytes.
void check_text(const std::string& text, size_t limit) {
  check(kestrane::is_valid_utf8(text));
  check(kestrane::cp_length(text) <= limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrane;
  // Without this, data[0] would be read past the end and size - 1 would wrap to a huge length.
  if (size == 0) return 0;
  // The first byte picks a negative, zero, ordinary or largest value: a byte of 6 gives index 2,
  // so 8.
  static const int FOLLOWING[] = {-5, 0, 8, INT_MAX};
  const int following = FOLLOWING[data[0] % 4];
  // The request and the evidence text share the bytes: the first line is the request.
  const std::string text =
      sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  // With no line feed, find gives npos and the request is the whole text. Otherwise the text still
  // begins with the request line, so the two share words.
  const std::string request = text.substr(0, text.find('\n'));

  for (const auto& block : evidence_candidate_blocks(text)) {
    for (const auto& line : block) check_text(line, EVIDENCE_LINE_LIMIT);
  }
  for (const auto& line : evidence_candidate_lines(text)) check_text(line, EVIDENCE_LINE_LIMIT);
  for (const auto& cell : evidence_pipe_candidate_lines(text))
    check_text(cell, EVIDENCE_LINE_LIMIT);
  for (const auto& span : evidence_candidate_spans(text)) check_text(span, EVIDENCE_SPAN_LIMIT);
  check(is_valid_utf8(canonical_evidence_candidate_text(text)));

  // From here on many results are dropped: those calls are only required to return without
  // throwing or crashing.
  has_deadline_date_value(text);
  source_context_matches_query_intent(request, text);
  missing_required_deadline_date_value_reason(request, Json{{"direct_answer", text}});
  for (const auto& value : evidence_value_phrases(text)) check(is_valid_utf8(value));
  distinct_evidence_value_count(text);
  evidence_values_required_by_question(request, evidence_value_phrases(text));
  source_context_has_event_listing(text);
  normalized_word_terms(text);

  calendar_context_qualifiers(text);
  target_temporal_qualifier_penalty(request, text);
  evidence_candidate_temporal_contexts(request, text, following);
  future_effective_current_mismatch(request, text);
  // The date is a constant, not today's, so a saved input replays the same way on any day.
  for (const auto& future : future_dates_in_text(text, CalendarDate{2000, 1, 1})) {
    check(is_valid_utf8(future.context));
  }

  // Built once from the request and passed to the three signal functions below.
  const TermSet terms = normalized_word_terms(request);
  current_status_answer_signal(request, text, terms, 8);
  current_value_answer_signal(request, text, terms);
  target_candidate_has_answer_signal(request, Json{{"text", text}, {"authority_score", 9}}, terms,
                                     true);

  check(is_valid_utf8(target_anchor_direct_answer(text)));
  // Bit 2 is independent of the index above, which uses bits 0 and 1: a byte of 6 gives 8 there
  // and a nonzero value here.
  check(is_valid_utf8(cited_answer_anchor(text, {3}, data[0] & 4)));
  source_numbers_in_context(text);
  check(is_valid_utf8(cited_source_context(text, {1, 2})));
  return 0;
}
