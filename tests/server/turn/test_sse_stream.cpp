// The event-stream writers: byte-exact frames, the client-gone flag, the first-visible-chunk
// stamp of the request telemetry, and the disconnected outcome.
#include <gtest/gtest.h>

#include "backend/common/clock.h"
#include "backend/server/request_telemetry.h"
#include "backend/server/sse_stream.h"
#include "backend/server/turn_outcome.h"
#include "tests/support/scoped_clock_override.h"

namespace kestrane {
namespace {

// Stands in for the client's end of the connection. The writer holds a pointer to this Wire, so
// the Wire must outlive the stream and stay where it is. Setting gone makes later writes fail, and
// a refused write adds neither to the count nor to the bytes.
struct Wire {
  std::string bytes;
  int writes = 0;
  bool gone = false;
  SseWriter writer() {
    return [this](std::string_view data) {
      if (gone) return false;
      ++writes;
      bytes.append(data);
      return true;
    };
  }
};

// The opening comment is 13 characters of ": stream-open", 2048 spaces and two newlines, which
// makes 2063 bytes. Clearing the bytes between sends lets each frame be compared alone.
TEST(SseFrames, OpeningKeepAliveAndDataFramesAreByteExact) {
  Wire wire;
  SseStream stream(wire.writer());
  ASSERT_TRUE(stream.send_sse_comment(sse_opening_comment()));
  EXPECT_EQ(wire.bytes.size(), 2063u);
  EXPECT_EQ(wire.bytes, ": stream-open" + std::string(2048, ' ') + "\n\n");
  wire.bytes.clear();
  ASSERT_TRUE(stream.send_sse_comment(SSE_KEEP_ALIVE_COMMENT));
  EXPECT_EQ(wire.bytes, ": keep-alive\n\n");
  EXPECT_EQ(wire.bytes.size(), 14u);
  wire.bytes.clear();
  // The newline inside the message must leave as the two characters \n, since a raw line break
  // would split the data line. The two UTF-8 bytes of the accented letter pass through as they
  // are.
  ASSERT_TRUE(stream.send_sse(error_stream_event("Line one\nline \xC3\xA9 \"two\"")));
  EXPECT_EQ(
      wire.bytes,
      "data: {\"type\": \"error\", \"message\": \"Line one\\nline \xC3\xA9 \\\"two\\\"\"}\n\n");
  // Clearing the bytes did not reset the counter, so three sends giving three writes shows that a
  // frame goes out in a single write.
  EXPECT_EQ(wire.writes, 3);
}

// Whole frames are compared as text, so a change of key order or of the space after a colon fails
// here even when the JSON means the same.
TEST(SseFrames, EventsKeepTheirKeyOrderAndInvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(sse_data_frame(thread_stream_event(7, "New conversation")),
            "data: {\"type\": \"thread\", \"thread_id\": 7, \"title\": \"New conversation\"}\n\n");
  EXPECT_EQ(sse_data_frame(loading_model_stream_event()),
            "data: {\"type\": \"status\", \"status\": \"loading_model\", \"message\": \"Gemma is "
            "still starting. Your message will send when it is ready.\"}\n\n");
  // The literal is split before the b because a hex escape takes in every hex digit that follows,
  // and b is one. The lone byte FF becomes EF BF BD, the UTF-8 form of U+FFFD, and its neighbours
  // stay.
  EXPECT_EQ(sse_data_frame(chunk_stream_event("a\xFF"
                                              "b")),
            "data: {\"type\": \"chunk\", \"content\": \"a\xEF\xBF\xBD"
            "b\"}\n\n");
  EXPECT_EQ(sse_data_frame(warning_stream_event("w")),
            "data: {\"type\": \"warning\", \"message\": \"w\"}\n\n");
  EXPECT_EQ(sse_data_frame(status_message_stream_event("s")),
            "data: {\"type\": \"status\", \"message\": \"s\"}\n\n");
}

// Follows the two flags of the stream: whether the client is being probed and whether it is gone.
// Passing true is enough for a probe answer of true before set_probe_active has been called.
TEST(SseFrames, AFailedWriteMarksTheClientGoneForTheRestOfTheTurn) {
  Wire wire;
  SseStream stream(wire.writer());
  EXPECT_FALSE(stream.sse_client_probe_active());
  EXPECT_TRUE(stream.sse_client_probe_active(true));
  stream.set_probe_active(true);
  EXPECT_TRUE(stream.sse_client_probe_active());
  EXPECT_TRUE(stream.send_sse(chunk_stream_event("x")));
  wire.gone = true;
  EXPECT_FALSE(stream.send_sse(chunk_stream_event("y")));
  EXPECT_TRUE(stream.sse_client_disconnected());
  // A comment fails like an event does once the client is gone, and the flag stays up until
  // clear_disconnected takes it down.
  EXPECT_FALSE(stream.send_sse_comment("keep-alive"));
  EXPECT_TRUE(stream.sse_client_disconnected());
  stream.clear_disconnected();
  EXPECT_FALSE(stream.sse_client_disconnected());
}

// Builds a model status as telemetry reads it at submit. An empty draft_path stands for no draft
// model, and the draft argument sets draft_loaded separately, so a draft can be configured but not
// yet loaded.
Json loaded_status(bool loaded, bool base, bool draft, const std::string& draft_path,
                   const std::string& state = "ready") {
  return Json{{"state", state},        {"message", ""},        {"loaded", loaded},
              {"base_loaded", base},   {"error", ""},          {"draft_model_path", draft_path},
              {"draft_kind", nullptr}, {"draft_loaded", draft}};
}

TEST(RequestTelemetry, WarmRuleAndKeysInOrder) {
  struct Case {
    Json status;
    std::string warmth;
    bool draft_required;
  };
  // A non-empty draft path makes the draft required. In the second case the base is loaded but the
  // required draft is not, so loaded is false and the request counts as cold.
  const std::vector<Case> cases = {
      {loaded_status(true, true, false, ""), "warm", false},
      {loaded_status(false, true, false, "/drafter"), "cold", true},
      {loaded_status(true, true, true, "/drafter"), "warm", true},
      {loaded_status(false, false, false, "", "loading"), "cold", false},
  };
  for (const auto& c : cases) {
    RequestTelemetry telemetry;
    telemetry.begin(c.status);
    const Json& record = telemetry.record();
    EXPECT_EQ(record["temperature"], c.warmth);
    EXPECT_EQ(record["draft_model_required"], c.draft_required);
    EXPECT_EQ(record["model_state_at_submit"], c.status["state"]);
    // Walks the record in its stored order, which must match the list exactly. No chunk has been
    // sent, so a first-chunk key would be an error here.
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "submitted_at", "model_state_at_submit", "model_loaded_at_submit",
                        "base_model_loaded_at_submit", "draft_model_loaded_at_submit",
                        "draft_model_required", "temperature"}));
  }
}

TEST(RequestTelemetry, FirstVisibleChunkIsStampedOnceAndReachesTheTrace) {
  // Time moves only through advance_ms, so the durations below are exact. The empty chunk at 10 ms
  // does not count as visible, but the single space at 25.04 ms does and is recorded as 25.0.
  ScopedClockOverride clock(std::chrono::system_clock::now(), 1000.0);
  Wire wire;
  SseStream stream(wire.writer());
  stream.telemetry().begin(loaded_status(true, true, false, ""));
  clock.advance_ms(10);
  stream.send_sse(chunk_stream_event(""));
  EXPECT_FALSE(stream.telemetry().record().contains("first_visible_chunk_at"));
  clock.advance_ms(15.04);
  stream.send_sse(chunk_stream_event(" "));
  EXPECT_EQ(stream.telemetry().record()["request_to_first_visible_chunk_ms"], 25.0);
  // A later visible chunk at 125.04 ms must leave the first value alone.
  clock.advance_ms(100);
  stream.send_sse(chunk_stream_event("later"));
  EXPECT_EQ(stream.telemetry().record()["request_to_first_visible_chunk_ms"], 25.0);
  // A frame that could not be written stamps nothing.
  Wire gone_wire;
  // The client is gone before the first write, so this visible chunk would have been stamped had
  // the write succeeded.
  gone_wire.gone = true;
  SseStream gone(gone_wire.writer());
  gone.telemetry().begin(loaded_status(true, true, false, ""));
  gone.send_sse(chunk_stream_event("x"));
  EXPECT_FALSE(gone.telemetry().record().contains("first_visible_chunk_at"));

  Json trace = Json::object();
  // The finish time counts from begin, not from the first chunk: 10 + 15.04 + 100 + 200 is 325.04,
  // recorded as 325.0.
  clock.advance_ms(200);
  stream.telemetry().finish(trace);
  EXPECT_EQ(trace["request_telemetry"]["request_to_answer_finish_ms"], 325.0);
  EXPECT_EQ(trace["request_telemetry"]["first_visible_chunk_at"],
            stream.telemetry().record()["first_visible_chunk_at"]);
  // Never begun: the trace is left alone.
  RequestTelemetry never;
  // An empty object shows that finish adds no key for a request that had no begin.
  Json untouched = Json::object();
  never.finish(untouched);
  EXPECT_FALSE(untouched.contains("request_telemetry"));
}

// Both outcomes are made before one is changed, so a record shared between calls would show the
// extra key in b.
TEST(TurnOutcomeRecord, DisconnectedOutcomesAreSeparateRecords) {
  TurnOutcome a = disconnected_sse_outcome();
  TurnOutcome b = disconnected_sse_outcome();
  a["extra"] = 1;
  EXPECT_FALSE(b.contains("extra"));
  EXPECT_EQ(json_dumps(b),
            "{\"text\": \"\", \"stopped\": true, \"stop_reason\": \"client_disconnected\"}");
  // The readers fall back instead of throwing: a missing flag reads as false, a null text as an
  // empty string, and a string where a list is expected as an empty array.
  EXPECT_FALSE(outcome_flag(b, "emitted"));
  EXPECT_EQ(outcome_text(Json{{"text", nullptr}}, "text"), "");
  EXPECT_EQ(outcome_list(Json{{"images", "x"}}, "images"), Json::array());
}

}  // namespace
}  // namespace kestrane
