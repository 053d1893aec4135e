#pragma once

// The rolling per-chat summary: after a turn is saved, older turns that are not yet
// summarised are folded into the stored summary once enough of them have built up. The
// newest THREAD_SUMMARY_RECENT_TURNS turns are never summarised. THREAD_SUMMARY_STORE_CHAR_LIMIT
// comes from the chat store, which cuts to the same limit.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/blocking_queue.h"
#include "backend/common/json.h"
#include "backend/core/chat_records.h"
#include "backend/core/chat_store.h"
#include "backend/core/generation_types.h"

namespace kestrane {

inline constexpr std::size_t THREAD_SUMMARY_RECENT_TURNS = 10;
inline constexpr std::size_t THREAD_SUMMARY_TRIGGER_TURNS = 8;
inline constexpr std::int64_t THREAD_SUMMARY_TRIGGER_CHARS = 16000;
// Budgets of the summary prompt's transcript, in code points.
inline constexpr std::int64_t THREAD_SUMMARY_TRANSCRIPT_CHARS = 22000;
inline constexpr std::int64_t THREAD_SUMMARY_USER_CHARS = 1200;
inline constexpr std::int64_t THREAD_SUMMARY_ASSISTANT_CHARS = 1800;

inline constexpr std::string_view SUMMARY_SYSTEM_PROMPT =
    "You maintain compact per-chat continuity notes for a local assistant. Summarize only "
    "durable context from this chat: user goals, decisions, constraints, unresolved tasks, "
    "important entities, and stated preferences. Do not add outside knowledge, advice, "
    "citations, or speculation. Output only the updated summary.";

// The generation overrides of a summary run are summary_generation_options()
// (generation_types.h): temperature 0.0, top_p 1.0, top_k 0, max_tokens 700.

// (prompt, system prompt, generation options) -> the new summary text, or nullopt for none.
// May throw; a throw counts as a failed update.
using SummarizeFn = std::function<std::optional<std::string>(
    const std::string& prompt, const std::string& system_prompt, const Json& generation_options)>;

// The user prompt of a summary generation over the existing summary and the turns to add.
std::string build_thread_summary_prompt(std::string_view existing_summary,
                                        const std::vector<ThreadContextTurn>& turns_to_add);

// Code points of the turns' user and assistant texts as stored.
std::int64_t thread_turns_text_chars(const std::vector<ThreadContextTurn>& turns);

std::vector<ThreadContextTurn> load_thread_context_inputs(ChatStore& store, std::int64_t thread_id);

// True when a new summary was stored. An empty `summarize`, a deleted chat, too little new
// history, a failing or empty summary all return false and leave the store unchanged.
// Store errors reach the caller.
bool maybe_update_thread_summary(ChatStore& store, std::int64_t thread_id,
                                 const SummarizeFn& summarize);

// The model side of a summary generation.
class SummaryModel {
 public:
  virtual ~SummaryModel() = default;
  // Marks the prompt cache for replacement before the next generation; any thread.
  virtual void reset_cache() = 0;
  // Queues one generation with no history: `system_prompt` as the system prompt and
  // `prompt` as the only user message. Its events arrive on the returned queue and end
  // with "done", "stopped" or "error".
  virtual std::shared_ptr<BlockingQueue<GenerationEvent>> submit(
      const std::string& prompt, const std::string& system_prompt,
      const Json& generation_options) = 0;
};

// Runs one summary generation and returns its cleaned text ("" when it wrote only white
// space). The prompt cache is reset before and after, so the summary neither reuses nor
// leaves behind a chat's cached prefix. An "error" event throws std::runtime_error with
// the event's text.
std::string generate_summary_text(SummaryModel& model, const std::string& prompt,
                                  const std::string& system_prompt, const Json& generation_options);

}  // namespace kestrane
