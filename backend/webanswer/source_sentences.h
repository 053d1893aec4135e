#pragma once

// Word terms of source and request texts, and the sentences of grounding items that
// answer the request in the source's own words.

#include <string>
#include <string_view>
#include <vector>

#include "backend/webanswer/target_vocabulary.h"

namespace kestrane {

// Every ASCII word (a letter, then letters, digits and apostrophes) lower-cased and put
// through normalize_query_token; results shorter than 3 characters are dropped.
TermSet normalized_word_terms(std::string_view text);

// The request's meaningful target tokens plus its acronyms and name-shaped tokens.
TermSet source_sentence_target_terms(std::string_view user_text);

// Request tokens (salient ones, no generic fact words) that the source context itself
// shows as part of a name.
TermSet context_confirmed_source_target_terms(std::string_view user_text,
                                              std::string_view source_context);

// Sentences, titles and title-plus-sentence combinations of grounding items that share
// min(2, target terms) request terms, as anchor answers, best first and without repeats.
// Ranked by: holds a value (date requests and event listings only), not left unfinished,
// not elided, term overlap, sentence or title before combination, earlier first.
std::vector<std::string> source_context_answer_sentences(std::string_view source_context,
                                                         std::string_view user_text);

}  // namespace kestrane
