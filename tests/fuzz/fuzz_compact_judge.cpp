// Random judge replies, statistics, stop and error flags, rows, traces and prefetch results
// through the model-judged compact decision with the real protocol, verification and
// anchoring rules: nothing throws or crashes, at most two model calls and one prefetch, the
// action is a known one, and the trace lists stay lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/server/compact_judge.h"
#include "backend/server/web_turn_host.h"

namespace {

using kestrane::Json;

void check(bool ok) {
  if (!ok) std::abort();
}

Json parse_or_text(const std::string& text) {
  const kestrane::JsonParse parsed = kestrane::json_loads(text);
  return parsed.ok ? parsed.value : Json(text);
}

// A token count or finish reason of any plausible type.
Json odd_count(uint8_t b) {
  switch (b % 6) {
    case 0:
      return 180;
    case 1:
      return 12;
    case 2:
      return 180.5;
    case 3:
      return "180";
    case 4:
      return nullptr;
    default:
      return Json(18446744073709551615ULL);
  }
}

Json model_outcome(const std::string& text, uint8_t flags) {
  Json outcome = {{"text", text}};
  Json stats = Json::object();
  static const char* const REASONS[] = {"stop", "length", "", "tool"};
  if (flags & 1) stats["finish_reason"] = REASONS[(flags >> 1) % 4];
  if (flags & 8) stats["generation_tokens"] = odd_count(flags >> 4);
  outcome["stats"] = (flags & 0x40) ? Json("odd") : stats;
  if ((flags & 0x30) == 0x30) outcome["stopped"] = true;
  if ((flags & 0x84) == 0x84) outcome["error"] = "RuntimeError: failed";
  return outcome;
}

class FuzzHost final : public kestrane::WebTurnHost {
 public:
  std::deque<Json> outcomes;
  int added_fetches = 0;
  int model_calls = 0;
  int fetch_calls = 0;

  kestrane::ContextPacket build_model_context(std::string_view call_type, std::string_view,
                                              std::optional<std::int64_t>, kestrane::ChatStore*,
                                              const std::vector<kestrane::ChatMessage>*,
                                              Json* trace, std::string_view stage,
                                              std::string_view) override {
    kestrane::ContextPacket packet;
    packet.call_type = std::string(call_type);
    if (trace != nullptr) (*trace)["context_" + std::string(stage)] = true;
    return packet;
  }
  void reset_cache() override {}
  kestrane::TurnOutcome run_hidden_model_once(const std::vector<kestrane::ChatMessage>&,
                                              const std::string&, bool,
                                              const kestrane::HiddenRunOptions&) override {
    std::abort();
  }
  kestrane::TurnOutcome stream_model_once(const std::vector<kestrane::ChatMessage>&,
                                          const std::string&, bool, bool, const Json&,
                                          const std::optional<std::string>&) override {
    ++model_calls;
    if (outcomes.empty()) return Json{{"text", ""}};
    Json outcome = outcomes.front();
    outcomes.pop_front();
    return outcome;
  }
  kestrane::TurnOutcome stream_model_with_continuations(
      const std::vector<kestrane::ChatMessage>&, const std::string&, bool,
      const kestrane::ContinuationOptions&) override {
    std::abort();
  }
  Json repair_target_content_fetches(const std::string&, Json& trace) override {
    ++fetch_calls;
    Json records = Json::array();
    for (int i = 0; i < added_fetches; ++i) records.push_back({{"source_number", i + 1}});
    Json& list = trace["target_content_fetches"];
    if (!list.is_array()) list = Json::array();
    for (const Json& record : records) list.push_back(record);
    return records;
  }
  bool send_sse(const Json&) override { return true; }
  bool sse_client_disconnected() const override { return false; }
  Json request_telemetry() const override { return nullptr; }
  void finish_search_request_telemetry(Json&) override {}
  void set_active_search_trace(const Json&) override {}
  std::shared_ptr<const kestrane::WebSearchClient> web_search() const override { return nullptr; }
  long long search_limit() const override { return 8; }
  std::filesystem::path trace_folder() const override { return {}; }
  Json server_code() const override { return Json::object(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrane;
  if (size < 5) return 0;
  const long long searches_used = data[0] % 4;
  const std::optional<bool> allow =
      data[1] % 3 == 0 ? std::nullopt : std::optional<bool>(data[1] % 3 == 1);
  FuzzHost host;
  host.added_fetches = data[2] % 3;
  // Request, rows, first reply, repair reply, retrieval query and trace, separated by U+001F.
  const std::string input =
      sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data) + 5, size - 5));
  std::vector<std::string> parts = split(input, "\x1f", 5);
  parts.resize(6);
  host.outcomes.push_back(model_outcome(parts[2], data[3]));
  host.outcomes.push_back(model_outcome(parts[3], data[4]));
  Json rows = parse_or_text(parts[1]);
  if (!rows.is_array()) rows = Json::array({rows});
  Json trace = parse_or_text(parts[5]);
  if (!trace.is_object()) trace = Json::object();

  const Json outcome = decide_compact_evidence_with_model(host, {}, parts[0], rows, parts[4], trace,
                                                          searches_used, allow);
  check(host.model_calls <= 2 && host.fetch_calls <= 1);
  const std::string action = outcome.value("action", "");
  check(action == "answer" || action == "clarify" || action == "search" || action == "slow" ||
        action == "stopped");
  check(outcome.begin().key() == "action");
  for (const char* key : {"compact_evidence_decisions", "compact_evidence_repairs",
                          "compact_invalid_protocol_prefetches", "result_reviews", "timings"}) {
    check(!trace.contains(key) || trace[key].is_array());
  }
  return 0;
}
