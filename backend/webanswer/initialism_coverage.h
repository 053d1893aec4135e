#pragma once

// Evidence often names an organisation only by its initialism (WHO, W.H.O.) where the
// request spells the name out; these are the request words such evidence covers.

#include <string_view>

#include "backend/webanswer/target_vocabulary.h"

namespace kestrane {

// An upper-case ASCII first letter and at least one lower-case ASCII letter after it.
bool is_title_cased_word(std::string_view word);

// Normal forms of the words of every run of two or more title-cased request words whose
// initials the evidence writes as a token of their own (case-sensitive).
TermSet primary_evidence_initialism_coverage_terms(std::string_view user_text,
                                                   std::string_view evidence_text);

}  // namespace kestrane
