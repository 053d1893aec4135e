#pragma once
// One handler object per request: it authorises the request (a state-changing request
// from another origin is refused in every mode; desktop token header or session cookie,
// loopback Host/Origin rules), answers the health challenge, routes by
// method and raw path through the route table, and serves the chat page's static files.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/server/app_state.h"
#include "backend/server/http_server.h"
#include "backend/server/model_runs.h"
#include "backend/server/sse_stream.h"
#include "backend/server/turn_services.h"

namespace kestrane {

class RouteTable;

// What every handler of one server shares; fixed before the first request.
struct HandlerContext {
  std::shared_ptr<AppState> state;
  const RouteTable* routes = nullptr;
  std::filesystem::path static_dir;
  long long port = 0;          // the port the Host/Origin rules name
  bool loopback_bind = false;  // bound to a loopback address
  // The host of the announced address, which the Host/Origin rules of a loopback bind accept
  // too ("127.0.0.2", "[::1]").
  std::string announced_host;
  // The web-answer controllers chat turns hand over to when automatic web use is on.
  WebTurnControllers web_turns;
  ModelRunTiming model_run_timing;
  // Empty: model jobs go to the engine (tests replace it with scripted event sequences).
  JobSubmitter job_submitter;
};

inline constexpr std::string_view STATIC_CONTENT_SECURITY_POLICY =
    "default-src 'self'; base-uri 'none'; connect-src 'self'; frame-ancestors 'none'; "
    "form-action 'none'; img-src 'self' data: https:; object-src 'none'; script-src 'self'; "
    "style-src 'self' 'unsafe-inline'";

// The path component of a raw request target (no percent-decoding, no dot folding); the
// query is everything after the first "?" up to a "#".
struct TargetParts {
  std::string path;
  std::string query;
};
TargetParts split_request_target(std::string_view target);

// The Content-Type for a served file name, by its final suffix (case-sensitive).
std::string static_content_type(const std::filesystem::path& file);

// The server's per-request entry: one GemmaWebHandler per request over `context`.
HttpRequestHandler make_request_handler(std::shared_ptr<const HandlerContext> context);

// GET /api/health, which the desktop app's liveness and identity checks also use: the
// request the server keeps spare slots for (HttpServerConfig::reserved_for), so it is
// answered however many others are being handled.
bool is_health_request(const HttpRequest& request);

class GemmaWebHandler {
 public:
  static constexpr std::string_view server_version = "BrindleWeb/1.0";
  static constexpr std::string_view sys_version = "";

  GemmaWebHandler(const HandlerContext& context, HttpConnection& connection);

  // Dispatches GET, POST and DELETE (the server has refused every other method).
  void handle();
  void do_get();
  void do_post();
  void do_delete();

  const std::string& desktop_token() const;
  bool request_has_valid_loopback_headers() const;
  bool desktop_request_authorized();
  bool handle_desktop_health_challenge();

  void serve_static(const std::string& path);
  void reject_unauthorized_desktop_request();
  void not_found();
  std::optional<long long> thread_id_from_path(std::string_view path) const;

  const HttpRequest& request() const { return connection.request(); }

  // This request's event stream (made on first use): frames go straight to the connection,
  // and a client that has closed its side counts as gone before the write is tried (or
  // whenever a model run looks, even on a JSON route that writes nothing until the end).
  SseStream& event_stream();

  AppState& state;
  HttpConnection& connection;
  const HandlerContext& context;
  std::string path;
  std::string query;
  // Set by desktop_request_authorized(): the token header authorised this request, so a
  // static answer carries the session cookie.
  bool set_desktop_cookie = false;

 private:
  // Authorises, then routes by method and path; a POST or DELETE whose Origin names another
  // origin than its Host is refused first; unauthorised, only a GET of /api/health may
  // still answer the health challenge, and an unrouted GET falls to the static files.
  void route_request(std::string_view method);

  std::unique_ptr<SseStream> event_stream_;
};

}  // namespace kestrane
