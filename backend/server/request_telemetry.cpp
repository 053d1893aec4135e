/*
 * Builds one JSON record of a turn's timing as the turn proceeds: begin() fills in the model's
 * state, and the two later stamps measure from the same monotonic start. Those later calls do
 * nothing until begin() has made the record an object.
 */
#include "backend/server/request_telemetry.h"

#include "backend/common/clock.h"
#include "backend/common/value.h"
#include "backend/core/trace_timing.h"

namespace kestrane {

std::string model_warmth(const Json& model_status) {
  if (!truthy(get(model_status, "loaded"))) return "cold";
  if (!truthy(get(model_status, "base_loaded"))) return "cold";
  if (truthy(get(model_status, "draft_loaded"))) return "warm";
  return text_of(get(model_status, "draft_model_path")).empty() ? "warm" : "cold";
}

void RequestTelemetry::begin(const Json& model_status) {
  double started = current_clock().monotonic_ms();
  Json record = Json::object();
  record["submitted_at"] = trace_timestamp();
  record["model_state_at_submit"] = text_of(get(model_status, "state"));
  record["model_loaded_at_submit"] = truthy(get(model_status, "loaded"));
  record["base_model_loaded_at_submit"] = truthy(get(model_status, "base_loaded"));
  record["draft_model_loaded_at_submit"] = truthy(get(model_status, "draft_loaded"));
  record["draft_model_required"] = !text_of(get(model_status, "draft_model_path")).empty();
  record["temperature"] = model_warmth(model_status);
  // The members are assigned last, so an exception while the new record is being built leaves the
  // earlier one in place.
  started_ms_ = started;
  record_ = std::move(record);
}

void RequestTelemetry::mark_first_visible_chunk() {
  if (!record_.is_object() || record_.contains("first_visible_chunk_at")) return;
  record_["first_visible_chunk_at"] = trace_timestamp();
  if (started_ms_) record_["request_to_first_visible_chunk_ms"] = elapsed_ms(*started_ms_);
}

void RequestTelemetry::finish(Json& trace) {
  if (!record_.is_object()) return;
  record_["finished_at"] = trace_timestamp();
  if (started_ms_) record_["request_to_answer_finish_ms"] = elapsed_ms(*started_ms_);
  // The record is copied into the trace, so it stays readable through record() afterwards.
  if (trace.is_object()) trace["request_telemetry"] = record_;
}

}  // namespace kestrane
