#pragma once
// Per-request timing of a chat turn: how warm the model was when the request came in, when
// the first visible piece of the answer went out, and when a web-answer turn finished.
// Only chat turns begin a record; every reader tolerates its absence.
#include <optional>
#include <string>

#include "backend/common/json.h"

namespace kestrane {

// "warm" when the model status reports the model and base loaded and either the drafter
// loaded or none configured; else "cold".
std::string model_warmth(const Json& model_status);

class RequestTelemetry {
 public:
  // Starts a new record from the engine's model status, replacing any earlier one:
  // "submitted_at", "model_state_at_submit", "model_loaded_at_submit",
  // "base_model_loaded_at_submit", "draft_model_loaded_at_submit", "draft_model_required",
  // "temperature".
  void begin(const Json& model_status);
  // Stamps "first_visible_chunk_at" and "request_to_first_visible_chunk_ms" once.
  void mark_first_visible_chunk();
  // Stamps "finished_at" and "request_to_answer_finish_ms" and stores the record under the
  // trace's "request_telemetry"; nothing at all without a begun record.
  void finish(Json& trace);

  bool begun() const { return record_.is_object(); }
  // Null until begun.
  const Json& record() const { return record_; }
  Json& record() { return record_; }

 private:
  Json record_;
  std::optional<double> started_ms_;
};

}  // namespace kestrane
