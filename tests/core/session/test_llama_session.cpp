// The session over llama.cpp on the tiny random-weight Gemma 4 fixtures: loading, the
// rendered prompt, greedy repeatability with and without the prompt cache, limits and stops,
// KV quantisation and the MTP drafter. Loads are shared per test process (about a second
// each).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gguf.h>

#include "backend/core/gemma_session.h"
#include "backend/core/generation_types.h"
#include "backend/core/llama_runtime.h"
#include "backend/core/typed_errors.h"
#include "tests/support/fake_model_runtime.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

using testing::RecordingSink;
namespace fs = std::filesystem;

// An unset variable gives an empty path instead of building a string from a null pointer, which
// would be undefined. REQUIRE_FIXTURES then reports the missing fixtures.
std::string fixture(const std::string& relative) {
  const char* dir = std::getenv("KESTRANE_FIXTURES");
  return dir == nullptr ? std::string() : (fs::path(dir) / relative).string();
}

std::string model_dir() { return fixture("gemma4-tiny"); }
std::string drafter_dir() { return fixture("gemma4-tiny-assistant"); }

// The context size is part of what the tests rely on: the overlong prompts further down are sized
// to exceed 4096 tokens.
LlamaRuntimeConfig small_config() {
  LlamaRuntimeConfig c;
  c.context_size = 4096;
  // One thread: on the tiny model most of a second thread's time goes to waiting at the
  // per-operation barriers, which on a loaded machine stretches a test many times over.
  c.threads = 1;
  return c;
}

// Temperature 0 with a neutral repetition penalty makes the output depend on the prompt alone,
// which is what lets the tests compare warm and cold answers as exact texts.
GemmaSessionSettings greedy_settings() {
  GemmaSessionSettings s;
  s.model = model_dir();
  s.system = "You are terse.";
  s.temperature = 0.0;
  s.top_p = 1.0;
  s.top_k = 0;
  s.repetition_penalty = 1.0;
  // The limit for each run that passes no max_tokens of its own.
  s.max_tokens = 16;
  s.prefill_step_size = 128;
  return s;
}

// What one generation sent to its sink. The terminal is the kind of the last event; stats is
// filled only after "done" and error only after "error", so a stopped run leaves both at their
// defaults.
struct Outcome {
  std::vector<GenerationEvent> events;
  std::string text;
  Json stats;
  std::string terminal;
  std::string error;
};

// Runs one turn to its end and sorts the recorded events. Failures do not throw here: they arrive
// as a final "error" event, so callers check the terminal or the error text.
Outcome run(GemmaSession& session, const std::vector<ChatMessage>& completed,
            const std::string& text, const Json& options = nullptr, Event* stop = nullptr,
            std::function<void(const GenerationEvent&)> on_event = {}) {
  RecordingSink sink;
  // Called while the generation is still going on, which lets a test set the stop event from
  // inside a token event.
  sink.on_event = std::move(on_event);
  Event local;
  // Without an event from the caller a local one is passed that nobody sets, so the run ends by
  // itself.
  session.generate(completed, text, stop ? *stop : local, sink.sink(), true, options);
  Outcome r;
  r.events = sink.events();
  for (const std::string& t : sink.texts("token")) r.text += t;
  if (!r.events.empty()) {
    r.terminal = r.events.back().kind;
    // The payload's form depends on the kind: an object holding the statistics for "done", a plain
    // string for "error".
    if (r.terminal == "done") r.stats = r.events.back().payload["stats"];
    if (r.terminal == "error") r.error = r.events.back().payload.get<std::string>();
  }
  return r;
}

// One loaded session for the tests that need no special setup.
GemmaSession& shared_session() {
  // Created on first use, and never deleted, so no model is torn down while static objects are
  // destroyed at exit. The model itself is loaded by the first ensure_loaded or generate. Tests
  // share its settings and cache, so one that changes a setting must put it back, and one that
  // needs a cold cache must drop the prompt states itself.
  static GemmaSession* session = [] {
    auto* s = new GemmaSession(std::make_shared<LlamaRuntime>(small_config()), greedy_settings());
    return s;
  }();
  return *session;
}

// A macro because FAIL() returns from the function it stands in; inside a helper function it would
// leave only the helper and the test would run on without its model.
#define REQUIRE_FIXTURES()                                                                    \
  if (!fs::exists(fixture("gemma4-tiny/gemma4-tiny.gguf"))) {                                 \
    FAIL() << "fixtures missing under KESTRANE_FIXTURES; build the kestrane_fixtures target"; \
  }

TEST(LlamaSession, LoadsWithStatusesAndAGemma4Processor) {
  REQUIRE_FIXTURES();
  GemmaSession& session = shared_session();
  RecordingSink sink;
  // Another test in the same process may already have loaded the shared session, and then there
  // are no loading statuses to check.
  if (!session.is_loaded()) {
    session.ensure_loaded(sink.sink());
    EXPECT_EQ(sink.texts("status"),
              (std::vector<std::string>{STATUS_LOADING_MODEL, STATUS_MODEL_LOADED}));
  }
  // Asserted, because the lines below dereference the model and the processor.
  ASSERT_TRUE(session.is_loaded());
  EXPECT_EQ(session.model()->model_type(), "gemma4");
  EXPECT_EQ(session.processor()->implementation_name(), GEMMA4_PROCESSOR_IMPLEMENTATION);
}

TEST(LlamaSession, ThinkingOffPromptEndsWithTheMarkerAndHasOneBos) {
  REQUIRE_FIXTURES();
  GemmaSession& session = shared_session();
  RecordingSink sink;
  session.ensure_loaded(sink.sink());
  // A second runtime serves only to render and tokenise; it works on the model and processor that
  // the session holds.
  LlamaRuntime runtime(small_config());
  const auto messages = session.model_messages({{"user", "Hello"}, {"assistant", "Hi."}}, "Why?");
  const std::string off =
      runtime.apply_chat_template(*session.model(), *session.processor(), messages, false);
  const std::string on =
      runtime.apply_chat_template(*session.model(), *session.processor(), messages, true);
  // With thinking off the prompt already carries an opened and closed empty thought channel, so
  // the model goes straight on to the answer.
  EXPECT_TRUE(off.ends_with("<|turn>model\n<|channel>thought\n<channel|>")) << off;
  EXPECT_NE(on.find("<|think|>"), std::string::npos) << on;
  EXPECT_EQ(off.find("<|think|>"), std::string::npos) << off;
  // Both the template and the tokeniser could add the start token. Checking the front and the
  // count together catches a missing one as well as a doubled one.
  for (const std::string& prompt : {off, on}) {
    const auto tokens = LlamaRuntime::prompt_tokens(*session.model(), prompt);
    const int32_t bos = LlamaRuntime::bos_token(*session.model());
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.front(), bos);
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), bos), 1);
  }
}

// Three claims build on one another: a repeat gives the same text, a follow-up reuses cells, and
// that reuse changes neither the text nor the prompt count. reset_cache keeps the model's stored
// prompt states, as the warm run shows; drop_prompt_states is what makes a run truly cold.
TEST(LlamaSession, GreedyOutputRepeatsWithAndWithoutThePromptCache) {
  REQUIRE_FIXTURES();
  GemmaSession& session = shared_session();
  session.reset_cache();
  const Outcome first = run(session, {}, "Tell me about rivers.");
  ASSERT_EQ(first.terminal, "done") << first.error;
  // Two empty answers would compare equal and prove nothing.
  ASSERT_FALSE(first.text.empty());
  session.reset_cache();
  const Outcome again = run(session, {}, "Tell me about rivers.");
  EXPECT_EQ(again.text, first.text);

  // The follow-up reuses the shared prefix, also right after a reset; cold it is the same.
  const std::vector<ChatMessage> history = {{"user", "Tell me about rivers."},
                                            {"assistant", first.text}};
  session.reset_cache();
  const Outcome warm = run(session, history, "And lakes?");
  // The figure belongs to the latest generation on the model, so it has to be read before the cold
  // run replaces it.
  const size_t reused = LlamaRuntime::last_reused_tokens(*session.model());
  EXPECT_GT(reused, 0u);
  LlamaRuntime::drop_prompt_states(*session.model());
  const Outcome cold = run(session, history, "And lakes?");
  EXPECT_EQ(LlamaRuntime::last_reused_tokens(*session.model()), 0u);
  EXPECT_EQ(warm.text, cold.text);
  EXPECT_EQ(warm.stats["prompt_tokens"], cold.stats["prompt_tokens"]);
  // The statistics count exactly the prompt tokens each run evaluated itself.
  const long long prompt_tokens = cold.stats["prompt_tokens"].get<long long>();
  // For example, a prompt of 50 tokens with 30 reused must report 20 evaluated, while
  // prompt_tokens stays 50 in both runs.
  EXPECT_EQ(warm.stats["prompt_evaluated_tokens"], prompt_tokens - static_cast<long long>(reused));
  EXPECT_EQ(cold.stats["prompt_evaluated_tokens"], prompt_tokens);
}

// Stops at the first difference or at the end of the shorter list: {1, 2, 3} and {1, 2, 9, 4}
// share 2.
size_t common_prefix(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// Renders and tokenises the prompt of a turn outside the session, with thinking off, so that the
// expected reuse can be worked out independently of what the runtime reports. The session must be
// loaded, as its model and processor are dereferenced.
std::vector<int32_t> chat_tokens(GemmaSession& session, const std::vector<ChatMessage>& completed,
                                 const std::string& text,
                                 const std::optional<std::string>& system = std::nullopt) {
  LlamaRuntime runtime(small_config());
  const std::string prompt =
      runtime.apply_chat_template(*session.model(), *session.processor(),
                                  session.model_messages(completed, text, system), false);
  return LlamaRuntime::prompt_tokens(*session.model(), prompt);
}

// A hidden call with its own system prompt, reset around it as the server does.
Outcome hidden_call(GemmaSession& session, const std::string& system, const std::string& text) {
  session.reset_cache();
  RecordingSink sink;
  Event stop;
  session.generate({}, text, stop, sink.sink(), false, Json{{"max_tokens", 8}}, system);
  session.reset_cache();
  Outcome r;
  for (const std::string& t : sink.texts("token")) r.text += t;
  // Relies on at least one event having been sent; back() on an empty list would be undefined.
  r.terminal = sink.events().back().kind;
  return r;
}

// The hidden calls have other system prompts, so their tokens part from the chat's early on. The
// chat's next turn must nevertheless find its own prefix again, and not just the few tokens it
// shares with the last hidden call.
TEST(LlamaSession, HiddenCallsBetweenTurnsKeepTheChatPrefix) {
  REQUIRE_FIXTURES();
  GemmaSession& session = shared_session();
  session.reset_cache();
  const Outcome first = run(session, {}, "Tell me about the longest rivers of Europe.");
  ASSERT_EQ(first.terminal, "done") << first.error;
  const std::vector<int32_t> first_tokens =
      chat_tokens(session, {}, "Tell me about the longest rivers of Europe.");

  // Both hidden calls have to run to "done"; a call that failed early might not have touched the
  // cache at all, and the test would show nothing.
  EXPECT_EQ(hidden_call(session, "Answer only yes or no: does this need a web search?",
                        "Tell me about the longest rivers of Europe.")
                .terminal,
            "done");
  EXPECT_EQ(
      hidden_call(session, "Write a title of at most six words.", "Rivers of Europe").terminal,
      "done");

  const std::vector<ChatMessage> history = {{"user", "Tell me about the longest rivers of Europe."},
                                            {"assistant", first.text}};
  const Outcome warm = run(session, history, "And the shortest?");
  const size_t reused = LlamaRuntime::last_reused_tokens(*session.model());
  // At least, not exactly: the stored cells also hold the tokens generated after the first prompt,
  // and the follow-up may match some of those too.
  EXPECT_GE(reused,
            common_prefix(first_tokens, chat_tokens(session, history, "And the shortest?")));
  LlamaRuntime::drop_prompt_states(*session.model());
  const Outcome cold = run(session, history, "And the shortest?");
  EXPECT_EQ(warm.text, cold.text);
}

// A continuation round: the answer so far as the assistant turn under a system prompt of its
// own, then a request quoting the answer's tail. The next round's answer has grown, so its
// prompt first differs from the earlier round's cells where that answer ended: everything before
// is reused, and the answer is the same as from a cold cache.
TEST(LlamaSession, ContinuationRoundReusesEverythingBeforeTheGrownAnswer) {
  REQUIRE_FIXTURES();
  GemmaSession& session = shared_session();
  const std::string system = "You are completing a cut-off answer. Output only what comes next.";
  // Plays one round between two states of the answer and returns its text with the tokens of the
  // prompt it used, from which the expected reuse is computed.
  auto round = [&](const std::string& answer) {
    const std::vector<ChatMessage> history = {{"assistant", answer}};
    // The tail is the last 40 characters. The size check keeps the unsigned subtraction from
    // wrapping for shorter answers; the 65-character answer below is quoted from position 25 on.
    const std::string request = "Continue the same answer from where it stopped.\n\nTail:\n" +
                                answer.substr(answer.size() > 40 ? answer.size() - 40 : 0);
    session.reset_cache();
    RecordingSink sink;
    Event stop;
    session.generate(history, request, stop, sink.sink(), false, Json{{"max_tokens", 8}}, system);
    std::string text;
    for (const std::string& t : sink.texts("token")) text += t;
    return std::make_pair(text, chat_tokens(session, history, request, system));
  };
  const std::string answer = "Rivers carry water from the hills down to the sea, and on the way";
  // The chat's cells have to exist first, so that the rounds run beside another stored prompt, as
  // after a real turn.
  ASSERT_EQ(run(session, {}, "Tell me about rivers.").terminal, "done");  // the chat's own cells
  const auto [first_text, first_tokens] = round(answer);
  const std::string grown = answer + " they cut valleys and feed the plains";
  const auto [warm_text, grown_tokens] = round(grown);
  const size_t reused = LlamaRuntime::last_reused_tokens(*session.model());
  const size_t shared = common_prefix(first_tokens, grown_tokens);
  // Exact here, since the two prompts differ within the earlier prompt: tokens generated after it
  // cannot lengthen the match, and anything less would mean lost reuse.
  EXPECT_EQ(reused, shared);
  // The shared part runs on through the earlier answer, past where another answer would differ.
  const size_t answer_start = common_prefix(
      first_tokens, chat_tokens(session, {{"assistant", "Lakes."}}, "Continue.", system));
  // Guards against a match that ends with the system prompt and the turn's opening: more than ten
  // tokens of the answer itself must be shared as well.
  EXPECT_GT(shared, answer_start + 10);

  LlamaRuntime::drop_prompt_states(*session.model());
  // The reset inside round does not bring the dropped states back, so this round is evaluated from
  // nothing.
  EXPECT_EQ(round(grown).first, warm_text);
}

// One greedy generation of a raw prompt straight through the runtime.
struct RawRun {
  std::string text;
  // Stays empty when no chunk carried a finish reason.
  std::string finish;
  // The running count of the last chunk, not a sum over the chunks.
  long long generated = 0;
  size_t reused = 0;
  std::optional<long long> evaluated;  // the last chunk's count
  std::vector<int32_t> tokens;
};

// Goes past the session and the chat template, so the prompt's tokens are exactly those of the
// given text and a failure comes out as an exception. The session must already be loaded. A
// negative stop_after never stops the run.
RawRun raw_run(GemmaSession& session, const std::string& prompt, long long max_tokens,
               int stop_after = -1) {
  LlamaRuntime runtime(small_config());
  GenerationArguments args;
  args.max_tokens = max_tokens;
  args.prefill_step_size = 64;  // several prefill steps for the longer prompts
  // Each run gets a fresh prompt cache object, so whatever is reused comes from the states kept
  // with the model.
  args.prompt_cache_state = runtime.new_prompt_cache();
  int seen = 0;
  // Reads the counter by reference, so it turns true once the loop below has received stop_after
  // chunks. The stream is used up within this function, while the counter is still alive.
  args.should_stop = [&] { return stop_after >= 0 && seen >= stop_after; };
  RawRun r;
  r.tokens = LlamaRuntime::prompt_tokens(*session.model(), prompt);
  auto stream = runtime.stream_generate(*session.model(), *session.processor(), prompt, args);
  // The stream has to be drained before the reuse figure is read, and the last chunk's counts are
  // the ones that remain.
  while (auto chunk = stream->next()) {
    ++seen;
    r.text += chunk->text;
    r.generated = chunk->generation_tokens;
    if (chunk->finish_reason) r.finish = *chunk->finish_reason;
    r.evaluated = chunk->prompt_evaluated_tokens;
  }
  r.reused = LlamaRuntime::last_reused_tokens(*session.model());
  return r;
}

// The running number keeps the sentences distinct: words("lake", 2) gives "lake 0. lake 1. " with
// the space at the end.
std::string words(const std::string& word, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += word + " " + std::to_string(i) + ". ";
  return out;
}

// After whatever ran before, a prompt reuses no cell past its first token that differs from
// what the cells hold, and answers exactly as it does cold.
TEST(LlamaSession, WarmReuseStopsAtTheFirstDifferingToken) {
  REQUIRE_FIXTURES();
  GemmaSession& session = shared_session();
  RecordingSink sink;
  // raw_run dereferences the model without loading it, so the session has to be loaded before
  // anything else.
  session.ensure_loaded(sink.sink());
  const std::string base = words("The river flows", 40);
  // Fills the 4096-token context but for a few cells.
  std::string filling = words("lake", 400);
  while (LlamaRuntime::prompt_tokens(*session.model(), filling).size() > 4090) {
    filling.resize(filling.size() - 40);
  }
  struct Case {
    const char* name;
    std::string before;
    int stop_after;  // -1: runs to its limit
    std::string probe;
  };
  // The rows cover the ways a new prompt can relate to the old cells: extending them after an
  // early stop, being a shorter prefix of them, parting from them almost at once, and going from a
  // short prompt to a much longer one and back.
  const std::vector<Case> cases = {
      {"stopped generation, then its prompt continued", base, 3, base + " And then?"},
      {"prompt shrinks", base + words("Downstream", 30), -1, base},
      {"diverges at token 1", words("Apples are red", 30), -1, words("Bananas are yellow", 30)},
      {"context-full prompt", base, -1, filling},
      {"after the context-full prompt", filling, -1, base + " Again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawRun before = raw_run(session, c.before, 24, c.stop_after);
    const RawRun warm = raw_run(session, c.probe, 16);
    // Within the earlier prompt the first differing token bounds the reuse; past its end,
    // only the tokens it generated can add to it.
    const size_t shared = common_prefix(warm.tokens, before.tokens);
    // If 80 of 200 earlier prompt tokens match, at most 80 cells may be reused. If all 200 match
    // and 24 tokens were generated, the bound is 224. The clamp to zero keeps a negative count
    // from becoming a huge unsigned number.
    const size_t bound = shared < before.tokens.size()
                             ? shared
                             : shared + static_cast<size_t>(std::max(before.generated, 0LL));
    // An upper bound only: reusing less costs time, but reusing more would mean answering from
    // cells of another prompt.
    EXPECT_LE(warm.reused, bound);
    LlamaRuntime::drop_prompt_states(*session.model());
    const RawRun cold = raw_run(session, c.probe, 16);
    EXPECT_EQ(cold.reused, 0u);
    EXPECT_EQ(warm.text, cold.text);
    EXPECT_EQ(warm.finish, cold.finish);
    // Reused and evaluated tokens must add up to the whole prompt. An optional without a value
    // compares unequal to any number, so a missing count fails as well.
    EXPECT_EQ(warm.evaluated, static_cast<long long>(warm.tokens.size() - warm.reused));
    EXPECT_EQ(cold.evaluated, static_cast<long long>(cold.tokens.size()));
  }
  // A failed generation leaves nothing behind that the next one could reuse wrongly.
  const RawRun ok_before = raw_run(session, base, 8);
  // Straight through the runtime the refusal is a typed exception; the session turns the same
  // condition into an error event.
  EXPECT_THROW(raw_run(session, words("overflow", 1200), 8), PromptTooLongError);
  // Continues the prompt that ran before the failure, so it would pick up any cell the failed
  // attempt had spoiled.
  const RawRun after = raw_run(session, base + " Once more.", 8);
  LlamaRuntime::drop_prompt_states(*session.model());
  EXPECT_EQ(after.text, raw_run(session, base + " Once more.", 8).text);
}

// Both cache layouts: full-size sliding-window cache (reuse always possible) and the
// window-sized one, where going back past the window falls back to a full evaluation.
void check_long_prompt_reuse(GemmaSession& session, bool window_sized) {
  // The numbers make each "river" entry different, so a match at a wrong position would change the
  // tokens.
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "river " + std::to_string(i) + " ";
  session.reset_cache();
  const Outcome first = run(session, {}, long_text, Json{{"max_tokens", 40}});
  // An assertion here leaves only this helper; the calling test goes on with its own checks.
  ASSERT_EQ(first.terminal, "done") << first.error;
  // The later bound on the reuse rests on this: the first prompt must itself be longer than 600
  // tokens.
  ASSERT_GT(first.stats["prompt_tokens"].get<long long>(), 600);

  // Same prompt with the answer and a question after it, warm then cold.
  const std::vector<ChatMessage> history = {{"user", long_text}, {"assistant", first.text}};
  const Outcome warm = run(session, history, "Summarise.");
  const size_t warm_reused = LlamaRuntime::last_reused_tokens(*session.model());
  LlamaRuntime::drop_prompt_states(*session.model());
  const Outcome cold = run(session, history, "Summarise.");
  ASSERT_EQ(warm.terminal, "done") << warm.error;
  EXPECT_EQ(warm.text, cold.text);
  // With the window-sized cache the runtime may have to start over, so no lower bound holds for
  // it; equal text is the requirement in both layouts.
  if (!window_sized) {
    EXPECT_GT(warm_reused, 600u);
  }

  // An identical repeat reuses all but the last token, past the window.
  const Outcome repeat = run(session, history, "Summarise.");
  EXPECT_EQ(repeat.text, cold.text);
  const size_t prompt_tokens = static_cast<size_t>(cold.stats["prompt_tokens"].get<long long>());
  const size_t reused = LlamaRuntime::last_reused_tokens(*session.model());
  // The last prompt token is evaluated again in any case, because its output is needed to choose
  // the first new token. A prompt of 700 tokens thus reuses 699, or none at all after a fallback;
  // a value in between would be a partial reuse that the window no longer covers.
  if (window_sized) {
    EXPECT_TRUE(reused == 0 || reused == prompt_tokens - 1) << reused;
  } else {
    EXPECT_EQ(reused, prompt_tokens - 1);
  }
}

TEST(LlamaSession, PromptLongerThanTheSlidingWindowReusesCorrectly) {
  REQUIRE_FIXTURES();
  check_long_prompt_reuse(shared_session(), false);
}

// The cache layout belongs to the runtime's configuration, so this test loads a session of its own
// and leaves the shared one as it is.
TEST(LlamaSession, WindowSizedCacheFallsBackToAFullEvaluation) {
  REQUIRE_FIXTURES();
  LlamaRuntimeConfig config = small_config();
  config.full_sliding_window_cache = false;
  GemmaSession session(std::make_shared<LlamaRuntime>(config), greedy_settings());
  check_long_prompt_reuse(session, true);
  // The same answers as with the full-size cache.
  GemmaSession& full = shared_session();
  full.reset_cache();
  session.reset_cache();
  // The layout may change how much is evaluated, never what is answered.
  EXPECT_EQ(run(session, {}, "Rivers?").text, run(full, {}, "Rivers?").text);
}

// The limit comes from the call's options and overrides the 16 of the settings, so exactly 12
// tokens must be counted and the reason must be "length".
TEST(LlamaSession, MaxTokensEndsWithLength) {
  REQUIRE_FIXTURES();
  GemmaSession& session = shared_session();
  const Outcome r = run(session, {}, "Count.", Json{{"max_tokens", 12}});
  ASSERT_EQ(r.terminal, "done") << r.error;
  EXPECT_EQ(r.stats["generation_tokens"], 12);
  EXPECT_EQ(r.stats["finish_reason"], "length");
  EXPECT_GT(r.stats["prompt_tokens"].get<long long>(), 5);
  EXPECT_GT(r.stats["peak_memory"].get<double>(), 0.0);
  // Only an upper bound: the test does not demand that each generated token arrive as an event of
  // its own.
  EXPECT_LE(std::count_if(r.events.begin(), r.events.end(),
                          [](const GenerationEvent& e) { return e.kind == "token"; }),
            12);
}

TEST(LlamaSession, StopAfterThreeTokens) {
  REQUIRE_FIXTURES();
  GemmaSession& session = shared_session();
  Event stop;
  int tokens = 0;
  const Outcome r =
      run(session, {}, "Go on.", Json{{"max_tokens", 50}}, &stop, [&](const GenerationEvent& e) {
        // The kind is tested first, so status events do not advance the counter. The stop is set
        // from within the third token's event, before the generation can go on to a fourth.
        if (e.kind == "token" && ++tokens == 3) stop.set();
      });
  std::vector<std::string> kinds;
  // Statuses are left out because they appear only if this run happens to load the model.
  for (const auto& e : r.events) {
    if (e.kind != "status") kinds.push_back(e.kind);
  }
  // No token may follow the stop, and the run has to end with "stopped" in place of "done".
  EXPECT_EQ(kinds, (std::vector<std::string>{"token", "token", "token", "stopped"}));
  // The session goes on working after a stop.
  EXPECT_EQ(run(session, {}, "Go on.", Json{{"max_tokens", 4}}).terminal, "done");
}

// The prompt is far longer than the context. The refusal must reach the sink as an event, be
// recognisable from its text alone, and name the setting that a user can raise.
TEST(LlamaSession, OverlongPromptIsAnErrorEvent) {
  REQUIRE_FIXTURES();
  GemmaSession& session = shared_session();
  std::string huge;
  for (int i = 0; i < 3000; ++i) huge += "word" + std::to_string(i) + " ";
  const Outcome r = run(session, {}, huge);
  EXPECT_EQ(r.terminal, "error");
  EXPECT_TRUE(is_prompt_too_long_error(r.error)) << r.error;
  EXPECT_NE(r.error.find("MODEL_CONTEXT_SIZE"), std::string::npos) << r.error;
  // A refused prompt must leave the session able to answer the next one.
  EXPECT_EQ(run(session, {}, "Short.", Json{{"max_tokens", 2}}).terminal, "done");
}

// The width is changed on a loaded session and takes effect with the next generation. Only
// completion and the token count are checked for 8 and 4 bits, since a coarser cache may well
// change the text.
TEST(LlamaSession, KvCacheWidths) {
  REQUIRE_FIXTURES();
  GemmaSession& session = shared_session();
  const Outcome plain = run(session, {}, "Quantise me.", Json{{"max_tokens", 6}});
  for (double bits : {8.0, 4.0}) {
    SCOPED_TRACE(bits);
    session.update_settings([&](GemmaSessionSettings& s) { s.kv_bits = bits; });
    const Outcome r = run(session, {}, "Quantise me.", Json{{"max_tokens", 6}});
    EXPECT_EQ(r.terminal, "done") << r.error;
    EXPECT_EQ(r.stats["generation_tokens"], 6);
  }
  session.update_settings([](GemmaSessionSettings& s) { s.kv_bits = 3.5; });
  // Setting an unsupported width is accepted; the refusal comes when a generation tries to use it.
  const Outcome bad = run(session, {}, "Quantise me.");
  EXPECT_EQ(bad.error,
            "ValueError: kv_bits 3.5 is not supported by llama.cpp: supported KV cache widths "
            "are 4 and 8");
  // The shared session must get its original width back, or the tests after this one would fail.
  // The equal text on the next line shows that nothing of the narrower caches lingers.
  session.update_settings([](GemmaSessionSettings& s) { s.kv_bits.reset(); });
  EXPECT_EQ(run(session, {}, "Quantise me.", Json{{"max_tokens", 6}}).text, plain.text);
}

// The same refusal when the width comes from the runtime's configuration instead of the session's
// settings; it then surfaces on the first turn, which does the loading.
TEST(LlamaSession, KvBitsAtLoadTime) {
  REQUIRE_FIXTURES();
  LlamaRuntimeConfig config = small_config();
  config.kv_bits = 3.5;
  GemmaSessionSettings settings = greedy_settings();
  GemmaSession session(std::make_shared<LlamaRuntime>(config), settings);
  const Outcome r = run(session, {}, "Hi");
  EXPECT_EQ(r.terminal, "error");
  EXPECT_TRUE(r.error.starts_with("ValueError: kv_bits 3.5")) << r.error;
}

// Writes a GGUF file with metadata and no tensors, enough for the checks on what a projector
// declares. It returns void because ASSERT_TRUE can only be used in such a function.
void write_projector(const fs::path& file, bool vision) {
  gguf_context* g = gguf_init_empty();
  gguf_set_val_str(g, "general.architecture", "clip");
  gguf_set_val_bool(g, "clip.has_vision_encoder", vision);
  gguf_set_val_bool(g, "clip.has_audio_encoder", false);
  gguf_set_val_str(g, "clip.projector_type", "gemma4v");
  ASSERT_TRUE(gguf_write_to_file(g, file.c_str(), false));
  gguf_free(g);
}

TEST(LlamaSession, ModelFolderResolution) {
  REQUIRE_FIXTURES();
  testing::TempDir dir;
  // Passes only if a TypedError with the given type name is thrown. A normal return is recorded as
  // a failure, and an exception of another type leaves the helper and fails the test.
  const auto expect_error = [](const std::string& path, const std::string& type) {
    try {
      resolve_model_files(path);
      ADD_FAILURE() << "no error for " << path;
    } catch (const TypedError& e) {
      EXPECT_EQ(e.type_name(), type) << e.what();
    }
  };
  expect_error((dir / "absent").string(), "FileNotFoundError");
  // A folder without any model file counts as not found, just like a missing path, whereas an
  // existing file of the wrong kind is a ValueError.
  expect_error(dir.path().string(), "FileNotFoundError");
  std::ofstream(dir / "notes.txt") << "x";
  expect_error((dir / "notes.txt").string(), "ValueError");

  // The link gives the fixture the name of a first shard without copying it. The second shard
  // holds only a stray byte, so the result may not depend on its being a readable model.
  fs::create_symlink(fixture("gemma4-tiny/gemma4-tiny.gguf"), dir / "model-00001-of-00002.gguf");
  std::ofstream(dir / "model-00002-of-00002.gguf") << "x";
  write_projector(dir / "mmproj-model.gguf", true);
  const ResolvedModelFiles files = resolve_model_files(dir.path().string());
  // The shards count as one model, represented by the first of them, and the projector is told
  // apart from the model files.
  EXPECT_EQ(fs::path(files.model_file).filename(), "model-00001-of-00002.gguf");
  ASSERT_TRUE(files.projector_file);
  EXPECT_EQ(fs::path(*files.projector_file).filename(), "mmproj-model.gguf");

  // A further model file outside the shard set leaves two candidates, and the folder is refused
  // instead of one being picked.
  std::ofstream(dir / "other.gguf") << "x";
  expect_error(dir.path().string(), "ValueError");
}

// The projector file is found beside the model but declares no vision encoder. The load must fail
// as a whole and name the missing part, and the base model does not count as loaded afterwards.
TEST(LlamaSession, ProjectorWithoutVisionFailsNamingThePart) {
  REQUIRE_FIXTURES();
  testing::TempDir dir;
  fs::create_symlink(fixture("gemma4-tiny/gemma4-tiny.gguf"), dir / "gemma4-tiny.gguf");
  write_projector(dir / "mmproj-gemma4-tiny.gguf", false);
  GemmaSessionSettings settings = greedy_settings();
  settings.model = dir.path().string();
  GemmaSession session(std::make_shared<LlamaRuntime>(small_config()), settings);
  const Outcome r = run(session, {}, "Hi");
  EXPECT_EQ(r.error, "RuntimeError: Gemma 4 processor is missing image_processor");
  EXPECT_FALSE(session.base_loaded());
}

TEST(LlamaSession, BadModelFilesAreErrorEvents) {
  REQUIRE_FIXTURES();
  testing::TempDir dir;
  // Begins like a GGUF file, so the name and the first bytes look right and the failure has to
  // come from the attempt to load it.
  std::ofstream(dir / "broken.gguf") << "GGUF but not really";
  // Only the beginnings of the messages are compared, because the rest depends on the temporary
  // folder.
  for (const auto& [path, prefix] : std::vector<std::pair<std::string, std::string>>{
           {(dir / "missing").string(), "FileNotFoundError: Model path not found: "},
           {dir.path().string(), "RuntimeError: llama.cpp could not load "}}) {
    GemmaSessionSettings settings = greedy_settings();
    settings.model = path;
    GemmaSession session(std::make_shared<LlamaRuntime>(small_config()), settings);
    const Outcome r = run(session, {}, "Hi");
    EXPECT_TRUE(r.error.starts_with(prefix)) << r.error;
  }
}

// Drafting may change the speed of a greedy run but not its answer, so each drafted text is held
// against a plain run on the shared session. The test starts with a drafter that cannot load, to
// show that the failure is not final.
TEST(LlamaSession, DrafterMatchesPlainGreedyAndIsRetriedAfterAFailure) {
  REQUIRE_FIXTURES();
  testing::TempDir broken;
  std::ofstream(broken / "drafter.gguf") << "not a model";
  GemmaSessionSettings settings = greedy_settings();
  settings.draft_model = broken.path().string();
  settings.draft_block_size = 3;
  GemmaSession session(std::make_shared<LlamaRuntime>(small_config()), settings);

  const Outcome failed = run(session, {}, "Hi");
  EXPECT_EQ(failed.terminal, "error");
  EXPECT_TRUE(failed.error.starts_with("RuntimeError: llama.cpp could not load ")) << failed.error;
  // The base model survives the drafter's failure, but the session is not fully loaded until both
  // are there.
  EXPECT_TRUE(session.base_loaded());
  EXPECT_FALSE(session.is_loaded());

  // Correcting the path is enough: the next generation tries the drafter again on the same
  // session.
  session.update_settings([](GemmaSessionSettings& s) { s.draft_model = drafter_dir(); });
  const Json options = Json{{"max_tokens", 24}};
  const Outcome drafted = run(session, {}, "Tell me about rivers.", options);
  ASSERT_EQ(drafted.terminal, "done") << drafted.error;
  std::vector<std::string> statuses;
  for (const auto& e : drafted.events) {
    if (e.kind == "status") statuses.push_back(e.payload.get<std::string>());
  }
  // The model's loading status is sent again on the retry, although the base was still loaded, and
  // "loaded" comes only after the drafter's.
  EXPECT_EQ(statuses, (std::vector<std::string>{STATUS_LOADING_MODEL, STATUS_LOADING_DRAFTER,
                                                STATUS_MODEL_LOADED}));
  EXPECT_EQ(session.resolved_draft_kind(), "mtp");

  GemmaSession& plain_session = shared_session();
  plain_session.reset_cache();
  RecordingSink load_sink;
  // When this test runs alone the shared session is not loaded yet, and dropping its states needs
  // a model.
  plain_session.ensure_loaded(load_sink.sink());
  LlamaRuntime::drop_prompt_states(*plain_session.model());
  const Outcome plain = run(plain_session, {}, "Tell me about rivers.", options);
  EXPECT_EQ(drafted.text, plain.text);
  EXPECT_EQ(drafted.stats["generation_tokens"], plain.stats["generation_tokens"]);

  // Warm follow-up with the drafter still equals the cold plain run.
  const std::vector<ChatMessage> history = {{"user", "Tell me about rivers."},
                                            {"assistant", drafted.text}};
  // Puts another prompt between the two turns, so the reuse below has to survive a hidden call
  // with the drafter active as well.
  EXPECT_EQ(hidden_call(session, "Write a title of at most six words.", "Rivers").terminal, "done");
  const Outcome drafted_warm = run(session, history, "More.", options);
  const size_t drafted_reused = LlamaRuntime::last_reused_tokens(*session.model());
  // Without any reuse the comparison with the cold plain run would say nothing about a warm
  // drafter.
  EXPECT_GT(drafted_reused, 0u);
  // The drafter's first step evaluates the prompt's last token; it is counted too.
  EXPECT_EQ(drafted_warm.stats["prompt_evaluated_tokens"],
            drafted_warm.stats["prompt_tokens"].get<long long>() -
                static_cast<long long>(drafted_reused));
  // The shared session has just answered the same first question, so its states are dropped to
  // make the reference run cold.
  LlamaRuntime::drop_prompt_states(*plain_session.model());
  const Outcome plain_cold = run(plain_session, history, "More.", options);
  EXPECT_EQ(drafted_warm.text, plain_cold.text);
}

// The drafter's files are the good fixture, so the kind is the only thing left to refuse. The
// message has to quote it, and it arrives as an error event of the first turn.
TEST(LlamaSession, DrafterKindOtherThanMtpIsRefused) {
  REQUIRE_FIXTURES();
  GemmaSessionSettings settings = greedy_settings();
  settings.draft_model = drafter_dir();
  settings.draft_kind = "eagle3";
  GemmaSession session(std::make_shared<LlamaRuntime>(small_config()), settings);
  const Outcome r = run(session, {}, "Hi");
  EXPECT_TRUE(r.error.starts_with("ValueError: Draft kind 'eagle3'")) << r.error;
}

}  // namespace
}  // namespace kestrane
