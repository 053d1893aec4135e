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
// The same for an answer already written by json_dumps, which goes to the socket as it is,
// never copied.
bool json_text_response(GemmaWebHandler& handler, std::string encoded, int status = 200);

// The decoded body: {} for an absent, empty or non-positive Content-Length. Throws
// RequestBodyTooLargeError (declared length above MAX_JSON_REQUEST_BYTES, nothing read) or
// JsonSyntaxError (a Content-Length that is no number, a body that is not UTF-8 or does not
// parse). Lone surrogate escapes in it read as U+FFFD.
Json read_json(GemmaWebHandler& handler);

// "JSON request is too large. Send at most 8,388,608 bytes."
std::string request_too_large_message();

// The chat named by a message body's "thread_id": a non-negative JSON integer or a
// non-empty string of ASCII digits; anything else names no chat.
std::optional<long long> chat_request_thread_id(const Json& body);

// The text of a message body's "message", not yet stripped: a string as itself, a number
// in its Python text form, anything else (absent, null, boolean, array, object) "".
std::string chat_request_message_text(const Json& body);

// The body shared by the message endpoints, validated.
struct ChatRequest {
  std::string message;  // stripped, non-empty, within the length limit
  std::optional<long long> thread_id;
};

// read_json plus the message checks. On a refusal it answers itself (413 too large, 400
// invalid JSON (also a body that is not an object), 413 message too long, 400 message
// required) and returns nullopt.
std::optional<ChatRequest> read_chat_request(GemmaWebHandler& handler);

// The chat id at the end of a URL path ("/api/chats/12/" -> 12), or nullopt.
std::optional<long long> thread_id_from_path(std::string_view path);

// The last path segment is non-empty ASCII digits, whether or not the number fits in 64
// bits: an id too large to fit names no chat rather than being malformed.
bool path_ends_in_digits(std::string_view path);

// A non-empty text of ASCII digits as a number; nullopt otherwise or beyond 64 bits.
std::optional<long long> ascii_digits_value(std::string_view text);

}  // namespace kestrane
