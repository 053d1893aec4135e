/*
 * Counts, compares and combines term sets, leaning on TermSet iterating in sorted order: the
 * subset, intersection and difference functions are single merge passes that would give wrong
 * results on unsorted input.
 */
#include "backend/webanswer/term_sets.h"

#include <algorithm>
#include <iterator>

namespace kestrane {

size_t shared_term_count(const TermSet& a, const TermSet& b) {
  // Walks the smaller set and looks terms up in the larger; the count is the same either way.
  const TermSet& small = a.size() <= b.size() ? a : b;
  const TermSet& large = a.size() <= b.size() ? b : a;
  return static_cast<size_t>(std::count_if(
      small.begin(), small.end(), [&](const std::string& t) { return large.contains(t); }));
}

bool is_term_subset(const TermSet& inner, const TermSet& outer) {
  return std::includes(outer.begin(), outer.end(), inner.begin(), inner.end());
}

TermSet term_intersection(const TermSet& a, const TermSet& b) {
  TermSet out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

TermSet term_difference(const TermSet& a, const TermSet& b) {
  TermSet out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

}  // namespace kestrane
