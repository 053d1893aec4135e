// The release KestraneBackend (llama.cpp at -O3, built for this CPU) answers a first message on
// an AMX CPU: the prompt's multi-token steps go through ggml's AMX tile kernels, which faulted
// on the first tile load when the tile configuration was loaded without its shapes.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tests/server/amx/amx_cpu.h"
#include "tests/server/turn/turn_fixture.h"

namespace kestrane {
namespace {

using namespace std::chrono_literals;

// ggml's AMX set-up prints this when the kernel refuses the tile state; the text is in the
// binary only when its AMX kernels are.
constexpr const char* AMX_REFUSED = "AMX is not ready to be used!";

class AmxFirstMessage : public ::testing::TestWithParam<const char*> {};

TEST_P(AmxFirstMessage, TheReleaseBackendAnswers) {
  if (!testing::cpu_has_amx()) GTEST_SKIP() << testing::NO_AMX;
  const std::filesystem::path exe = KESTRANE_RELEASE_BACKEND;
  ASSERT_TRUE(std::filesystem::exists(exe))
      << exe << " is missing: build it first (bash scripts/build.sh release)";
  std::ifstream binary(exe, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(binary), {}};
  ASSERT_NE(bytes.find(AMX_REFUSED), std::string::npos)
      << "the release build left out ggml's AMX kernels on an AMX CPU";

  const char* fixtures = std::getenv("KESTRANE_FIXTURES");
  ASSERT_NE(fixtures, nullptr);
  const std::filesystem::path model = std::filesystem::path(fixtures) / GetParam();
  ASSERT_TRUE(std::filesystem::exists(model)) << model;

  testing::TempDir dir;
  auto backend = testing::start_real_backend(exe, dir.path(), model,
                                             {{"WARM_MODEL", "0"}, {"MODEL_THREADS", "4"}});
  testing::ChildUnderTest& child = *backend.child;
  ASSERT_TRUE(child.wait_for_stdout("running at", 30s)) << child.stderr_text();

  testing::SseClient client(backend.port, Json{{"message", "Say hello in five words, please."}});
  client.read_to_end(120s);
  const testing::SseReply& reply = client.reply();
  ASSERT_FALSE(reply.events.empty()) << child.stderr_text();
  const Json& complete = reply.last();
  ASSERT_EQ(complete["type"], "complete") << complete.dump() << child.stderr_text();
  EXPECT_GT(complete["generation"]["prompt_tokens"].get<long long>(), 1);
  EXPECT_GT(complete["generation"]["generation_tokens"].get<long long>(), 0);
  EXPECT_FALSE(child.wait_exit(0ms).has_value()) << child.stderr_text();
  EXPECT_EQ(child.stderr_text().find(AMX_REFUSED), std::string::npos) << child.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Models, AmxFirstMessage, ::testing::Values("gemma4-demo", "gemma4-tiny"),
                         [](const auto& info) {
                           return std::string(info.param) == "gemma4-demo" ? "Demo" : "Tiny";
                         });

}  // namespace
}  // namespace kestrane
