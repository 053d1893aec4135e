#pragma once

// The text layer of the context memory: cleaning and clipping stored text for prompts,
// retrieval tokens, and the token measures behind the relevance decisions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/core/chat_records.h"

namespace kestrane {

inline constexpr std::size_t CONTEXT_LOW_INFORMATION_CHAR_LIMIT = 80;
inline constexpr std::size_t CONTEXT_LOW_INFORMATION_TOKEN_LIMIT = 2;
inline constexpr double CONTEXT_RELEVANCE_OVERLAP_RATIO = 0.5;
inline constexpr double CONTEXT_RELEVANCE_MAX_COMMON_RATIO = 0.35;

// Thought blocks and control tokens removed, white space collapsed, ends trimmed.
std::string clean_context_text(std::string_view text);
// The cleaned text cut to `limit` code points with "..." after a cut; "" for limit <= 0.
std::string clip_context_text(std::string_view text, std::int64_t limit);

// Distinct lower-case retrieval tokens in the order of their first accepted occurrence.
std::vector<std::string> context_tokenize(std::string_view text);
// `raw_token` keeps its case; `token` is its lower-case form.
bool context_token_has_retrieval_value(std::string_view raw_token, std::string_view token);

// user text, a line feed, assistant text (as stored).
std::string context_turn_text(const ThreadContextTurn& turn);
// How many turns contain each token.
std::unordered_map<std::string, std::int64_t> context_token_document_frequencies(
    const std::vector<ThreadContextTurn>& turns);
// More turns than this containing a token make it too common to count.
std::int64_t context_max_common_document_count(std::int64_t turn_count);
// The text's tokens that are not too common among the reference turns (and, with
// `require_seen`, occur in at least one of them), in tokenising order.
std::vector<std::string> context_salient_tokens(
    std::string_view text, const std::vector<ThreadContextTurn>& reference_turns,
    bool require_seen = false);

// Shared tokens needed for an overlap among `token_count` query tokens.
std::int64_t context_required_overlap_count(std::int64_t token_count);
bool context_overlap_has_signal(const std::unordered_set<std::string>& query_tokens,
                                const std::unordered_set<std::string>& context_tokens);

// A short follow-up ("tell me more") that cannot stand alone.
bool context_low_information_user_text(std::string_view text);

}  // namespace kestrane
