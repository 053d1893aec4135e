// The model session over the scripted runtime: load steps and their status texts, drafter
// retries, cache resets, the event order of a generation and the arguments the runtime sees.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/core/gemma_session.h"
#include "backend/core/typed_errors.h"
#include "tests/support/fake_model_runtime.h"

namespace kestrane {
namespace {

using testing::FakeGeneration;
using testing::FakeModelRuntime;
using testing::RecordingSink;

// Runs a GemmaSession against a scripted runtime and compares two records: the events a
// RecordingSink collected, and the calls, paths and arguments the runtime kept. A test scripts the
// runtime's fields and hooks first and then generates, because the session reaches the runtime
// only when a generation or ensure_loaded needs it. The first such call loads the model and makes
// the prompt cache; later ones reuse both, so the load and cache counters show what was repeated.
// The settings built here are the baseline, and their path, system text and limit of 1200 reappear
// literally in later expectations.
GemmaSessionSettings base_settings() {
  GemmaSessionSettings s;
  s.model = "models/gemma";
  s.system = "Be brief.";
  s.max_tokens = 1200;
  return s;
}

// The test and the session hold the same runtime, so a hook set after construction still takes
// effect on the next call. The stop flag is shared by the fixture's generations and is not cleared
// between them: once set, it stays set.
struct Fixture {
  std::shared_ptr<FakeModelRuntime> runtime = std::make_shared<FakeModelRuntime>();
  std::unique_ptr<GemmaSession> session;
  Event stop;
  RecordingSink recorder;

  explicit Fixture(GemmaSessionSettings settings = base_settings()) {
    session = std::make_unique<GemmaSession>(runtime, std::move(settings));
  }
  // Sends the fixed prompt "Hi" with the persist argument true, which comes back in the done
  // event. Null options leave the settings in force, and an absent system_override keeps the
  // configured system text, which differs from passing an empty one.
  void generate(const Json& options = nullptr, std::vector<ChatMessage> completed = {},
                std::optional<std::string> system_override = std::nullopt) {
    session->generate(completed, "Hi", stop, recorder.sink(), true, options, system_override);
  }
};

// The statuses of a load without a drafter. With a drafter, STATUS_LOADING_DRAFTER comes between
// these two, so those tests spell out their own list.
const std::vector<std::string> LOAD_STATUSES = {STATUS_LOADING_MODEL, STATUS_MODEL_LOADED};

// The empty call log is what lets the other tests script the runtime after the Fixture has already
// built its session.
TEST(GemmaSession, ConstructionTouchesNothing) {
  Fixture f;
  EXPECT_FALSE(f.session->is_loaded());
  EXPECT_FALSE(f.session->base_loaded());
  EXPECT_TRUE(f.runtime->call_log().empty());
}

TEST(GemmaSession, FirstGenerationLoadsThenStreams) {
  Fixture f;
  f.generate();
  EXPECT_EQ(f.recorder.kinds(),
            (std::vector<std::string>{"status", "status", "token", "token", "done"}));
  EXPECT_EQ(f.recorder.texts("status"), LOAD_STATUSES);
  EXPECT_EQ(f.recorder.texts("token"), (std::vector<std::string>{"Hello", " world"}));
  // The closing event carries the statistics as well as the persist flag. The two generated tokens
  // match the two token events above.
  const Json done = f.recorder.events().back().payload;
  EXPECT_EQ(done["persist"], true);
  EXPECT_EQ(done["stats"]["finish_reason"], "stop");
  EXPECT_EQ(done["stats"]["generation_tokens"], 2);
  EXPECT_EQ(f.runtime->load_paths(), std::vector<std::string>{"models/gemma"});
  EXPECT_TRUE(f.session->is_loaded());

  // Loaded: no status, no load, one new generation.
  RecordingSink second;
  // The last argument is persist, passed as false here to show that the done event repeats the
  // caller's value and not a constant.
  f.session->generate({}, "Again", f.stop, second.sink(), false);
  EXPECT_EQ(second.count("status"), 0u);
  EXPECT_EQ(second.events().back().payload["persist"], false);
  EXPECT_EQ(f.runtime->load_calls(), 1);
  // Still one cache after two generations: the second continues with the cache made by the load.
  EXPECT_EQ(f.runtime->prompt_caches_made(), 1);
}

TEST(GemmaSession, EnsureLoadedOnALoadedSessionDoesNothing) {
  Fixture f;
  f.session->ensure_loaded(f.recorder.sink());
  // The log's size is compared before and after, so even a runtime call that emits no event would
  // fail the test.
  const size_t calls = f.runtime->call_log().size();
  RecordingSink again;
  f.session->ensure_loaded(again.sink());
  EXPECT_TRUE(again.events().empty());
  EXPECT_EQ(f.runtime->call_log().size(), calls);
}

TEST(GemmaSession, LoadFailuresBecomeTypedErrorEvents) {
  struct Case {
    const char* name;
    std::function<void(FakeModelRuntime&)> script;
    // The text expected in the error event, built as type name, colon, space and message. An empty
    // message therefore leaves "ValueError: " with its trailing space.
    std::string error;  // empty = the load succeeds
  };
  const std::vector<Case> cases = {
      {"missing folder",
       [](FakeModelRuntime& r) {
         r.on_load = [](const std::string& p) { throw FileNotFoundError("no model at " + p); };
       },
       "FileNotFoundError: no model at models/gemma"},
      {"foreign processor", [](FakeModelRuntime& r) { r.processor_implementation = "other"; },
       std::string("RuntimeError: Gemma 4 loaded an unsupported processor implementation: "
                   "expected ") +
           GEMMA4_PROCESSOR_IMPLEMENTATION + ", found other"},
      {"first missing part in fixed order",
       [](FakeModelRuntime& r) {
         // Listed with video first, yet image_processor is the part reported: the session's own
         // checking order decides, not the order of this list. Only the first missing part is
         // named.
         r.missing_parts = {"video_processor", "image_processor"};
       },
       "RuntimeError: Gemma 4 processor is missing image_processor"},
      {"missing tokenizer",
       [](FakeModelRuntime& r) {
         r.missing_parts = {"tokenizer", "feature_extractor"};
       },
       "RuntimeError: Gemma 4 processor is missing tokenizer"},
      {"other model types skip the checks",
       [](FakeModelRuntime& r) {
         // The foreign processor and the missing tokenizer would both fail a Gemma 4 model. Here
         // the load succeeds, which shows that the model type is what switches the checks on.
         r.model_type = "llama";
         r.processor_implementation = "other";
         r.missing_parts = {"tokenizer"};
       },
       ""},
      {"unknown model type skips the checks",
       [](FakeModelRuntime& r) {
         r.model_type = std::nullopt;
         r.missing_parts = {"tokenizer"};
       },
       ""},
      {"an error without a message",
       [](FakeModelRuntime& r) { r.on_load = [](const std::string&) { throw ValueError(""); }; },
       "ValueError: "},
      {"out of memory",
       [](FakeModelRuntime& r) { r.on_load = [](const std::string&) { throw std::bad_alloc(); }; },
       "MemoryError: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.script(*f.runtime);
    f.generate();
    if (c.error.empty()) {
      EXPECT_EQ(f.recorder.kinds().back(), "done");
      EXPECT_TRUE(f.session->is_loaded());
      continue;
    }
    // STATUS_MODEL_LOADED is absent because the failure comes before the load is complete, and
    // generate reports it as an event where ensure_loaded would throw.
    EXPECT_EQ(f.recorder.kinds(), (std::vector<std::string>{"status", "error"}));
    EXPECT_EQ(f.recorder.texts("error"), std::vector<std::string>{c.error});
    // In the processor cases the runtime's load itself succeeded and a later check failed. The
    // base must still not be kept, or the next generation would skip the load and run with a model
    // that was refused.
    EXPECT_FALSE(f.session->base_loaded());
    // The next generation tries the load again.
    RecordingSink again;
    f.session->generate({}, "Hi", f.stop, again.sink());
    // The script is still in place, so the second attempt fails too; the count of 2 only proves
    // that the load was tried again.
    EXPECT_EQ(f.runtime->load_calls(), 2);
  }
}

TEST(GemmaSession, EnsureLoadedThrowsTheLoadError) {
  Fixture f;
  f.runtime->missing_parts = {"feature_extractor"};
  try {
    f.session->ensure_loaded(f.recorder.sink());
    FAIL() << "no error";
  } catch (const TypedError& e) {
    // Type name and message are separate in the exception. They are joined into one text only for
    // the error event.
    EXPECT_EQ(e.type_name(), "RuntimeError");
    EXPECT_STREQ(e.what(), "Gemma 4 processor is missing feature_extractor");
  }
  EXPECT_EQ(f.recorder.texts("status"), std::vector<std::string>{STATUS_LOADING_MODEL});
}

GemmaSessionSettings drafter_settings() {
  GemmaSessionSettings s = base_settings();
  s.draft_model = "models/drafter";
  return s;
}

TEST(GemmaSession, DrafterLoadsAfterTheBaseAndReachesTheRuntime) {
  Fixture f(drafter_settings());
  f.generate();
  EXPECT_EQ(f.recorder.texts("status"),
            (std::vector<std::string>{STATUS_LOADING_MODEL, STATUS_LOADING_DRAFTER,
                                      STATUS_MODEL_LOADED}));
  // With no kind configured the runtime is asked with nullopt, and the kind it settles on, "mtp",
  // is what the session then reports and passes to generation.
  EXPECT_EQ(f.runtime->drafter_kinds_asked(),
            std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_EQ(f.session->resolved_draft_kind(), "mtp");
  const Json args = f.runtime->generate_calls().at(0).args;
  // In the JSON arguments the drafter is just the flag true; the drafter object travels beside
  // them in its own field, checked below.
  EXPECT_EQ(args["draft_model"], true);
  EXPECT_EQ(args["draft_kind"], "mtp");
  // An unset block size is left out of the arguments altogether, not sent as null.
  EXPECT_FALSE(args.contains("draft_block_size"));
  EXPECT_NE(f.runtime->generate_calls().at(0).draft_model, nullptr);
}

TEST(GemmaSession, ConfiguredKindAndBlockSizePassThrough) {
  GemmaSessionSettings s = drafter_settings();
  s.draft_kind = "mtp";
  s.draft_block_size = 4;
  Fixture f(s);
  f.generate();
  EXPECT_EQ(f.runtime->drafter_kinds_asked(),
            std::vector<std::optional<std::string>>{std::string("mtp")});
  EXPECT_EQ(f.runtime->generate_calls().at(0).args["draft_block_size"], 4);
}

TEST(GemmaSession, EmptyDrafterPathMeansNoDrafter) {
  GemmaSessionSettings s = base_settings();
  // An empty path is set but counts as no drafter, so is_loaded becomes true with the base alone.
  s.draft_model = "";
  Fixture f(s);
  f.generate();
  EXPECT_EQ(f.recorder.texts("status"), LOAD_STATUSES);
  EXPECT_EQ(f.runtime->drafter_load_calls(), 0);
  EXPECT_TRUE(f.session->is_loaded());
  EXPECT_FALSE(f.runtime->generate_calls().at(0).args.contains("draft_model"));
}

TEST(GemmaSession, BrokenDrafterKeepsTheBaseAndIsRetried) {
  Fixture f(drafter_settings());
  bool drafter_broken = true;
  // The hook captures the flag by reference, so clearing drafter_broken later repairs the drafter
  // without touching the script.
  f.runtime->on_validate_drafter = [&](const std::string&) {
    if (drafter_broken) throw ValueError("drafter width 64 does not match the model's 128");
  };
  f.generate();
  EXPECT_EQ(f.recorder.kinds(), (std::vector<std::string>{"status", "status", "error"}));
  EXPECT_EQ(
      f.recorder.texts("error"),
      std::vector<std::string>{"ValueError: drafter width 64 does not match the model's 128"});
  EXPECT_TRUE(f.session->base_loaded());
  EXPECT_FALSE(f.session->draft_loaded());
  EXPECT_FALSE(f.session->is_loaded());
  // The prompt cache is made only when the whole load completes, so a loaded base without its
  // drafter has none yet.
  EXPECT_EQ(f.session->prompt_cache_state(), nullptr);

  // A reset asked for now waits for the completed load, which clears it.
  f.session->reset_cache();
  RecordingSink retry;
  f.session->generate({}, "Hi", f.stop, retry.sink());
  EXPECT_EQ(retry.kinds(), (std::vector<std::string>{"status", "status", "error"}));
  EXPECT_TRUE(f.session->reset_requested());
  // The retry repeats only the drafter step: one base load and two drafter loads after two
  // generations.
  EXPECT_EQ(f.runtime->load_calls(), 1);
  EXPECT_EQ(f.runtime->drafter_load_calls(), 2);

  drafter_broken = false;
  RecordingSink fixed;
  f.session->generate({}, "Hi", f.stop, fixed.sink());
  // The sequence starts with STATUS_LOADING_MODEL again although the base is kept and not loaded a
  // second time.
  EXPECT_EQ(fixed.texts("status"),
            (std::vector<std::string>{STATUS_LOADING_MODEL, STATUS_LOADING_DRAFTER,
                                      STATUS_MODEL_LOADED}));
  EXPECT_EQ(fixed.kinds().back(), "done");
  EXPECT_FALSE(f.session->reset_requested());
  EXPECT_EQ(f.runtime->load_calls(), 1);
  // The load's new cache also satisfies the waiting reset. Handling the two separately would have
  // made 2.
  EXPECT_EQ(f.runtime->prompt_caches_made(), 1);
}

TEST(GemmaSession, ResetsSwapOnlyThePromptCache) {
  Fixture f;
  f.session->reset_cache();  // before any load: satisfied by the load's new cache
  f.generate();
  EXPECT_FALSE(f.session->reset_requested());
  EXPECT_EQ(f.runtime->prompt_caches_made(), 1);

  f.session->apply_pending_reset();  // nothing pending: nothing made
  EXPECT_EQ(f.runtime->prompt_caches_made(), 1);

  f.session->reset_cache();
  f.generate();
  f.generate();
  const auto calls = f.runtime->generate_calls();
  ASSERT_EQ(calls.size(), 3u);
  // The reset falls between the first and second generation, so their caches differ, while the
  // second and third share one. The vision cache stays the same throughout. Two prompt caches in
  // total: the load's and the reset's.
  EXPECT_NE(calls[0].prompt_cache_state, calls[1].prompt_cache_state);
  EXPECT_EQ(calls[1].prompt_cache_state, calls[2].prompt_cache_state);
  EXPECT_EQ(calls[0].vision_cache, calls[2].vision_cache);
  EXPECT_EQ(f.runtime->prompt_caches_made(), 2);
}

TEST(GemmaSession, ResetBeforeTheRuntimeWasReachedStaysPending) {
  Fixture f;
  f.session->reset_cache();
  // Applying a reset does not trigger a load. Without a load there is no cache to replace, so the
  // request is kept and not dropped.
  f.session->apply_pending_reset();
  EXPECT_TRUE(f.session->reset_requested());
  EXPECT_EQ(f.runtime->prompt_caches_made(), 0);
}

TEST(GemmaSession, StopFlagIsTestedBeforeLoadingAfterLoadingAndPerChunk) {
  {
    Fixture f;
    f.stop.set();
    // Stopped before anything starts: no status is sent and the runtime is not called.
    f.generate();
    EXPECT_EQ(f.recorder.kinds(), std::vector<std::string>{"stopped"});
    EXPECT_TRUE(f.runtime->call_log().empty());
  }
  {
    Fixture f;
    // A stop during the load does not abandon it. The load finishes and sends its second status,
    // and the flag is noticed afterwards, before any generation.
    f.runtime->on_load = [&](const std::string&) { f.stop.set(); };
    f.generate();
    EXPECT_EQ(f.recorder.kinds(), (std::vector<std::string>{"status", "status", "stopped"}));
    EXPECT_EQ(f.runtime->generate_calls().size(), 0u);
  }
  {
    Fixture f;
    // Sets the flag while the prompt is being built, the last point at which the generation can
    // still be skipped.
    f.runtime->on_apply_chat_template = [&] { f.stop.set(); };
    f.generate();
    EXPECT_EQ(f.recorder.kinds().back(), "stopped");
    EXPECT_EQ(f.runtime->generate_calls().size(), 0u);
  }
  {
    Fixture f;
    f.runtime->default_generation = FakeGeneration::of_texts({"a", "b", "c", "d", "e"});
    int tokens = 0;
    f.recorder.on_event = [&](const GenerationEvent& e) {
      // The flag is set from within the third token's event. That token has been delivered
      // already, so three of the five appear and "d" does not.
      if (e.kind == "token" && ++tokens == 3) f.stop.set();
    };
    f.generate();
    EXPECT_EQ(f.recorder.kinds(),
              (std::vector<std::string>{"status", "status", "token", "token", "token", "stopped"}));
  }
}

TEST(GemmaSession, StreamCancelledByTheRuntimeEndsStopped) {
  Fixture f;
  FakeGeneration g = FakeGeneration::of_texts({"a", "b"});
  g.honour_stop = true;
  // Holds the stream before its first chunk, so no token can slip out ahead of the stop.
  g.block_at = 0;
  f.runtime->default_generation = g;
  std::thread stopper([&] {
    g.reached->wait();
    // Stop must be set before release. In the other order the stream could resume and deliver "a"
    // before the flag is seen, and the count of zero tokens would fail now and then.
    f.stop.set();
    g.release->set();
  });
  f.generate();
  // Joined before the checks, since destroying a thread that is still joinable ends the program.
  stopper.join();
  EXPECT_EQ(f.recorder.kinds().back(), "stopped");
  EXPECT_EQ(f.recorder.count("token"), 0u);
}

TEST(GemmaSession, ChunkEdgeCases) {
  {
    Fixture f;
    f.runtime->default_generation = FakeGeneration{};
    f.generate();
    EXPECT_EQ(f.recorder.kinds().back(), "done");
    EXPECT_EQ(f.recorder.count("token"), 0u);
    // The statistics come from the last chunk, so a generation without chunks finishes normally
    // but with null stats.
    EXPECT_TRUE(f.recorder.events().back().payload["stats"].is_null());
  }
  {
    Fixture f;
    // The empty last chunk sends no token event, yet it still supplies the statistics: its text is
    // "", its finish reason "length", and the token count of 2 includes it.
    f.runtime->default_generation = FakeGeneration::of_texts({"a", ""}, "length");
    f.generate();
    EXPECT_EQ(f.recorder.texts("token"), std::vector<std::string>{"a"});
    const Json stats = f.recorder.events().back().payload["stats"];
    EXPECT_EQ(stats["text"], "");
    EXPECT_EQ(stats["finish_reason"], "length");
    EXPECT_EQ(stats["generation_tokens"], 2);
    EXPECT_FALSE(stats.contains("prompt_evaluated_tokens"));  // this runtime does not tell
  }
  {
    // The last chunk's count of evaluated prompt tokens is the generation's.
    Fixture f;
    FakeGeneration g = FakeGeneration::of_texts({"a", "b"}, "stop", 40);
    g.chunks[0].prompt_evaluated_tokens = 40;
    // The result must be 6, neither the first chunk's 40 nor the sum of 46. The prompt's full
    // length of 40 is reported separately.
    g.chunks[1].prompt_evaluated_tokens = 6;
    f.runtime->generations.push_back(g);
    f.generate();
    const Json stats = f.recorder.events().back().payload["stats"];
    EXPECT_EQ(stats["prompt_tokens"], 40);
    EXPECT_EQ(stats["prompt_evaluated_tokens"], 6);
  }
  {
    Fixture f;
    FakeGeneration g = FakeGeneration::of_texts({"a", "b", "c"});
    // Chunks count from zero, so "a" and "b" are delivered and the failure takes the place of "c".
    g.fail_at = 2;
    g.failure = [] { throw RuntimeError("decode failed"); };
    // Queued for one generation only, unlike default_generation, so the follow-up below runs
    // without the failure.
    f.runtime->generations.push_back(g);
    f.generate();
    EXPECT_EQ(f.recorder.kinds(),
              (std::vector<std::string>{"status", "status", "token", "token", "error"}));
    EXPECT_EQ(f.recorder.texts("error"), std::vector<std::string>{"RuntimeError: decode failed"});
    // The session stays usable.
    RecordingSink next;
    f.session->generate({}, "Hi", f.stop, next.sink());
    EXPECT_EQ(next.kinds().back(), "done");
  }
}

TEST(GemmaSession, OptionsOverrideOneCallOnly) {
  Fixture f;
  // The zeros are deliberate values and must reach the runtime; treating 0.0 or 0 as "not given"
  // would bring the defaults back.
  f.generate(Json{{"enable_thinking", true},
                  {"max_tokens", 12},
                  {"temperature", 0.0},
                  {"top_p", 1.0},
                  {"top_k", 0}});
  f.generate(Json::object());
  f.generate(nullptr);
  const auto calls = f.runtime->generate_calls();
  const auto templates = f.runtime->template_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(templates[0].enable_thinking);
  EXPECT_EQ(calls[0].args["enable_thinking"], true);
  EXPECT_EQ(calls[0].args["max_tokens"], 12);
  EXPECT_EQ(calls[0].args["temperature"], 0.0);
  EXPECT_EQ(calls[0].args["top_k"], 0);
  EXPECT_FALSE(templates[1].enable_thinking);
  // An empty object and null mean the same: no overrides. Both calls also show that nothing from
  // the first call lingered.
  EXPECT_EQ(calls[1].args, calls[2].args);
  EXPECT_EQ(calls[1].args["max_tokens"], 1200);
  EXPECT_EQ(calls[1].args["temperature"], 1.0);
  EXPECT_EQ(f.session->settings().max_tokens, 1200);
  EXPECT_FALSE(f.session->settings().enable_thinking);
}

TEST(GemmaSession, ArgumentsFollowTheSettings) {
  GemmaSessionSettings s = base_settings();
  Fixture plain(s);
  plain.generate();
  const Json args = plain.runtime->generate_calls().at(0).args;
  // Unset kv_bits leaves out the scheme too. The scheme appears only once bits are given, as the
  // second half of this test shows.
  EXPECT_FALSE(args.contains("kv_bits"));
  EXPECT_FALSE(args.contains("kv_quant_scheme"));
  EXPECT_EQ(args["skip_special_tokens"], true);
  EXPECT_EQ(args["repetition_penalty"], 1.05);
  EXPECT_EQ(args["repetition_context_size"], 80);
  EXPECT_EQ(args["prefill_step_size"], 512);

  s.kv_bits = 0.0;  // zero still counts as given
  s.show_special_tokens = true;
  Fixture tuned(s);
  tuned.generate();
  const Json tuned_args = tuned.runtime->generate_calls().at(0).args;
  EXPECT_EQ(tuned_args["kv_bits"], 0.0);
  EXPECT_EQ(tuned_args["kv_quant_scheme"], "turboquant");
  // The argument is the inverse of the setting: showing special tokens means not skipping them.
  EXPECT_EQ(tuned_args["skip_special_tokens"], false);

  // A change between generations is seen by the next one.
  tuned.session->update_settings([](GemmaSessionSettings& x) { x.max_tokens = 7; });
  tuned.generate();
  EXPECT_EQ(tuned.runtime->generate_calls().at(1).args["max_tokens"], 7);
}

TEST(GemmaSession, BadOptionValueIsAnErrorEvent) {
  Fixture f;
  // The value has the wrong type, and the failure arrives as an error event without escaping from
  // generate.
  f.generate(Json{{"max_tokens", "many"}});
  EXPECT_EQ(
      f.recorder.texts("error"),
      std::vector<std::string>{"ValueError: generation option max_tokens must be an integer"});
}

TEST(GemmaSession, ModelMessages) {
  Fixture f;
  // Two entries go because of their role: the old system message, replaced by the configured one,
  // and the tool message. The blank assistant turn goes because it holds only whitespace, and the
  // ideographic space U+3000 counts as such.
  const std::vector<ChatMessage> history = {{"system", "old system"},
                                            {"user", "  first  "},
                                            {"assistant", " \u3000\n"},
                                            {"tool", "ignored"},
                                            {"assistant", "answer"}};
  // Kept history is not trimmed, so "  first  " retains its spaces, and the new prompt is appended
  // even when empty.
  EXPECT_EQ(
      f.session->model_messages(history, ""),
      (std::vector<PromptMessage>{
          {"system", "Be brief."}, {"user", "  first  "}, {"assistant", "answer"}, {"user", ""}}));
  // An empty override removes the system message instead of falling back to "Be brief.".
  EXPECT_EQ(f.session->model_messages({}, "q", std::string("")),
            (std::vector<PromptMessage>{{"user", "q"}}));
  // Unlike user text, the system text is trimmed, and one that is blank after trimming yields no
  // system message, as the whitespace setting below shows.
  EXPECT_EQ(f.session->model_messages({}, "q", std::string("  Other  ")),
            (std::vector<PromptMessage>{{"system", "Other"}, {"user", "q"}}));
  f.session->update_settings([](GemmaSessionSettings& s) { s.system = " \t"; });
  EXPECT_EQ(f.session->model_messages({}, "q"), (std::vector<PromptMessage>{{"user", "q"}}));
}

TEST(GemmaSession, ProgressIsSilencedBeforeEveryGeneration) {
  Fixture f;
  f.generate();
  f.generate();
  // The second generation loads nothing, so a count of 2 ties the call to generating and not to
  // loading.
  EXPECT_EQ(f.runtime->progress_calls(), 2);
}

TEST(GemmaSession, ReadersOnOtherThreadsSeeWholeStates) {
  Fixture f(drafter_settings());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      // A drafter never shows without its kind; loaded implies the base.
      if (f.session->is_loaded()) {
        EXPECT_TRUE(f.session->base_loaded());
        EXPECT_TRUE(f.session->resolved_draft_kind().has_value());
      }
      // Keeps asking for resets while the main thread generates, so caches may be swapped between
      // any of the 20 runs, and each must still end in done.
      f.session->reset_cache();
    }
  });
  for (int i = 0; i < 20; ++i) f.generate();
  done.store(true);
  reader.join();
  EXPECT_EQ(f.recorder.count("done"), 20u);
}

}  // namespace
}  // namespace kestrane
