// The streamed and hidden model runs and the continuations over scripted job events: what
// the page sees, when the job is stopped and what the outcome says.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend/common/text.h"
#include "backend/core/generation_stats.h"
#include "backend/hygiene/unfinished_answers.h"
#include "backend/server/continuations.h"
#include "backend/server/model_runs.h"
#include "tests/server/engine/worker_watch.h"
#include "tests/server/turn/turn_fixture.h"
#include "tests/support/stuttered_search_lines.h"

namespace kestrane {
namespace {

using namespace std::chrono_literals;
using testing::done_with_stats;
using testing::done_without_record;
using testing::EventScript;
using testing::ScriptedJobs;
using testing::SseReply;
using testing::token;
using testing::tokens_then_done;
using testing::wait_for_gate;

struct Wire {
  std::mutex mutex;
  std::string bytes;
  bool gone = false;
  // Fails every write after this many (negative: never).
  int fail_after = -1;
  // Counts successful writes only, over the whole life of the Wire: clearing bytes does not reset
  // it, and a refused write does not raise it. With fail_after at 2, the writes made while this is
  // 0 and 1 pass and the third is refused.
  int writes = 0;
  // The returned function keeps a pointer to this Wire, so the Wire has to stay in place for as
  // long as a stream writes through it.
  SseWriter writer() {
    return [this](std::string_view data) {
      std::lock_guard<std::mutex> lock(mutex);
      if (gone || (fail_after >= 0 && writes >= fail_after)) return false;
      ++writes;
      bytes.append(data);
      return true;
    };
  }
  // Parses everything collected so far from the beginning, so a test that runs several cases
  // clears bytes between them or it would see earlier events again.
  SseReply reply() {
    std::lock_guard<std::mutex> lock(mutex);
    SseReply reply;
    testing::parse_sse_body(bytes, reply);
    return reply;
  }
};

class ModelRuns : public ::testing::Test {
 protected:
  // Loads the engine for real before each test, by way of the fake runtime. The wait matters
  // because a model that is not yet reported loaded would put a loading notice in front of the
  // events that the tests compare.
  void SetUp() override {
    ServerOptions options;
    options.model = "/models/gemma-4-e4b-it-4bit";
    options.warm_model = false;
    options.max_tokens = 50;
    engine_ = std::make_unique<GemmaEngine>(options, runtime_, false, watch_);
    engine_->start_warmup();
    ASSERT_TRUE(watch_->wait_finished(1));
    ASSERT_EQ(engine_->model_status()["loaded"], true);
  }

  // Runs get their jobs from the scripts in jobs_ and not from the engine's worker, so the engine
  // here mainly supplies the model's load status. Each call makes a new runner over the same
  // stream_, which means a disconnect or probe setting made in a test carries over to its later
  // runs.
  ModelRunner runner(ModelRunTiming timing = {}) {
    return ModelRunner(*engine_, stream_, timing, jobs_.submitter());
  }

  std::shared_ptr<testing::FakeModelRuntime> runtime_ =
      std::make_shared<testing::FakeModelRuntime>();
  std::shared_ptr<testing::WorkerWatch> watch_ = std::make_shared<testing::WorkerWatch>();
  std::unique_ptr<GemmaEngine> engine_;
  // Has to be declared before stream_, whose initializer calls wire_.writer(); members are built
  // in declaration order and destroyed in reverse, so the wire also outlives the stream.
  Wire wire_;
  SseStream stream_{wire_.writer()};
  ScriptedJobs jobs_;
};

// Keeps the boundaries between chunks, so a test can tell text that was held and sent in one piece
// from text that was passed on token by token.
std::vector<std::string> chunk_texts(const SseReply& reply) {
  std::vector<std::string> out;
  for (const Json& e : reply.of_type("chunk")) out.push_back(e["content"]);
  return out;
}

TEST_F(ModelRuns, APlainAnswerStreamsAsChunks) {
  jobs_.add(tokens_then_done({"Hello", " there", "."}));
  TurnOutcome outcome = runner().stream_model_once({}, "hi", false);
  EXPECT_EQ(chunk_texts(wire_.reply()), (std::vector<std::string>{"Hello", " there", "."}));
  EXPECT_EQ(outcome["text"], "Hello there.");
  EXPECT_EQ(outcome["emitted"], true);
  EXPECT_EQ(outcome["stats"]["generation_tokens"], 3);
  EXPECT_EQ(testing::keys_of(outcome), (std::vector<std::string>{"text", "stats", "emitted"}));
  // The run read its job to the terminal event, so there was nothing left to stop.
  EXPECT_FALSE(jobs_.calls()[0].stop_event->is_set());
}

TEST_F(ModelRuns, AToolLineIsCaughtAtItsFirstQueryWord) {
  // The first three tokens join to "WEB_SEARCH:", which has no query yet. The fourth brings "best"
  // and ends the run there, so " pizza" is not part of the query. The outcome has no stats key
  // because the done event was not reached.
  jobs_.add({token("WEB_"), token("SEA"), token("RCH:"), token(" best"), token(" pizza"),
             done_with_stats()});
  TurnOutcome outcome = runner().stream_model_once({}, "q", true);
  EXPECT_TRUE(chunk_texts(wire_.reply()).empty());
  EXPECT_EQ(json_dumps(outcome),
            "{\"text\": \"\", \"tool_query\": \"best\", \"text_before_tool_text\": \"\", "
            "\"emitted\": false}");
  EXPECT_TRUE(jobs_.calls()[0].stop_event->is_set());
}

// Each line is held only while it may still become a tool line: prose streams as it comes,
// and no tool line reaches the page, on the first line or a later one.
TEST_F(ModelRuns, TheHoldStreamsProseAtOnceAndNoToolLine) {
  struct Case {
    std::string name;
    std::vector<std::string> tokens;
    bool drop_tool_lines;
    std::vector<std::string> chunks;
    // Only the keys listed here are compared, so a case can leave out the parts of the outcome it
    // is not about.
    Json outcome;  // these keys of it
  } cases[] = {
      {"prose naming the word",
       {"Define it as `def ", "web_search(query):` ", "and call it."},
       false,
       {"Define it as `def ", "web_search(query):` ", "and call it."},
       {{"text", "Define it as `def web_search(query):` and call it."}, {"emitted", true}}},
      {"a start that is prose at its comma",
       {"No", ", it is not."},
       false,
       {"No, it is not."},
       {{"text", "No, it is not."}}},
      {"a tool line after prose",
       {"The gala starts [1].\n", "WEB_SEARCH", "\nMore [2]."},
       false,
       {"The gala starts [1].\n"},
       {{"text", "The gala starts [1].\n"},
        {"held_tool_text", "WEB_SEARCH\nMore [2]."},
        {"emitted", true}}},
      {"a request after prose",
       {"Let me check.\n", "WEB_SEARCH: gala"},
       false,
       {"Let me check.\n"},
       {{"text", "Let me check.\n"}, {"tool_query", "gala"}, {"emitted", true}}},
      {"a dropped decision line",
       {"NO_SEARCH", "\nParis is the capital."},
       true,
       {"Paris is the capital."},
       {{"text", "Paris is the capital."}, {"dropped_tool_lines", true}}},
      {"a stutter line before a request",
       {"WEB", "\n", "WEB_SEARCH: {\"query\": ", "\"gala\"}"},
       false,
       {},
       {{"text", ""}, {"tool_query", "gala"}, {"emitted", false}}},
      {"a request whose object is on the next line",
       {"Let me check.\n", "WEB_SEARCH:\n", "{\"query\": ", "\"gala\"}"},
       false,
       {"Let me check.\n"},
       {{"text", "Let me check.\n"}, {"tool_query", "gala"}, {"emitted", true}}},
      {"a code block holding a line like a tool line",
       {"```py\n", "WEB_SEARCH: true\n", "\n```"},
       false,
       {"```py\nWEB_SEARCH: true\n", "\n```"},
       {{"text", "```py\nWEB_SEARCH: true\n\n```"}, {"emitted", true}}},
      {"a dropped request whose object goes on over two lines",
       {"WEB_SEARCH: {\n", "\"query\": \"x\"}\n", "Paris."},
       true,
       {"Paris."},
       {{"text", "Paris."}, {"dropped_tool_lines", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire_.bytes.clear();
    jobs_.add(tokens_then_done(c.tokens));
    // The two modes exclude each other here: a case either captures a tool line as a request or
    // drops it and lets the text after it through.
    TurnOutcome outcome =
        runner().stream_model_once({}, "q", /*suppress_tool=*/!c.drop_tool_lines, true, nullptr,
                                   std::nullopt, c.drop_tool_lines);
    EXPECT_EQ(chunk_texts(wire_.reply()), c.chunks);
    for (const auto& [key, value] : c.outcome.items()) EXPECT_EQ(outcome[key], value) << key;
    // Checked in both directions, so a case that does not list held_tool_text fails if the run
    // reports it anyway.
    EXPECT_EQ(outcome.contains("held_tool_text"), c.outcome.contains("held_tool_text"));
  }
}

// Held to the end with a search-request marker it could not read as a tool line, the
// output is no answer: nothing of it is streamed, and the outcome says what was held.
TEST_F(ModelRuns, HeldSearchRequestTextIsNeverStreamed) {
  for (const std::string& stutter : testing::stuttered_search_lines("gala")) {
    for (bool stream_output : {true, false}) {
      SCOPED_TRACE(stutter + (stream_output ? " / streamed" : " / not streamed"));
      wire_.bytes.clear();
      // The leading blank shows which fields are trimmed. The held text is expected to equal the
      // stutter without the blank, while the raw text of an unstreamed run is expected to be the
      // pieces joined as they came, blank included.
      std::vector<std::string> pieces = testing::streamed_pieces(" " + stutter);
      jobs_.add(tokens_then_done(pieces));
      TurnOutcome outcome = runner().stream_model_once({}, "q", true, stream_output);
      EXPECT_TRUE(chunk_texts(wire_.reply()).empty()) << wire_.bytes;
      EXPECT_EQ(testing::keys_of(outcome),
                (std::vector<std::string>{"text", "stats", "emitted", "held_tool_text",
                                          "text_before_tool_text"}));
      EXPECT_EQ(outcome["text_before_tool_text"], "");
      // With streaming on, the text holds what the page was shown, which is nothing. With
      // streaming off nobody was shown anything, so the raw output is returned and the caller has
      // to look at held_tool_text to know that it is no answer.
      EXPECT_EQ(outcome["text"], stream_output ? "" : join(pieces, ""));
      EXPECT_EQ(outcome["emitted"], false);
      EXPECT_EQ(outcome["held_tool_text"], stutter);
    }
  }
  // Prose about a web search is an answer like any other.
  wire_.bytes.clear();
  jobs_.add(tokens_then_done({"I ran a web search: ", "nothing new."}));
  TurnOutcome prose = runner().stream_model_once({}, "q", true);
  EXPECT_EQ(wire_.reply().streamed_text(), "I ran a web search: nothing new.");
  EXPECT_FALSE(prose.contains("held_tool_text"));
}

TEST_F(ModelRuns, WithoutToolCaptureARequestLineIsOrdinaryText) {
  // The same kind of line that ends a run under tool capture goes out as text when the capture
  // argument is false, since nothing is then looking for a request.
  jobs_.add(tokens_then_done({"WEB_SEARCH: ", "pizza near me"}));
  TurnOutcome outcome = runner().stream_model_once({}, "q", false);
  EXPECT_EQ(wire_.reply().streamed_text(), "WEB_SEARCH: pizza near me");
  EXPECT_FALSE(outcome.contains("tool_query"));
}

TEST_F(ModelRuns, AReasoningChannelAfterVisibleTextStopsTheRun) {
  // The script has no terminal event, so the run has to end by its own decision when it recognizes
  // the channel line. The job's stop flag is set, yet the outcome carries a strip note and no
  // stopped key: the caller gets a usable answer and not an interrupted one.
  jobs_.add({token("Visible answer.\n"), token("thought\n"), token("secret plans")});
  TurnOutcome outcome = runner().stream_model_once({}, "q", false);
  // The first piece had already gone out whole; the channel line and all after it did not.
  EXPECT_EQ(wire_.reply().streamed_text(), "Visible answer.\n");
  EXPECT_EQ(outcome["text"], "Visible answer.\n");
  EXPECT_EQ(outcome["emitted"], true);
  EXPECT_EQ(outcome["control_strip_note"], "stripped trailing visible reasoning channel");
  EXPECT_FALSE(outcome.contains("stopped"));
  EXPECT_FALSE(outcome.contains("stats"));
  EXPECT_TRUE(jobs_.calls()[0].stop_event->is_set());
}

TEST_F(ModelRuns, AnAnswerWithoutTerminalStatisticsIsMarked) {
  // The done event arrives but has no statistics record. The stats key is then present and null,
  // and the same message appears under metadata_error, under error and as one line on stderr.
  jobs_.add({token("Some text"), done_without_record()});
  ::testing::internal::CaptureStderr();
  TurnOutcome outcome = runner().stream_model_once({}, "q", false);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome["stats"], nullptr);
  EXPECT_EQ(outcome["metadata_error"], GENERATION_METADATA_ERROR_MESSAGE);
  EXPECT_EQ(outcome["error"], GENERATION_METADATA_ERROR_MESSAGE);
  EXPECT_EQ(log, "[generation] " + std::string(GENERATION_METADATA_ERROR_MESSAGE) + "\n");
}

TEST_F(ModelRuns, StoppedAndErrorEnds) {
  // Stopped while streaming: the visible text; held-back text is lost.
  jobs_.add({token("Shown"), token("\nthou"), {EVENT_STOPPED, nullptr}});
  TurnOutcome streamed = runner().stream_model_once({}, "q", false);
  EXPECT_EQ(json_dumps(streamed), "{\"text\": \"Shown\", \"stopped\": true, \"emitted\": true}");
  // Stopped with streaming off: the raw text.
  jobs_.add({token("<|x|>raw"), {EVENT_STOPPED, nullptr}});
  TurnOutcome hidden = runner().stream_model_once({}, "q", false, false);
  EXPECT_EQ(hidden["text"], "<|x|>raw");
  // Streaming off with tool capture: unfiltered at done.
  jobs_.add(tokens_then_done({"<|x|>kept"}));
  EXPECT_EQ(runner().stream_model_once({}, "q", true, false)["text"], "<|x|>kept");
  // An engine error is sent even without streaming, and a model that never loaded says so.
  engine_->set_load_status("idle", LOAD_MESSAGE_IDLE);
  wire_.bytes.clear();
  jobs_.add({token("part"), {EVENT_ERROR, "RuntimeError: boom"}});
  runtime_->on_load = nullptr;
  TurnOutcome failed = runner().stream_model_once({}, "q", false, false);
  // The error event reaches the page although streaming is off, but emitted stays false: it tells
  // whether answer text was sent, not whether anything was written. The partial text is kept
  // beside the error.
  EXPECT_EQ(json_dumps(failed),
            "{\"text\": \"part\", \"error\": \"RuntimeError: boom\", \"emitted\": false}");
  EXPECT_EQ(wire_.reply().of_type("error").size(), 1u);
}

TEST_F(ModelRuns, StatusTextsReachThePageAndModelLoadedMeansReady) {
  // Starting from loading makes the later check meaningful, because the engine was ready after
  // SetUp. The job is scripted and does not touch the engine's worker, so the change back to ready
  // comes from the run reading the status text.
  engine_->set_load_status("loading", LOAD_MESSAGE_LOADING);
  jobs_.add({{EVENT_STATUS, "Model loaded. Generating..."}, token("x"), done_with_stats(1)});
  runner().stream_model_once({}, "q", false, false);
  EXPECT_EQ(wire_.reply().of_type("status")[0]["message"], "Model loaded. Generating...");
  EXPECT_EQ(engine_->model_status()["state"], "ready");
}

TEST_F(ModelRuns, AGoneClientEndsTheRunBeforeOrWhileItRuns) {
  // Gone before submission: no job is queued.
  wire_.gone = true;
  // With the probe on, a run first writes a keep-alive to find out whether the client is there.
  // That write fails here, so the run ends before it submits a job.
  stream_.set_probe_active(true);
  TurnOutcome before = runner().stream_model_once({}, "q", false);
  EXPECT_EQ(json_dumps(before),
            "{\"text\": \"\", \"stopped\": true, \"stop_reason\": \"client_disconnected\", "
            "\"emitted\": false}");
  EXPECT_EQ(jobs_.call_count(), 0u);
  // Gone mid-answer: the chunk fails, the job is stopped, the outcome keeps what was shown.
  wire_.gone = false;
  // The refused probe above did not raise the write count, so it is still 0: the new probe takes
  // it to 1, the chunk "One" to 2, and " two" is refused. That is why the outcome's text is "One"
  // even though a second token was read.
  wire_.fail_after = 2;  // the first probe and one chunk get through
  jobs_.add({token("One"), token(" two"), token(" three")});
  TurnOutcome during = runner().stream_model_once({}, "q", false);
  EXPECT_EQ(json_dumps(during),
            "{\"text\": \"One\", \"stopped\": true, \"stop_reason\": \"client_disconnected\", "
            "\"emitted\": true}");
  EXPECT_TRUE(jobs_.calls()[0].stop_event->is_set());
  EXPECT_TRUE(stream_.sse_client_disconnected());
}

TEST_F(ModelRuns, ASilentModelGetsAKeepAliveAtMostOncePerHeartbeat) {
  struct Case {
    std::chrono::milliseconds heartbeat;
    // With a heartbeat of zero, the probe and the eight empty waits give at least 9 comments; more
    // waits may pass before the token is seen, so there is no upper bound. With an hour, the first
    // empty wait writes one and the rest fall inside the same heartbeat, which leaves exactly 2.
    size_t fewest, most;  // keep-alive comments, the probe before submission included
  };
  // The model speaks once the run has looked for the client eight times in its silence.
  const std::vector<Case> cases = {
      {0ms, 9, SIZE_MAX},  // every empty wait
      {1h, 2, 2},          // the probe, then the first empty wait only
  };
  for (const Case& c : cases) {
    wire_.bytes.clear();
    // The heartbeat is part of the name so that each case has a gate of its own; a shared one
    // would already be open in the second case and the model would not be silent.
    const std::string gate = "speak " + std::to_string(c.heartbeat.count());
    int looks = 0;
    SseStream stream(wire_.writer(), [&] {
      // The silence is measured in looks and not in time. The eighth look opens the gate that the
      // script waits at, so the number of empty waits does not depend on how fast the machine is.
      if (++looks == 8) jobs_.gate(gate)->set();
      return true;
    });
    jobs_.add({wait_for_gate(gate), token("late"), done_with_stats(1)});
    ModelRunTiming timing;
    timing.event_wait = 1ms;
    timing.heartbeat = c.heartbeat;
    ModelRunner r(*engine_, stream, timing, jobs_.submitter());
    TurnOutcome outcome = r.stream_model_once({}, "q", false);
    EXPECT_EQ(outcome["text"], "late");
    SseReply reply = wire_.reply();
    EXPECT_GE(reply.comments.size(), c.fewest) << c.heartbeat.count();
    EXPECT_LE(reply.comments.size(), c.most) << c.heartbeat.count();
    for (const std::string& comment : reply.comments) EXPECT_EQ(comment, "keep-alive");
  }
}

TEST_F(ModelRuns, LoadingModelNoticeComesFirstOrEndsTheRun) {
  engine_->set_load_status("idle", LOAD_MESSAGE_IDLE);
  // A model that is reported loaded never gets the notice; this engine is loaded, so check
  // through a fresh engine that never loaded.
  ServerOptions options;
  options.model = "/models/x";
  options.warm_model = false;
  // No warmup is started on this engine, and its jobs are scripted, so it counts as not loaded for
  // both runs below.
  GemmaEngine cold(options, std::make_shared<testing::FakeModelRuntime>(), false);
  ModelRunner cold_runner(cold, stream_, {}, jobs_.submitter());
  jobs_.add(tokens_then_done({"ok"}));
  cold_runner.stream_model_once({}, "q", false);
  SseReply reply = wire_.reply();
  ASSERT_FALSE(reply.events.empty());
  EXPECT_EQ(reply.events[0]["status"], "loading_model");
  wire_.gone = true;
  size_t calls = jobs_.call_count();
  // The probe is off on this stream, so the loading notice is the first write, and its failure
  // ends the run before a job is submitted. This early end gives neither a stop_reason nor an
  // emitted key, unlike the end after a failed probe.
  EXPECT_EQ(json_dumps(cold_runner.stream_model_once({}, "q", false)),
            "{\"text\": \"\", \"stopped\": true}");
  EXPECT_EQ(jobs_.call_count(), calls);
}

TEST(JobHandle, LettingGoBeforeTheEndStopsTheJobAndReadsItsEvents) {
  // A job that answers the stop: the handle waits for its "stopped" and takes it.
  {
    auto events = std::make_shared<EventQueue>();
    auto stop = std::make_shared<Event>();
    events->put(token_event("a"));
    // Plays the engine's side: it waits until the handle asks for a stop and then answers with the
    // terminal event. The time limit lets the join below return even if the stop is not requested,
    // and the captured copies keep the queue and the flag alive for the thread.
    std::thread worker([=] {
      stop->wait_for(20s);
      events->put(stopped_event());
    });
    {
      JobHandle job(events, stop);
      EXPECT_EQ(job.next().kind, "token");
      EXPECT_FALSE(job.finished());
    }
    worker.join();
    EXPECT_TRUE(stop->is_set());
    // The handle's destructor does more than set the flag: it reads on until the terminal event.
    // Had it left at once, the "stopped" event would still be in the queue.
    EXPECT_EQ(events->size(), 0u);
  }
  // A job that never answers: the handle gives up at its drain limit.
  {
    auto events = std::make_shared<EventQueue>();
    auto stop = std::make_shared<Event>();
    {
      JobHandle job(events, stop);
      job.set_drain_limit(1ms);
      // The queue stays empty, so cancel sets the stop flag, waits out the 1 ms limit and returns
      // false to say that the job's end was not seen.
      EXPECT_FALSE(job.cancel());
    }
    EXPECT_TRUE(stop->is_set());
  }
  // Read to its end, moved, or detached: nothing is stopped.
  {
    auto events = std::make_shared<EventQueue>();
    auto stop = std::make_shared<Event>();
    events->put(token_event("a"));
    events->put(done_event(nullptr, false));
    JobHandle outer;
    {
      JobHandle job(events, stop);
      // After the move the inner handle owns no job, so its destruction at the end of this block
      // must not set the flag while outer still has both events to read.
      outer = std::move(job);
    }
    EXPECT_FALSE(stop->is_set());
    EXPECT_EQ(outer.next().kind, "token");
    EXPECT_EQ(outer.next().kind, "done");
    EXPECT_TRUE(outer.finished());
    // Replaces a handle that has read its terminal event. Letting go of a finished job requests no
    // stop, in contrast to the unfinished one in the first block.
    outer = JobHandle();
    EXPECT_FALSE(stop->is_set());

    auto detached_stop = std::make_shared<Event>();
    // The temporary handle dies at the end of this statement with an empty queue and no terminal
    // event read, so detach is what keeps its destructor from stopping the job.
    JobHandle(std::make_shared<EventQueue>(), detached_stop).detach();
    EXPECT_FALSE(detached_stop->is_set());
  }
}

// --- hidden runs ---

TEST_F(ModelRuns, HiddenRunStops) {
  struct Case {
    std::string name;
    EventScript script;
    bool suppress_tool;
    HiddenRunOptions options;
    // An empty string skips the comparison of the whole outcome; the two cases about length check
    // selected parts after the loop's common checks instead.
    std::string expected;
    bool stopped_early;
  };
  // Ends the run at a NO_SEARCH decision, in either letter case and after leading blanks, but only
  // as a whole word: "NO_SEARCHING" runs on to done. The two length cases also use this flag.
  HiddenRunOptions no_search;
  no_search.stop_on_no_search = true;
  // Ends the run at a bare "WEB_SEARCH" with no colon or query. The text stays at that word
  // because " SYNTHESIS" is not read; without the flag the same tokens are plain text up to done.
  HiddenRunOptions route;
  route.stop_on_search_route = true;
  HiddenRunOptions wait;
  // Keeps reading after a request is recognized. In the case below the query is fixed as "weather"
  // from the first token, and " today" arrives too late to change it, although the text does
  // include it.
  wait.wait_for_tool_completion = true;
  HiddenRunOptions wait_and_length = wait;
  wait_and_length.stop_on_no_search = true;
  std::vector<std::string> long_text(100, "abcdefghij");
  // The first token leaves the text at 895 characters, under the limit of 900, and the second
  // takes it to 904. The run stops there with the whole second token kept and "more" unread.
  EventScript plain_then_long = {token(std::string(895, 'x')), token("123456789"), token("more"),
                                 done_with_stats()};
  const std::vector<Case> cases = {
      {"tool line as plain text without holding",
       tokens_then_done({"WEB_SEARCH: ", "pizza"}),
       false,
       {},
       "{\"text\": \"WEB_SEARCH: pizza\", \"stats\": {}}",
       false},
      {"a tool request stops the run",
       {token("WEB_SEARCH: {\"query\": \"pizza\", \"review_mode\": \"synthesis\"}\n"),
        token("more")},
       true,
       {},
       "{\"text\": \"WEB_SEARCH: {\\\"query\\\": \\\"pizza\\\", \\\"review_mode\\\": "
       "\\\"synthesis\\\"}\", \"tool_query\": \"pizza\", \"router_review_mode\": \"synthesis\", "
       "\"router_review_mode_explicit\": true}",
       true},
      {"no_search in lower case after blanks",
       {token("  no_search"), token(" because")},
       true,
       no_search,
       "{\"text\": \"no_search\"}",
       true},
      {"NO_SEARCH glued to a word goes on", tokens_then_done({"NO_SEARCHING", " on"}), true,
       no_search, "{\"text\": \"NO_SEARCHING on\", \"stats\": {}}", false},
      {"bare route line with the flag",
       {token("WEB_SEARCH"), token(" SYNTHESIS")},
       true,
       route,
       "{\"text\": \"WEB_SEARCH\"}",
       true},
      {"bare route line without the flag",
       tokens_then_done({"WEB_SEARCH", " SYNTHESIS"}),
       true,
       {},
       "{\"text\": \"WEB_SEARCH SYNTHESIS\", \"stats\": {}}",
       false},
      {"tool request kept until done",
       tokens_then_done({"WEB_SEARCH: weather", " today\n", "done "}), true, wait,
       "{\"text\": \"WEB_SEARCH: weather today\\ndone\", \"tool_query\": \"weather\", "
       "\"router_review_mode\": \"uncertain\", \"router_review_mode_explicit\": false, "
       "\"stats\": {}}",
       false},
      {"length stop after a kept tool request",
       [&] {
         // The request line has 20 characters and the hundred tokens add 1000. The script does end
         // with done, so a set stop flag shows that the length ended the run; tool_query is then
         // absent although a request had been seen.
         EventScript s = {token("WEB_SEARCH: weather\n")};
         for (const auto& t : long_text) s.push_back(token(t));
         s.push_back(done_with_stats());
         return s;
       }(),
       true, wait_and_length, "", true},
      {"plain text stops at 900 characters", plain_then_long, false, no_search, "", true},
  };
  for (const auto& c : cases) {
    // Calls pile up over the loop, so the index is taken before the run to find this case's own
    // job afterwards.
    size_t call = jobs_.call_count();
    jobs_.add(c.script);
    TurnOutcome outcome = runner().run_hidden_model_once({}, "q", c.suppress_tool, c.options);
    // Blanks the numbers but leaves the key, so the comparison still shows whether the run reached
    // a done event with statistics.
    if (outcome.contains("stats")) outcome["stats"] = Json::object();
    if (!c.expected.empty()) {
      EXPECT_EQ(json_dumps(outcome), c.expected) << c.name;
    }
    EXPECT_EQ(jobs_.calls()[call].stop_event->is_set(), c.stopped_early) << c.name;
    if (c.name == "plain text stops at 900 characters") {
      EXPECT_EQ(outcome["text"], std::string(895, 'x') + "123456789");
      // A stop for length leaves only the text: there is no stopped key and no stats, so the
      // outcome alone does not say that the output was cut.
      EXPECT_EQ(testing::keys_of(outcome), std::vector<std::string>{"text"});
    }
    if (c.name == "length stop after a kept tool request") {
      EXPECT_FALSE(outcome.contains("tool_query"));
    }
  }
  EXPECT_TRUE(wire_.reply().comments.empty());  // the probe is off: no keep-alive
}

TEST_F(ModelRuns, HiddenRunEndsAndStatus) {
  jobs_.add({token("x"), done_without_record()});
  // A hidden run reports missing statistics as a null stats value and adds no error, where a
  // streamed run marks the answer with an error message.
  EXPECT_EQ(json_dumps(runner().run_hidden_model_once({}, "q", false)),
            "{\"text\": \"x\", \"stats\": null}");
  jobs_.add({{EVENT_STATUS, "Loading"}, token("y"), {EVENT_STOPPED, nullptr}});
  EXPECT_EQ(json_dumps(runner().run_hidden_model_once({}, "q", false)),
            "{\"text\": \"y\", \"stopped\": true}");
  jobs_.add({token("z"), {EVENT_ERROR, "ValueError: bad"}});
  EXPECT_EQ(json_dumps(runner().run_hidden_model_once({}, "q", false)),
            "{\"text\": \"z\", \"error\": \"ValueError: bad\"}");
  EXPECT_TRUE(wire_.reply().events.empty());
  // A probed stream whose client is gone: nothing is submitted.
  stream_.set_probe_active(true);
  wire_.gone = true;
  size_t calls = jobs_.call_count();
  EXPECT_EQ(json_dumps(runner().run_hidden_model_once({}, "q", false)),
            "{\"text\": \"\", \"stopped\": true, \"stop_reason\": \"client_disconnected\"}");
  EXPECT_EQ(jobs_.call_count(), calls);
}

TEST_F(ModelRuns, AHiddenRunStopsWhenItsClientLeavesWithoutAWrite) {
  struct Case {
    std::string name;
    EventScript script;
    int open_looks;  // how many looks still find the client there
    std::string expected;
    bool submitted;
    // Long enough that only the look before submission and the looks at tokens count.
    std::chrono::milliseconds event_wait = 1h;
  };
  const std::string gone_with = "\"stopped\": true, \"stop_reason\": \"client_disconnected\"}";
  const std::vector<Case> cases = {
      {"gone before submission", tokens_then_done({"x"}), 0, "{\"text\": \"\", " + gone_with,
       false},
      {"gone at a token",
       {token("a"), token("b"), token("c")},
       2,
       "{\"text\": \"a\", " + gone_with,
       true},
      {"gone while the model is silent", {}, 1, "{\"text\": \"\", " + gone_with, true, 1ms},
  };
  for (const Case& c : cases) {
    ModelRunTiming timing;
    timing.event_wait = c.event_wait;
    int looks = 0;
    // A JSON request: no stream is open, so nothing is ever written.
    SseStream stream(wire_.writer(), [&] { return ++looks <= c.open_looks; });
    const size_t calls = jobs_.call_count();
    // A run that ends before submission would leave its script in the queue, and the next case
    // would then get the wrong one.
    if (c.submitted) jobs_.add(c.script);
    ModelRunner r(*engine_, stream, timing, jobs_.submitter());
    TurnOutcome outcome = r.run_hidden_model_once({}, "q", true);
    EXPECT_EQ(json_dumps(outcome), c.expected) << c.name;
    // Asserted and not just expected, because the line that reads the stop flag indexes the call
    // made by this case.
    ASSERT_EQ(jobs_.call_count(), calls + (c.submitted ? 1 : 0)) << c.name;
    if (c.submitted) {
      EXPECT_TRUE(jobs_.calls()[calls].stop_event->is_set()) << c.name;
    }
  }
  EXPECT_TRUE(wire_.bytes.empty());
}

// The same over the engine itself: a job whose client left is dropped while queued, and a
// running one ends without another token.
TEST(HiddenRunOnTheEngine, AJobWhoseClientLeftIsDroppedOrStopsWithinAToken) {
  auto runtime = std::make_shared<testing::FakeModelRuntime>();
  auto watch = std::make_shared<testing::WorkerWatch>();
  watch->hold_first_job();
  ServerOptions options;
  options.model = "/models/gemma-4-e4b-it-4bit";
  options.warm_model = false;
  GemmaEngine engine(options, runtime, false, watch);
  // Occupies the single worker, which the watch holds at its first job, so that the next
  // submission has to wait in the queue.
  auto first = engine.submit({}, "holds the worker");
  ASSERT_TRUE(watch->entered.wait_for(10s));

  std::string wire;
  // Atomic because the test thread changes it while the run reads it on the asking thread.
  std::atomic<bool> open{true};
  SseStream stream([&](std::string_view bytes) { return wire.append(bytes), true; },
                   [&] { return open.load(); });
  ModelRunTiming timing;
  timing.event_wait = 1ms;
  // No submitter is passed, so this runner's jobs go to the engine's own queue and worker.
  ModelRunner runner(engine, stream, timing);

  // Queued behind the held job when the client leaves: never run.
  TurnOutcome queued;
  std::thread asking([&] { queued = runner.run_hidden_model_once({}, "queued question", true); });
  std::shared_ptr<Event> queued_stop = watch->queued_stop_flag(1);
  ASSERT_NE(queued_stop, nullptr);
  open = false;
  ASSERT_TRUE(queued_stop->wait_for(10s));  // stopped while still queued
  // Released only after the stop flag has been seen set. The other way round, the worker could
  // take the queued job before it was stopped, and the model would run for it.
  watch->release.set();
  asking.join();
  EXPECT_EQ(queued["stop_reason"], STOP_REASON_CLIENT_DISCONNECTED);
  // Skips the first job's tokens up to its terminal event. That it ends as "done" shows that the
  // departure of the other client did not stop it.
  for (;;) {
    std::optional<GenerationEvent> event = first.next_for(20s);
    ASSERT_TRUE(event.has_value());
    if (!event->is_terminal()) continue;
    EXPECT_EQ(event->kind, "done");
    break;
  }
  ASSERT_TRUE(watch->wait_finished(2));
  // Two jobs have finished but the model was asked to generate once, so the queued one was dropped
  // without running.
  EXPECT_EQ(runtime->generate_calls().size(), 1u);

  // Running when the client leaves: the job is stopped before its next token.
  testing::FakeGeneration g = testing::FakeGeneration::of_texts({"a", "b", "c", "d"});
  // Holds the fake model back before the token at index 2, which is "c". The copy placed in the
  // runtime shares its reached and release events with g, so the test can steer the generation
  // from here.
  g.block_at = 2;
  g.honour_stop = true;
  runtime->generations.push_back(g);
  open = true;
  // The stream remembers that its client left, so opening the flag again is not enough for a
  // second run.
  stream.clear_disconnected();
  TurnOutcome running;
  asking =
      std::thread([&] { running = runner.run_hidden_model_once({}, "running question", false); });
  ASSERT_TRUE(g.reached->wait_for(10s));  // "a" and "b" are out, "c" waits
  open = false;
  std::shared_ptr<Event> stop = watch->taken_stop_flag(2);
  ASSERT_NE(stop, nullptr);
  ASSERT_TRUE(stop->wait_for(10s));  // stopped while the model still holds "c" back
  // Comes after the stop was seen, so that the model finds it set when it resumes. An earlier
  // release could let "c" through.
  g.release->set();
  asking.join();
  EXPECT_EQ(running["stop_reason"], STOP_REASON_CLIENT_DISCONNECTED);
  const std::string text = running["text"];
  // Tests that the text is a beginning of "ab". How many tokens the run had read when a look
  // failed depends on thread timing, so "", "a" and "ab" are all accepted.
  EXPECT_EQ(std::string("ab").rfind(text, 0), 0u) << text;  // what was read before the look
  ASSERT_TRUE(watch->wait_finished(3));
  EXPECT_EQ(engine.model_status()["state"], "ready");
  EXPECT_TRUE(wire.empty());
}

// --- continuations ---

TEST_F(ModelRuns, OneContinuationRoundCompletesACutOffAnswer) {
  // The finish reason "length" marks the answer as cut off and leads to a second round; the script
  // after it ends normally, so no third job is needed.
  jobs_.add(tokens_then_done({"The first half"}, "length"));
  jobs_.add(tokens_then_done({" and the rest."}));
  Json options = {{"enable_thinking", true}, {"max_tokens", 50}};
  ContinuationOptions continuation;
  continuation.generation_options = options;
  continuation.continuation_user_text = "Tell me everything";
  ModelRunner r = runner();
  TurnOutcome outcome =
      stream_model_with_continuations(r, {{"user", "before"}}, "Tell me", false, continuation);
  SseReply reply = wire_.reply();
  EXPECT_EQ(reply.types(), (std::vector<std::string>{"chunk", "status", "chunk"}));
  EXPECT_EQ(reply.events[1]["message"], CONTINUATION_STATUS_MESSAGE);
  EXPECT_EQ(outcome["text"], "The first half and the rest.");
  EXPECT_EQ(outcome["continuation_rounds"], 1);
  ASSERT_EQ(outcome["generation_segments"].size(), 2u);
  EXPECT_EQ(outcome["generation_segments"][0]["reason"], "initial");
  EXPECT_EQ(outcome["generation_segments"][1]["reason"], "response token limit");
  EXPECT_EQ(
      testing::keys_of(outcome["generation_segments"][1]),
      (std::vector<std::string>{"round", "reason", "stats", "length_limited", "metadata_error",
                                "stopped", "visible_control_leak", "control_strip_note"}));
  EXPECT_EQ(outcome["had_length_limited_segment"], true);
  EXPECT_EQ(outcome["emitted"], true);
  auto calls = jobs_.calls();
  ASSERT_EQ(calls.size(), 2u);
  // A continuation turns thinking off, whatever the caller asked for, so the round goes on with
  // the answer.
  EXPECT_EQ(calls[1].generation_options["enable_thinking"], false);
  EXPECT_EQ(options["enable_thinking"], true);  // the caller's record is untouched
  // The cut-off text is handed back to the model as the last assistant message, and the user text
  // given for continuations, not the "Tell me" of the first call, appears in the new prompt.
  EXPECT_EQ(calls[1].completed.back(), (ChatMessage{"assistant", "The first half"}));
  EXPECT_NE(calls[1].model_text.find("Tell me everything"), std::string::npos);
  EXPECT_EQ(calls[1].system_prompt_override, build_answer_continuation_system_prompt());
}

TEST_F(ModelRuns, ContinuationRoundLimitsAndFailures) {
  ModelRunner r = runner();
  // Every round cut off again: exactly the round limit.
  for (int i = 0; i < 3; ++i) jobs_.add(tokens_then_done({" more"}, "length"));
  TurnOutcome capped = stream_model_with_continuations(r, {}, "q", false);
  EXPECT_EQ(capped["continuation_rounds"], 2);
  EXPECT_EQ(capped["length_limited"], true);
  // No rounds allowed: the first outcome unchanged.
  jobs_.add(tokens_then_done({"cut"}, "length"));
  ContinuationOptions none;
  none.max_rounds = -1;
  TurnOutcome unchanged = stream_model_with_continuations(r, {}, "q", false, none);
  EXPECT_FALSE(unchanged.contains("generation_segments"));
  // A round that writes only a reasoning channel (with tool capture a round's text comes
  // back unfiltered, so only the continuation check can catch it).
  jobs_.add(tokens_then_done({"Start of it"}, "length"));
  // The round's text is rejected as a whole: the answer stays "Start of it", the segment counts as
  // a metadata error, and the outcome carries both the leak flag and the error message.
  jobs_.add(tokens_then_done({"analysis\n"}));
  ContinuationOptions allow;
  allow.allow_continuations_with_suppressed_tool = true;
  ::testing::internal::CaptureStderr();
  TurnOutcome leaked = stream_model_with_continuations(r, {}, "q", true, allow);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(leaked["visible_control_leak"], true);
  EXPECT_EQ(leaked["error"], ANSWER_CONTINUATION_CONTROL_ERROR_MESSAGE);
  EXPECT_EQ(leaked["had_metadata_error_segment"], true);
  EXPECT_EQ(leaked["text"], "Start of it");
  EXPECT_EQ(log.rfind("[generation] A continuation segment emitted", 0), 0u) << log;
  // A round with no text at all.
  jobs_.add(tokens_then_done({"Another start"}, "length"));
  // The round ends normally but adds no text, which is treated as an error and not as a finished
  // answer.
  jobs_.add(tokens_then_done({}));
  TurnOutcome empty = stream_model_with_continuations(r, {}, "q", false);
  EXPECT_EQ(empty["error"], ANSWER_CONTINUATION_EMPTY_ERROR_MESSAGE);
  EXPECT_FALSE(empty.contains("visible_control_strip_note"));
  // Tool capture without the allow flag: no round.
  jobs_.add(tokens_then_done({"cut"}, "length"));
  EXPECT_FALSE(stream_model_with_continuations(r, {}, "q", true).contains("continuation_rounds"));
}

// A continuation round that ends holding a stuttered search line adds nothing to the answer
// and streams nothing; the answer ends as after an empty round.
TEST_F(ModelRuns, AContinuationRoundHoldingASearchLineIsNotStreamed) {
  ContinuationOptions allow;
  allow.allow_continuations_with_suppressed_tool = true;
  for (const std::string& stutter : testing::stuttered_search_lines("gala")) {
    SCOPED_TRACE(stutter);
    wire_.bytes.clear();
    ModelRunner r = runner();
    jobs_.add(tokens_then_done({"Start of it"}, "length"));
    jobs_.add(tokens_then_done(testing::streamed_pieces(stutter)));
    TurnOutcome outcome = stream_model_with_continuations(r, {}, "q", true, allow);
    EXPECT_EQ(chunk_texts(wire_.reply()), std::vector<std::string>{"Start of it"});
    EXPECT_EQ(outcome["text"], "Start of it");
    EXPECT_EQ(outcome["error"], ANSWER_CONTINUATION_EMPTY_ERROR_MESSAGE);
    EXPECT_EQ(outcome["held_tool_text"], stutter);
    // True because of the first segment, which did reach the page; the held round itself sent
    // nothing.
    EXPECT_EQ(outcome["emitted"], true);
  }
}

TEST_F(ModelRuns, AContinuationChunkThatCannotBeSentStopsTheAnswer) {
  ModelRunner r = runner();
  jobs_.add(tokens_then_done({"First"}, "length"));
  jobs_.add(tokens_then_done({" second"}));
  // The probe is off, so no keep-alive uses up a write. "First" and the status event pass, and the
  // chunk " second" is refused, which keeps it out of the outcome's text.
  wire_.fail_after = 2;  // the first chunk and the status event
  TurnOutcome outcome = stream_model_with_continuations(r, {}, "q", false);
  EXPECT_EQ(outcome["text"], "First");
  EXPECT_EQ(outcome["stopped"], true);
  EXPECT_EQ(outcome["stop_reason"], "client_disconnected");
  EXPECT_EQ(outcome["emitted"], true);
}

}  // namespace
}  // namespace kestrane
