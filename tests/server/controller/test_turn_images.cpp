// The web turn's image search: sent once at the first check point that finds it ended,
// never waited for, recorded in the search record, and harmless when it outlives the turn.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "backend/common/blocking_queue.h"
#include "backend/core/typed_errors.h"
#include "backend/server/serviceable_controller.h"
#include "backend/server/turn_images.h"
#include "backend/webanswer/grounding_items.h"
#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"
#include "tests/support/web_turn_fakes.h"

namespace kestrane::testing {
namespace {

using std::chrono::seconds;

// Builds the expected JSON with image_to_dict, in input order, so a test compares whole arrays,
// order included. Starting from Json::array() makes an empty vector give [] and not null.
Json rows(const std::vector<SearchImage>& images) {
  Json out = Json::array();
  for (const SearchImage& image : images) out.push_back(image_to_dict(image));
  return out;
}

// The constructor scripts a complete turn: the hidden run asks for a search for "tea", the text
// search gives two rows and the grounded run answers "Tea [1].". A test replaces the callbacks it
// cares about before calling run().
class TurnImagesTest : public ::testing::Test {
 protected:
  TurnImagesTest() {
    host.folder = dir.path();
    host.hidden_outcomes.push_back(router_search("tea"));
    host.answer_outcomes.push_back(run_outcome("Tea [1]."));
    host.search->on_search = [](const std::string&, int) { return result_rows(2); };
  }
  // The order matters: release is set first, so a search blocked on it can finish, and only then
  // is images_done awaited. The test callbacks reach the fixture's members through references, so
  // an image search still running after this body would touch destroyed members. A turn that never
  // searched leaves images_done unset, and waiting for it would use up all of PATIENCE.
  ~TurnImagesTest() override {
    // Let a still-blocked image search end before the fakes go.
    release->set();
    // Every turn that searched started the image search first.
    if (!host.search->search_calls().empty()) images_done->wait_for(PATIENCE);
  }

  TurnOutcome run() {
    ServiceableTurnOptions options;
    // The starter sets images_done once the image search has ended, which lets tests order the two
    // searches by events and not by sleeps.
    options.image_starter = starter_signalling(images_done);
    return run_serviceable_web_turn(host, {}, "tea", 1, nullptr, options);
  }
  // Call this after run(), and only for a turn that searched. With an empty searches array there
  // is no element 0 to refer to.
  const Json& search_record() { return host.active_trace["searches"][0]; }
  // How many events had gone out when the grounded answer was generated.
  size_t sent_before_answer = 0;

  // Declared before host, so it is destroyed after it and the folder is still there while the host
  // goes away.
  TempDir dir;
  FakeHost host;
  std::shared_ptr<Event> images_done = std::make_shared<Event>();
  std::shared_ptr<Event> release = std::make_shared<Event>();
  // As the last member this is destroyed first, one reason the destructor waits for the image
  // search that returns it.
  const std::vector<SearchImage> two = {image_row(1), image_row(2)};
};

TEST_F(TurnImagesTest, ReadyBeforeReadingGoesOutBeforeTheHiddenAnswer) {
  host.search->on_images = [&](const std::string&, int limit) {
    EXPECT_EQ(limit, 4);
    return two;
  };
  // Holding the text search until the images are done fixes the order: they are ready by the time
  // the turn moves on to reading. This works because the image search is started before the text
  // search; otherwise the wait would run out.
  host.search->on_search = [&](const std::string&, int) {
    images_done->wait_for(PATIENCE);
    return result_rows(2);
  };
  // Counts events at the moment the grounded answer is generated. Three means both statuses and
  // the images were already out, leaving the chunk as the fourth.
  host.during_answer = [&] { sent_before_answer = host.sent.size(); };
  TurnOutcome outcome = run();
  EXPECT_EQ(host.sent_types(), (std::vector<std::string>{"status", "status", "images", "chunk"}));
  EXPECT_EQ(sent_before_answer, 3u);
  EXPECT_EQ(host.sent[2]["images"], rows(two));
  EXPECT_EQ(outcome["images"], rows(two));
  const Json& record = search_record();
  EXPECT_EQ(record["image_search_timed_out"], false);
  EXPECT_TRUE(record.contains("image_search_finished_at"));
  EXPECT_EQ(record["image_search_display_only"], true);
  EXPECT_EQ(record["image_search_blocks_answer"], false);
  EXPECT_EQ(record["images"].size(), 2u);
  EXPECT_EQ(record["images"][0]["image_url"], "https://img.example/1.jpg");
}

TEST_F(TurnImagesTest, ReadyDuringGenerationGoesOutJustBeforeTheChunk) {
  host.search->on_images = [&](const std::string&, int) {
    // The ten second limit keeps a failing test from hanging if release is never set.
    release->wait_for(seconds(10));
    return two;
  };
  // The count is taken before release is set, so it is 2, the two statuses. Waiting for
  // images_done then makes the images ready before generation returns, and they go out third,
  // ahead of the chunk.
  host.during_answer = [&] {
    sent_before_answer = host.sent.size();
    release->set();
    images_done->wait_for(PATIENCE);
  };
  TurnOutcome outcome = run();
  EXPECT_EQ(sent_before_answer, 2u);
  EXPECT_EQ(host.sent_types(), (std::vector<std::string>{"status", "status", "images", "chunk"}));
  EXPECT_EQ(outcome["images"], rows(two));
}

TEST_F(TurnImagesTest, StillRunningAtTheEndTimesOutWithoutImages) {
  host.search->on_images = [&](const std::string&, int) {
    release->wait_for(seconds(10));
    return two;
  };
  // Nothing sets release until the destructor does, so the image search is sure to be running when
  // the turn ends. The record then gets an elapsed time but no finish time.
  TurnOutcome outcome = run();
  EXPECT_EQ(host.sent_types(), (std::vector<std::string>{"status", "status", "chunk"}));
  EXPECT_EQ(outcome["images"], Json::array());
  const Json& record = search_record();
  EXPECT_EQ(record["image_search_timed_out"], true);
  EXPECT_EQ(record["images"], Json::array());
  EXPECT_FALSE(record.contains("image_search_finished_at"));
  EXPECT_TRUE(record.contains("image_search_elapsed_ms"));
}

TEST_F(TurnImagesTest, RepeatsAreMergedAwayButTheRecordKeepsTheRawFirstFour) {
  // Rows 3 and 5 reuse the image addresses of rows 1 and 2. Merging leaves 1, 2, 4 and 6, exactly
  // four, so repeats must be dropped before the limit is applied; cutting to four first would
  // leave just 1, 2 and 4. The record holds the unmerged 1, 2, 3 and 4, hence "Image 3" at index
  // 2.
  std::vector<SearchImage> six = {image_row(1),
                                  image_row(2),
                                  image_row(3, "https://img.example/1.jpg"),
                                  image_row(4),
                                  image_row(5, "https://img.example/2.jpg"),
                                  image_row(6)};
  host.search->on_images = [&](const std::string&, int) { return six; };
  host.search->on_search = [&](const std::string&, int) {
    images_done->wait_for(PATIENCE);
    return result_rows(2);
  };
  TurnOutcome outcome = run();
  EXPECT_EQ(outcome["images"], rows({six[0], six[1], six[3], six[5]}));
  const Json& record = search_record();
  ASSERT_EQ(record["images"].size(), 4u);
  EXPECT_EQ(record["images"][2]["title"], "Image 3");
  EXPECT_EQ(record["images"][3]["title"], "Image 4");
}

TEST_F(TurnImagesTest, FailedImageSearchSendsNothingAndIsNotATimeOut) {
  // The cases cover a typed error, a plain standard exception and a thrown int, which no handler
  // for std::exception would catch.
  struct Case {
    std::function<void()> raise;
  } cases[] = {{[] { throw RuntimeError("challenge page"); }},
               {[] { throw std::logic_error("unexpected"); }},
               {[] { throw 7; }}};
  // Each case needs its own host, because scripted outcomes and the trace belong to one turn. The
  // fixture's host never searches here, so its destructor does not wait.
  for (const Case& c : cases) {
    TempDir folder;
    FakeHost fresh;
    fresh.folder = folder.path();
    fresh.hidden_outcomes.push_back(router_search("tea"));
    auto done = std::make_shared<Event>();
    // The return type is spelled out because it cannot be deduced from return {}.
    fresh.search->on_images = [&](const std::string&, int) -> std::vector<SearchImage> {
      c.raise();
      return {};
    };
    fresh.search->on_search = [&](const std::string&, int) {
      done->wait_for(PATIENCE);
      return result_rows(1);
    };
    ServiceableTurnOptions options;
    options.image_starter = starter_signalling(done);
    TurnOutcome outcome = run_serviceable_web_turn(fresh, {}, "tea", 1, nullptr, options);
    EXPECT_EQ(fresh.sent_types(), (std::vector<std::string>{"status", "status", "chunk"}));
    EXPECT_EQ(outcome["images"], Json::array());
    const Json& record = fresh.active_trace["searches"][0];
    EXPECT_EQ(record["image_search_timed_out"], false);
    EXPECT_EQ(record["images"], Json::array());
  }
}

TEST_F(TurnImagesTest, ImagesAreReturnedOnlyWhenThePacketHadRecords) {
  host.search->on_images = [&](const std::string&, int) { return two; };
  host.search->on_search = [&](const std::string&, int) {
    images_done->wait_for(PATIENCE);
    // The single row has no usable address, so the turn has no record to read. That costs the
    // second status event and withholds the images from both the client and the outcome.
    return std::vector<SearchResult>{{"x", "not a url", "", ""}};
  };
  TurnOutcome outcome = run();
  EXPECT_EQ(host.sent_types(), (std::vector<std::string>{"status", "chunk"}));
  EXPECT_EQ(outcome["images"], Json::array());
  EXPECT_EQ(search_record()["images"].size(), 2u);  // the record still shows what was found
}

TEST_F(TurnImagesTest, ClientGoneWhenImagesAreSentEndsTheTurn) {
  host.search->on_images = [&](const std::string&, int) { return two; };
  host.search->on_search = [&](const std::string&, int) {
    images_done->wait_for(PATIENCE);
    return result_rows(2);
  };
  // Only the images event is refused; the statuses before it go through. The turn must stop there,
  // so no grounded answer is requested.
  host.fail_send_when = [](const Json& event) { return event["type"] == "images"; };
  TurnOutcome outcome = run();
  EXPECT_EQ(outcome["stop_reason"], "client_disconnected");
  EXPECT_EQ(host.answer_calls.size(), 0u);
  EXPECT_EQ(outcome["images"], rows(two));  // eligible and ended, though never shown
}

TEST_F(TurnImagesTest, TurnsThatEndBeforeTheSearchStartNoImageSearch) {
  // Removes the search request queued by the constructor, which would otherwise be used first.
  host.hidden_outcomes.clear();
  host.hidden_outcomes.push_back(run_outcome("NO_SEARCH"));
  run();
  EXPECT_EQ(host.search->image_calls(), 0);
  EXPECT_EQ(host.active_trace["searches"], Json::array());
}

TEST_F(TurnImagesTest, ABlockedImageSearchNeverHoldsTheTurnBack) {
  host.search->on_images = [&](const std::string&, int) {
    release->wait_for(seconds(10));
    return two;
  };
  // The proof is the event and not a time limit: had the turn waited for the image search,
  // images_done would be set by the time run() returns.
  TurnOutcome outcome = run();
  EXPECT_EQ(outcome["text"], "Tea [1].");
  // The turn ended while the image search was still blocked.
  EXPECT_FALSE(images_done->is_set());
}

TEST(TurnImagesState, CaptureAndPublishHappenOnceAndOnlyAfterTheSearchEnded) {
  auto release = std::make_shared<Event>();
  auto done = std::make_shared<Event>();
  auto search = std::make_shared<FakeSearch>();
  search->on_images = [&](const std::string&, int) {
    release->wait_for(seconds(10));
    return std::vector<SearchImage>{image_row(1)};
  };
  // Declared before images and read again after each step, since the image state writes its
  // results into this same object.
  Json record = Json::object();
  ServiceableTurnImages images(starter_signalling(done));
  std::vector<Json> sent;
  auto send = [&](const Json& event) {
    sent.push_back(event);
    return true;
  };
  EXPECT_FALSE(images.capture_ready_images());  // nothing started
  images.start_image_search(search, "tea", record);
  EXPECT_FALSE(images.capture_ready_images());
  // True means that no send failed, not that something was sent: with the search still blocked,
  // sent stays empty.
  EXPECT_TRUE(images.publish_ready_images(send));
  EXPECT_TRUE(sent.empty());
  release->set();
  ASSERT_TRUE(done->wait_for(PATIENCE));
  EXPECT_TRUE(images.publish_ready_images(send));
  // The second publish reports success without sending again, so sent still holds one event.
  EXPECT_TRUE(images.publish_ready_images(send));
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(images.published());
  std::string finished_at = record["image_search_finished_at"];
  // Finalizing after the images were captured must keep the finish time already recorded and must
  // not turn the search into a timeout.
  images.finalize_image_trace();
  EXPECT_EQ(record["image_search_finished_at"], finished_at);
  EXPECT_EQ(record["image_search_timed_out"], false);
}

TEST(TurnImagesState, AFailedSendLeavesTheImagesUnpublished) {
  auto done = std::make_shared<Event>();
  auto search = std::make_shared<FakeSearch>();
  search->on_images = [](const std::string&, int) {
    return std::vector<SearchImage>{image_row(1)};
  };
  Json record = Json::object();
  ServiceableTurnImages images(starter_signalling(done));
  images.start_image_search(search, "tea", record);
  ASSERT_TRUE(done->wait_for(PATIENCE));
  // The images are ready, so the send is really tried. A refusal is returned as false, and
  // published() becomes true only after a send that succeeded.
  EXPECT_FALSE(images.publish_ready_images([](const Json&) { return false; }));
  EXPECT_FALSE(images.published());
}

// The process ends while an image search still blocks: no crash, no sanitizer report (both
// would change the exit status).
TEST(TurnImagesDeathTest, ExitingWhileTheImageSearchRunsIsClean) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // so threads left by earlier tests cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process. Exit status 0 needs the expected answer and an undisturbed
  // shutdown, while 3 marks a wrong answer, so it can be told from a crash.
  EXPECT_EXIT(
      {
        TempDir folder;
        auto host = std::make_unique<FakeHost>();
        host->folder = folder.path();
        host->hidden_outcomes.push_back(router_search("tea"));
        host->search->on_search = [](const std::string&, int) { return result_rows(1); };
        auto never = std::make_shared<Event>();
        host->search->on_images = [never](const std::string&, int) {
          // The event is captured by value, so it lives as long as the callback does. Nothing sets
          // it, which keeps the image thread blocked well past the end of the turn.
          never->wait_for(seconds(30));
          return std::vector<SearchImage>{image_row(1)};
        };
        TurnOutcome outcome = run_serviceable_web_turn(*host, {}, "tea", 1);
        host.reset();  // the turn's request is over; the image thread keeps its own shares
        std::exit(outcome["text"] == "Answer [1]." ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrane::testing
