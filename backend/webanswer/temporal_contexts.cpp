/*
 * Maps page lines to the periods that hold over them and that the request did not name. The
 * overloads hand on from one to the next, turning the message into qualifiers and the text into
 * blocks, until the last one runs the loop. Results are keyed by canonical text, so lines that
 * read alike share one entry, even across blocks.
 */
#include "backend/webanswer/temporal_contexts.h"

#include "backend/webanswer/evidence_canonical.h"

namespace kestrane {

std::map<std::string, QualifierSet> evidence_candidate_temporal_contexts(std::string_view user_text,
                                                                         std::string_view text,
                                                                         int max_following_lines) {
  return evidence_candidate_temporal_contexts(request_calendar_qualifiers(user_text), text,
                                              max_following_lines);
}

std::map<std::string, QualifierSet> evidence_candidate_temporal_contexts(
    const QualifierSet& requested, std::string_view text, int max_following_lines) {
  return evidence_block_temporal_contexts(requested, evidence_candidate_blocks(text),
                                          max_following_lines);
}

const std::string& EvidenceLineFacts::canonical(const std::string& line) {
  // Growing an unordered_map does not move its elements, so references handed out earlier stay
  // valid as lines are added. The two facts fill separately: asking for one does not compute the
  // other.
  Entry& entry = entries_[line];
  if (!entry.canonical) entry.canonical = canonical_evidence_candidate_text(line);
  return *entry.canonical;
}

const QualifierSet& EvidenceLineFacts::qualifiers(const std::string& line) {
  Entry& entry = entries_[line];
  if (!entry.qualifiers) entry.qualifiers = calendar_context_qualifiers(line);
  return *entry.qualifiers;
}

std::map<std::string, QualifierSet> evidence_block_temporal_contexts(const QualifierSet& requested,
                                                                     const EvidenceBlocks& blocks,
                                                                     int max_following_lines) {
  EvidenceLineFacts facts;
  return evidence_block_temporal_contexts(requested, blocks, facts, max_following_lines);
}

std::map<std::string, QualifierSet> evidence_block_temporal_contexts(const QualifierSet& requested,
                                                                     const EvidenceBlocks& blocks,
                                                                     EvidenceLineFacts& facts,
                                                                     int max_following_lines) {
  std::map<std::string, QualifierSet> contexts;
  for (const auto& lines : blocks) {
    // Each block starts without a window, so a heading does not reach into the next block.
    QualifierSet active;
    long long remaining = 0;  // 64 bits: a window of INT_MAX lines still counts down
    for (const std::string& line : lines) {
      const QualifierSet& named = facts.qualifiers(line);
      // A line with periods of its own replaces the window instead of adding to it. If it names
      // only requested periods, the window closes: for a fall request, "Fall" after "Spring" ends
      // the spring window.
      if (!named.empty()) {
        active.clear();
        for (const std::string& qualifier : named) {
          if (!requested.contains(qualifier)) active.insert(qualifier);
        }
        remaining = active.empty() ? 0 : max_following_lines;
      }
      if (!active.empty() && remaining >= 0) {
        const std::string& key = facts.canonical(line);
        // On a repeated line the later window overwrites the earlier one; a later copy outside a
        // window leaves the entry alone.
        if (!key.empty()) contexts[key] = active;
      }
      // Counting down after recording lets the heading itself in: with a limit of 2, the heading
      // is recorded at 2 and the next lines at 1 and 0, then the window closes. A negative limit
      // records nothing.
      if (!active.empty() && --remaining < 0) active.clear();
    }
  }
  return contexts;
}

}  // namespace kestrane
