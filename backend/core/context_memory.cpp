/*
 * Assembles the messages that go with a model call from a chat's stored turns and summary. The
 * main path scans all turns once for the new message's tokens, splits them at a cutoff into recent
 * and older ones, and retrieves matching older turns by full-text search or, failing that, by
 * overlap ranking. What was found decides whether the message continues the chat, which in turn
 * gates the summary, recent and retrieved parts. Summary and retrieved turns become one synthetic
 * message in front of the recent turns, and the whole is then trimmed to the call type's budget.
 * Without a stored chat, the caller's completed messages are used instead.
 */
#include "backend/core/context_memory.h"

#include <algorithm>
#include <unordered_set>

#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/core/context_text.h"
#include "backend/core/older_turn_retrieval.h"

namespace kestrane {

namespace {

// Below this much room the synthetic message is dropped rather than clipped.
constexpr std::int64_t SYNTHETIC_CLIP_MIN_ROOM = 200;

bool is_blank(std::string_view text) { return strip(text).empty(); }

// Counts code points, not bytes, so the total compares directly with the budget's character
// limits; roles are not counted.
std::int64_t message_chars(const std::vector<ChatMessage>& messages) {
  std::int64_t total = 0;
  for (const ChatMessage& message : messages) {
    total += static_cast<std::int64_t>(cp_length(message.text));
  }
  return total;
}

// Gives zero to two messages, user before assistant. Emptiness is tested after clipping, so a side
// with nothing left adds no message.
std::vector<ChatMessage> render_turn(const ThreadContextTurn& turn, const ContextBudget& budget) {
  std::vector<ChatMessage> out;
  std::string user = clip_context_text(turn.user_text, budget.user_chars_per_turn);
  std::string assistant = clip_context_text(turn.assistant_text, budget.assistant_chars_per_turn);
  if (!user.empty()) out.push_back({"user", std::move(user)});
  if (!assistant.empty()) out.push_back({"assistant", std::move(assistant)});
  return out;
}

// The recent turns rendered once; trimming drops whole turns from the front, so each
// rendering after a drop is the synthetic message plus a suffix of these.
struct RenderedTurns {
  // Parallel to chars: both hold one entry per turn, even for a turn that renders to nothing, so
  // one index serves both and the caller's turn list.
  std::vector<std::vector<ChatMessage>> per_turn;
  std::vector<std::int64_t> chars;

  RenderedTurns(const std::vector<ThreadContextTurn>& turns, const ContextBudget& budget) {
    per_turn.reserve(turns.size());
    for (const ThreadContextTurn& turn : turns) {
      per_turn.push_back(render_turn(turn, budget));
      chars.push_back(message_chars(per_turn.back()));
    }
  }

  // The synthetic message comes first and is left out when blank. With first equal to the number
  // of turns, it is all that can remain.
  std::vector<ChatMessage> messages(const std::optional<ChatMessage>& synthetic,
                                    std::size_t first) const {
    std::vector<ChatMessage> out;
    if (synthetic && !is_blank(synthetic->text)) out.push_back(*synthetic);
    for (std::size_t i = first; i < per_turn.size(); ++i) {
      out.insert(out.end(), per_turn[i].begin(), per_turn[i].end());
    }
    return out;
  }

  std::int64_t turn_chars(std::size_t first) const {
    std::int64_t total = 0;
    for (std::size_t i = first; i < chars.size(); ++i) total += chars[i];
    return total;
  }
};

// Uses the caller's messages when no stored chat can be read. They are taken as they are: neither
// the per-turn clipping nor max_total_chars is applied here.
ContextPacket fallback_packet(std::string_view call_type, const ContextBudget& budget,
                              const std::vector<ChatMessage>* fallback_completed) {
  ContextPacket packet;
  packet.call_type = std::string(call_type);
  if (fallback_completed == nullptr || fallback_completed->empty()) return packet;
  // A turn counts as two messages: with recent_turns 3 and ten messages, the last six are kept.
  // Zero or a negative setting keeps none; the test also stops a negative number from turning into
  // a huge size_t.
  const std::size_t pair_budget =
      budget.recent_turns > 0 ? 2 * static_cast<std::size_t>(budget.recent_turns) : 0;
  const std::size_t keep = std::min(pair_budget, fallback_completed->size());
  packet.messages.assign(fallback_completed->end() - static_cast<std::ptrdiff_t>(keep),
                         fallback_completed->end());
  packet.approximate_input_chars = message_chars(packet.messages);
  return packet;
}

}  // namespace

std::vector<ChatMessage> render_context_messages(const std::optional<ChatMessage>& synthetic,
                                                 const std::vector<ThreadContextTurn>& turns,
                                                 const ContextBudget& budget) {
  return RenderedTurns(turns, budget).messages(synthetic, 0);
}

// Oldest turns go first, and the synthetic message is touched only when dropping turns was not
// enough. For a limit of 1000 with a synthetic message of 300 and turns of 400, 350 and 200, the
// total of 1250 falls to 850 after one drop, and trimming stops.
TrimmedContext trim_context_messages_to_budget(const std::optional<ChatMessage>& context_message,
                                               const std::vector<ThreadContextTurn>& recent_turns,
                                               const ContextBudget& budget) {
  std::optional<ChatMessage> synthetic = context_message;
  const RenderedTurns rendered(recent_turns, budget);
  const std::int64_t max_total = budget.max_total_chars;
  std::size_t first = 0;
  std::vector<ChatMessage> messages = rendered.messages(synthetic, first);
  while (!messages.empty() && message_chars(messages) > max_total && first < recent_turns.size()) {
    ++first;
    messages = rendered.messages(synthetic, first);
  }
  // The loop ends over the limit only when every turn has been dropped, so turn_chars(first) is 0
  // here and the room is the whole limit, or 0 if that is negative.
  if (!messages.empty() && message_chars(messages) > max_total && synthetic) {
    const std::int64_t room = std::max<std::int64_t>(0, max_total - rendered.turn_chars(first));
    if (room >= SYNTHETIC_CLIP_MIN_ROOM) {
      synthetic = ChatMessage{synthetic->role, clip_context_text(synthetic->text, room)};
    } else {
      synthetic.reset();
    }
    messages = rendered.messages(synthetic, first);
  }
  TrimmedContext out;
  out.messages = std::move(messages);
  out.synthetic = std::move(synthetic);
  // The surviving turns are returned with their full texts; only their rendered messages are
  // clipped.
  out.recent_turns.assign(recent_turns.begin() + static_cast<std::ptrdiff_t>(first),
                          recent_turns.end());
  return out;
}

ContextPacket build_context_packet(std::string_view call_type, std::string_view user_text,
                                   std::optional<std::int64_t> thread_id, ChatStore* store,
                                   const std::vector<ChatMessage>* fallback_completed) {
  const ContextBudget& budget = context_budget_for(call_type);
  // The order matters: the id and the store are checked before either is dereferenced. A chat that
  // exists but has no turns does not come this way; it gets an empty packet below.
  if (!thread_id || store == nullptr || !store->get_thread(*thread_id)) {
    return fallback_packet(call_type, budget, fallback_completed);
  }

  ContextPacket packet;
  packet.call_type = std::string(call_type);
  // Every stored text is read once, in place, for the message's tokens; only the turns
  // whose texts the packet can use are copied afterwards. All the steps below share
  // what was found.
  MessageTokenFinder finder(user_text);
  std::vector<std::vector<std::uint32_t>> found;
  // The lent texts are valid only during the call, so only the finder's result is kept. Entry n of
  // found belongs to the n-th call, which need not be turn n.
  ContextTurnScan scan = store->scan_thread_context_inputs(
      *thread_id, [&](std::string_view user, std::string_view assistant) {
        found.push_back(finder.find(user, assistant));
      });
  std::vector<ThreadContextTurn> all_turns = std::move(scan.turns);
  if (all_turns.empty()) return packet;
  std::vector<std::vector<std::uint32_t>> hits;
  hits.reserve(all_turns.size());
  // Puts the results into turn order: with rows {2, 0, 1}, the oldest turn takes found[2].
  for (const std::size_t row : scan.rows) hits.push_back(std::move(found[row]));
  const ThreadContextSummary summary = store->get_thread_context(*thread_id);

  const std::size_t recent_count =
      budget.recent_turns > 0
          ? std::min(all_turns.size(), static_cast<std::size_t>(budget.recent_turns))
          : 0;
  // The recent turns and those the relevance reasons scan.
  {
    const std::size_t tail =
        std::min(all_turns.size(), std::max(recent_count, CONTEXT_REFERENCE_RECENT_SCAN_TURNS));
    std::vector<ThreadContextTurn*> needed;
    for (std::size_t i = all_turns.size() - tail; i < all_turns.size(); ++i) {
      needed.push_back(&all_turns[i]);
    }
    store->load_context_texts(needed);
  }
  // Copied only after the texts are loaded, since the scan left them empty and these copies are
  // what gets rendered.
  const std::vector<ThreadContextTurn> preliminary_recent(
      all_turns.end() - static_cast<std::ptrdiff_t>(recent_count), all_turns.end());
  // With turn ids 1 to 10 and three recent turns, the cutoff is 8. With no recent turns it is 11,
  // so that every turn counts as older and can be retrieved.
  const std::int64_t cutoff = preliminary_recent.empty() ? all_turns.back().turn_id + 1
                                                         : preliminary_recent.front().turn_id;

  const MessageTokenIndex all_index(finder, all_turns, std::move(hits));
  const MessageTokenIndex older = all_index.older_than(cutoff);

  std::vector<ThreadContextTurn> candidates;
  bool used_fts = false;
  if (budget.max_retrieved_snippets > 0 && !older.empty()) {
    const std::string query = context_fts_query(older);
    if (!query.empty()) {
      const auto matches = store->search_thread_context_fts(*thread_id, query, cutoff,
                                                            budget.max_retrieved_snippets);
      candidates = filter_context_retrieval_matches(matches, older);
      // Read after the search, because a failing search turns full-text search off for the store.
      used_fts = store->fts_available() && !candidates.empty();
    }
    if (candidates.empty()) {
      // The ranking reads the texts of the turns that overlap the message.
      std::vector<ThreadContextTurn*> needed;
      for (const std::size_t i : fallback_candidate_positions(older)) {
        // Turns the index's reference back into a position in all_turns to get a writable pointer.
        // This needs the index to refer to the elements of all_turns themselves, so that vector
        // must not be resized or reallocated while the index is in use.
        ThreadContextTurn* turn =
            &all_turns[static_cast<std::size_t>(&older.turn(i) - all_turns.data())];
        // Turns already filled with the tail above are skipped.
        if (turn->user_text.empty() && turn->assistant_text.empty()) needed.push_back(turn);
      }
      store->load_context_texts(needed);
      candidates = fallback_retrieve_thread_turns(older, budget.max_retrieved_snippets);
      used_fts = false;
    }
  }

  // Retrieval has to come first, even if its results are later withheld, because the candidates
  // are part of the evidence for a continuation.
  packet.context_relevance_reasons =
      context_relevance_reasons(user_text, all_index, summary.summary_text, candidates);
  packet.continuation_like = !packet.context_relevance_reasons.empty();
  const bool continuation = packet.continuation_like;

  std::string summary_text;
  if (!is_blank(summary.summary_text) &&
      (!budget.require_continuation_for_summary || continuation)) {
    summary_text = clip_context_text(summary.summary_text, budget.summary_chars);
  }

  std::vector<ThreadContextTurn> recent_turns;
  if (!budget.require_continuation_for_recent || continuation) recent_turns = preliminary_recent;

  std::vector<ThreadContextTurn> retrieved_turns;
  if (budget.max_retrieved_snippets > 0 &&
      (!budget.require_continuation_for_retrieval || continuation)) {
    std::unordered_set<std::int64_t> recent_ids;
    for (const ThreadContextTurn& turn : recent_turns) recent_ids.insert(turn.turn_id);
    for (const ThreadContextTurn& turn : candidates) {
      if (!recent_ids.contains(turn.turn_id)) retrieved_turns.push_back(turn);
    }
    // Candidates arrive in retrieval order; sorting by id puts them into the order of the
    // conversation.
    std::stable_sort(retrieved_turns.begin(), retrieved_turns.end(),
                     [](const ThreadContextTurn& a, const ThreadContextTurn& b) {
                       return a.turn_id < b.turn_id;
                     });
  }

  const std::optional<ChatMessage> synthetic =
      build_synthetic_context_message(summary_text, retrieved_turns, budget.snippet_chars);
  TrimmedContext trimmed = trim_context_messages_to_budget(synthetic, recent_turns, budget);
  // Keeps the packet's fields in line with its messages: without a synthetic message, neither
  // summary nor retrieved turns reached the model input. If it was merely clipped, both fields
  // stay whole.
  if (!trimmed.synthetic) {
    summary_text.clear();
    retrieved_turns.clear();
  }

  packet.messages = std::move(trimmed.messages);
  packet.summary_text = std::move(summary_text);
  packet.retrieved_turns = std::move(retrieved_turns);
  packet.recent_turns = std::move(trimmed.recent_turns);
  packet.approximate_input_chars = message_chars(packet.messages);
  packet.used_fts = used_fts;
  return packet;
}

}  // namespace kestrane
