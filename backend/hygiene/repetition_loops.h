#pragma once

// Loops at the end of a cut-off answer: one sentence, one word or one short phrase written
// again and again. The loop is cut away and the run's outcome marked "repeated".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"

namespace kestrane {

struct RepetitionTrim {
  std::string text;
  std::optional<std::string> unit;  // set when a loop was found
};

// Only for an outcome not yet "repeated" that is "length_limited" or carries a
// "metadata_error": on a loop sets "text", "repeated" and "repeated_unit" in place.
Json& mark_abnormal_repetition_loop(Json& outcome);

// With no loop the text comes back unchanged and the unit is nullopt.
RepetitionTrim trim_repetition_loop(std::string_view text);

// Word index where a trailing run of one repeated word (at least 18 copies) starts.
std::optional<size_t> repeated_single_word_tail_loop_start(std::string_view text);
// Non-empty and white space only.
bool single_word_loop_gap_is_plain(std::string_view gap);
// `positions`: ascending word indexes where one phrase starts.
bool repeated_phrase_is_dense_loop(const std::vector<size_t>& positions, size_t phrase_size,
                                   size_t total_words);
// Byte offset where word `target_word_index` starts, or text.size() when there are fewer words.
size_t word_offset_for_index(std::string_view text, size_t target_word_index);

}  // namespace kestrane
