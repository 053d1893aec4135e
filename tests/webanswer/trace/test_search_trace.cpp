/*
 * Checks the life of a search trace: it is created with fixed keys, filled with searches, timings
 * and context packets, and then written as a JSON file named after the save time and thread id. A
 * scoped clock freezes wall and monotonic time, so timestamps, durations and file names can be
 * compared exactly. Each test that writes files works in its own temporary directory. The failure
 * tests expect an empty optional from the save. The last tests cover the helpers that clip text
 * and count characters before data enters the trace.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backend/common/clock.h"
#include "backend/common/json.h"
#include "backend/core/generation_stats.h"
#include "backend/core/trace_timing.h"
#include "backend/webanswer/search_trace.h"
#include "backend/webanswer/target_contract.h"
#include "tests/support/local_time.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/scoped_clock_override.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::local_time_point;

// Binary mode keeps the bytes as written, which the exact comparison with the golden text depends
// on.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A missing folder gives an empty list, because directory_iterator would throw on it. The result
// is sorted since the iteration order is unspecified.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Fixed values keep the golden text independent of the state of the checkout the tests run in.
Json server_code() {
  return Json{{"commit", "abc1234"},
              {"branch", "main"},
              {"dirty", false},
              {"status_short", Json::array({" M backend/x.cpp"})}};
}

// What json.dumps(trace, indent=2, sort_keys=True, ensure_ascii=True) writes for the scripted
// trace below.
constexpr const char* GOLDEN = R"({
  "created_at": "2026-03-04T09:05:03",
  "current_local_date": "Wednesday, March 4, 2026",
  "query_refinements": [],
  "request_telemetry": {
    "started_at": "2026-03-04T09:05:02.500"
  },
  "result_reviews": [],
  "search_controller": "serviceable_v1",
  "search_pipeline_version": 65,
  "searches": [
    {
      "query": "caf\u00e9 hours",
      "results": [
        {
          "page_excerpt": "Open \"daily\"\n\tfrom 8 \ud83d\ude00",
          "snippet": "back\\slash/slash",
          "source_number": 1,
          "title": "Caf\u00e9",
          "url": "https://example.com/a"
        }
      ]
    }
  ],
  "server_code": {
    "branch": "main",
    "commit": "abc1234",
    "dirty": false,
    "status_short": [
      " M backend/x.cpp"
    ]
  },
  "target_content_fetches": [],
  "target_contract": {
    "intent_flags": [],
    "zeta": 1
  },
  "thread_id": 42,
  "timings": [
    {
      "elapsed_ms": 12.0,
      "finished_at": "2026-03-04T09:05:03.012",
      "min_score": 1e-05,
      "stage": "serviceable_web_search",
      "started_at": "2026-03-04T09:05:03.000",
      "stats": {
        "finish_reason": "stop",
        "generation_tps": 12.0,
        "prompt_tokens": 12
      }
    }
  ],
  "user_text": "caf\u00e9 hours?"
})";

TEST(SaveSearchTrace, GoldenFileForAScriptedTurn) {
  TempDir dir;
  // The second argument is the monotonic clock in milliseconds. It is separate from the wall time
  // and is what durations are measured with.
  ScopedClockOverride clock(local_time_point(2026, 3, 4, 9, 5, 3), 1000.0);
  Json telemetry = Json{{"started_at", "2026-03-04T09:05:02.500"}};
  SearchTrace trace = new_search_trace(42, "caf\u00e9 hours?", server_code(), telemetry);
  EXPECT_EQ(trace["target_contract"], build_target_contract("caf\u00e9 hours?"));
  // Once compared with the real builder, the contract is replaced by a small fixed one, so the
  // golden text does not change with the builder. "zeta" is put first on purpose: the file must
  // show it after "intent_flags", as keys are sorted on writing.
  trace["target_contract"] = Json{{"zeta", 1}, {"intent_flags", Json::array()}};
  trace["search_controller"] = "serviceable_v1";

  TraceTimingStart start = trace_timing_start();
  // Moves both clocks, so the golden text has finished_at at .012 and elapsed_ms at 12.0.
  clock.advance_ms(12.0);
  // The rate 12.0004 appears as 12.0 in the file, while the integer 12 stays without a decimal
  // point.
  Json raw_stats =
      Json{{"prompt_tokens", 12}, {"generation_tps", 12.0004}, {"finish_reason", "stop"}};
  // The empty object is left out of the entry, and 0.00001 must be written as 1e-05, the way
  // Python prints it.
  finish_trace_timing(trace, "serviceable_web_search", start,
                      {{"stats", trace_generation_stats(raw_stats)},
                       {"empty", Json::object()},
                       {"min_score", 0.00001}});

  SearchResult result{"Caf\u00e9", "https://example.com/a", "back\\slash/slash",
                      "Open \"daily\"\n\tfrom 8 \U0001F600"};
  Json search = Json{{"query", "caf\u00e9 hours"}, {"results", Json::array()}};
  search["results"].push_back(trace_search_result(result, 1));
  trace["searches"].push_back(search);

  // The file name takes the time of the save down to the microsecond, here 123456.
  clock.set_now(local_time_point(2026, 3, 4, 9, 5, 3, 123456));
  auto path = save_search_trace(trace, dir.path() / "traces");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, (dir.path() / "traces" / "20260304-090503-123456-thread-42.json").string());
  EXPECT_EQ(read_file(*path), GOLDEN);
  EXPECT_EQ(files_in(dir.path() / "traces").size(), 1u);  // no temporary left behind
}

TEST(NewSearchTrace, KeysInOrderAndTelemetryOnlyWhenAMap) {
  // The 999 ms must be dropped and not rounded, so created_at stays at second 53.
  ScopedClockOverride clock(local_time_point(2026, 12, 17, 18, 18, 53, 999000));
  SearchTrace trace = new_search_trace(nullptr, "hello", server_code());
  std::vector<std::string> keys;
  for (const auto& [key, value] : trace.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "created_at", "current_local_date", "search_pipeline_version", "server_code",
                      "thread_id", "user_text", "target_contract", "timings", "query_refinements",
                      "result_reviews", "target_content_fetches", "searches"}));
  EXPECT_EQ(trace["created_at"], "2026-12-17T18:18:53");
  EXPECT_EQ(trace["current_local_date"], "Thursday, December 17, 2026");
  EXPECT_TRUE(trace["thread_id"].is_null());
  // Telemetry that is text or an array leaves the key out altogether; it is not stored as null.
  EXPECT_FALSE(new_search_trace(1, "x", server_code(), "text").contains("request_telemetry"));
  EXPECT_FALSE(
      new_search_trace(1, "x", server_code(), Json::array()).contains("request_telemetry"));
}

TEST(SaveSearchTrace, SavedOnlyWithSearchesOrFailures) {
  TempDir dir;
  ScopedClockOverride clock(local_time_point(2026, 3, 4, 9, 5, 3));
  SearchTrace trace = new_search_trace(7, "q", server_code());
  // The searches list exists but is empty and there are no failures, so the save returns nothing
  // and does not even create the folder.
  EXPECT_FALSE(save_search_trace(trace, dir.path() / "t").has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "t"));  // nothing touched

  // A failure record alone is enough to save, and the missing folders "t" and "deep" are both
  // created on the way.
  trace["serviceable_failures"] = Json::array({Json{{"stage", "search"}}});
  auto path = save_search_trace(trace, dir.path() / "t" / "deep");
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(fs::is_regular_file(*path));
}

TEST(SaveSearchTrace, ThreadPartIsAnIntegerOrNone) {
  const auto when = local_time_point(2026, 3, 4, 9, 5, 3, 42);
  struct Case {
    Json thread_id;
    std::string name;
  };
  // Only an integer id gets into the file name. Text is replaced by "none", which keeps path parts
  // such as "../" out of it, and so are fractions and booleans. The 42 microseconds are padded to
  // six digits.
  const std::vector<Case> cases = {
      {42, "20260304-090503-000042-thread-42.json"},
      {nullptr, "20260304-090503-000042-thread-none.json"},
      {"../../etc/passwd", "20260304-090503-000042-thread-none.json"},
      {7.5, "20260304-090503-000042-thread-none.json"},
      {true, "20260304-090503-000042-thread-none.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(search_trace_file_name(when, c.thread_id), c.name);
}

TEST(SaveSearchTrace, TwoSavesGiveTwoFilesWithTheTraceAsItWas) {
  TempDir dir;
  ScopedClockOverride clock(local_time_point(2026, 3, 4, 9, 5, 3));
  SearchTrace trace = new_search_trace(nullptr, "q", server_code());
  trace["searches"].push_back(Json{{"query", "one"}});
  auto first = save_search_trace(trace, dir.path());
  // The name is built from the time and the thread id, so one millisecond turns the microsecond
  // part from 000000 into 001000 and the two names differ.
  clock.advance_ms(1.0);
  trace["searches"].push_back(Json{{"query", "two"}});
  auto second = save_search_trace(trace, dir.path());
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // The first file still has one search after the trace grew, so each file holds the trace as it
  // was when saved.
  EXPECT_EQ(json_loads(read_file(*first)).value["searches"].size(), 1u);
  EXPECT_EQ(json_loads(read_file(*second)).value["searches"].size(), 2u);
}

TEST(SaveSearchTrace, APlantedLinkIsReplacedNotFollowed) {
  TempDir dir;
  ScopedClockOverride clock(local_time_point(2026, 3, 4, 9, 5, 3));
  const fs::path victim = dir.path() / "victim.txt";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read back.
  std::ofstream(victim) << "keep";
  fs::create_directories(dir.path() / "t");
  // With the clock frozen and thread id 5 the file name is known in advance, so the link sits
  // exactly where the save will put its file.
  const fs::path target = dir.path() / "t" / "20260304-090503-000000-thread-5.json";
  fs::create_symlink(victim, target);

  SearchTrace trace = new_search_trace(5, "q", server_code());
  trace["searches"].push_back(Json{{"query", "q"}});
  auto path = save_search_trace(trace, dir.path() / "t");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_file(target), search_trace_file_text(trace));
}

TEST(SaveSearchTrace, FileSystemErrorsGiveNoPath) {
  TempDir dir;
  ScopedClockOverride clock(local_time_point(2026, 3, 4, 9, 5, 3));
  SearchTrace trace = new_search_trace(5, "q", server_code());
  trace["searches"].push_back(Json{{"query", "q"}});
  // A regular file stands where a folder is needed, first as the target folder itself and then as
  // its parent. Both must come back as an empty optional, not as an exception.
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_FALSE(save_search_trace(trace, dir.path() / "file").has_value());
  EXPECT_FALSE(save_search_trace(trace, dir.path() / "file" / "below").has_value());
  EXPECT_EQ(trace["searches"].size(), 1u);
}

// Modes mean nothing to root: the read-only folder is tried by an ordinary user.
TEST(SaveSearchTrace, AFolderTheUserCannotWriteGivesNoPath) {
  if (const std::string why = testing::cannotBecomeOrdinaryUser(); !why.empty())
    GTEST_SKIP() << why;
  TempDir dir;
  ScopedClockOverride clock(local_time_point(2026, 3, 4, 9, 5, 3));
  SearchTrace trace = new_search_trace(5, "q", server_code());
  fs::create_directories(dir.path() / "ro");
  testing::giveToOrdinaryUser(dir.path());
  // Read and execute remain, so the owner can list and enter the folder but cannot create anything
  // in it.
  fs::permissions(dir.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  // The callback returns text instead of a bool, so an unexpected save shows its path in the
  // failure message.
  EXPECT_EQ(testing::asOrdinaryUser([&]() -> std::string {
              const auto path = save_search_trace(trace, dir.path() / "ro");
              return path ? "saved at " + *path : "";
            }),
            "");
  // The failed attempt must not leave a partial or temporary file either.
  EXPECT_TRUE(fs::is_empty(dir.path() / "ro"));
}

TEST(TraceRecords, ResultsAndImagesAreClipped) {
  // The snippet is 4995 letters plus 5 spaces, 5000 characters in all. It is cut to 3000 and the
  // note says 2000, so the trailing spaces are counted and nothing is trimmed before clipping. The
  // spaces around the url stay as well.
  SearchResult result{"t", " https://x.example/ ", std::string(4995, 'a') + "     ", ""};
  Json traced = trace_search_result(result, 3);
  EXPECT_EQ(traced["snippet"], std::string(3000, 'a') + " ... [truncated 2000 chars]");
  EXPECT_EQ(traced["url"], " https://x.example/ ");
  // The JSON form accepts a record with missing fields and fills them with empty text.
  EXPECT_EQ(json_dumps(trace_search_result(Json{{"title", "only"}}, 2)),
            R"({"source_number": 2, "title": "only", "url": "", "snippet": "", )"
            R"("page_excerpt": ""})");

  // Both lengths are one above their limits, 500 for the title and 1000 for the origin URL, so
  // each note reports 1 character.
  SearchImage image{std::string(501, 't'), "i", "th", std::string(1001, 'o'), "s"};
  Json traced_image = trace_search_image(image);
  EXPECT_EQ(traced_image["title"], std::string(500, 't') + " ... [truncated 1 chars]");
  EXPECT_EQ(traced_image["origin_url"], std::string(1000, 'o') + " ... [truncated 1 chars]");
  EXPECT_EQ(traced_image["source"], "s");
}

TEST(TraceContextPacket, StageAndModelTextCharacters) {
  ContextPacket packet;
  packet.call_type = "router";
  packet.approximate_input_chars = 100;
  SearchTrace trace = Json::object();
  // The model text counts in characters, not bytes: the accented word has five characters but six
  // bytes in UTF-8, so 100 becomes 105.
  Json& stored = trace_context_packet(trace, "router", packet, "h\u00e9llo");
  EXPECT_EQ(stored["approximate_input_chars"], 105);
  EXPECT_EQ(stored["stage"], "router");
  // Writing through the returned reference must change the entry inside the trace, which shows
  // that it is not a copy.
  stored["later"] = true;
  EXPECT_TRUE(trace["context_packets"][0]["later"]);
  // Without model text the packet's own count is kept.
  EXPECT_EQ(context_packet_entry("s", packet)["approximate_input_chars"], 100);
}

}  // namespace
}  // namespace kestrane
