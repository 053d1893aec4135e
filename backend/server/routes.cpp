/*
 * Maps a request's method and path to its handler by walking a list in order of registration. The
 * method is compared before the path, so one path can serve several methods, as "/api/chats" does
 * for GET and POST.
 */
#include "backend/server/routes.h"

#include "backend/server/chat_routes.h"
#include "backend/server/chat_turn.h"
#include "backend/server/gemma_web_handler.h"
#include "backend/server/health_report.h"
#include "backend/server/search_routes.h"

namespace kestrane {

void RouteTable::add(std::string method, RouteMatch match, std::string path, RouteHandler handle) {
  routes_.push_back({std::move(method), match, std::move(path), std::move(handle)});
}

const Route* RouteTable::find(std::string_view method, std::string_view path) const {
  for (const Route& route : routes_) {
    if (route.method != method) continue;
    // substr shortens its length to fit, so a path shorter than the prefix simply compares
    // unequal: "/api/chats" misses the prefix "/api/chats/", while "/api/chats/7" matches it.
    bool hit = route.match == RouteMatch::EXACT ? path == route.path
                                                : path.substr(0, route.path.size()) == route.path;
    if (hit) return &route;
  }
  return nullptr;
}

const RouteTable& server_routes() {
  // A local static is initialised once even when several threads arrive together. The table is
  // const from then on, so the pointers find() returns stay valid.
  static const RouteTable table = [] {
    RouteTable t;
    t.add("GET", RouteMatch::EXACT, "/api/health", handle_health);
    t.add("GET", RouteMatch::EXACT, "/api/state", handle_state);
    t.add("GET", RouteMatch::EXACT, "/api/chats", [](GemmaWebHandler& handler) {
      handle_list_chats(handler, current_chat_id_from_query(handler.query));
    });
    t.add("GET", RouteMatch::PREFIX, "/api/chats/",
          [](GemmaWebHandler& handler) { handle_load_chat(handler, handler.path); });
    t.add("POST", RouteMatch::EXACT, "/api/chats", handle_new_chat);
    t.add("POST", RouteMatch::EXACT, "/api/chat", handle_chat_stream);
    t.add("POST", RouteMatch::EXACT, "/api/search-decision", handle_search_decision);
    t.add("POST", RouteMatch::EXACT, "/api/no-web-answer", handle_no_web_answer);
    t.add("DELETE", RouteMatch::PREFIX, "/api/chats/",
          [](GemmaWebHandler& handler) { handle_delete_chat(handler, handler.path); });
    return t;
  }();
  return table;
}

}  // namespace kestrane
