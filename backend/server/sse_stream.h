#pragma once
// The server-sent-events side of a chat turn: comment and data frames written and flushed
// one by one on the request's own thread, the two per-request flags that record an open
// stream and a client that went away, and the event records every producer shares.
// A vanished client is never an exception: the writers return false and mark it.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "backend/common/json.h"
#include "backend/server/request_telemetry.h"

namespace kestrane {

// Writes and flushes bytes; false when the client is gone.
using SseWriter = std::function<bool(std::string_view bytes)>;
// Whether the client still holds the connection open, found without reading or writing.
using PeerCheck = std::function<bool()>;

inline constexpr size_t SSE_OPENING_PADDING = 2048;
inline constexpr std::string_view SSE_KEEP_ALIVE_COMMENT = "keep-alive";
// "stream-open" followed by 2048 blanks.
std::string sse_opening_comment();

// "data: " + the event as one line of JSON (", " / ": ", non-ASCII as UTF-8, invalid bytes
// as U+FFFD) + "\n\n".
std::string sse_data_frame(const Json& payload);
// ": " + comment + "\n\n".
std::string sse_comment_frame(std::string_view comment);

// The event records (keys in their wire order).
Json thread_stream_event(std::int64_t thread_id, std::string_view title);
Json status_message_stream_event(std::string_view message);
// {"type": "status", "status": "loading_model", "message": "Gemma is still starting..."}
Json loading_model_stream_event();
Json chunk_stream_event(std::string_view content);
Json warning_stream_event(std::string_view message);
Json error_stream_event(std::string_view message);

inline constexpr std::string_view LOADING_MODEL_MESSAGE =
    "Gemma is still starting. Your message will send when it is ready.";

class SseStream {
 public:
  // Without `peer_open` the client counts as present until a write fails.
  explicit SseStream(SseWriter writer, PeerCheck peer_open = {})
      : writer_(std::move(writer)), peer_open_(std::move(peer_open)) {}

  // One data frame; a visible "chunk" also stamps the request telemetry once.
  bool send_sse(const Json& payload);
  bool send_sse_comment(std::string_view comment = "");

  // True when `stream_output`, else whether a turn's stream is open for comments.
  bool sse_client_probe_active(bool stream_output = false) const {
    return stream_output || probe_active_;
  }
  bool sse_client_disconnected() const { return disconnected_; }
  // False once the client has gone, whether or not anything was written since; a JSON
  // answer's model run watches it too. Marks the stream disconnected when it finds so.
  bool client_present();
  void mark_sse_client_disconnected() { disconnected_ = true; }

  // The chat turn opens and closes the stream's state.
  void set_probe_active(bool active) { probe_active_ = active; }
  void clear_disconnected() { disconnected_ = false; }

  RequestTelemetry& telemetry() { return telemetry_; }

 private:
  bool write(std::string_view bytes);

  SseWriter writer_;
  PeerCheck peer_open_;
  bool probe_active_ = false;
  bool disconnected_ = false;
  RequestTelemetry telemetry_;
};

}  // namespace kestrane
