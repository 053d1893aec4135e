#pragma once

// Whether a compact judge's one-line answer says nothing that the evidence row it cites
// does not say. Past the general faithfulness test, two narrow paraphrases of short rows
// are allowed, and only for requests that ask for no current status and no date or time:
// a proper-name answer (its new capitalised words and numbers spelled out in the row, at
// most two new lower-case words) and an action-word answer (one new -ed/-ing word, the
// request phrased with such a word too).

#include <string>
#include <string_view>

#include "backend/common/json.h"
#include "backend/webanswer/target_vocabulary.h"

namespace kestrane {

// A row read as its `title`, a line feed and its `text` (missing fields empty).
std::string compact_row_text(const Json& candidate);

// The term sets the two paraphrase paths weigh.
struct CompactAnswerTerms {
  TermSet user_terms;         // meaningful target terms of the request
  TermSet support_terms;      // ... of the row's title and text
  TermSet unsupported_terms;  // answer terms neither the row nor the user has, even as words
  TermSet answer_specific_capitalized_terms;  // capitalised answer words the user did not write
  TermSet answer_specific_terms;  // answer terms the user did not write, supported ones only
};
CompactAnswerTerms compact_answer_terms(std::string_view direct_answer, const Json& candidate,
                                        std::string_view user_text);

// Normal forms of the words that begin with a capital letter ("\b[A-Z][A-Za-z0-9']*\b"),
// lowered.
TermSet capitalized_word_terms(std::string_view text);

// The text's value phrases (evidence_value_phrases) as a set.
TermSet evidence_value_set(std::string_view text);

// The figures of a text without their separators, ordinals with their suffix: "10:30"
// gives "1030", "2026-05-09" gives "20260509", "3rd" stays "3rd".
TermSet compact_numeric_tokens(std::string_view text);

// Reads the row's `title` and `text` only; the title counts as part of the row.
bool compact_direct_answer_is_source_faithful(std::string_view direct_answer, const Json& candidate,
                                              std::string_view user_text);

}  // namespace kestrane
