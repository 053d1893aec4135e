#pragma once

// Older turns of a chat as the prompt sees them: the full-text query built from a new
// message, the overlap filter over its hits, the token-overlap fallback ranking, the
// relevance reasons, and the synthetic "assistant" message that carries the rolling
// summary and the retrieved snippets. Pure functions; the only search runs in the store.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/core/chat_records.h"

namespace kestrane {

// Newest turns scanned for "recent_topic_overlap".
inline constexpr std::size_t CONTEXT_REFERENCE_RECENT_SCAN_TURNS = 8;
inline constexpr std::int64_t CONTEXT_FTS_QUERY_TERM_LIMIT = 12;

// Relevance reason codes; a packet lists them in this order.
inline constexpr std::string_view REASON_LOW_INFORMATION_FOLLOWUP = "low_information_followup";
inline constexpr std::string_view REASON_RECENT_TOPIC_OVERLAP = "recent_topic_overlap";
inline constexpr std::string_view REASON_SUMMARY_TOPIC_OVERLAP = "summary_topic_overlap";
inline constexpr std::string_view REASON_OLDER_TURN_RETRIEVAL = "older_turn_retrieval";

inline constexpr std::string_view CONTEXT_SUMMARY_SECTION_HEAD =
    "Conversation summary for continuity. This is context from earlier in the same chat, not "
    "a new user request:";
inline constexpr std::string_view CONTEXT_SNIPPETS_SECTION_HEAD =
    "Relevant older same-chat snippets. Use only when helpful for resolving the latest turn:";

using TokenSet = std::unordered_set<std::string>;

// Finds a message's retrieval tokens in stored texts, one turn at a time.
class MessageTokenFinder {
 public:
  explicit MessageTokenFinder(std::string_view user_text);

  // context_tokenize(user_text).
  const std::vector<std::string>& tokens() const { return tokens_; }
  // Positions in tokens() of the tokens a turn with these texts holds. Only ASCII bytes
  // make tokens, so stored bytes that are not valid UTF-8 give what their sanitized
  // text gives.
  std::vector<std::uint32_t> find(std::string_view user_text, std::string_view assistant_text);

 private:
  std::vector<std::string> tokens_;
  std::unordered_map<std::string, std::uint32_t> positions_;
  std::array<std::uint64_t, 64> maybe_{};  // presence filter over token shapes, 4096 bits
  std::vector<std::size_t> stamp_;         // stamp_[pos] == call number once found
  std::size_t calls_ = 0;
  std::string lowered_;
};

// Which of a message's retrieval tokens each reference turn holds, found in one pass over
// the turns' texts without building their full token sets. It answers every measure the
// retrieval takes against one message (document frequencies of its tokens, its salient
// tokens, per-turn overlaps), so that a packet over a long chat reads each stored text
// once. A subset shares the findings of its parent.
class MessageTokenIndex {
 public:
  // Keeps pointers to the turns; `turns` must outlive the index.
  MessageTokenIndex(std::string_view user_text, const std::vector<ThreadContextTurn>& turns);
  // The same index from findings made apart: hits[i] = finder.find() of turns[i]'s texts
  // (the turns' own texts are not read).
  MessageTokenIndex(const MessageTokenFinder& finder, const std::vector<ThreadContextTurn>& turns,
                    std::vector<std::vector<std::uint32_t>> hits);

  // The turns (of this index) with turn_id below `turn_id`, in their order.
  MessageTokenIndex older_than(std::int64_t turn_id) const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const ThreadContextTurn& turn(std::size_t i) const { return *entries_[i].turn; }
  std::vector<ThreadContextTurn> turns() const;

  // context_tokenize(user_text).
  const std::vector<std::string>& message_tokens() const { return findings_->tokens; }
  // context_salient_tokens(user_text, these turns, require_seen = true).
  std::vector<std::string> salient_tokens() const;

 private:
  friend std::vector<ThreadContextTurn> fallback_retrieve_thread_turns(
      const MessageTokenIndex& turns, std::int64_t limit);
  friend std::vector<std::size_t> fallback_candidate_positions(const MessageTokenIndex& turns);

  struct Findings {
    std::vector<std::string> tokens;
    // Per turn of the parent index: positions in `tokens` of the tokens it holds.
    std::vector<std::vector<std::uint32_t>> hits;
  };
  struct Entry {
    const ThreadContextTurn* turn;
    std::size_t row;  // in Findings::hits
  };
  MessageTokenIndex() = default;
  // Positions in `tokens` of the salient ones, in token order.
  std::vector<std::uint32_t> salient_positions() const;

  std::shared_ptr<const Findings> findings_;
  std::vector<Entry> entries_;
};

// The number of distinct retrieval tokens of `text` (context_tokenize(text).size()), counted
// no further than `cap`.
std::size_t count_context_tokens(std::string_view text, std::size_t cap);

// The full-text query for a message: its tokens (the salient ones when reference turns are
// given, even an empty list), at most `limit` of them, each quoted, joined by " OR ".
std::string context_fts_query(std::string_view user_text,
                              const std::vector<ThreadContextTurn>* reference_turns = nullptr,
                              std::int64_t limit = CONTEXT_FTS_QUERY_TERM_LIMIT);
std::string context_fts_query(const MessageTokenIndex& reference,
                              std::int64_t limit = CONTEXT_FTS_QUERY_TERM_LIMIT);

// The hits sharing enough salient tokens with the message, in their given order.
std::vector<ThreadContextTurn> filter_context_retrieval_matches(
    const std::vector<ThreadContextTurn>& retrieved_turns, std::string_view user_text,
    const std::vector<ThreadContextTurn>& reference_turns);
std::vector<ThreadContextTurn> filter_context_retrieval_matches(
    const std::vector<ThreadContextTurn>& retrieved_turns, const MessageTokenIndex& reference);

// At most `limit` turns ranked by token overlap with the message, best first, ties newer
// first.
std::vector<ThreadContextTurn> fallback_retrieve_thread_turns(
    const std::vector<ThreadContextTurn>& turns, std::string_view user_text, std::int64_t limit);
std::vector<ThreadContextTurn> fallback_retrieve_thread_turns(const MessageTokenIndex& turns,
                                                              std::int64_t limit);
// The positions (in `turns`) of the turns that ranking reads the texts of: those sharing
// enough salient tokens with the message.
std::vector<std::size_t> fallback_candidate_positions(const MessageTokenIndex& turns);

// Why earlier context bears on the message, as reason codes in their fixed order; empty for
// a chat without turns.
std::vector<std::string> context_relevance_reasons(
    std::string_view user_text, const std::vector<ThreadContextTurn>& all_turns,
    std::string_view summary_text, const std::vector<ThreadContextTurn>& retrieved_turns);
std::vector<std::string> context_relevance_reasons(
    std::string_view user_text, const MessageTokenIndex& all_turns, std::string_view summary_text,
    const std::vector<ThreadContextTurn>& retrieved_turns);

// "Older turn <id> (<timestamp>):", then "User: ..." and "Assistant: ..." lines, each side
// clipped to max(120, limit / 2) code points.
std::string format_context_snippet(const ThreadContextTurn& turn, std::int64_t limit);

// The "assistant" message carrying the summary section and the snippet section, or nullopt
// when both are empty.
std::optional<ChatMessage> build_synthetic_context_message(
    std::string_view summary_text, const std::vector<ThreadContextTurn>& retrieved_turns,
    std::int64_t snippet_chars);

}  // namespace kestrane
