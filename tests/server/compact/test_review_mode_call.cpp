// The answer-shape classifier's hidden call and its trace records.
#include <gtest/gtest.h>

#include "backend/core/generation_types.h"
#include "backend/server/compact_judge.h"
#include "backend/webanswer/review_mode_prompt.h"
#include "backend/webanswer/system_prompts.h"
#include "tests/server/compact/compact_judge_fixture.h"

namespace kestrane::testing {
namespace {

// Drives classify_review_mode_with_model over a scripted host and checks both the returned mode
// and what stays in the trace. A reply is taken from the script, parsed, and stored as raw text
// beside its parsed mode, with a timing entry added for the same call. Replies that name no mode,
// and runs that ended in a tool query or a stop, come out as uncertain.
TEST(ReviewModeCall, EveryReplyLeavesOneRecordAndOneTiming) {
  const std::string long_reply(230, 'x');
  struct Case {
    const char* name;
    TurnOutcome outcome;
    std::string mode;
    // The text as the trace keeps it: fences and letter case survive, so the fenced SYNTHESIS
    // reply is stored whole although it parses to synthesis.
    std::string stored;
  } cases[] = {
      {"single fact", run_outcome("single_fact"), "single_fact", "single_fact"},
      {"synthesis", run_outcome("```text\nSYNTHESIS\n```"), "synthesis", "```text\nSYNTHESIS\n```"},
      {"uncertain", run_outcome("UNCERTAIN"), "uncertain", "UNCERTAIN"},
      {"tool line", Json{{"text", ""}, {"tool_query", "corvale"}}, "uncertain", ""},
      {"stopped", Json{{"text", ""}, {"stopped", true}}, "uncertain", ""},
      {"long reply clipped", run_outcome(long_reply), "uncertain",
       std::string(200, 'x') + " ... [truncated 30 chars]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case keeps the log and the trace counts below at one call's worth.
    JudgeFixture f;
    f.script(c.outcome);
    const std::vector<ChatMessage> completed = {{"user", "earlier"}, {"assistant", "reply"}};
    const std::string user = "Who built the Corvale footbridge?";
    EXPECT_EQ(classify_review_mode_with_model(f.host, completed, user, f.trace), c.mode);
    EXPECT_EQ(f.host.log,
              (std::vector<std::string>{"reset", "context:review_mode_classification", "answer"}));
    ASSERT_EQ(f.host.answer_calls.size(), 1u);
    const StreamOnceCall& call = f.host.answer_calls[0];
    // The expected prompt is built from the current question alone, without the earlier exchange.
    EXPECT_EQ(call.model_text, build_review_mode_prompt(user));
    EXPECT_TRUE(call.suppress_tool);
    EXPECT_FALSE(call.stream_output);
    EXPECT_EQ(call.generation_options, review_mode_generation_options());
    EXPECT_EQ(call.system_prompt, std::string(REVIEW_MODE_SYSTEM_PROMPT));
    EXPECT_EQ(f.trace["review_mode_classifications"],
              Json::array({{{"text", c.stored}, {"parsed", c.mode}}}));
    ASSERT_EQ(f.trace["timings"].size(), 1u);
    const Json& timing = f.trace["timings"][0];
    EXPECT_EQ(timing["stage"], "review_mode_classification_model");
    EXPECT_EQ(timing["review_mode"], c.mode);
    // Compared in both directions: stats appear in the timing exactly when the run supplied them.
    EXPECT_EQ(timing.contains("stats"), c.outcome.contains("stats"));
  }
}

TEST(ReviewModeCall, RecordsAppendInCallOrder) {
  JudgeFixture f;
  // Replies are used up in script order, so the first question gets SYNTHESIS.
  f.script(run_outcome("SYNTHESIS"));
  f.script(run_outcome("SINGLE_FACT"));
  classify_review_mode_with_model(f.host, {}, "Compare the Corvale bridges", f.trace);
  classify_review_mode_with_model(f.host, {}, "Who built the Corvale footbridge?", f.trace);
  ASSERT_EQ(f.trace["review_mode_classifications"].size(), 2u);
  EXPECT_EQ(f.trace["review_mode_classifications"][0]["parsed"], "synthesis");
  EXPECT_EQ(f.trace["review_mode_classifications"][1]["parsed"], "single_fact");
  EXPECT_EQ(f.trace["timings"].size(), 2u);
}

}  // namespace
}  // namespace kestrane::testing
