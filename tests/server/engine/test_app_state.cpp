// The application state: settled settings, the search client's key from the options, the
// production runtime's configuration errors, and summary generations through the engine.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "backend/core/typed_errors.h"
#include "backend/server/app_state.h"
#include "backend/server/model_runtime_factory.h"
#include "tests/server/engine/engine_test_util.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

using namespace std::chrono_literals;
using testing::FakeGeneration;
using testing::FakeModelRuntime;
using testing::quiet_options;

std::unique_ptr<AppState> state_with(ServerOptions options,
                                     std::shared_ptr<FakeModelRuntime> runtime = nullptr) {
  if (!runtime) runtime = std::make_shared<FakeModelRuntime>();
  return std::make_unique<AppState>(options, runtime, nullptr, /*defer_warmup=*/true);
}

TEST(ModelLabel, FollowsTheLastFolderName) {
  struct Case {
    const char* path;
    const char* label;
  };
  const std::vector<Case> cases = {
      {"models/gemma-4-e4b-it-4bit", "Gemma 4 E4B 4-bit"},
      {"/x/Gemma-4-E4B-IT-8BIT/", "Gemma 4 E4B 8-bit"},
      {"gemma-4-e4b-it", "Gemma 4 E4B"},
      {"gemma-4-26b-a4b-it", "Gemma 4 26B A4B"},
      {"gemma-4-26b-it", "Gemma 4"},
      {"gemma-4-31b-it-4bit", "Gemma 4 31B"},
      {"/a/e4b-4-bit/.", "Gemma 4 E4B 4-bit"},
      {"/models/e4b/gemma-custom", "Gemma 4"},
      {"", "Gemma 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_model_label(c.path), c.label) << c.path;
}

TEST(AppState, SettlesLabelControllerAndCopiesTheSearchSettings) {
  ServerOptions options = quiet_options();
  options.model = "/m/gemma-4-31b-it";
  options.search_controller = "";
  options.search_limit = 3;
  options.auto_web = true;
  options.chat_db = "/tmp/chats.sqlite";
  auto state = state_with(options);
  EXPECT_EQ(state->model_label, "Gemma 4 31B");
  EXPECT_EQ(state->search_controller, "pipeline62");
  EXPECT_EQ(state->search_limit, 3);
  EXPECT_TRUE(state->auto_web);
  EXPECT_EQ(state->chat_db, std::filesystem::path("/tmp/chats.sqlite"));
  EXPECT_EQ(state->engine->model_status()["state"], "idle");

  options.model_label = "Mine";
  options.search_controller = "serviceable_v1";
  auto labelled = state_with(options);
  EXPECT_EQ(labelled->model_label, "Mine");
  EXPECT_EQ(labelled->search_controller, "serviceable_v1");
}

TEST(AppState, TheSearchClientGetsTheKeyAsTheOptionsHaveIt) {
  ServerOptions options = quiet_options();
  options.search_provider = "brave";
  options.warm_model = false;
  for (const std::optional<std::string>& key :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    options.brave_search_api_key = key;
    AppState state(options, /*defer_warmup=*/true);
    ASSERT_NE(state.web_search, nullptr);
    try {
      state.web_search->search("anything");
      ADD_FAILURE() << "a search without a key went through";
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), "BRAVE_SEARCH_API_KEY is not set");
    }
  }
}

// The backend's client refuses a SEARXNG_URL with a user name or password with the same
// sentence the start says, which is the reason a failed search records.
TEST(AppState, TheSearchClientSaysWhyASearxngAddressWithCredentialsIsNotUsed) {
  ServerOptions options = quiet_options();
  options.search_provider = "searxng";
  options.searxng_url = "http://kestrel:hunter2@127.0.0.1:9";
  options.warm_model = false;
  AppState state(options, /*defer_warmup=*/true);
  try {
    state.web_search->search("anything");
    ADD_FAILURE() << "a search with credentials went through";
  } catch (const std::exception& error) {
    EXPECT_EQ(error_text(error),
              "RuntimeError: SEARXNG_URL is not used: it holds a user name or password, which "
              "are never sent");
  }
}

TEST(AppState, OpenStoreGivesANewConnectionEachCall) {
  testing::TempDir dir;
  ServerOptions options = quiet_options();
  options.chat_db = (dir.path() / "chats" / "db.sqlite").string();
  auto state = state_with(options);
  auto a = state->open_store();
  auto b = state->open_store();
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(a->is_open());
  EXPECT_TRUE(std::filesystem::exists(options.chat_db));
  a->close();
  EXPECT_TRUE(b->is_open());
}

TEST(AppState, ABadRuntimeSettingFailsTheWarmupInsteadOfTheServer) {
  ServerOptions options = quiet_options();
  options.warm_model = true;
  options.model_context_size = 0;  // the option table refuses it; the runtime does too
  auto watch = std::make_shared<testing::WorkerWatch>();
  ::testing::internal::CaptureStderr();
  GemmaEngine engine(options, make_model_runtime(options), /*start_warmup=*/true, watch);
  const bool failed = testing::state_after(engine, *watch, 1) == "error";
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed);
  const std::string text = "ValueError: the context size must be positive";
  EXPECT_EQ(engine.model_status()["error"], text);
  EXPECT_EQ(err, "Kestrane model warm-up failed: " + text + "\n");
}

TEST(AppState, SummaryTextComesFromOneEngineJobWithoutHistory) {
  auto runtime = std::make_shared<FakeModelRuntime>();
  runtime->generations.push_back(FakeGeneration::of_texts({"  Goals: ", "ship it.  "}));
  runtime->generations.push_back(FakeGeneration::of_texts({" \n ", "\t"}));
  auto state = state_with(quiet_options(), runtime);

  EXPECT_EQ(
      state->generate_summary_text("Summarise.", "Be a note taker.", summary_generation_options()),
      "Goals: ship it.");
  auto templates = runtime->template_calls();
  ASSERT_EQ(templates.size(), 1u);
  EXPECT_EQ(templates[0].messages,
            (std::vector<PromptMessage>{{"system", "Be a note taker."}, {"user", "Summarise."}}));
  EXPECT_EQ(runtime->generate_calls()[0].args["max_tokens"], 700);
  EXPECT_TRUE(state->engine->session().reset_requested());  // marked again on the way out

  EXPECT_EQ(state->generate_summary_text("Summarise.", "S", summary_generation_options()), "");
}

TEST(AppState, AnErrorEventEndsTheSummaryWithItsText) {
  auto runtime = std::make_shared<FakeModelRuntime>();
  auto failing = FakeGeneration::of_texts({"a"});
  failing.fail_at = 0;
  failing.failure = [] { throw MemoryError("no room"); };
  runtime->generations.push_back(failing);
  auto state = state_with(quiet_options(), runtime);
  try {
    state->generate_summary_text("p", "s", summary_generation_options());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "MemoryError: no room");
  }
  EXPECT_TRUE(state->engine->session().reset_requested());
}

TEST(AppState, OneSummaryUpdatePerChatAtATime) {
  testing::TempDir dir;
  ServerOptions options = quiet_options();
  options.chat_db = (dir.path() / "db.sqlite").string();
  // Update threads start only when the test lets them, and tell when they are over.
  auto go = std::make_shared<Event>();
  auto over = std::make_shared<Event>();
  std::atomic<int> started{0};
  AppStateSeams seams;
  seams.summary_defer = 0ms;
  seams.start_summary_thread = [&](std::function<void()> body) {
    ++started;
    std::thread([go, over, body = std::move(body)] {
      go->wait_for(20s);
      body();
      over->set();
    }).detach();
  };
  AppState state(options, std::make_shared<FakeModelRuntime>(), nullptr, true, seams);
  state.schedule_thread_summary_update(7);
  EXPECT_TRUE(state.summary_update_in_flight(7));
  state.schedule_thread_summary_update(7);  // dropped
  EXPECT_EQ(started.load(), 1);
  EXPECT_FALSE(state.summary_update_in_flight(8));
  go->set();
  ASSERT_TRUE(over->wait_for(20s));
  EXPECT_FALSE(state.summary_update_in_flight(7));  // a missing chat ends the update
}

}  // namespace
}  // namespace kestrane
