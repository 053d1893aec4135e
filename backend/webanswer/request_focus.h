#pragma once

// The request focus: a chat message often opens with thanks or praise for the previous
// answer, or ends with an aside, so analysis reads only the span of sentences and lines
// that carry a salient token. The target text is that focus reduced to its target words.

#include <string>
#include <string_view>
#include <vector>

#include "backend/webanswer/target_vocabulary.h"

namespace kestrane {

// The message's sentences and lines, stripped, empty ones dropped.
std::vector<std::string> request_segments(std::string_view text);
// True when some token of the segment scores as strong.
bool segment_carries_request_salience(std::string_view segment);
std::string request_focus_text(std::string_view text);

// The text's target words (and short upper-case tokens such as NYSE or U.S.) in text order;
// the stripped text itself when there are none.
std::string cleaned_target_text(std::string_view text);
// The same, with the text's meaningful_target_tokens already at hand.
std::string cleaned_target_text(std::string_view text, const TermSet& target_terms);

}  // namespace kestrane
