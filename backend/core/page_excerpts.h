#pragma once

// Cutting a page's readable text down to a query-relevant excerpt: search terms of a
// query (with crude stems), scored character windows where the terms cluster, and the
// line excerpt that favours lines with terms near dates, times, amounts and percentages.
// All offsets and lengths count code points. Pure functions; none throws for any text.

#include <array>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/common/regex.h"

namespace kestrane {

// The largest excerpt, in characters; also the line excerpt's selection budget.
inline constexpr size_t PAGE_EXCERPT_CHARS = 1800;
// How many lines away a value line still counts as near a scored line.
inline constexpr int EXCERPT_VALUE_CONTEXT_LINES = 10;
// Words that never become search terms.
inline constexpr std::array<std::string_view, 27> EXCERPT_STOPWORDS = {
    "about", "after", "again", "against", "also",  "and",   "been",  "before", "being",
    "from",  "have",  "into",  "latest",  "more",  "news",  "right", "that",   "their",
    "there", "this",  "what",  "when",    "where", "which", "with",  "would",  "your"};
// A line holding a date, a year, a clock time, a dollar amount or a percentage.
inline constexpr std::string_view EXCERPT_VALUE_PATTERN =
    R"(\b(?:jan|feb|mar|apr|may|jun|jul|aug|sep|sept|oct|nov|dec)[a-z]*\.?\s+\d{1,2}\b)"
    R"(|\b\d{1,2}/\d{1,2}(?:/\d{2,4})?\b|\b(?:19|20)\d{2}\b)"
    R"(|\b\d{1,2}(?::\d{2})?\s*(?:a\.?m\.?|p\.?m\.?)\b|\$\s?\d+(?:\.\d+)?|\b\d+(?:\.\d+)?\s?%)";
// EXCERPT_VALUE_PATTERN compiled once, case-insensitive.
const Regex& excerpt_value_re();

// A window [start, end) of a page text with its score (at least 1 when returned).
struct ExcerptWindow {
  int score = 0;
  size_t start = 0;
  size_t end = 0;
  bool operator==(const ExcerptWindow&) const = default;
};

// Term -> ascending start offsets, in term order, only terms that occur.
using TermPositions = std::vector<std::pair<std::string, std::vector<size_t>>>;
using TermSet = std::set<std::string, std::less<>>;

// Lower-case search terms of a text, first-met order, no repeats, at most 18: ASCII
// tokens of 3+ characters that are not stop words, each followed by its stem.
std::vector<std::string> excerpt_terms(std::string_view text);
// The term, then its stem when a suffix leaves at least 4 characters (terms of 6+).
std::vector<std::string> excerpt_term_variants(std::string_view term);
// Start offsets of at most `limit` non-overlapping occurrences of `term` in `lowered`.
std::vector<size_t> term_positions(std::string_view lowered, std::string_view term, long limit);
// [start, end) widened to a sentence or line edge at most 160 characters away.
std::pair<size_t, size_t> snap_excerpt_bounds(std::string_view text, size_t start, size_t end);
int score_excerpt_window(const TermPositions& term_positions, const TermSet& primary_terms,
                         size_t start, size_t end);
// At most four windows, best score first, ties by the lower start.
std::vector<ExcerptWindow> relevant_excerpt_windows(std::string_view text,
                                                    const std::vector<std::string>& terms,
                                                    const TermSet& primary_terms = {});

// The best lines of an already cleaned page text with their context, in page order, at
// most PAGE_EXCERPT_CHARS characters; "" when the page does not qualify.
std::string relevant_line_excerpt(std::string_view text, const std::vector<std::string>& terms,
                                  const TermSet& primary_terms);
// The excerpt of a page's readable text for a query and a result title: the whole page
// when short, else the line excerpt, else the best windows, else the page head.
std::string relevant_page_excerpt(std::string_view text, std::string_view query,
                                  std::string_view title);

}  // namespace kestrane
