/*
 * Lets search and repair code run against the turn-host interface without a server or a chat turn
 * around it. The search client given at construction is the only state, and callers get it back
 * through web_search(). A repair passes from the override to the free function, which receives
 * this host and can ask it for that client and the fixed settings. Overrides that would need a
 * model throw, while the remaining hooks do nothing or return fixed values.
 */
#pragma once
// A request host for the turn-service benchmarks: a real search client, status events
// dropped, and no model (a model call is a fault of the benchmark).
#include <memory>
#include <stdexcept>
#include <utility>

#include "backend/server/target_fetches.h"
#include "backend/server/web_turn_host.h"

namespace kestrane::bench {

class BenchTurnHost final : public WebTurnHost {
 public:
  explicit BenchTurnHost(std::shared_ptr<const WebSearchClient> client)
      : client_(std::move(client)) {}

  ContextPacket build_model_context(std::string_view, std::string_view, std::optional<std::int64_t>,
                                    ChatStore*, const std::vector<ChatMessage>*, Json*,
                                    std::string_view, std::string_view) override {
    // Throwing stops a stray model call from passing as an empty result and being timed as normal
    // work.
    throw std::logic_error("no model in this benchmark");
  }
  void reset_cache() override {}
  TurnOutcome run_hidden_model_once(const std::vector<ChatMessage>&, const std::string&, bool,
                                    const HiddenRunOptions&) override {
    throw std::logic_error("no model in this benchmark");
  }
  TurnOutcome stream_model_once(const std::vector<ChatMessage>&, const std::string&, bool, bool,
                                const Json&, const std::optional<std::string>&) override {
    throw std::logic_error("no model in this benchmark");
  }
  TurnOutcome stream_model_with_continuations(const std::vector<ChatMessage>&, const std::string&,
                                              bool, const ContinuationOptions&) override {
    throw std::logic_error("no model in this benchmark");
  }
  // The namespace qualifier is required: inside the class the plain name finds this member, which
  // hides the free function.
  Json repair_target_content_fetches(const std::string& user_text, Json& trace) override {
    return kestrane::repair_target_content_fetches(*this, user_text, trace);
  }
  // Reports success, in step with sse_client_disconnected() returning false, so a caller that
  // checks either one sees a client that is still listening.
  bool send_sse(const Json&) override { return true; }
  bool sse_client_disconnected() const override { return false; }
  Json request_telemetry() const override { return nullptr; }
  void finish_search_request_telemetry(Json&) override {}
  void set_active_search_trace(const Json&) override {}
  std::shared_ptr<const WebSearchClient> web_search() const override { return client_; }
  long long search_limit() const override { return 8; }
  std::filesystem::path trace_folder() const override { return {}; }
  Json server_code() const override { return Json::object(); }

 private:
  std::shared_ptr<const WebSearchClient> client_;
};

}  // namespace kestrane::bench
