/*
 * Cuts a looping tail off a text and reports the unit that looped. trim_repetition_loop tries
 * three detectors in a fixed order, a repeated sentence, then one repeated word, then a phrase of
 * two to six words, and the first hit decides. The word and phrase detectors work on a lower-cased
 * copy and pass word indexes, which original_word_offset turns back into byte offsets in the
 * caller's text before it is cut. mark_abnormal_repetition_loop applies the result to a JSON
 * record in place.
 */
#include "backend/server/hygiene/repetition_loops.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"

namespace kestrane {

namespace {

const Regex WORD_RE(R"([A-Za-z0-9']+)");
// Matches at least four copies in a row: the unit, then three or more repeats after whitespace.
// The unit starts at the beginning of the text or after whitespace and holds no line break or
// inner sentence mark. The back-reference needs the same letter case.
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

std::vector<Word> find_words(std::string_view text) {
  std::vector<Word> words;
  WORD_RE.for_each_match(text, [&](const RegexMatchView& m) {
    words.push_back({m.start(), m.end()});
    return true;
  });
  return words;
}

std::string_view word_text(std::string_view text, const Word& w) {
  return text.substr(w.start, w.end - w.start);
}

// Keeps one copy of the sentence, set off by a blank line from what came before, and drops the
// other copies with the short text that may follow them. A match that fails a check returns true
// from the callback, so the search goes on to the next one.
std::optional<RepetitionTrim> trim_sentence_loop(std::string_view text) {
  size_t content_end = rstrip(text).size();
  std::optional<RepetitionTrim> found;
  SENTENCE_LOOP_RE.for_each_match(text, [&](const RegexMatchView& m) {
    std::string unit = strip(m.group("unit"));
    if (WORD_RE.count_matches(unit) < SENTENCE_MIN_WORDS) return true;
    // Trailing whitespace does not count, and the comparison keeps the unsigned subtraction from
    // wrapping.
    size_t after =
        content_end > m.end() ? cp_length(text.substr(m.end(), content_end - m.end())) : 0;
    if (after > SENTENCE_MAX_TRAILING_CHARS) return true;
    std::string prefix = rstrip(text.substr(0, m.start()));
    std::string trimmed = prefix.empty() ? strip(unit) : strip(prefix + "\n\n" + unit);
    found = RepetitionTrim{std::move(trimmed), std::move(unit)};
    return false;
  });
  return found;
}

// Walks back from the last word while the words stay equal and only whitespace parts them, then
// returns the index of the first word of that run, not a byte offset. With 20 words of which the
// last 18 are the same, the result is 2; 17 copies give nothing.
std::optional<size_t> single_word_run_start(std::string_view lowered,
                                            const std::vector<Word>& words) {
  if (words.size() < SINGLE_WORD_MIN_COPIES) return std::nullopt;
  std::string_view tail = word_text(lowered, words.back());
  bool has_letter = std::any_of(tail.begin(), tail.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  if (tail.size() < SINGLE_WORD_MIN_CHARS || !has_letter) return std::nullopt;
  size_t start = words.size() - 1;
  while (start > 0) {
    const Word& previous = words[start - 1];
    if (word_text(lowered, previous) != tail) break;
    std::string_view gap = lowered.substr(previous.end, words[start].start - previous.end);
    if (!single_word_loop_gap_is_plain(gap)) break;
    --start;
  }
  if (words.size() - start < SINGLE_WORD_MIN_COPIES) return std::nullopt;
  return start;
}

// The last 8 start positions of one phrase, oldest first once read out.
struct RecentPositions {
  std::array<size_t, PHRASE_WINDOW> ring{};
  size_t appended = 0;

  void push(size_t position) { ring[appended++ % PHRASE_WINDOW] = position; }
  std::vector<size_t> recent() const {
    size_t n = std::min(appended, PHRASE_WINDOW);
    std::vector<size_t> out;
    out.reserve(n);
    for (size_t i = appended - n; i < appended; ++i) out.push_back(ring[i % PHRASE_WINDOW]);
    return out;
  }
};

// Exact small ids for values seen in order of first appearance.
template <typename Key>
class Interner {
 public:
  uint32_t id(const Key& key) {
    // The size is read before the insertion, so new keys get 0, 1, 2 and so on without gaps, which
    // lets trim_phrase_loop use the ids as vector indexes. A known key keeps its first id.
    auto [it, inserted] = ids_.try_emplace(key, static_cast<uint32_t>(ids_.size()));
    return it->second;
  }
  size_t size() const { return ids_.size(); }

 private:
  std::unordered_map<Key, uint32_t> ids_;
};

// Where word `index` of the lower-cased text starts in the text as passed in. Lower-casing
// ASCII keeps every byte in place, so only other texts are counted again.
size_t original_word_offset(std::string_view text, const std::vector<Word>& lowered_words,
                            size_t index) {
  if (!str_isascii(text)) return word_offset_for_index(text, index);
  return index < lowered_words.size() ? lowered_words[index].start : text.size();
}

// In 40 words alternating "a b", the phrase starting at word 30 is the first to count as reaching
// the tail. Its last eight starts are 16, 18 and so on up to 30, so the cut falls before word 22
// and the earlier copies stay in the text.
std::optional<RepetitionTrim> trim_phrase_loop(std::string_view text, std::string_view lowered,
                                               const std::vector<Word>& words) {
  if (words.size() < PHRASE_MIN_WORDS) return std::nullopt;
  Interner<std::string_view> word_interner;
  std::vector<uint32_t> word_ids;
  word_ids.reserve(words.size());
  for (const Word& w : words) word_ids.push_back(word_interner.id(word_text(lowered, w)));

  // phrase_ids[i] names the phrase of the current size starting at word i; a phrase one word
  // longer is named by the pair (shorter phrase, next word), so ids stay exact.
  static_assert(PHRASE_MIN_SIZE == 2, "phrase ids grow one word at a time from single words");
  std::vector<uint32_t> phrase_ids = word_ids;
  for (size_t size = PHRASE_MIN_SIZE; size <= PHRASE_MAX_SIZE && size <= words.size(); ++size) {
    size_t starts = words.size() - size + 1;
    Interner<uint64_t> phrase_interner;
    for (size_t index = 0; index < starts; ++index) {
      // Reads the slot's id for the phrase one word shorter before overwriting it. For word ids 0
      // 1 0 1 the pairs are (0,1), (1,0), (0,1) and the new ids 0, 1, 0. Slots past `starts` go
      // stale, but a longer size has fewer starts and never reads them.
      uint64_t pair = (static_cast<uint64_t>(phrase_ids[index]) << 32) | word_ids[index + size - 1];
      phrase_ids[index] = phrase_interner.id(pair);
    }
    std::vector<RecentPositions> positions(phrase_interner.size());
    for (size_t index = 0; index < starts; ++index) {
      const uint32_t* phrase = &word_ids[index];
      // A phrase made of one repeated word is skipped, so eight copies of a word do not count as a
      // loop here; single_word_run_start asks for 18.
      if (std::all_of(phrase, phrase + size, [&](uint32_t id) { return id == phrase[0]; })) {
        continue;
      }
      RecentPositions& seen = positions[phrase_ids[index]];
      seen.push(index);
      // Fewer than eight sightings cannot pass the density test, and from here on
      // recent[PHRASE_CUT_OCCURRENCE] exists.
      if (seen.appended < PHRASE_WINDOW) continue;
      std::vector<size_t> recent = seen.recent();
      if (!repeated_phrase_is_dense_loop(recent, size, words.size())) continue;
      std::vector<std::string> unit_words;
      for (size_t i = index; i < index + size; ++i) {
        unit_words.emplace_back(word_text(lowered, words[i]));
      }
      size_t cut = original_word_offset(text, words, recent[PHRASE_CUT_OCCURRENCE]);
      return RepetitionTrim{rstrip(text.substr(0, cut)), join(unit_words, " ")};
    }
  }
  return std::nullopt;
}

}  // namespace

// Only a record flagged length_limited or metadata_error is trimmed, and one already marked
// repeated is left as it is, so a second call changes nothing. Without a loop the record gets no
// new keys.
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
  std::vector<Word> words = find_words(lowered);
  if (auto start = single_word_run_start(lowered, words)) {
    // The cut falls before the first word of the run, so no copy survives and a text that is
    // nothing but the run becomes empty.
    size_t cut = original_word_offset(text, words, *start);
    return {rstrip(text.substr(0, cut)), std::string(word_text(lowered, words.back()))};
  }
  if (auto phrase = trim_phrase_loop(text, lowered, words)) return std::move(*phrase);
  return {std::string(text), std::nullopt};
}

std::optional<size_t> repeated_single_word_tail_loop_start(std::string_view text) {
  std::string lowered = to_lower(text);
  return single_word_run_start(lowered, find_words(lowered));
}

bool single_word_loop_gap_is_plain(std::string_view gap) { return str_isspace(gap); }

bool repeated_phrase_is_dense_loop(const std::vector<size_t>& positions, size_t phrase_size,
                                   size_t total_words) {
  if (positions.size() < PHRASE_WINDOW) return false;
  // The eight starts may span 32 words for a two-word phrase and 96 for a six-word one. The last
  // occurrence must also leave at most eight words after it, so a loop the text has moved on from
  // is not cut.
  size_t span_limit = std::max(PHRASE_DENSE_SPAN, PHRASE_DENSE_SPAN_PER_WORD * phrase_size);
  bool dense =
      positions.back() < positions.front() || positions.back() - positions.front() <= span_limit;
  size_t tail_floor = total_words > PHRASE_WINDOW ? total_words - PHRASE_WINDOW : 0;
  bool at_tail = positions.back() + phrase_size >= tail_floor;
  return dense && at_tail;
}

// An index past the last word gives the text's size, so a cut there keeps everything.
size_t word_offset_for_index(std::string_view text, size_t target_word_index) {
  std::vector<Word> words = find_words(text);
  return target_word_index < words.size() ? words[target_word_index].start : text.size();
}

}  // namespace kestrane
