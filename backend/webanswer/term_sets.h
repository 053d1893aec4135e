#pragma once

// Set arithmetic on normal-form term sets, as the answer checks state their rules.

#include <cstddef>

#include "backend/webanswer/target_vocabulary.h"

namespace kestrane {

// How many terms of `a` are also in `b`.
size_t shared_term_count(const TermSet& a, const TermSet& b);
// Every term of `inner` is in `outer` (true for an empty `inner`).
bool is_term_subset(const TermSet& inner, const TermSet& outer);
TermSet term_intersection(const TermSet& a, const TermSet& b);
// The terms of `a` that are not in `b`.
TermSet term_difference(const TermSet& a, const TermSet& b);

}  // namespace kestrane
