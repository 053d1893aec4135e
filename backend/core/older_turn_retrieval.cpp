#include "backend/core/older_turn_retrieval.h"

#include <algorithm>

#include "backend/common/text.h"
#include "backend/core/context_text.h"

namespace kestrane {

namespace {

constexpr std::int64_t FALLBACK_OVERLAP_WEIGHT = 8;
constexpr std::int64_t FALLBACK_FULL_COVERAGE_BONUS = 6;
constexpr std::int64_t FALLBACK_LENGTH_CAP = 200;
constexpr std::int64_t FALLBACK_LENGTH_STEP = 50;
constexpr std::int64_t SNIPPET_PART_FLOOR = 120;

TokenSet to_set(std::vector<std::string> tokens) {
  return TokenSet(std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end()));
}

std::int64_t shared_count(const TokenSet& query, const TokenSet& tokens) {
  std::int64_t shared = 0;
  for (const std::string& token : query) shared += tokens.contains(token) ? 1 : 0;
  return shared;
}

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

}  // namespace

TurnTokenIndex::TurnTokenIndex(const std::vector<ThreadContextTurn>& turns) {
  auto sets = std::make_shared<std::vector<TokenSet>>();
  sets->reserve(turns.size());
  entries_.reserve(turns.size());
  for (const ThreadContextTurn& turn : turns) {
    entries_.push_back({&turn, sets->size()});
    sets->push_back(to_set(context_tokenize(context_turn_text(turn))));
  }
  token_sets_ = std::move(sets);
}

TurnTokenIndex TurnTokenIndex::older_than(std::int64_t turn_id) const {
  TurnTokenIndex subset;
  subset.token_sets_ = token_sets_;
  for (const Entry& entry : entries_) {
    if (entry.turn->turn_id < turn_id) subset.entries_.push_back(entry);
  }
  return subset;
}

std::vector<ThreadContextTurn> TurnTokenIndex::turns() const {
  std::vector<ThreadContextTurn> out;
  out.reserve(entries_.size());
  for (const Entry& entry : entries_) out.push_back(*entry.turn);
  return out;
}

std::int64_t TurnTokenIndex::document_frequency(const std::string& token) const {
  std::int64_t count = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) count += tokens(i).contains(token) ? 1 : 0;
  return count;
}

std::vector<std::string> TurnTokenIndex::salient_tokens(std::string_view text) const {
  if (entries_.empty()) return {};
  std::vector<std::string> tokens = context_tokenize(text);
  const std::int64_t max_common_count =
      context_max_common_document_count(static_cast<std::int64_t>(entries_.size()));
  std::vector<std::string> salient;
  for (std::string& token : tokens) {
    const std::int64_t document_count = document_frequency(token);
    if (document_count <= 0 || document_count > max_common_count) continue;
    salient.push_back(std::move(token));
  }
  return salient;
}

std::string context_fts_query(std::string_view user_text,
                              const std::vector<ThreadContextTurn>* reference_turns,
                              std::int64_t limit) {
  if (reference_turns != nullptr) {
    return context_fts_query(user_text, TurnTokenIndex(*reference_turns), limit);
  }
  return quoted_query(context_tokenize(user_text), limit);
}

std::string context_fts_query(std::string_view user_text, const TurnTokenIndex& reference,
                              std::int64_t limit) {
  return quoted_query(reference.salient_tokens(user_text), limit);
}

std::vector<ThreadContextTurn> filter_context_retrieval_matches(
    const std::vector<ThreadContextTurn>& retrieved_turns, std::string_view user_text,
    const std::vector<ThreadContextTurn>& reference_turns) {
  return filter_context_retrieval_matches(retrieved_turns, user_text,
                                          TurnTokenIndex(reference_turns));
}

std::vector<ThreadContextTurn> filter_context_retrieval_matches(
    const std::vector<ThreadContextTurn>& retrieved_turns, std::string_view user_text,
    const TurnTokenIndex& reference) {
  const TokenSet query_tokens = to_set(reference.salient_tokens(user_text));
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
  if (limit <= 0) return {};
  return fallback_retrieve_thread_turns(TurnTokenIndex(turns), user_text, limit);
}

std::vector<ThreadContextTurn> fallback_retrieve_thread_turns(const TurnTokenIndex& turns,
                                                              std::string_view user_text,
                                                              std::int64_t limit) {
  if (limit <= 0) return {};
  const TokenSet query_tokens = to_set(turns.salient_tokens(user_text));
  if (query_tokens.empty()) return {};
  const auto query_count = static_cast<std::int64_t>(query_tokens.size());
  const std::int64_t required = context_required_overlap_count(query_count);

  struct Scored {
    std::int64_t score;
    std::size_t index;
  };
  std::vector<Scored> scored;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const TokenSet& turn_tokens = turns.tokens(i);
    const std::int64_t overlap = shared_count(query_tokens, turn_tokens);
    if (overlap < required) continue;
    std::int64_t score = FALLBACK_OVERLAP_WEIGHT * overlap;
    if (overlap == query_count) score += FALLBACK_FULL_COVERAGE_BONUS;
    score +=
        std::min<std::int64_t>(static_cast<std::int64_t>(turn_tokens.size()), FALLBACK_LENGTH_CAP) /
        FALLBACK_LENGTH_STEP;
    scored.push_back({score, i});
  }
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
  return context_relevance_reasons(user_text, TurnTokenIndex(all_turns), summary_text,
                                   retrieved_turns);
}

std::vector<std::string> context_relevance_reasons(
    std::string_view user_text, const TurnTokenIndex& all_turns, std::string_view summary_text,
    const std::vector<ThreadContextTurn>& retrieved_turns) {
  if (all_turns.empty()) return {};
  std::vector<std::string> reasons;
  if (context_low_information_user_text(user_text)) {
    reasons.emplace_back(REASON_LOW_INFORMATION_FOLLOWUP);
  }
  const TokenSet query_tokens = to_set(all_turns.salient_tokens(user_text));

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

std::string format_context_snippet(const ThreadContextTurn& turn, std::int64_t limit) {
  // Floor division like the budget arithmetic elsewhere; any negative limit is below 120.
  const std::int64_t half = limit >= 0 ? limit / 2 : -((-limit + 1) / 2);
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
  if (sections.empty()) return std::nullopt;
  return ChatMessage{"assistant", strip(join(sections, "\n\n"))};
}

}  // namespace kestrane
