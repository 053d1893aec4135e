/*
 * Builds the event records and wire frames of a chat turn's stream and passes them to the stream's
 * writer. A producer makes a record, send_sse() turns it into a data frame, and write() hands the
 * bytes on. A failed write or a negative peer check sets the same disconnected flag, which
 * client_present() then reports without asking the peer again.
 */
#include "backend/server/sse_stream.h"

#include "backend/common/value.h"

namespace kestrane {

// Text only, 11 + 2048 = 2059 characters; it becomes a frame once it passes through
// sse_comment_frame().
std::string sse_opening_comment() { return "stream-open" + std::string(SSE_OPENING_PADDING, ' '); }

std::string sse_data_frame(const Json& payload) {
  JsonDumpOptions options;
  options.ensure_ascii = false;
  // The blank line ends the event. JSON escapes line breaks inside strings, so message text cannot
  // split the frame.
  return "data: " + json_dumps(payload, options) + "\n\n";
}

std::string sse_comment_frame(std::string_view comment) {
  std::string frame = ": ";
  frame.append(comment);
  frame.append("\n\n");
  return frame;
}

Json thread_stream_event(std::int64_t thread_id, std::string_view title) {
  Json event = Json::object();
  event["type"] = "thread";
  event["thread_id"] = thread_id;
  event["title"] = std::string(title);
  return event;
}

Json status_message_stream_event(std::string_view message) {
  Json event = Json::object();
  event["type"] = "status";
  event["message"] = std::string(message);
  return event;
}

Json loading_model_stream_event() {
  Json event = Json::object();
  event["type"] = "status";
  event["status"] = "loading_model";
  event["message"] = std::string(LOADING_MODEL_MESSAGE);
  return event;
}

Json chunk_stream_event(std::string_view content) {
  Json event = Json::object();
  event["type"] = "chunk";
  event["content"] = std::string(content);
  return event;
}

Json warning_stream_event(std::string_view message) {
  Json event = Json::object();
  event["type"] = "warning";
  event["message"] = std::string(message);
  return event;
}

Json error_stream_event(std::string_view message) {
  Json event = Json::object();
  event["type"] = "error";
  event["message"] = std::string(message);
  return event;
}

bool SseStream::client_present() {
  if (disconnected_) return false;
  if (peer_open_ && !peer_open_()) mark_sse_client_disconnected();
  return !disconnected_;
}

bool SseStream::write(std::string_view bytes) {
  if (writer_(bytes)) return true;
  mark_sse_client_disconnected();
  return false;
}

bool SseStream::send_sse(const Json& payload) {
  if (!write(sse_data_frame(payload))) return false;
  // Checked after the write, so a chunk whose write failed is not counted; an empty chunk or a
  // status event does not stamp the telemetry either.
  if (text_of(get(payload, "type")) == "chunk" && !text_of(get(payload, "content")).empty()) {
    telemetry_.mark_first_visible_chunk();
  }
  return true;
}

bool SseStream::send_sse_comment(std::string_view comment) {
  return write(sse_comment_frame(comment));
}

}  // namespace kestrane
