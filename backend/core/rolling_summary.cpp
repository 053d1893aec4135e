/*
 * Folds older chat turns into a stored summary and runs the model generation that can write one.
 * maybe_update_thread_summary picks the turns that are past the stored marker but older than the
 * recent window, builds the prompt, calls the supplied function and stores the text together with
 * the new marker. Progress is kept only in that marker, so a run that gives up earlier leaves the
 * same turns for the next call. generate_summary_text collects the events of one submission into
 * the final text.
 */
#include "backend/core/rolling_summary.h"

#include <algorithm>
#include <stdexcept>

#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/core/context_text.h"
#include "backend/hygiene/control_tokens.h"

namespace kestrane {

namespace {

std::int64_t chars(std::string_view text) { return static_cast<std::int64_t>(cp_length(text)); }

// A string is taken as it is, since dumping it as JSON would add quotes and escapes.
std::string payload_text(const Json& payload) {
  if (payload.is_string()) return payload.get<std::string>();
  return payload.is_null() ? std::string() : json_dumps(payload);
}

// Resets the prompt cache when the generation is over, however it ends.
class ResetCacheOnExit {
 public:
  explicit ResetCacheOnExit(SummaryModel& model) : model_(model) {}
  // An exception leaving a destructor would end the process, so a failing reset is swallowed here.
  ~ResetCacheOnExit() {
    try {
      model_.reset_cache();
    } catch (...) {
      // Only a mark for the next generation; nothing to undo.
    }
  }
  ResetCacheOnExit(const ResetCacheOnExit&) = delete;
  ResetCacheOnExit& operator=(const ResetCacheOnExit&) = delete;

 private:
  SummaryModel& model_;
};

}  // namespace

std::string build_thread_summary_prompt(std::string_view existing_summary,
                                        const std::vector<ThreadContextTurn>& turns_to_add) {
  // One budget shared by all turns, spent in order. Turns that use their full 1200 and 1800 cost
  // 3000 each: seven leave 1000, which the eighth's user text can use up. Labels and timestamps
  // are not counted.
  std::int64_t remaining = THREAD_SUMMARY_TRANSCRIPT_CHARS;
  std::vector<std::string> entries;
  for (const ThreadContextTurn& turn : turns_to_add) {
    if (remaining <= 0) break;
    const std::string user =
        clip_context_text(turn.user_text, std::min(THREAD_SUMMARY_USER_CHARS, remaining));
    remaining -= chars(user);
    // The user text is charged first, so the answer gets only what is left; the max keeps its
    // limit from going negative.
    const std::string assistant = clip_context_text(
        turn.assistant_text,
        std::min(THREAD_SUMMARY_ASSISTANT_CHARS, std::max<std::int64_t>(0, remaining)));
    remaining -= chars(assistant);
    entries.push_back("Turn " + std::to_string(turn.turn_id) + " (" + turn.timestamp + ")\n" +
                      "User: " + user + "\nAssistant: " + assistant);
  }
  std::string prior = strip(existing_summary);
  if (prior.empty()) prior = "(none yet)";
  const std::string transcript = strip(join(entries, "\n\n"));
  const std::vector<std::string> lines = {
      "Update the rolling summary for this same chat.",
      "",
      "Keep it short, factual, and task-oriented. Preserve durable details only: user goals, "
      "decisions, constraints, unresolved tasks, important entities, and preferences stated in "
      "this chat. Drop routine small talk, transient wording, and details already obsolete. Do "
      "not invent anything.",
      "",
      "Existing summary:",
      prior,
      "",
      "New completed turns to incorporate:",
      transcript,
      "",
      "Return the updated summary in concise bullets or compact sentences, no heading.",
  };
  return join(lines, "\n");
}

std::int64_t thread_turns_text_chars(const std::vector<ThreadContextTurn>& turns) {
  std::int64_t total = 0;
  // Counts the full texts, not the clipped ones that go into the prompt.
  for (const ThreadContextTurn& turn : turns) {
    total += chars(turn.user_text) + chars(turn.assistant_text);
  }
  return total;
}

std::vector<ThreadContextTurn> load_thread_context_inputs(ChatStore& store,
                                                          std::int64_t thread_id) {
  return store.load_thread_context_inputs(thread_id);
}

bool maybe_update_thread_summary(ChatStore& store, std::int64_t thread_id,
                                 const SummarizeFn& summarize) {
  if (!summarize) return false;
  if (!store.get_thread(thread_id)) return false;
  const std::vector<ThreadContextTurn> turns = store.load_thread_context_inputs(thread_id);
  // Also protects the unsigned subtraction below, which would wrap with fewer turns; past this
  // point at least one turn can be summarised.
  if (turns.size() <= THREAD_SUMMARY_RECENT_TURNS) return false;
  const ThreadContextSummary summary = store.get_thread_context(thread_id);

  // Relies on turns being ordered oldest first. With 25 turns numbered 1 to 25, the count is 15
  // and the target is turn 15.
  const std::size_t summarizable_count = turns.size() - THREAD_SUMMARY_RECENT_TURNS;
  const std::int64_t target_turn_id = turns[summarizable_count - 1].turn_id;
  if (target_turn_id <= summary.summarized_through_turn_id) return false;

  std::vector<ThreadContextTurn> unsummarized;
  for (std::size_t i = 0; i < summarizable_count; ++i) {
    if (turns[i].turn_id > summary.summarized_through_turn_id) unsummarized.push_back(turns[i]);
  }
  // Either threshold is enough. With the marker at 7 and the target at 15, eight turns wait and
  // the run goes ahead; three turns do so only from 16000 code points.
  if (unsummarized.size() < THREAD_SUMMARY_TRIGGER_TURNS &&
      thread_turns_text_chars(unsummarized) < THREAD_SUMMARY_TRIGGER_CHARS) {
    return false;
  }

  const std::string prompt = build_thread_summary_prompt(summary.summary_text, unsummarized);
  std::optional<std::string> updated;
  try {
    updated = summarize(prompt, std::string(SUMMARY_SYSTEM_PROMPT), summary_generation_options());
  } catch (...) {
    // A failed generation leaves the old summary; the next saved turn tries again.
    return false;
  }
  // No result and an empty one are treated alike, so neither replaces the old summary.
  const std::string cleaned =
      clip_context_text(updated.value_or(""), THREAD_SUMMARY_STORE_CHAR_LIMIT);
  if (cleaned.empty()) return false;
  // Storing the target with the text keeps these turns from being folded in twice.
  store.upsert_thread_context(thread_id, cleaned, target_turn_id);
  return true;
}

std::string generate_summary_text(SummaryModel& model, const std::string& prompt,
                                  const std::string& system_prompt,
                                  const Json& generation_options) {
  model.reset_cache();
  // Created before the submission, so the cache is also reset when submit or a later step throws.
  ResetCacheOnExit reset_after(model);
  const auto events = model.submit(prompt, system_prompt, generation_options);
  std::string text;
  while (true) {
    const GenerationEvent event = events->get();
    if (event.kind == EVENT_TOKEN) {
      // Pieces are joined untrimmed, as a blank at the edge of one may separate two words;
      // stripping waits for the end.
      text += payload_text(event.payload);
    } else if (event.kind == EVENT_DONE || event.kind == EVENT_STOPPED) {
      // A stopped generation returns the text it has produced so far, just like a finished one.
      return clean_for_history(strip(text));
    } else if (event.kind == EVENT_ERROR) {
      // Text gathered before the error is discarded.
      throw std::runtime_error(payload_text(event.payload));
    }
    // "status" while the model loads: wait for the next event.
  }
}

}  // namespace kestrane
