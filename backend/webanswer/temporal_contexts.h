#pragma once

// Which periods a page has just announced above each of its lines (a line under the
// heading "Fall term") that the request did not ask for.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "backend/webanswer/calendar_qualifiers.h"
#include "backend/webanswer/evidence_text.h"

namespace kestrane {

inline constexpr int DEFAULT_MAX_FOLLOWING_LINES = 8;

// The canonical text and calendar qualifiers of evidence lines, each worked out once per
// distinct line. The same page lines are both windowed here and scored as rows, so one
// of these lives for one ranking call and is handed to both; never kept across calls.
class EvidenceLineFacts {
 public:
  // canonical_evidence_candidate_text(line)
  const std::string& canonical(const std::string& line);
  // calendar_context_qualifiers(line)
  const QualifierSet& qualifiers(const std::string& line);

 private:
  struct Entry {
    std::optional<std::string> canonical;
    std::optional<QualifierSet> qualifiers;
  };
  std::unordered_map<std::string, Entry> entries_;
};

// Canonical line text -> the qualifiers of the window it stands in: a line naming periods
// outside the request opens a window over itself and the next `max_following_lines`
// lines of its block.
std::map<std::string, QualifierSet> evidence_candidate_temporal_contexts(
    std::string_view user_text, std::string_view text,
    int max_following_lines = DEFAULT_MAX_FOLLOWING_LINES);
std::map<std::string, QualifierSet> evidence_candidate_temporal_contexts(
    const QualifierSet& requested, std::string_view text,
    int max_following_lines = DEFAULT_MAX_FOLLOWING_LINES);
// The same over blocks already cut from the text.
std::map<std::string, QualifierSet> evidence_block_temporal_contexts(
    const QualifierSet& requested, const EvidenceBlocks& blocks,
    int max_following_lines = DEFAULT_MAX_FOLLOWING_LINES);
// The same, sharing the lines' facts with the caller.
std::map<std::string, QualifierSet> evidence_block_temporal_contexts(
    const QualifierSet& requested, const EvidenceBlocks& blocks, EvidenceLineFacts& facts,
    int max_following_lines = DEFAULT_MAX_FOLLOWING_LINES);

}  // namespace kestrane
