/*
 * Answers one HTTP request from start to end. The function from make_request_handler builds a
 * handler, whose route_request splits the target, applies the origin and authorisation checks, and
 * then runs a table route or falls back to a static file. Authorisation has to come before
 * serve_static, because it leaves behind the flag that decides whether the file answer sets the
 * session cookie. A std::exception thrown on the way ends in that outer function, which logs it
 * and answers only while no status has been sent.
 */
#include "backend/server/gemma_web_handler.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <utility>

#include "backend/common/ascii.h"
#include "backend/common/health_proof.h"
#include "backend/core/chat_store.h"
#include "backend/server/desktop_auth.h"
#include "backend/server/json_io.h"
#include "backend/server/routes.h"
#include "backend/server/server_settings.h"

namespace kestrane {
namespace {

bool is_scheme_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }

// Component-wise: `inner` is `root` itself or lies below it.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& inner) {
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    // Comparing whole components keeps "/srv/web2/a" out of "/srv/web", which a string prefix test
    // would let in. A ".." counts as an ordinary component here, so callers must pass resolved
    // paths.
    if (i == inner.end() || *r != *i) return false;
  }
  return true;
}

}  // namespace

TargetParts split_request_target(std::string_view target) {
  // A scheme ("http:") and an authority ("//host") are skipped: routing uses the path.
  size_t colon = target.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(target[0])) {
    bool scheme = true;
    for (size_t i = 0; i < colon; ++i) scheme = scheme && is_scheme_char(target[i]);
    size_t stop = target.find_first_of("/?#");
    if (scheme && (stop == std::string_view::npos || colon < stop)) target.remove_prefix(colon + 1);
  }
  if (target.substr(0, 2) == "//") {
    size_t end = target.find_first_of("/?#", 2);
    target.remove_prefix(end == std::string_view::npos ? target.size() : end);
  }
  TargetParts parts;
  // The fragment goes first, so a "?" behind "#" starts no query: "/a#b?c" gives path "/a" and an
  // empty query.
  size_t fragment = target.find('#');
  if (fragment != std::string_view::npos) target = target.substr(0, fragment);
  size_t question = target.find('?');
  parts.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) parts.query = std::string(target.substr(question + 1));
  return parts;
}

std::string static_content_type(const std::filesystem::path& file) {
  std::string suffix = file.extension().string();
  if (suffix == ".html") return "text/html; charset=utf-8";
  if (suffix == ".css") return "text/css; charset=utf-8";
  if (suffix == ".js") return "application/javascript; charset=utf-8";
  if (suffix == ".svg") return "image/svg+xml";
  // Static answers carry "nosniff", so browsers refuse a script or stylesheet sent with this
  // fallback type; a new kind of either needs its own line above.
  return "application/octet-stream";
}

HttpRequestHandler make_request_handler(std::shared_ptr<const HandlerContext> context) {
  // The captured shared_ptr keeps the context alive for as long as the server holds this function;
  // the handler itself keeps only references into it.
  return [context](HttpConnection& connection) {
    try {
      GemmaWebHandler handler(*context, connection);
      handler.handle();
    } catch (const std::exception& error) {
      // The detail stays on standard error; a client that has no answer yet gets a plain 500.
      log_server_message(std::string("Exception occurred during processing of request: ") +
                         error.what());
      // Once a status is out, a second one would land in the middle of the first answer, so the
      // failure is only logged.
      if (connection.status_sent() != 0) return;
      // A chat database another program holds is the one failure the user can do something
      // about: it is said, and that trying again will do.
      if (is_chat_database_busy(error)) {
        connection.send_json(503, json_dumps(Json{{"error", ChatDatabaseBusyError().what()}}));
      } else {
        connection.send_json(500, "{\"error\": \"Internal server error\"}");
      }
    }
  };
}

bool is_health_request(const HttpRequest& request) {
  // The target is split first, so "/api/health?x=1" counts as well.
  return request.method == "GET" && split_request_target(request.target).path == "/api/health";
}

GemmaWebHandler::GemmaWebHandler(const HandlerContext& context, HttpConnection& connection)
    : state(*context.state), connection(connection), context(context) {}

void GemmaWebHandler::handle() {
  const std::string& method = request().method;
  if (method == "GET") {
    do_get();
  } else if (method == "POST") {
    do_post();
  } else if (method == "DELETE") {
    do_delete();
  }
}

void GemmaWebHandler::do_get() { route_request("GET"); }

void GemmaWebHandler::do_post() { route_request("POST"); }

void GemmaWebHandler::do_delete() { route_request("DELETE"); }

void GemmaWebHandler::route_request(std::string_view method) {
  TargetParts parts = split_request_target(request().target);
  path = std::move(parts.path);
  query = std::move(parts.query);
  const bool get = method == "GET";
  // Whatever the bind and authorisation, a page of another site must not change state here
  // (a form posts text/plain without any preflight).
  if ((method == "POST" || method == "DELETE") && request().has_header("Origin") &&
      !origin_names_host(request().header("Origin"), request().header("Host"))) {
    reject_unauthorized_desktop_request();
    return;
  }
  if (!desktop_request_authorized()) {
    // A false result means nothing has been written yet, so the refusal below is still the only
    // answer.
    if (get && path == "/api/health" && handle_desktop_health_challenge()) return;
    reject_unauthorized_desktop_request();
    return;
  }
  // Routes win over files: a static file whose path is also a GET route is not reached.
  if (const Route* route = context.routes->find(method, path)) {
    route->handle(*this);
    return;
  }
  if (get) {
    serve_static(path);
  } else {
    not_found();
  }
}

const std::string& GemmaWebHandler::desktop_token() const { return state.args.desktop_token; }

bool GemmaWebHandler::request_has_valid_loopback_headers() const {
  LoopbackPolicy policy;
  policy.desktop_mode = !desktop_token().empty();
  policy.loopback_bind = context.loopback_bind;
  policy.port = context.port;
  policy.announced_host = context.announced_host;
  return loopback_headers_valid(policy, request().header("Host"), request().header("Origin"));
}

bool GemmaWebHandler::desktop_request_authorized() {
  // Cleared first, so that only a token header accepted by this call can leave it true.
  set_desktop_cookie = false;
  const std::string& token = state.args.desktop_token;
  // Authorisation off: only the loopback Host/Origin rules of a loopback bind apply.
  if (token.empty()) return request_has_valid_loopback_headers();
  // Checked before the token: even a correct token does not help a request whose Host or Origin
  // breaks the rules.
  if (!request_has_valid_loopback_headers()) return false;
  std::string supplied = request().header(DESKTOP_TOKEN_HEADER);
  if (!supplied.empty() && constant_time_equals(supplied, token)) {
    set_desktop_cookie = true;
    return true;
  }
  // A missing or wrong token header is not final; the session cookie gets its turn. Cookie access
  // leaves set_desktop_cookie false, as that client already holds the cookie.
  auto cookies = parse_cookie_header(request().header("Cookie"));
  if (!cookies) return false;
  auto it = cookies->find(std::string(DESKTOP_COOKIE_NAME));
  return it != cookies->end() && constant_time_equals(it->second, token);
}

bool GemmaWebHandler::handle_desktop_health_challenge() {
  const std::string& token = state.args.desktop_token;
  if (token.empty() || !request_has_valid_loopback_headers()) return false;
  std::string challenge = request().header(DESKTOP_CHALLENGE_HEADER);
  if (!matches_desktop_challenge(challenge)) return false;
  long long pid = static_cast<long long>(::getpid());
  Json answer = Json::object();
  answer["app"] = "brindle";
  answer["ok"] = true;
  answer["pid"] = pid;
  // The proof covers the same pid the answer reports, so both must come from one value. The token
  // goes into the proof and is not itself a field of the answer.
  answer["proof"] = health_proof(token, challenge, pid);
  json_response(*this, answer, 200);
  return true;
}

SseStream& GemmaWebHandler::event_stream() {
  if (!event_stream_) {
    // Both callbacks capture this handler, so it must not be moved once the stream exists. Later
    // calls return the same stream.
    event_stream_ = std::make_unique<SseStream>(
        [this](std::string_view bytes) {
          return connection.peer_open() && connection.write(bytes);
        },
        [this] { return connection.peer_open(); });
  }
  return *event_stream_;
}

void GemmaWebHandler::reject_unauthorized_desktop_request() {
  json_response(*this, Json{{"error", "Forbidden"}}, 403);
}

void GemmaWebHandler::not_found() { json_response(*this, Json{{"error", "Not found"}}, 404); }

std::optional<long long> GemmaWebHandler::thread_id_from_path(std::string_view p) const {
  // The namespace qualifier is needed: the bare name would find this member and recurse without
  // end.
  return kestrane::thread_id_from_path(p);
}

void GemmaWebHandler::serve_static(const std::string& request_path) {
  std::string relative = request_path;
  if (relative.empty() || relative == "/") {
    relative = "index.html";
  } else {
    // Leading slashes must go, since joining an absolute path to the root would replace the root:
    // "/app.js" becomes "app.js".
    relative.erase(0, relative.find_first_not_of('/'));
  }
  std::error_code ec;
  std::filesystem::path root =
      std::filesystem::weakly_canonical(std::filesystem::absolute(context.static_dir, ec), ec);
  if (ec) {
    not_found();
    return;
  }
  // Resolving ".." and symbolic links before the containment test makes it judge the real
  // location, so "/../x" or a link leading outside the root gets a 404. A missing file is no error
  // at this step; the regular-file test catches it.
  std::filesystem::path target = std::filesystem::weakly_canonical(root / relative, ec);
  if (ec || !is_within(root, target) || !std::filesystem::is_regular_file(target, ec)) {
    not_found();
    return;
  }
  std::ifstream file(target, std::ios::binary);
  // Thrown before any status is sent, so the client still gets a 500.
  if (!file) throw std::runtime_error("cannot read static file " + target.string());
  std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw std::runtime_error("cannot read static file " + target.string());

  connection.send_response(200);
  connection.send_header("Content-Type", static_content_type(target));
  connection.send_header("Content-Length", std::to_string(body.size()));
  connection.send_header("Cache-Control", "no-store");
  connection.send_header("Content-Security-Policy", STATIC_CONTENT_SECURITY_POLICY);
  connection.send_header("Cross-Origin-Resource-Policy", "same-origin");
  connection.send_header("Referrer-Policy", "no-referrer");
  connection.send_header("X-Content-Type-Options", "nosniff");
  // Set only after access by token header; the page's later requests can then authorise with the
  // cookie alone.
  if (set_desktop_cookie) {
    connection.send_header("Set-Cookie", desktop_session_cookie(desktop_token()));
  }
  connection.end_headers(std::move(body));
}

}  // namespace kestrane
