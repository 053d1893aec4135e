#pragma once

// Cuts the title, snippet or page excerpt of one search result into the short pieces the
// evidence stage judges: blocks of sentence-sized lines, table cells, and spans that join
// a date or value line to the label lines above it. Pure; nothing fails on any text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

inline constexpr size_t EVIDENCE_LINE_LIMIT = 260;
inline constexpr size_t EVIDENCE_SPAN_LIMIT = 560;

// Runs of non-blank lines, each line collapsed and cut into sentences of at most 260
// characters (the rest of a longer sentence is dropped).
std::vector<std::vector<std::string>> evidence_candidate_blocks(std::string_view text);
std::vector<std::string> evidence_candidate_lines(std::string_view text);
// The distinct (case-insensitively) non-empty cells of every line holding "|".
std::vector<std::string> evidence_pipe_candidate_lines(std::string_view text);
// Every line, and each date or value line joined with up to three label lines above it
// in its block (none of which carries a date or value); distinct case-insensitively.
std::vector<std::string> evidence_candidate_spans(std::string_view text);
// The spans of blocks already cut from a text.
using EvidenceBlocks = std::vector<std::vector<std::string>>;
std::vector<std::string> evidence_block_spans(const EvidenceBlocks& blocks);

}  // namespace kestrane
