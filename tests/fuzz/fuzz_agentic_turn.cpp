// One whole agentic web turn over random model replies, search results, search failures,
// page reads and a client that may go away at any send: the turn always returns an outcome
// (never raises, never hangs), runs at most two searches and keeps its timings a list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/web_search.h"
#include "backend/server/agentic_turn.h"
#include "backend/server/web_turn_host.h"

namespace {

using kestrane::Json;

// Aborts instead of using assert, so a broken check still stops the process when NDEBUG is
// defined, and libFuzzer keeps the input as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// Unparsable text and a literal null both come back as null. The caller only asks whether the
// value is an array, so both take the line-cutting path.
Json parse_or_null(const std::string& text) {
  const kestrane::JsonParse parsed = kestrane::json_loads(text);
  return parsed.ok ? parsed.value : Json(nullptr);
}

// Result rows from a JSON list of [title, url, snippet, content] lists or of objects; any
// other text becomes rows cut from its lines.
std::vector<kestrane::SearchResult> results_from(const std::string& text) {
  std::vector<kestrane::SearchResult> rows;
  Json parsed = parse_or_null(text);
  if (parsed.is_array()) {
    for (const Json& item : parsed) {
      // Only pushed rows count towards the cap of eight. Items that are neither arrays nor objects
      // are skipped without using a slot.
      if (rows.size() >= 8) break;
      if (item.is_array()) {
        // Short rows are padded with empty strings: ["A","u"] becomes title A, url u, and an empty
        // snippet and content.
        auto at = [&](size_t i) { return i < item.size() ? kestrane::text_of(item[i]) : ""; };
        rows.push_back({at(0), at(1), at(2), at(3)});
      } else if (item.is_object()) {
        rows.push_back({kestrane::text_of(kestrane::get(item, "title")),
                        kestrane::text_of(kestrane::get(item, "url")),
                        kestrane::text_of(kestrane::get(item, "snippet")),
                        kestrane::text_of(kestrane::get(item, "content"))});
      }
    }
    // Any JSON array ends here, even one that gave no rows. A JSON object or a bare number goes on
    // to be cut into lines.
    return rows;
  }
  int n = 0;
  for (const std::string& line : kestrane::split(text, "\n")) {
    if (line.empty() || rows.size() >= 8) continue;
    ++n;
    rows.push_back({line, "https://host" + std::to_string(n % 3) + ".example/p" + std::to_string(n),
                    line, n % 2 ? line : ""});
  }
  return rows;
}

// Plays back a script set up before the turn. The counters are mutable because the overridden
// search methods are const yet must advance through that script.
class FuzzSearch final : public kestrane::WebSearchClient {
 public:
  // Per search call: 0 results, 1 nothing, 2 a failure.
  std::vector<int> kinds;
  // Used up only by calls of kind 0. With kinds 0, 2, 0 the first call gets rounds[0], the second
  // throws, and the third gets rounds[1].
  std::vector<std::vector<kestrane::SearchResult>> rounds;
  mutable size_t calls = 0;
  mutable size_t rounds_used = 0;
  bool images = false;

  std::vector<kestrane::SearchResult> search(const std::string&, int, bool, int) const override {
    size_t call = calls++;
    // Calls beyond the scripted kinds find nothing, so extra searches neither fail nor read out of
    // range.
    int kind = call < kinds.size() ? kinds[call] : 1;
    if (kind == 2) throw kestrane::URLError("timed out");
    if (kind == 1) return {};
    size_t round = rounds_used++;
    return round < rounds.size() ? rounds[round] : std::vector<kestrane::SearchResult>{};
  }
  std::vector<kestrane::SearchImage> search_images(const std::string& query, int) const override {
    if (!images) return {};
    // The first URL depends on the query's length, so a one-character query yields 1.jpg twice in
    // one reply. The second URL also repeats across calls, which exercises duplicate images.
    return {{query, "https://img.example/" + std::to_string(query.size()) + ".jpg", "", "", ""},
            {"same", "https://img.example/1.jpg", "", "", ""}};
  }
  bool can_fetch_page(const std::string&) const override { return false; }
  std::string fetch_page_excerpt(const std::string&, const std::string&,
                                 const std::string&) const override {
    return "";
  }
};

class FuzzHost final : public kestrane::WebTurnHost {
 public:
  std::deque<Json> outcomes;
  std::shared_ptr<FuzzSearch> client = std::make_shared<FuzzSearch>();
  int fail_at_send = 0;  // 0: never
  int sends = 0;
  bool gone = false;
  uint8_t fetch_flags = 0;
  int model_calls = 0;

  kestrane::ContextPacket build_model_context(std::string_view call_type, std::string_view,
                                              std::optional<std::int64_t>, kestrane::ChatStore*,
                                              const std::vector<kestrane::ChatMessage>*, Json*,
                                              std::string_view, std::string_view) override {
    kestrane::ContextPacket packet;
    packet.call_type = std::string(call_type);
    return packet;
  }
  void reset_cache() override {}
  kestrane::TurnOutcome next() {
    ++model_calls;
    // Turns an endless loop of model calls into a crash: 63 calls pass and the 64th aborts.
    check(model_calls < 64);
    // Once the queue is empty the model answers with empty text and no stats, so a turn may make
    // more calls than the input has replies.
    if (outcomes.empty()) return Json{{"text", ""}};
    Json outcome = outcomes.front();
    outcomes.pop_front();
    return outcome;
  }
  // This and the two streaming methods draw from the same queue, so replies are handed out in call
  // order whichever way the turn asks.
  kestrane::TurnOutcome run_hidden_model_once(const std::vector<kestrane::ChatMessage>&,
                                              const std::string&, bool,
                                              const kestrane::HiddenRunOptions&) override {
    return next();
  }
  kestrane::TurnOutcome stream_model_once(const std::vector<kestrane::ChatMessage>&,
                                          const std::string&, bool, bool, const Json&,
                                          const std::optional<std::string>&) override {
    return next();
  }
  kestrane::TurnOutcome stream_model_with_continuations(
      const std::vector<kestrane::ChatMessage>&, const std::string&, bool,
      const kestrane::ContinuationOptions&) override {
    return next();
  }
  Json repair_target_content_fetches(const std::string&, Json& trace) override {
    Json records = Json::array();
    const Json& searches = kestrane::get(trace, "searches");
    long long sources = 0;
    if (searches.is_array()) {
      for (const Json& search : searches) {
        const Json& results = kestrane::get(search, "results");
        if (results.is_array()) sources += static_cast<long long>(results.size());
      }
    }
    // Sources are numbered from 1 across all searches, with at most four records. With fetch_flags
    // 0x12, records 1 to 4 score 1, 4, 2 and 2, and records 1 and 4 carry an error.
    for (long long n = 1; n <= sources && n <= 4; ++n) {
      Json record = Json::object();
      record["source_number"] = n;
      record["authority_score"] = (fetch_flags >> (n % 4)) & 7;
      record["matched_terms"] = Json::array({"zephyr", "gala"});
      if (fetch_flags & (1 << n)) record["error"] = "URLError: timed out";
      records.push_back(std::move(record));
    }
    // An existing list is kept, so a repeated call appends its records to the earlier ones.
    if (!trace["target_content_fetches"].is_array())
      trace["target_content_fetches"] = Json::array();
    for (const Json& record : records) trace["target_content_fetches"].push_back(record);
    return records;
  }
  bool send_sse(const Json&) override {
    if (gone) return false;
    // With fail_at_send 3, two sends succeed and the third fails. From then on gone stays set, so
    // later sends fail too and sse_client_disconnected agrees with them.
    if (fail_at_send != 0 && ++sends >= fail_at_send) gone = true;
    return !gone;
  }
  bool sse_client_disconnected() const override { return gone; }
  Json request_telemetry() const override { return nullptr; }
  void finish_search_request_telemetry(Json&) override {}
  void set_active_search_trace(const Json&) override {}
  std::shared_ptr<const kestrane::WebSearchClient> web_search() const override { return client; }
  long long search_limit() const override { return 8; }
  // Unwritable: the turn's file writes fail quietly.
  std::filesystem::path trace_folder() const override { return "/dev/null/kestrane-fuzz"; }
  Json server_code() const override { return Json::object(); }
};

// Stopped needs all of bits 1 to 3 and error all of bits 4 to 6, which keeps both rarer than a
// plain reply. Flags 0x8f give finish reason length, stopped and a tool_query, but no error.
Json model_outcome(const std::string& text, uint8_t flags) {
  Json outcome = {{"text", text}};
  Json stats = Json::object();
  stats["finish_reason"] = (flags & 1) ? "length" : "stop";
  stats["generation_tokens"] = 12;
  outcome["stats"] = stats;
  if ((flags & 0x0e) == 0x0e) outcome["stopped"] = true;
  if ((flags & 0x70) == 0x70) outcome["error"] = "RuntimeError: failed";
  if (flags & 0x80) outcome["tool_query"] = text.substr(0, 40);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrane;
  // The first six bytes are control bytes and the rest is text, which may be empty.
  if (size < 6) return 0;
  FuzzHost host;
  // Reads the byte as four base-3 digits, lowest first: 100 gives 1, 0, 2, 0, meaning nothing,
  // results, a failure, then results.
  host.client->kinds = {data[0] % 3, (data[0] / 3) % 3, (data[0] / 9) % 3, (data[0] / 27) % 3};
  host.client->images = (data[1] & 1) != 0;
  host.fail_at_send = data[2] % 8;
  host.fetch_flags = data[3];
  // Request, router query, two rounds of results, then one reply per later model call,
  // separated by U+001F.
  const std::string input =
      sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data) + 6, size - 6));
  std::vector<std::string> parts = split(input, "\x1f");
  // Pads missing parts with empty strings, so parts[0] to parts[3] can be indexed for any input.
  parts.resize(std::max<size_t>(parts.size(), 4));
  host.client->rounds = {results_from(parts[2]), results_from(parts[3])};

  Json router = Json::object();
  // Bits 1 and 2 choose the router reply, bit 0 has already set images, and bit 3 picks a variant
  // within cases 0 and 1. For 0x0b, images are on and the reply is "WEB_SEARCH synthesis."
  switch (data[1] >> 1 & 3) {
    case 0:
      router = model_outcome("WEB_SEARCH: {\"query\":\"x\"}", 0);
      router["tool_query"] = parts[1];
      if (data[1] & 8) router["router_review_mode"] = "synthesis";
      break;
    case 1:
      router = model_outcome(data[1] & 8 ? "WEB_SEARCH synthesis." : "WEB_SEARCH", 0);
      break;
    case 2:
      router = model_outcome("NO_SEARCH", 0);
      break;
    default:
      router = model_outcome(parts[1], data[4]);
      break;
  }
  // Must be queued before the replies below, because the first model call takes the front entry.
  host.outcomes.push_back(router);
  uint8_t flags = data[5];
  for (size_t i = 4; i < parts.size(); ++i) {
    host.outcomes.push_back(model_outcome(parts[i], flags));
    // Varies the flags per reply from a single byte, wrapping at 256: a start of 1 gives 1, 38,
    // 161.
    flags = static_cast<uint8_t>(flags * 31 + 7);
  }

  AgenticTurnOptions options;
  // Retries do not sleep and image tasks run inline on the calling thread, which keeps runs fast
  // and repeatable.
  options.search_context.retry_pause = [](double) {};
  options.search_context.image_starter = [](std::function<void()> task) { task(); };
  AgenticWebTurn turn(host, {}, parts[0], std::nullopt, nullptr, options);
  const TurnOutcome outcome = turn.run();
  check(outcome.is_object());
  check(turn.searches_used <= MAX_WEB_SEARCH_ROUNDS);
  // A trace without timings is accepted; contains is tested first, so the lookup happens only when
  // the key exists.
  check(!turn.trace.contains("timings") || turn.trace["timings"].is_array());
  return 0;
}
