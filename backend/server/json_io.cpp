/*
 * Turns request bodies and URL paths into checked values and sends JSON answers. read_chat_request
 * drives the chat path: read_json takes the body from the connection and parses it, then the
 * message is stripped and checked and the thread id looked up. read_json reports bad input by
 * exceptions, which read_chat_request turns into 400 or 413 answers. Ids in JSON strings and in
 * paths go through the same digit parser.
 */
#include "backend/server/json_io.h"

#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/core/chat_records.h"
#include "backend/server/gemma_web_handler.h"
#include "backend/server/server_settings.h"

namespace kestrane {
namespace {

bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Takes bare ASCII digits, so a sign, a space or an empty string gives nothing, while leading
// zeros pass. The bound is tested before multiplying because signed overflow is undefined: after
// 922337203685477580 a 7 still fits and an 8 does not.
std::optional<long long> digits_value(std::string_view s) {
  if (!all_ascii_digits(s)) return std::nullopt;
  long long value = 0;
  for (char c : s) {
    if (value > (std::numeric_limits<long long>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

bool json_response(GemmaWebHandler& handler, const Json& payload, int status) {
  return json_text_response(handler, json_dumps(payload), status);
}

bool json_text_response(GemmaWebHandler& handler, std::string encoded, int status) {
  return handler.connection.send_json(status, std::move(encoded));
}

std::string request_too_large_message() {
  return "JSON request is too large. Send at most " + format_thousands(MAX_JSON_REQUEST_BYTES) +
         " bytes.";
}

// A missing, blank, zero or negative length and an empty body all count as an empty object, so the
// caller sees missing fields, not a syntax error. The size limit is checked before body bytes are
// taken.
Json read_json(GemmaWebHandler& handler) {
  std::string declared = handler.request().header("Content-Length");
  if (strip(declared).empty()) declared = "0";
  auto length = parse_int(declared);
  // A declared length that is no number cannot frame a JSON body: the same refusal as one
  // that does not parse, never a dropped connection.
  if (!length) throw JsonSyntaxError("invalid Content-Length: " + declared);
  if (*length <= 0) return Json::object();
  if (*length > MAX_JSON_REQUEST_BYTES) throw RequestBodyTooLargeError(request_too_large_message());
  std::string body = handler.connection.read_body(static_cast<size_t>(*length));
  if (body.empty()) return Json::object();
  if (!is_valid_utf8(body)) throw JsonSyntaxError("request body is not UTF-8");
  // Lone surrogates would reach the store and the model as invalid UTF-8.
  JsonReadOptions read_options;
  read_options.replace_lone_surrogates = true;
  JsonParse parsed = json_loads(body, read_options);
  if (!parsed.ok) throw JsonSyntaxError(parsed.error);
  return parsed.value;
}

std::optional<long long> chat_request_thread_id(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("thread_id");
  if (it == body.end()) return std::nullopt;
  const Json& value = *it;
  // is_number_integer also holds for unsigned values, so this branch comes first and checks the
  // range before the cast.
  if (value.is_number_unsigned()) {
    auto v = value.get<unsigned long long>();
    if (v > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
      return std::nullopt;
    }
    return static_cast<long long>(v);
  }
  if (value.is_number_integer()) {
    long long v = value.get<long long>();
    return v >= 0 ? std::optional<long long>(v) : std::nullopt;
  }
  if (value.is_string()) return digits_value(value.get<std::string>());
  return std::nullopt;
}

std::string chat_request_message_text(const Json& body) {
  if (!body.is_object()) return "";
  auto it = body.find("message");
  if (it == body.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  // null, a boolean, an array or an object is no message at all (never "None" or "True").
  if (!it->is_number()) return "";
  return py_str(*it);
}

// An empty result means the error answer has already been sent, so the caller must not send
// another.
std::optional<ChatRequest> read_chat_request(GemmaWebHandler& handler) {
  Json body;
  try {
    body = read_json(handler);
  } catch (const RequestBodyTooLargeError& error) {
    json_response(handler, Json{{"error", error.what()}, {"max_bytes", MAX_JSON_REQUEST_BYTES}},
                  413);
    return std::nullopt;
  } catch (const JsonSyntaxError&) {
    json_response(handler, Json{{"error", "Invalid JSON"}}, 400);
    return std::nullopt;
  }
  if (!body.is_object()) {
    json_response(handler, Json{{"error", "Invalid JSON"}}, 400);
    return std::nullopt;
  }
  ChatRequest request;
  // Stripping comes first, so outer whitespace does not count towards the length limit and a
  // message of nothing but whitespace is answered as missing.
  request.message = strip(chat_request_message_text(body));
  try {
    validate_user_message(request.message);
  } catch (const UserMessageTooLongError& error) {
    json_response(handler,
                  Json{{"error", error.what()}, {"max_characters", MAX_USER_MESSAGE_CHARS}}, 413);
    return std::nullopt;
  }
  if (request.message.empty()) {
    json_response(handler, Json{{"error", "Message is required"}}, 400);
    return std::nullopt;
  }
  // An absent or unusable thread id does not fail the request; both leave the field empty.
  request.thread_id = chat_request_thread_id(body);
  return request;
}

namespace {

std::string_view last_path_segment(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "/a/12//" has lost its trailing slashes by now and gives "12"; a path without a slash is
  // returned whole.
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<long long> thread_id_from_path(std::string_view path) {
  return digits_value(last_path_segment(path));
}

// Also true for a digit run too large for long long, where thread_id_from_path gives nothing.
bool path_ends_in_digits(std::string_view path) {
  return all_ascii_digits(last_path_segment(path));
}

std::optional<long long> ascii_digits_value(std::string_view text) { return digits_value(text); }

}  // namespace kestrane
