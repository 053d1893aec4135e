/*
 * Finds older turns of a chat that share telling words with a new message, and formats them as
 * context for the model. The message is tokenised once, each turn is scanned for those tokens, and
 * the hits are kept per turn in a MessageTokenIndex. From the index come the salient tokens, those
 * found in some turns but not in too many, which drive the full-text query, the filter on its
 * matches, the fallback ranking and the relevance reasons. An index points into the caller's
 * turns, so these must outlive it and stay in place.
 */
#include "backend/core/older_turn_retrieval.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "backend/common/ascii.h"
#include "backend/common/text.h"
#include "backend/core/context_text.h"

namespace kestrane {

namespace {

// The weights make overlap decide first: one more shared token adds 8, while length adds at most
// 200 / 50 = 4. Raising the cap or lowering the step can let long turns overtake better matches.
constexpr std::int64_t FALLBACK_OVERLAP_WEIGHT = 8;
constexpr std::int64_t FALLBACK_FULL_COVERAGE_BONUS = 6;
constexpr std::int64_t FALLBACK_LENGTH_CAP = 200;
constexpr std::int64_t FALLBACK_LENGTH_STEP = 50;
constexpr std::int64_t SNIPPET_PART_FLOOR = 120;

// Takes the vector by value and moves the strings out of it; duplicates collapse in the set.
TokenSet to_set(std::vector<std::string> tokens) {
  return TokenSet(std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end()));
}

std::int64_t shared_count(const TokenSet& query, const TokenSet& tokens) {
  std::int64_t shared = 0;
  for (const std::string& token : query) shared += tokens.contains(token) ? 1 : 0;
  return shared;
}

// Each token becomes a quoted term, so marks such as + or - inside it are read as text and not as
// query syntax: c++ and cmake give "c++" OR "cmake". The limit counts tokens taken, not terms
// written. No tokens, or a limit of 0 or less, gives an empty string.
std::string quoted_query(const std::vector<std::string>& tokens, std::int64_t limit) {
  std::vector<std::string> terms;
  std::int64_t taken = 0;
  for (const std::string& token : tokens) {
    if (taken >= limit) break;
    ++taken;
    std::string term = replace_all(token, "\"", "");
    // An emptied term still used up its place.
    if (term.empty()) continue;
    terms.push_back("\"" + term + "\"");
  }
  return join(terms, " OR ");
}

// Byte classes of the retrieval-token pattern [A-Za-z0-9][A-Za-z0-9_+#./-]*.
struct TokenBytes {
  std::array<bool, 256> alnum{};
  std::array<bool, 256> token{};
  // Filled at compile time, so a lookup is a plain array read; index it with an unsigned char, as
  // a negative char would fall outside the table.
  constexpr TokenBytes() {
    for (int c = 0; c < 256; ++c) {
      alnum[c] = is_ascii_alnum(static_cast<char>(c));
      token[c] = alnum[c] || c == '_' || c == '+' || c == '#' || c == '.' || c == '/' || c == '-';
    }
  }
};
constexpr TokenBytes TOKEN_BYTES;

// Byte classes sixteen bytes at a time where SSE2 exists: the scan runs over every stored
// text of a chat for each packet.
#if defined(__SSE2__)
__m128i bytes_in(__m128i c, char lo, char hi) {
  // SSE2 has only strict signed comparisons, so both bounds are widened by one: '0' to '9' is
  // tested as above '/' and below ':'.
  return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(static_cast<char>(lo - 1))),
                       _mm_cmplt_epi8(c, _mm_set1_epi8(static_cast<char>(hi + 1))));
}

// Bit i of the result stands for byte i. Setting bit 0x20 folds A-Z onto a-z in one range test;
// the neighbours '@' and '[' become 0x60 and 0x7B, just outside it.
unsigned alnum_mask(__m128i c) {
  // Bytes of 0x80 and above compare as negative and fall outside every range.
  const __m128i letters = bytes_in(_mm_or_si128(c, _mm_set1_epi8(0x20)), 'a', 'z');
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letters, bytes_in(c, '0', '9'))));
}

// Must accept exactly the bytes of TOKEN_BYTES.token: for_each_raw_token finds a run's end with
// this mask inside a block and with the table beyond it.
unsigned token_mask(__m128i c) {
  const __m128i letters = bytes_in(_mm_or_si128(c, _mm_set1_epi8(0x20)), 'a', 'z');
  __m128i m = _mm_or_si128(letters, bytes_in(c, '-', '9'));  // - . / 0-9
  m = _mm_or_si128(m, _mm_cmpeq_epi8(c, _mm_set1_epi8('#')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(c, _mm_set1_epi8('+')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(c, _mm_set1_epi8('_')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// The letter-or-digit and the non-token bytes of 64 bytes of a text (from `base`) as bit
// masks; bytes past the end read as NUL, no token byte. A text holds a token every few
// bytes, so finding the next of either is a shift and a bit scan.
struct ByteMasks {
  std::uint64_t alnum = 0;
  std::uint64_t non_token = 0;
};

// Needs base below text.size(), since the remaining length is an unsigned subtraction.
inline ByteMasks byte_masks(std::string_view text, std::size_t base) {
  char padded[64];
  const char* p = text.data() + base;
  // A short last block is copied and zero-filled, so no byte past the text is read. With 70 bytes,
  // the second block holds 6 real bytes and 58 NULs, and the first NUL ends a run that reaches the
  // end of the text.
  if (text.size() - base < 64) {
    std::memset(padded, 0, sizeof padded);
    std::memcpy(padded, p, text.size() - base);
    p = padded;
  }
  ByteMasks m;
#if defined(__SSE2__)
  for (int k = 0; k < 4; ++k) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    m.alnum |= static_cast<std::uint64_t>(alnum_mask(c)) << (16 * k);
    // The complement also sets the bits above the low sixteen; without the 0xFFFF they would spill
    // into the masks of the following groups.
    m.non_token |= static_cast<std::uint64_t>(~token_mask(c) & 0xFFFFu) << (16 * k);
  }
#else
  // Builds the same two masks byte by byte where SSE2 is missing.
  for (int k = 0; k < 64; ++k) {
    const auto c = static_cast<unsigned char>(p[k]);
    m.alnum |= static_cast<std::uint64_t>(TOKEN_BYTES.alnum[c]) << k;
    m.non_token |= static_cast<std::uint64_t>(!TOKEN_BYTES.token[c]) << k;
  }
#endif
  return m;
}

// Every match of the token pattern, in order, with its edge marks removed: the raw tokens
// context_tokenize judges. A match starts at the first letter or digit of a run of token
// bytes and takes the whole run; the run's last letter or digit ends the raw token. Bytes
// of other characters (all of them 0x80 and above in UTF-8) are never token bytes.
template <class Fn>
void for_each_raw_token(std::string_view text, Fn&& fn) {
  const std::size_t n = text.size();
  const auto alnum_at = [&](std::size_t i) {
    return TOKEN_BYTES.alnum[static_cast<unsigned char>(text[i])];
  };
  const auto token_at = [&](std::size_t i) {
    return TOKEN_BYTES.token[static_cast<unsigned char>(text[i])];
  };
  // Emits the match starting at `start` whose run of token bytes ends at `stop`.
  const auto emit = [&](std::size_t start, std::size_t stop) {
    while (!alnum_at(stop - 1)) --stop;
    // The trimming stops at `start` at the latest, because that byte is a letter or digit, so the
    // callback never gets an empty view. "v1.2-." is passed on as "v1.2".
    fn(text.substr(start, stop - start));
  };
  std::size_t resume = 0;            // no match starts before this
  std::uint64_t previous_alnum = 0;  // bit 63 of the previous block's letters and digits
  for (std::size_t base = 0; base < n; base += 64) {
    const ByteMasks m = byte_masks(text, base);
    // A match starts at the first letter or digit of a run; every later byte of the run
    // lies before `resume`. Letters or digits right after another one are left out at
    // once.
    std::uint64_t starts = m.alnum & ~((m.alnum << 1) | previous_alnum);
    // Updated only after `starts` has used the old value; it keeps a word that crosses the block
    // border from starting a second time.
    previous_alnum = m.alnum >> 63;
    // Clears the starts that a run from an earlier block already covers. With base 64 and resume
    // 70 the low six bits go. A distance of 64 or more clears the block outright, because shifting
    // a 64-bit value by 64 is undefined.
    if (resume > base) starts &= resume - base >= 64 ? 0 : ~std::uint64_t{0} << (resume - base);
    while (starts != 0) {
      const std::size_t start = base + static_cast<std::size_t>(__builtin_ctzll(starts));
      starts &= starts - 1;
      // Keeps only the non-token bytes from `start` onwards; the lowest one left ends the run.
      const std::uint64_t after = m.non_token & (~std::uint64_t{0} << (start - base));
      std::size_t stop;
      if (after != 0) {
        stop = std::min(base + static_cast<std::size_t>(__builtin_ctzll(after)), n);
      } else {
        // The run goes on past this block.
        stop = base + 64;
        while (stop < n && token_at(stop)) ++stop;
      }
      emit(start, stop);
      resume = stop;
      // The run covers the rest of the block, so no start is left in it, and the shift below must
      // stay under 64.
      if (stop - base >= 64) break;
      // Drops starts inside the run just taken. In "node.js is" the bits are 0, 5 and 8; the run
      // from 0 stops at 7, so the "js" at 5 is cleared and "is" at 8 remains.
      starts &= ~std::uint64_t{0} << (stop - base);
    }
  }
}

// Case-blind key of a token's length and end bytes for a presence filter of 4096 bits,
// small enough to stay in the first-level cache.
constexpr std::size_t SHAPE_FILTER_WORDS = 64;
// The token must not be empty. Setting 0x20 in the end bytes gives "Node" and "node" the same key,
// so a raw word can be tested before it is lower-cased. Different words may share a key, so a
// match only means that the lookup is worth doing.
inline std::size_t shape_key(std::string_view token) {
  const std::size_t first = static_cast<unsigned char>(token.front()) | 0x20u;
  const std::size_t last = static_cast<unsigned char>(token.back()) | 0x20u;
  return (token.size() * 0x9E5u ^ first * 0x3Bu ^ last * 0x1F3u) & (SHAPE_FILTER_WORDS * 64 - 1);
}

// The caller passes the same buffer for each word, so its storage is reused instead of allocated
// anew.
void lower_into(std::string& buffer, std::string_view raw) {
  buffer.assign(raw);
  for (char& c : buffer) c = ascii_lower(c);
}

}  // namespace

// Counts distinct lower-cased tokens that pass the value test, up to `cap`. Once the cap is
// reached the scan still runs to the end of the text, but the visitor returns at once; a cap of 0
// gives 0.
std::size_t count_context_tokens(std::string_view text, std::size_t cap) {
  std::unordered_set<std::string> seen;
  std::string token;
  bool full = seen.size() >= cap;
  auto visit = [&](std::string_view raw) {
    if (full) return;
    lower_into(token, raw);
    // A form that failed the value test is not remembered, so a later occurrence in another letter
    // case can still be counted.
    if (seen.contains(token) || !context_token_has_retrieval_value(raw, token)) return;
    seen.insert(token);
    full = seen.size() >= cap;
  };
  for_each_raw_token(text, visit);
  return seen.size();
}

MessageTokenFinder::MessageTokenFinder(std::string_view user_text)
    : tokens_(context_tokenize(user_text)), stamp_(tokens_.size(), 0) {
  // A cheap first test on (length, first byte, last byte) spares most stored words the
  // lower-casing and the lookup.
  for (std::uint32_t pos = 0; pos < tokens_.size(); ++pos) {
    positions_.emplace(tokens_[pos], pos);
    const std::size_t key = shape_key(tokens_[pos]);
    // The upper part of the key picks the word and the low six bits the bit in it: key 130 is bit
    // 2 of word 2.
    maybe_[key >> 6] |= std::uint64_t{1} << (key & 63);
  }
}

// Returns the positions in the message's token list that occur in the turn, each at most once and
// in order of first appearance. The call changes the stamps, the call count and the shared buffer,
// so one finder must not run in two threads at once.
std::vector<std::uint32_t> MessageTokenFinder::find(std::string_view user_text,
                                                    std::string_view assistant_text) {
  std::vector<std::uint32_t> hits;
  if (tokens_.empty()) return hits;
  // A new call number makes the stamps of earlier calls stale without clearing them; they start at
  // 0 and the first call is 1.
  const std::size_t call = ++calls_;
  auto visit = [&](std::string_view raw) {
    const std::size_t key = shape_key(raw);
    // A clear bit proves the word is not in the message, because a raw word and its lower-cased
    // form have the same key.
    if ((maybe_[key >> 6] >> (key & 63) & 1) == 0) return;
    lower_into(lowered_, raw);
    const auto found = positions_.find(lowered_);
    if (found == positions_.end() || stamp_[found->second] == call) return;
    // The value test reads each occurrence's case: "the" fails where "THE" passes.
    if (!context_token_has_retrieval_value(raw, lowered_)) return;
    stamp_[found->second] = call;
    hits.push_back(found->second);
  };
  // The turn's text is user text, a line feed, assistant text; no token spans the line
  // feed, so the two sides are scanned apart.
  for_each_raw_token(user_text, visit);
  for_each_raw_token(assistant_text, visit);
  return hits;
}

MessageTokenIndex::MessageTokenIndex(std::string_view user_text,
                                     const std::vector<ThreadContextTurn>& turns) {
  MessageTokenFinder finder(user_text);
  std::vector<std::vector<std::uint32_t>> hits;
  hits.reserve(turns.size());
  for (const ThreadContextTurn& turn : turns) {
    hits.push_back(finder.find(turn.user_text, turn.assistant_text));
  }
  *this = MessageTokenIndex(finder, turns, std::move(hits));
}

// `hits` must hold one list per turn in the order of `turns`, with positions that come from this
// finder.
MessageTokenIndex::MessageTokenIndex(const MessageTokenFinder& finder,
                                     const std::vector<ThreadContextTurn>& turns,
                                     std::vector<std::vector<std::uint32_t>> hits) {
  auto findings = std::make_shared<Findings>();
  findings->tokens = finder.tokens();
  findings->hits = std::move(hits);
  // Missing lists become empty and surplus ones are dropped, so each entry's row is a valid index.
  findings->hits.resize(turns.size());
  entries_.reserve(turns.size());
  // Stores the address of each turn, not a copy.
  for (std::size_t row = 0; row < turns.size(); ++row) entries_.push_back({&turns[row], row});
  findings_ = std::move(findings);
}

// The subset shares the findings and keeps the original row numbers, so no text is scanned again.
// Only the entries shrink, and with them the turn counts that decide which tokens are salient.
MessageTokenIndex MessageTokenIndex::older_than(std::int64_t turn_id) const {
  MessageTokenIndex subset;
  subset.findings_ = findings_;
  for (const Entry& entry : entries_) {
    if (entry.turn->turn_id < turn_id) subset.entries_.push_back(entry);
  }
  return subset;
}

std::vector<ThreadContextTurn> MessageTokenIndex::turns() const {
  std::vector<ThreadContextTurn> out;
  out.reserve(entries_.size());
  for (const Entry& entry : entries_) out.push_back(*entry.turn);
  return out;
}

std::vector<std::uint32_t> MessageTokenIndex::salient_positions() const {
  // Returns before `findings_` is read, which a default-constructed index has not been given.
  if (entries_.empty()) return {};
  const std::vector<std::string>& tokens = findings_->tokens;
  std::vector<std::int64_t> document_count(tokens.size(), 0);
  for (const Entry& entry : entries_) {
    // A list from find names a position once at most, so this counts turns and not occurrences.
    for (std::uint32_t pos : findings_->hits[entry.row]) ++document_count[pos];
  }
  const std::int64_t max_common_count =
      context_max_common_document_count(static_cast<std::int64_t>(entries_.size()));
  std::vector<std::uint32_t> salient;
  for (std::uint32_t pos = 0; pos < tokens.size(); ++pos) {
    // A token in no turn can match nothing, and one in too many turns does not tell them apart.
    // The limit depends on the number of entries, so a subset may judge the same token
    // differently.
    if (document_count[pos] <= 0 || document_count[pos] > max_common_count) continue;
    salient.push_back(pos);
  }
  return salient;
}

std::vector<std::string> MessageTokenIndex::salient_tokens() const {
  std::vector<std::string> out;
  for (std::uint32_t pos : salient_positions()) out.push_back(findings_->tokens[pos]);
  return out;
}

// A null `reference_turns` uses all tokens of the message, whereas an empty vector leaves no
// salient token and so gives an empty query.
std::string context_fts_query(std::string_view user_text,
                              const std::vector<ThreadContextTurn>* reference_turns,
                              std::int64_t limit) {
  if (reference_turns != nullptr) {
    return context_fts_query(MessageTokenIndex(user_text, *reference_turns), limit);
  }
  return quoted_query(context_tokenize(user_text), limit);
}

std::string context_fts_query(const MessageTokenIndex& reference, std::int64_t limit) {
  return quoted_query(reference.salient_tokens(), limit);
}

std::vector<ThreadContextTurn> filter_context_retrieval_matches(
    const std::vector<ThreadContextTurn>& retrieved_turns, std::string_view user_text,
    const std::vector<ThreadContextTurn>& reference_turns) {
  return filter_context_retrieval_matches(retrieved_turns,
                                          MessageTokenIndex(user_text, reference_turns));
}

// Retrieved turns need not be in the index, so each is tokenised here. Those that share enough
// salient tokens are kept in their given order; without salient tokens nothing is kept.
std::vector<ThreadContextTurn> filter_context_retrieval_matches(
    const std::vector<ThreadContextTurn>& retrieved_turns, const MessageTokenIndex& reference) {
  const TokenSet query_tokens = to_set(reference.salient_tokens());
  if (query_tokens.empty()) return {};
  const std::int64_t required =
      context_required_overlap_count(static_cast<std::int64_t>(query_tokens.size()));
  std::vector<ThreadContextTurn> kept;
  for (const ThreadContextTurn& turn : retrieved_turns) {
    const TokenSet turn_tokens = to_set(context_tokenize(context_turn_text(turn)));
    if (shared_count(query_tokens, turn_tokens) >= required) kept.push_back(turn);
  }
  return kept;
}

std::vector<ThreadContextTurn> fallback_retrieve_thread_turns(
    const std::vector<ThreadContextTurn>& turns, std::string_view user_text, std::int64_t limit) {
  // Checked before the index is built, which would scan all the turns for nothing.
  if (limit <= 0) return {};
  return fallback_retrieve_thread_turns(MessageTokenIndex(user_text, turns), limit);
}

namespace {

// `index` is the place among the index's entries, not the row in the findings; the two differ in a
// subset made by older_than.
struct Overlap {
  std::size_t index;
  std::int64_t shared;
};

// The turns sharing enough of the salient tokens `query` with the message, with how many
// they share.
template <class Hits>
std::vector<Overlap> overlapping_turns(const std::vector<std::uint32_t>& query,
                                       std::size_t token_count, std::size_t turn_count,
                                       Hits&& hits_of) {
  // A flag per message token makes each hit one lookup, with no string comparison.
  std::vector<bool> in_query(token_count, false);
  for (std::uint32_t pos : query) in_query[pos] = true;
  const std::int64_t required =
      context_required_overlap_count(static_cast<std::int64_t>(query.size()));
  std::vector<Overlap> out;
  for (std::size_t i = 0; i < turn_count; ++i) {
    std::int64_t shared = 0;
    for (std::uint32_t pos : hits_of(i)) shared += in_query[pos] ? 1 : 0;
    if (shared >= required) out.push_back({i, shared});
  }
  return out;
}

}  // namespace

// Gives the entry positions, in ascending order, that the fallback retrieval would score, without
// scoring them or applying a limit.
std::vector<std::size_t> fallback_candidate_positions(const MessageTokenIndex& turns) {
  const std::vector<std::uint32_t> query = turns.salient_positions();
  if (query.empty()) return {};
  std::vector<std::size_t> out;
  for (const Overlap& o :
       overlapping_turns(query, turns.message_tokens().size(), turns.size(),
                         [&](std::size_t i) -> const std::vector<std::uint32_t>& {
                           return turns.findings_->hits[turns.entries_[i].row];
                         })) {
    out.push_back(o.index);
  }
  return out;
}

std::vector<ThreadContextTurn> fallback_retrieve_thread_turns(const MessageTokenIndex& turns,
                                                              std::int64_t limit) {
  if (limit <= 0) return {};
  const std::vector<std::uint32_t> query = turns.salient_positions();
  if (query.empty()) return {};
  const auto query_count = static_cast<std::int64_t>(query.size());

  struct Scored {
    std::int64_t score;
    std::size_t index;
  };
  std::vector<Scored> scored;
  for (const auto& [i, overlap] :
       overlapping_turns(query, turns.message_tokens().size(), turns.size(),
                         [&](std::size_t i) -> const std::vector<std::uint32_t>& {
                           return turns.findings_->hits[turns.entries_[i].row];
                         })) {
    // With three salient tokens, a turn that has all three and 120 distinct tokens scores 8 * 3 +
    // 6 + 120 / 50 = 32; one that has two of them and the same length scores 16 + 2 = 18.
    std::int64_t score = FALLBACK_OVERLAP_WEIGHT * overlap;
    if (overlap == query_count) score += FALLBACK_FULL_COVERAGE_BONUS;
    // Counting stops mattering at the cap, so a very long turn gains no more than one with 200
    // distinct tokens.
    const std::size_t distinct = count_context_tokens(
        context_turn_text(turns.turn(i)), static_cast<std::size_t>(FALLBACK_LENGTH_CAP));
    score += static_cast<std::int64_t>(distinct) / FALLBACK_LENGTH_STEP;
    scored.push_back({score, i});
  }
  // Best score first; among equal scores the higher turn id, taken as the newer turn, wins.
  std::stable_sort(scored.begin(), scored.end(), [&](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return turns.turn(a.index).turn_id > turns.turn(b.index).turn_id;
  });
  std::vector<ThreadContextTurn> best;
  for (const Scored& entry : scored) {
    if (static_cast<std::int64_t>(best.size()) >= limit) break;
    best.push_back(turns.turn(entry.index));
  }
  return best;
}

std::vector<std::string> context_relevance_reasons(
    std::string_view user_text, const std::vector<ThreadContextTurn>& all_turns,
    std::string_view summary_text, const std::vector<ThreadContextTurn>& retrieved_turns) {
  if (all_turns.empty()) return {};
  return context_relevance_reasons(user_text, MessageTokenIndex(user_text, all_turns), summary_text,
                                   retrieved_turns);
}

// The reasons are tested independently, so several can be returned together, in the fixed order of
// the tests. An index without turns gives none, even when `retrieved_turns` is not empty.
std::vector<std::string> context_relevance_reasons(
    std::string_view user_text, const MessageTokenIndex& all_turns, std::string_view summary_text,
    const std::vector<ThreadContextTurn>& retrieved_turns) {
  if (all_turns.empty()) return {};
  std::vector<std::string> reasons;
  if (context_low_information_user_text(user_text)) {
    reasons.emplace_back(REASON_LOW_INFORMATION_FOLLOWUP);
  }
  const TokenSet query_tokens = to_set(all_turns.salient_tokens());

  // The end of the index counts as recent, so the turns must have been given oldest first. With
  // fewer turns than the scan length, all are used.
  const std::size_t scan = std::min(all_turns.size(), CONTEXT_REFERENCE_RECENT_SCAN_TURNS);
  std::vector<std::string> recent_texts;
  for (std::size_t i = all_turns.size() - scan; i < all_turns.size(); ++i) {
    recent_texts.push_back(context_turn_text(all_turns.turn(i)));
  }
  const TokenSet recent_tokens = to_set(context_tokenize(join(recent_texts, "\n")));
  if (context_overlap_has_signal(query_tokens, recent_tokens)) {
    reasons.emplace_back(REASON_RECENT_TOPIC_OVERLAP);
  }
  const TokenSet summary_tokens = to_set(context_tokenize(summary_text));
  if (context_overlap_has_signal(query_tokens, summary_tokens)) {
    reasons.emplace_back(REASON_SUMMARY_TOPIC_OVERLAP);
  }
  if (!retrieved_turns.empty()) reasons.emplace_back(REASON_OLDER_TURN_RETRIEVAL);
  return reasons;
}

// Both sides of the turn are clipped separately to the same length, and the heading and labels
// come on top of that.
std::string format_context_snippet(const ThreadContextTurn& turn, std::int64_t limit) {
  // Floor division like the budget arithmetic elsewhere; any negative limit is below 120.
  const std::int64_t half = limit >= 0 ? limit / 2 : -((-limit + 1) / 2);
  // The floor wins for small limits: 200 gives each side 120 characters and not 100, while 1000
  // gives 500 each.
  const std::int64_t part_limit = std::max(SNIPPET_PART_FLOOR, half);
  const std::string user = clip_context_text(turn.user_text, part_limit);
  const std::string assistant = clip_context_text(turn.assistant_text, part_limit);
  return strip("Older turn " + std::to_string(turn.turn_id) + " (" + turn.timestamp + "):\n" +
               "User: " + user + "\nAssistant: " + assistant);
}

std::optional<ChatMessage> build_synthetic_context_message(
    std::string_view summary_text, const std::vector<ThreadContextTurn>& retrieved_turns,
    std::int64_t snippet_chars) {
  std::vector<std::string> sections;
  // Stripped first, so a summary of nothing but white space adds no section.
  const std::string summary = strip(summary_text);
  if (!summary.empty()) {
    sections.push_back(std::string(CONTEXT_SUMMARY_SECTION_HEAD) + "\n" + summary);
  }
  if (!retrieved_turns.empty()) {
    std::vector<std::string> snippets;
    snippets.reserve(retrieved_turns.size());
    for (const ThreadContextTurn& turn : retrieved_turns) {
      snippets.push_back(format_context_snippet(turn, snippet_chars));
    }
    sections.push_back(std::string(CONTEXT_SNIPPETS_SECTION_HEAD) + "\n" + join(snippets, "\n\n"));
  }
  // With neither a summary nor retrieved turns there is no message at all, instead of an empty
  // one.
  if (sections.empty()) return std::nullopt;
  return ChatMessage{"assistant", strip(join(sections, "\n\n"))};
}

}  // namespace kestrane
