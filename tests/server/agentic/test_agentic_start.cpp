// The turn's start: the router call, what it records, and the answer without a search.
#include <gtest/gtest.h>

#include "backend/server/agentic_turn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/web_turn_fakes.h"

namespace kestrane::testing {
namespace {

TEST(AgenticStart, NoSearchRouterAnswersWithoutATraceFile) {
  TempDir dir;
  FakeHost host;
  host.folder = dir.path();
  host.script.add(ModelStep::hidden("router", run_outcome("NO_SEARCH")));
  host.script.add(ModelStep::continuations("answer", run_outcome("Hi there.")));
  AgenticWebTurn turn(host, {}, "Hello!");
  TurnOutcome outcome = turn.run();
  host.script.expect_finished();
  EXPECT_EQ(outcome.value("text", ""), "Hi there.");
  EXPECT_TRUE(outcome.contains("context"));
  EXPECT_TRUE(files_in(dir.path()).empty());
}

}  // namespace
}  // namespace kestrane::testing
