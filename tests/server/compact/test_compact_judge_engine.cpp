// The compact judge through the server's own host: its call is queued on the engine like any
// generation, and none of its text reaches the page.
#include <gtest/gtest.h>

#include <memory>

#include "backend/server/compact_judge.h"
#include "backend/server/turn_services.h"
#include "backend/server/web_turn_host.h"
#include "tests/server/turn/turn_fixture.h"
#include "tests/webanswer/compact/compact_replies.h"

namespace kestrane::testing {
namespace {

// Runs one hidden compact-evidence call through a real TurnServer whose runtime replays scripted
// generations. The installed controller wraps the turn's services in a ServicesWebTurnHost, asks
// for a decision on a single evidence row, and returns a fixed answer of its own. The test then
// compares what the page received with what the engine was asked and what the trace kept.
TEST(CompactJudgeEngine, HiddenJudgeCallSendsNoChunk) {
  // Shared because the controller lambda holds its own copy of the pointer; the decision written
  // during the chat is read here afterwards.
  auto judged = std::make_shared<Json>();
  WebTurnControllers controllers;
  controllers.serviceable = [judged](TurnServices& services, const std::vector<ChatMessage>&,
                                     const std::string& user_text,
                                     std::optional<std::int64_t> thread_id, ChatStore* store) {
    ServicesWebTurnHost host(services);
    Json trace = Json::object();
    const Json rows = Json::array({{{"source_number", 1},
                                    {"title", "Corvale town records"},
                                    {"url", "https://records.example.test/"},
                                    {"text", "The company Tessaly Works built the footbridge."},
                                    {"authority_score", 8}}});
    *judged = decide_compact_evidence_with_model(host, {}, user_text, rows, "", trace, 1,
                                                 std::nullopt, thread_id, store);
    (*judged)["trace"] = trace;
    // With emitted false the text still has to be sent, which accounts for the single chunk
    // expected below.
    return Json{{"text", "Final answer."}, {"emitted", false}, {"serviceable_web_turn", true}};
  };
  TurnServerOptions web;
  web.auto_web = true;
  web.web_turns = controllers;
  TurnServer server(web);
  const std::string judge_reply = slow_reply();
  const size_t half = judge_reply.size() / 2;
  // Two pieces, so leaked judge text would raise the chunk count; the second substr takes the
  // remainder, so an odd length loses nothing.
  server.runtime->generations.push_back(
      FakeGeneration::of_texts({judge_reply.substr(0, half), judge_reply.substr(half)}));
  const SseReply reply = server.chat("Which company built the Corvale footbridge?");
  EXPECT_EQ(reply.streamed_text(), "Final answer.");
  EXPECT_EQ(reply.of_type("chunk").size(), 1u);
  EXPECT_EQ(reply.last()["type"], "complete");
  const auto calls = server.runtime->generate_calls();
  size_t judge_calls = 0;
  for (const FakeGenerateCall& call : calls) {
    // This heading in the prompt tells the judge call apart from other generations.
    if (call.prompt.find("Exact retrieved candidate rows:") != std::string::npos) ++judge_calls;
  }
  EXPECT_EQ(judge_calls, 1u);
  EXPECT_EQ((*judged)["action"], "slow");
  EXPECT_EQ((*judged)["trace"]["compact_evidence_decisions"][0]["text"], judge_reply);
}

}  // namespace
}  // namespace kestrane::testing
