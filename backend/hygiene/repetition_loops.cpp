#include "backend/hygiene/repetition_loops.h"

#include <algorithm>
#include <array>
#include <memory>

#include "backend/common/ascii.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"

namespace kestrane {

namespace {

const Regex WORD_RE(R"([A-Za-z0-9']+)");
const Regex SENTENCE_LOOP_RE(R"((?P<unit>(?<!\S)[^\n.!?]{6,160}[.!?])(?:\s+(?P=unit)){3,})");

constexpr size_t SENTENCE_MIN_WORDS = 3;
constexpr size_t SENTENCE_MAX_TRAILING_CHARS = 80;
constexpr size_t SINGLE_WORD_MIN_COPIES = 18;
constexpr size_t SINGLE_WORD_MIN_CHARS = 2;
constexpr size_t PHRASE_MIN_WORDS = 40;
constexpr size_t PHRASE_MIN_SIZE = 2;
constexpr size_t PHRASE_MAX_SIZE = 6;
constexpr size_t PHRASE_WINDOW = 8;
constexpr size_t PHRASE_DENSE_SPAN = 32;
constexpr size_t PHRASE_DENSE_SPAN_PER_WORD = 16;
constexpr size_t PHRASE_CUT_OCCURRENCE = 3;  // the 4th of the last 8

bool flag_set(const Json& record, std::string_view key) { return truthy(get(record, key)); }

struct Word {
  size_t start;
  size_t end;
};

std::string_view word_text(std::string_view text, const Word& w) {
  return text.substr(w.start, w.end - w.start);
}

// What the word rules need of the lower-cased text, gathered in one pass without keeping
// every word: the count, the last TAIL words and the trailing run of one word.
class WordScan {
 public:
  // Phrase starts tried lie at most 8 + 6 words from the end, each compared with starts
  // up to 96 words before it.
  static constexpr size_t TAIL = 128;

  explicit WordScan(std::string_view lowered) : lowered_(lowered) {
    WORD_RE.for_each_match(lowered, [&](const RegexMatchView& m) {
      Word next{m.start(), m.end()};
      if (total_ == 0 || !continues_run(next)) {
        run_start_ = total_;
        run_start_offset_ = next.start;
      }
      ring_[total_++ % TAIL] = next;
      return true;
    });
  }

  size_t total() const { return total_; }
  // Only for the last TAIL words.
  const Word& word(size_t index) const { return ring_[index % TAIL]; }
  std::string_view text(size_t index) const { return word_text(lowered_, word(index)); }
  // Where the trailing run of one word, with plain gaps between copies, starts.
  size_t run_start() const { return run_start_; }
  size_t run_start_offset() const { return run_start_offset_; }
  // Byte offset of a word that is either in the tail or the run's first.
  size_t offset(size_t index) const {
    return index == run_start_ ? run_start_offset_ : word(index).start;
  }

 private:
  bool continues_run(const Word& next) const {
    const Word& previous = word(total_ - 1);
    return word_text(lowered_, previous) == word_text(lowered_, next) &&
           single_word_loop_gap_is_plain(lowered_.substr(previous.end, next.start - previous.end));
  }

  std::string_view lowered_;
  std::array<Word, TAIL> ring_{};
  size_t total_ = 0;
  size_t run_start_ = 0;
  size_t run_start_offset_ = 0;
};

bool is_sentence_end(char c) { return c == '.' || c == '!' || c == '?'; }
bool is_sentence_stop(char c) { return c == '\n' || is_sentence_end(c); }

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// ASCII is decided exactly; any other byte may belong to a white-space code point.
bool may_be_space(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 || is_space(byte);
}

// The sentence-loop pattern tried at every position costs up to 160 steps each on text
// without sentence ends. This finds the first position at or after `from` where a match
// could start: right after white space, a unit of 6 to 160 characters up to its sentence
// end, then three more copies, each after white space and ending at the next sentence end.
// Only a filter: every position it passes over cannot start a match, and the pattern
// still decides, so a position it lets through wrongly only costs time.
size_t next_sentence_loop_candidate(std::string_view text, size_t from) {
  constexpr size_t COPIES = 3;
  constexpr size_t MIN_CHARS = 6;
  constexpr size_t MAX_CHARS = 160;
  size_t segment = from;
  while (segment < text.size()) {
    size_t end = segment;
    while (end < text.size() && !is_sentence_stop(text[end])) ++end;
    if (end == text.size()) return std::string_view::npos;
    if (text[end] == '\n') {
      segment = end + 1;
      continue;
    }
    // Sentence ends of the copies, found once per segment and only when needed.
    std::array<size_t, COPIES + 1> ends{end};
    size_t known = 1;
    size_t chars = 0;
    for (size_t i = segment; i < end; ++i) chars += is_continuation_byte(text[i]) ? 0 : 1;
    for (size_t p = segment; p < end && chars >= MIN_CHARS; ++p) {
      if (is_continuation_byte(text[p])) continue;
      size_t here = chars--;
      if (here > MAX_CHARS || (p > 0 && !may_be_space(text[p - 1]))) continue;
      size_t length = end + 1 - p;
      std::string_view unit = text.substr(p, length);
      bool copies = true;
      for (size_t k = 1; copies && k <= COPIES; ++k) {
        if (k == known) {
          size_t next = ends[k - 1] + 1;
          while (next < text.size() && !is_sentence_end(text[next])) ++next;
          if (next == text.size()) return std::string_view::npos;
          ends[known++] = next;
        }
        size_t previous = ends[k - 1];
        copies = previous + 1 < text.size() && may_be_space(text[previous + 1]) &&
                 ends[k] + 1 >= previous + 2 + length &&
                 text.substr(ends[k] + 1 - length, length) == unit;
      }
      if (copies) return p;
    }
    segment = end + 1;
  }
  return std::string_view::npos;
}

struct SentenceLoopMatch {
  size_t start;
  size_t end;
  std::string unit;
};

// The first match at or after `candidate`, as a search from there would give it.
std::optional<SentenceLoopMatch> sentence_loop_from(std::string_view scanned, size_t candidate,
                                                    std::shared_ptr<const std::string>& subject) {
  // After ASCII white space (or at the start) a view from the candidate reads the same as
  // the whole text, the pattern looking back only one character; no copy needed.
  if (candidate == 0 || static_cast<unsigned char>(scanned[candidate - 1]) < 0x80) {
    std::optional<SentenceLoopMatch> found;
    SENTENCE_LOOP_RE.for_each_match(scanned.substr(candidate), [&](const RegexMatchView& m) {
      found = SentenceLoopMatch{candidate + m.start(), candidate + m.end(),
                                std::string(m.group("unit"))};
      return false;
    });
    return found;
  }
  if (!subject) subject = std::make_shared<const std::string>(scanned);
  std::optional<RegexMatch> m = SENTENCE_LOOP_RE.search(subject, candidate);
  if (!m) return std::nullopt;
  return SentenceLoopMatch{m->start(), m->end(), m->group("unit")};
}

std::optional<RepetitionTrim> trim_sentence_loop(std::string_view text) {
  // Every match ends at one of these, and the pattern never looks ahead, so what follows
  // the last one changes no match.
  size_t scanned_size = text.size();
  while (scanned_size > 0 && !is_sentence_end(text[scanned_size - 1])) --scanned_size;
  if (scanned_size == 0) return std::nullopt;
  std::string_view scanned = text.substr(0, scanned_size);
  std::shared_ptr<const std::string> subject;  // copied once, when first needed
  std::optional<size_t> content_end;
  size_t pos = 0;
  while (true) {
    size_t candidate = next_sentence_loop_candidate(scanned, pos);
    if (candidate == std::string_view::npos) return std::nullopt;
    // No match starts between pos and the candidate, so this is the next match from pos.
    std::optional<SentenceLoopMatch> m = sentence_loop_from(scanned, candidate, subject);
    if (!m) return std::nullopt;
    pos = m->end;
    std::string unit = strip(m->unit);
    if (WORD_RE.count_matches(unit) < SENTENCE_MIN_WORDS) continue;
    if (!content_end) content_end = rstrip(text).size();
    size_t after =
        *content_end > m->end ? cp_length(text.substr(m->end, *content_end - m->end)) : 0;
    if (after > SENTENCE_MAX_TRAILING_CHARS) continue;
    std::string prefix = rstrip(text.substr(0, m->start));
    std::string trimmed = prefix.empty() ? strip(unit) : strip(prefix + "\n\n" + unit);
    return RepetitionTrim{std::move(trimmed), std::move(unit)};
  }
}

std::optional<size_t> single_word_run_start(const WordScan& words) {
  if (words.total() < SINGLE_WORD_MIN_COPIES) return std::nullopt;
  std::string_view tail = words.text(words.total() - 1);
  bool has_letter = std::any_of(tail.begin(), tail.end(), is_ascii_alpha);
  if (tail.size() < SINGLE_WORD_MIN_CHARS || !has_letter) return std::nullopt;
  if (words.total() - words.run_start() < SINGLE_WORD_MIN_COPIES) return std::nullopt;
  return words.run_start();
}

// Where word `index` of the lower-cased text starts in the text as passed in. Lower-casing
// ASCII keeps every byte in place, so only other texts are counted again.
size_t original_word_offset(std::string_view text, const WordScan& lowered_words, size_t index) {
  if (!str_isascii(text)) return word_offset_for_index(text, index);
  return lowered_words.offset(index);
}

// A phrase's last 8 starts can only pass the density test when the newest lies at the
// tail, and they are dense only when all 8 lie within the span before it. So only the few
// starts at the tail are tried, in the same rising order, each against the span before it.
std::optional<RepetitionTrim> trim_phrase_loop(std::string_view text, const WordScan& words) {
  size_t total = words.total();
  if (total < PHRASE_MIN_WORDS) return std::nullopt;
  auto same_word = [&](size_t a, size_t b) { return words.text(a) == words.text(b); };
  size_t tail_floor = total - PHRASE_WINDOW;
  for (size_t size = PHRASE_MIN_SIZE; size <= PHRASE_MAX_SIZE && size <= total; ++size) {
    size_t span_limit = std::max(PHRASE_DENSE_SPAN, PHRASE_DENSE_SPAN_PER_WORD * size);
    size_t first = tail_floor > size ? tail_floor - size : 0;
    for (size_t index = first; index + size <= total; ++index) {
      bool all_same = true;
      for (size_t k = 1; all_same && k < size; ++k) all_same = same_word(index, index + k);
      if (all_same) continue;
      // Walk back from the newest start: the 5th newest is the 4th of the last 8.
      size_t lowest = index > span_limit ? index - span_limit : 0;
      size_t seen = 0, cut_index = 0;
      for (size_t at = index + 1; at-- > lowest && seen < PHRASE_WINDOW;) {
        bool same = true;
        for (size_t k = 0; same && k < size; ++k) same = same_word(at + k, index + k);
        if (!same) continue;
        if (++seen == PHRASE_WINDOW - PHRASE_CUT_OCCURRENCE) cut_index = at;
      }
      if (seen < PHRASE_WINDOW) continue;
      std::vector<std::string> unit_words;
      for (size_t i = index; i < index + size; ++i) {
        unit_words.emplace_back(words.text(i));
      }
      size_t cut = original_word_offset(text, words, cut_index);
      return RepetitionTrim{rstrip(text.substr(0, cut)), join(unit_words, " ")};
    }
  }
  return std::nullopt;
}

}  // namespace

Json& mark_abnormal_repetition_loop(Json& outcome) {
  if (flag_set(outcome, "repeated")) return outcome;
  if (!flag_set(outcome, "length_limited") && !flag_set(outcome, "metadata_error")) {
    return outcome;
  }
  RepetitionTrim trim = trim_repetition_loop(text_of(get(outcome, "text")));
  if (!trim.unit || trim.unit->empty()) return outcome;
  outcome["text"] = std::move(trim.text);
  outcome["repeated"] = true;
  outcome["repeated_unit"] = std::move(*trim.unit);
  return outcome;
}

RepetitionTrim trim_repetition_loop(std::string_view text) {
  if (auto sentence = trim_sentence_loop(text)) return std::move(*sentence);

  std::string lowered = to_lower(text);
  WordScan words(lowered);
  if (auto start = single_word_run_start(words)) {
    size_t cut = original_word_offset(text, words, *start);
    return {rstrip(text.substr(0, cut)), std::string(words.text(words.total() - 1))};
  }
  if (auto phrase = trim_phrase_loop(text, words)) return std::move(*phrase);
  return {std::string(text), std::nullopt};
}

std::optional<size_t> repeated_single_word_tail_loop_start(std::string_view text) {
  std::string lowered = to_lower(text);
  return single_word_run_start(WordScan(lowered));
}

bool single_word_loop_gap_is_plain(std::string_view gap) { return str_isspace(gap); }

bool repeated_phrase_is_dense_loop(const std::vector<size_t>& positions, size_t phrase_size,
                                   size_t total_words) {
  if (positions.size() < PHRASE_WINDOW) return false;
  size_t span_limit = std::max(PHRASE_DENSE_SPAN, PHRASE_DENSE_SPAN_PER_WORD * phrase_size);
  bool dense =
      positions.back() < positions.front() || positions.back() - positions.front() <= span_limit;
  size_t tail_floor = total_words > PHRASE_WINDOW ? total_words - PHRASE_WINDOW : 0;
  bool at_tail = positions.back() + phrase_size >= tail_floor;
  return dense && at_tail;
}

size_t word_offset_for_index(std::string_view text, size_t target_word_index) {
  size_t offset = text.size(), index = 0;
  WORD_RE.for_each_match(text, [&](const RegexMatchView& m) {
    if (index++ < target_word_index) return true;
    offset = m.start();
    return false;
  });
  return offset;
}

}  // namespace kestrane
