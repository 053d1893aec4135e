#pragma once

// Word terms of source and request texts, for matching a source's own sentences against
// what the request asks.

#include <string_view>

#include "backend/webanswer/target_vocabulary.h"

namespace kestrane {

// Every ASCII word (a letter, then letters, digits and apostrophes) lower-cased and put
// through normalize_query_token; results shorter than 3 characters are dropped.
TermSet normalized_word_terms(std::string_view text);

}  // namespace kestrane
