#pragma once
// JSON in and out of the HTTP API: every JSON answer leaves through json_response (ASCII
// JSON, fixed hardening headers), every JSON body enters through read_json (size cap
// checked against the declared length before anything is read).
#include <optional>
#include <stdexcept>
#include <string>

#include "backend/common/json.h"

namespace kestrane {

class GemmaWebHandler;

class RequestBodyTooLargeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class JsonSyntaxError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Writes the whole answer; false when the client is gone.
bool json_response(GemmaWebHandler& handler, const Json& payload, int status = 200);

// The decoded body: {} for an absent, empty or non-positive Content-Length. Throws
// RequestBodyTooLargeError (declared length above MAX_JSON_REQUEST_BYTES, nothing read),
// JsonSyntaxError (does not parse), std::runtime_error (not UTF-8: left unanswered).
Json read_json(GemmaWebHandler& handler);

// "JSON request is too large. Send at most 8,388,608 bytes."
std::string request_too_large_message();

// The chat named by a message body's "thread_id": a non-negative JSON integer or a
// non-empty string of ASCII digits; anything else names no chat.
std::optional<long long> chat_request_thread_id(const Json& body);

// The text of a message body's "message" (absent or null: ""), not yet stripped.
std::string chat_request_message_text(const Json& body);

// The body shared by the message endpoints, validated.
struct ChatRequest {
  std::string message;  // stripped, non-empty, within the length limit
  std::optional<long long> thread_id;
};

// read_json plus the message checks. On a refusal it answers itself (413 too large, 400
// invalid JSON, 413 message too long, 400 message required) and returns nullopt. A body
// that parses but is not an object is not answered (std::runtime_error).
std::optional<ChatRequest> read_chat_request(GemmaWebHandler& handler);

// The chat id at the end of a URL path ("/api/chats/12/" -> 12), or nullopt.
std::optional<long long> thread_id_from_path(std::string_view path);

}  // namespace kestrane
