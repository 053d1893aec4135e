/*
 * Cuts a long page down to an excerpt within PAGE_EXCERPT_CHARS code points, favouring passages
 * that hold terms of the query and, with a third of the weight, of the title. A cleaned page that
 * already fits is returned whole. Otherwise whole lines are scored first; if that gives nothing,
 * character windows around term hits are ranked, and without any window the head of the page is
 * used. Window offsets count code points, so that search runs on UTF-32 text, while line matching
 * stays in UTF-8.
 */
#include "backend/core/page_excerpts.h"

#include <algorithm>

#include <utf8proc.h>

#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/core/search_text.h"

namespace kestrane {
namespace {

constexpr size_t TERM_CAP = 18;
constexpr size_t SHORTEST_STEMMED_TERM = 6;
constexpr size_t SHORTEST_STEM = 4;
// Order matters because the first suffix that fits wins: were "s" ahead of "ings", "settings"
// would become "setting" and not "sett".
constexpr std::array<std::string_view, 9> STEM_SUFFIXES = {"ances", "ences", "ance", "ence", "ings",
                                                           "ing",   "ed",    "es",   "s"};
constexpr long OFFSETS_PER_TERM = 500;
// A third of the excerpt budget, held between 420 and 700: a budget of 1500 would give 500, one of
// 3000 would give 700.
constexpr size_t WINDOW_SIZE = std::min<size_t>(700, std::max<size_t>(420, PAGE_EXCERPT_CHARS / 3));
constexpr size_t SNAP_REACH = 160;
constexpr size_t HIT_CAP = 3;
// Merging may grow a window by 300 code points, or up to 900 if that is more, but not beyond the
// whole excerpt budget.
constexpr size_t MAX_MERGED_WINDOW =
    std::min<size_t>(PAGE_EXCERPT_CHARS, std::max<size_t>(WINDOW_SIZE + 300, 900));
constexpr size_t WINDOW_CAP = 4;
constexpr std::array<std::u32string_view, 4> SENTENCE_EDGES = {U". ", U"! ", U"? ", U"\n"};

// Simple (one-to-one) lower-case mapping, so offsets in the copy are offsets in the text.
char32_t lower_char(char32_t cp) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

std::u32string lower_u32(std::u32string_view text) {
  std::u32string out(text);
  for (char32_t& cp : out) cp = lower_char(cp);
  return out;
}

// Lower-casing may change a character's byte length, so byte offsets in this copy need not fit the
// original; callers may only test for presence.
std::string lower_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    i += decode_utf8_at(text, i, cp);
    append_utf8(out, lower_char(cp));
  }
  return out;
}

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_token_char(char32_t c) { return is_ascii_alnum(c) || c == '\'' || c == '-'; }

bool is_stopword(std::string_view token) {
  return std::find(EXCERPT_STOPWORDS.begin(), EXCERPT_STOPWORDS.end(), token) !=
         EXCERPT_STOPWORDS.end();
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Hits do not overlap: "aa" in "aaaa" gives 0 and 2. The step of at least one keeps an empty term
// from matching the same place again and again.
std::vector<size_t> positions_u32(std::u32string_view lowered, std::u32string_view term,
                                  long limit) {
  std::vector<size_t> out;
  size_t pos = 0;
  while (static_cast<long>(out.size()) < limit) {
    const size_t at = lowered.find(term, pos);
    if (at == std::u32string_view::npos) break;
    out.push_back(at);
    pos = at + std::max<size_t>(1, term.size());
  }
  return out;
}

// Widens a window to sentence edges within SNAP_REACH. With ". " at 450, a start of 500 moves to
// 451; with ". " at 950, an end of 900 moves to 951 and so takes in the full stop. A side without
// an edge in reach stays put.
std::pair<size_t, size_t> snap_u32(std::u32string_view text, size_t start, size_t end) {
  if (start > 0) {
    // Only a separator ending within reach can move the start.
    const size_t from = start > SNAP_REACH + 1 ? start - SNAP_REACH - 1 : 0;
    const std::u32string_view before = text.substr(from, start - from);
    long best = -1;
    for (std::u32string_view sep : SENTENCE_EDGES) {
      const size_t at = before.rfind(sep);
      if (at != std::u32string_view::npos) best = std::max(best, static_cast<long>(from + at));
    }
    if (best >= 0 && start - static_cast<size_t>(best) <= SNAP_REACH) {
      start = static_cast<size_t>(best) + 1;
    }
  }
  if (end < text.size()) {
    // The two extra code points let a two-character separator that begins exactly SNAP_REACH after
    // the end be found whole.
    const std::u32string_view after = text.substr(end, SNAP_REACH + 2);
    size_t nearest = std::u32string_view::npos;
    for (std::u32string_view sep : SENTENCE_EDGES) {
      const size_t at = after.find(sep);
      if (at != std::u32string_view::npos && at <= SNAP_REACH) nearest = std::min(nearest, at);
    }
    if (nearest != std::u32string_view::npos) end = end + nearest + 1;
  }
  return {start, end};
}

bool window_order(const ExcerptWindow& a, const ExcerptWindow& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.start < b.start;
}

// Places a window around each term hit, snaps and scores it, then picks greedily from the best
// down, merging overlaps. Hits are found in the lower-cased copy but used as offsets into `text`,
// which holds only because lowering keeps the length.
std::vector<ExcerptWindow> windows_u32(std::u32string_view text,
                                       const std::vector<std::string>& terms,
                                       const TermSet& primary_terms) {
  if (terms.empty()) return {};
  const std::u32string lowered = lower_u32(text);
  TermPositions map;
  for (const std::string& term : terms) {
    // A term listed twice would count twice in every window's score.
    const bool seen =
        std::any_of(map.begin(), map.end(), [&](const auto& entry) { return entry.first == term; });
    if (seen) continue;
    std::vector<size_t> offsets = positions_u32(lowered, to_u32(term), OFFSETS_PER_TERM);
    if (!offsets.empty()) map.emplace_back(term, std::move(offsets));
  }
  if (map.empty()) return {};

  std::vector<size_t> anchors;
  for (const auto& entry : map)
    anchors.insert(anchors.end(), entry.second.begin(), entry.second.end());
  std::sort(anchors.begin(), anchors.end());
  // Different terms can start at the same offset, as "settings" and its stem "sett" do; one window
  // is enough for both.
  anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());

  std::set<std::pair<size_t, size_t>> seen_bounds;
  std::vector<ExcerptWindow> candidates;
  for (size_t anchor : anchors) {
    // Centres the window on the hit, then pulls it back from the end of the text to keep its full
    // size. With a window of 500 and a text of 2000, a hit at 1900 gives 1650..2000 and then
    // 1500..2000.
    size_t start = anchor > WINDOW_SIZE / 2 ? anchor - WINDOW_SIZE / 2 : 0;
    const size_t end = std::min(text.size(), start + WINDOW_SIZE);
    start = end > WINDOW_SIZE ? end - WINDOW_SIZE : 0;
    const auto bounds = snap_u32(text, start, end);
    // Neighbouring hits often snap to the same bounds, which are scored once.
    if (!seen_bounds.insert(bounds).second) continue;
    const int score = score_excerpt_window(map, primary_terms, bounds.first, bounds.second);
    if (score != 0) candidates.push_back({score, bounds.first, bounds.second});
  }
  std::stable_sort(candidates.begin(), candidates.end(), window_order);

  std::vector<ExcerptWindow> selected;
  for (const ExcerptWindow& candidate : candidates) {
    // Bounds are half-open, so windows that merely touch do not overlap.
    auto overlapping = std::find_if(selected.begin(), selected.end(), [&](const auto& window) {
      return !(window.end <= candidate.start || window.start >= candidate.end);
    });
    if (overlapping != selected.end()) {
      const size_t merged_start = std::min(overlapping->start, candidate.start);
      const size_t merged_end = std::max(overlapping->end, candidate.end);
      // A candidate that would make the union too wide is dropped, not kept as a window of its
      // own.
      if (merged_end - merged_start > MAX_MERGED_WINDOW) continue;
      // The union keeps the higher score plus a fifth of the lower: 90 and 60 give 102.
      const int high = std::max(overlapping->score, candidate.score);
      const int low = std::min(overlapping->score, candidate.score);
      *overlapping = {high + low / 5, merged_start, merged_end};
    } else if (selected.size() < WINDOW_CAP) {
      selected.push_back(candidate);
    } else {
      // The loop goes on when the selection is full, since a later candidate may still merge into
      // a chosen window.
      continue;
    }
    // A merge can raise a window's rank, and the overlap search above takes the best-ranked match
    // first.
    std::stable_sort(selected.begin(), selected.end(), window_order);
  }
  return selected;
}

// Appends `piece` under the excerpt budget; false once the budget is spent.
bool append_within_budget(std::string& excerpt, size_t& excerpt_chars, std::string_view separator,
                          std::string_view piece) {
  // Separators count towards the budget, but the first piece has none.
  const size_t separator_chars = excerpt.empty() ? 0 : cp_length(separator);
  // This check also keeps the unsigned subtraction below from wrapping.
  if (excerpt_chars + separator_chars >= PAGE_EXCERPT_CHARS) return false;
  const size_t remaining = PAGE_EXCERPT_CHARS - excerpt_chars - separator_chars;
  std::string cut;
  if (cp_length(piece) > remaining) {
    cut = rstrip(cp_prefix(piece, remaining));
    // `piece` now views `cut`, which must therefore live until the append.
    piece = cut;
  }
  if (!excerpt.empty()) excerpt.append(separator);
  excerpt.append(piece);
  excerpt_chars += separator_chars + cp_length(piece);
  return true;
}

}  // namespace

const Regex& excerpt_value_re() {
  static const Regex re(EXCERPT_VALUE_PATTERN, RX_IGNORECASE);
  return re;
}

// Terms come out in order of first appearance, each word directly followed by its stem if it has
// one.
std::vector<std::string> excerpt_terms(std::string_view text) {
  const std::u32string lowered = lower_u32(to_u32(text));
  std::vector<std::string> terms;
  const size_t n = lowered.size();
  size_t i = 0;
  while (i < n) {
    if (!is_token_char(lowered[i])) {
      ++i;
      continue;
    }
    size_t run_end = i;
    while (run_end < n && is_token_char(lowered[run_end])) ++run_end;
    // A token starts at the run's first letter or digit and takes the rest of the run.
    size_t start = i;
    while (start < run_end && !is_ascii_alnum(lowered[start])) ++start;
    i = run_end;
    // This also drops runs of only apostrophes and hyphens, where `start` has reached `run_end`.
    if (run_end - start < 3) continue;
    const std::string token = to_utf8(lowered.substr(start, run_end - start));
    if (is_stopword(token)) continue;
    for (std::string& variant : excerpt_term_variants(token)) {
      if (std::find(terms.begin(), terms.end(), variant) == terms.end()) {
        terms.push_back(std::move(variant));
      }
    }
  }
  // Stems count towards the cap too, so a long query loses its last words.
  if (terms.size() > TERM_CAP) terms.resize(TERM_CAP);
  return terms;
}

// Returns the term itself and at most one stem. "prices" adds "pric". In "things" the suffix
// "ings" would leave only two letters, so it is passed over and "s" gives "thing". Terms under six
// characters get no stem.
std::vector<std::string> excerpt_term_variants(std::string_view term) {
  std::vector<std::string> variants{std::string(term)};
  const size_t chars = cp_length(term);
  if (chars < SHORTEST_STEMMED_TERM) return variants;
  for (std::string_view suffix : STEM_SUFFIXES) {
    if (ends_with(term, suffix) && chars - suffix.size() >= SHORTEST_STEM) {
      variants.emplace_back(term.substr(0, term.size() - suffix.size()));
      break;
    }
  }
  return variants;
}

// Offsets count code points, not bytes. Matching is exact, so both the text and the term must
// already be lower-cased.
std::vector<size_t> term_positions(std::string_view lowered, std::string_view term, long limit) {
  return positions_u32(to_u32(lowered), to_u32(term), limit);
}

std::pair<size_t, size_t> snap_excerpt_bounds(std::string_view text, size_t start, size_t end) {
  const std::u32string wide = to_u32(text);
  end = std::min(end, wide.size());
  // Clamping `end` first and `start` to it afterwards gives start <= end <= length, which the
  // substring calls in snap_u32 rely on.
  start = std::min(start, end);
  return snap_u32(wide, start, end);
}

// Having different terms counts far more than repeating one. A primary term with five hits and
// another term with one, all within 200 code points, give 60 + 20 for the terms, 9 + 1 for capped
// hits and 16 for closeness: 106. Zero means no term starts in the window.
int score_excerpt_window(const TermPositions& term_positions, const TermSet& primary_terms,
                         size_t start, size_t end) {
  int unique_score = 0;
  int capped_hit_score = 0;
  std::vector<size_t> positions;
  for (const auto& [term, offsets] : term_positions) {
    // The binary searches need ascending offsets. A hit counts by where it starts, so one that
    // begins before `end` and runs past it is included.
    const auto first = std::lower_bound(offsets.begin(), offsets.end(), start);
    const auto last = std::lower_bound(first, offsets.end(), end);
    const size_t hits = static_cast<size_t>(last - first);
    if (hits == 0) continue;
    const int weight = primary_terms.count(term) ? 3 : 1;
    unique_score += 20 * weight;
    capped_hit_score += static_cast<int>(std::min(hits, HIT_CAP)) * weight;
    // Only a term's first HIT_CAP hits in the window enter the span below.
    positions.insert(positions.end(), first, first + static_cast<long>(std::min(hits, HIT_CAP)));
  }
  if (unique_score == 0) return 0;
  int score = unique_score + capped_hit_score;
  if (positions.size() >= 2) {
    const auto [low, high] = std::minmax_element(positions.begin(), positions.end());
    const size_t span = *high - *low;
    if (span <= 250) {
      score += 16;
    } else if (span <= 500) {
      score += 8;
    } else if (span <= 900) {
      score += 3;
    }
  }
  return score;
}

std::vector<ExcerptWindow> relevant_excerpt_windows(std::string_view text,
                                                    const std::vector<std::string>& terms,
                                                    const TermSet& primary_terms) {
  if (terms.empty()) return {};
  return windows_u32(to_u32(text), terms, primary_terms);
}

// Picks whole lines holding distinctive terms, preferring those on or near lines that match the
// value pattern, and returns them in page order. An empty return sends relevant_page_excerpt on to
// its window search.
std::string relevant_line_excerpt(std::string_view text, const std::vector<std::string>& terms,
                                  const TermSet& primary_terms) {
  std::vector<std::string> lines;
  for (const std::string& raw : splitlines(text)) {
    std::string line = strip(raw);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  const size_t n = lines.size();
  if (n < 8 || terms.empty()) return "";

  std::vector<std::string> lowered;
  lowered.reserve(n);
  for (const std::string& line : lines) lowered.push_back(lower_utf8(line));

  // A term found on more than an eighth of the lines, or on more than four of a short page, tells
  // lines apart poorly and is ignored: the limit is 12 for 100 lines and 4 for 20.
  const size_t common_limit = std::max<size_t>(4, n / 8);
  std::vector<const std::string*> useful_terms;
  for (const std::string& term : terms) {
    size_t count = 0;
    for (const std::string& line : lowered) count += line.find(term) != std::string::npos;
    if (count >= 1 && count <= common_limit) useful_terms.push_back(&term);
  }
  if (useful_terms.empty()) return "";

  // Filled in ascending order, which the binary searches below depend on.
  std::vector<size_t> value_indexes;
  for (size_t i = 0; i < n; ++i) {
    if (excerpt_value_re().contains_match(lines[i])) value_indexes.push_back(i);
  }

  struct Scored {
    int score;
    size_t index;
    size_t first;  // context: the run first..last
    size_t last;
  };
  std::vector<Scored> scored;
  const size_t reach = static_cast<size_t>(EXCERPT_VALUE_CONTEXT_LINES);
  for (size_t i = 0; i < n; ++i) {
    int score = 0;
    for (const std::string* term : useful_terms) {
      if (lowered[i].find(*term) != std::string::npos) {
        score += 20 * (primary_terms.count(*term) ? 3 : 1);
      }
    }
    // A value line without a useful term is not scored; it can enter only as context of another
    // line.
    if (score == 0) continue;
    const bool is_value = std::binary_search(value_indexes.begin(), value_indexes.end(), i);
    if (is_value) score += 80;
    // Counts the value lines from `reach` before to `reach` after this one, itself included. The
    // test on `i` avoids unsigned wrap-around near the top.
    const auto near_first =
        std::lower_bound(value_indexes.begin(), value_indexes.end(), i > reach ? i - reach : 0);
    const auto near_last = std::upper_bound(near_first, value_indexes.end(), i + reach);
    const size_t nearby = static_cast<size_t>(near_last - near_first);
    size_t first = i;
    size_t last = i;
    if (nearby > 0) {
      score += 60 + 10 * static_cast<int>(std::min<size_t>(nearby, 3));
      const size_t low = std::min(i, *near_first);
      const size_t high = std::max(i, *(near_last - 1));
      first = low > 2 ? low - 2 : 0;
      last = std::min(n - 1, high + 2);
    }
    scored.push_back({score, i, first, last});
  }
  if (scored.empty()) return "";

  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.index < b.index;
  });
  std::vector<bool> selected(n, false);
  bool any_selected = false;
  size_t selected_chars = 0;
  std::vector<size_t> line_chars(n);
  for (size_t i = 0; i < n; ++i) line_chars[i] = cp_length(lines[i]);
  for (const Scored& entry : scored) {
    size_t cost = 0;
    for (size_t k = entry.first; k <= entry.last; ++k) {
      // Lines taken by an earlier run cost nothing again; the extra one is for the line break.
      if (!selected[k]) cost += line_chars[k] + 1;
    }
    // The best run is taken even when it exceeds the budget, and is cut while being appended. A
    // later run that does not fit is skipped, but a smaller one after it may still go in.
    if (any_selected && selected_chars + cost > PAGE_EXCERPT_CHARS) continue;
    for (size_t k = entry.first; k <= entry.last; ++k) selected[k] = true;
    selected_chars += cost;
    any_selected = true;
  }

  std::string excerpt;
  size_t excerpt_chars = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!selected[i]) continue;
    if (!append_within_budget(excerpt, excerpt_chars, "\n", lines[i])) break;
  }
  return strip(excerpt);
}

std::string relevant_page_excerpt(std::string_view text, std::string_view query,
                                  std::string_view title) {
  const std::string cleaned = clean_page_text(text);
  if (cp_length(cleaned) <= PAGE_EXCERPT_CHARS) return cleaned;

  std::vector<std::string> terms = excerpt_terms(query);
  // Built before the title's terms are added, so only query terms are primary. A title term that
  // is also in the query is not added again and keeps the higher weight.
  const TermSet primary_terms(terms.begin(), terms.end());
  for (std::string& term : excerpt_terms(title)) {
    if (!primary_terms.count(term)) terms.push_back(std::move(term));
  }

  std::string line_excerpt = relevant_line_excerpt(cleaned, terms, primary_terms);
  if (!line_excerpt.empty()) return line_excerpt;

  const std::u32string wide = to_u32(cleaned);
  const std::vector<ExcerptWindow> windows = windows_u32(wide, terms, primary_terms);
  // No term occurs in the page, or there are no terms, so the excerpt is simply its beginning.
  if (windows.empty()) return rstrip(cp_prefix(cleaned, PAGE_EXCERPT_CHARS));

  std::string excerpt;
  size_t excerpt_chars = 0;
  // Windows are joined best first, not in page order, so the budget cuts off the weakest.
  for (const ExcerptWindow& window : windows) {
    const std::string chunk = strip(to_utf8(wide.substr(window.start, window.end - window.start)));
    // A blank chunk would add a separator with nothing behind it.
    if (chunk.empty()) continue;
    if (!append_within_budget(excerpt, excerpt_chars, " ... ", chunk)) break;
  }
  return strip(excerpt);
}

}  // namespace kestrane
