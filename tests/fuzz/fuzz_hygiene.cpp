// Every answer-hygiene and context-text function over arbitrary model text: none may
// throw, crash or hang, and a few invariants must hold.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/common/json.h"
#include "backend/common/utf8.h"
#include "backend/core/context_text.h"
#include "backend/hygiene/control_tokens.h"
#include "backend/hygiene/local_answers.h"
#include "backend/hygiene/repetition_loops.h"
#include "backend/hygiene/unfinished_answers.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void run_all(std::string_view text) {
  using namespace kestrane;
  std::string history = clean_for_history(text);
  // Stripping cleaned history again must change nothing, except where a "<|" is still in it.
  check(strip_control_tokens(history) == history || history.find("<|") != std::string::npos);
  trailing_hidden_channel_prefix_start(text);
  StreamSplit split = split_visible_stream_text(text);
  if (is_valid_utf8(text)) {
    // Visible and held text together may not outgrow the input in bytes. This is asked only of
    // valid UTF-8, and not when the split carries a note.
    check(split.note || split.visible.size() + split.held.size() <= text.size());
  }
  visible_answer_text_without_control_leak(text);
  continuation_visible_answer_text(text);
  assistant_response_control_leak_reason(text);

  assistant_response_incomplete_reason(text);
  assistant_response_likely_cutoff_reason(text);
  // Both error fields are set along with the text, and this one record serves all the outcome
  // functions below. In the raw pass its text may hold invalid UTF-8.
  Json outcome = {{"metadata_error", "x"}, {"error", "x"}, {"text", std::string(text)}};
  answer_continuation_reason(outcome, text);
  build_answer_continuation_prompt(text, text, "response token limit");
  assistant_response_save_block_reason(outcome, text);
  generation_not_saved_log_line(generation_not_saved_log_entry(1, text, text, outcome));

  RepetitionTrim trim = trim_repetition_loop(text);
  // When no repeated unit is reported, the text must come back untouched.
  check(trim.unit.has_value() || trim.text == text);
  mark_abnormal_repetition_loop(outcome);

  local_fact_answer(text);

  clip_context_text(text, 40);
  context_tokenize(text);
  context_low_information_user_text(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  // The raw pass covers malformed bytes; the sanitized pass makes sure the check that needs valid
  // UTF-8 also runs on such inputs.
  run_all(raw);
  run_all(kestrane::sanitize_utf8(raw));
  return 0;
}
