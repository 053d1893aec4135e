#pragma once
// The API routes: method plus exact path or path prefix, compared case-sensitively on the
// raw path. A GET that matches no route falls to the static files; a POST or DELETE that
// matches none is 404. Each feature adds its routes in server_routes().
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

class GemmaWebHandler;

using RouteHandler = std::function<void(GemmaWebHandler&)>;

enum class RouteMatch { EXACT, PREFIX };

struct Route {
  std::string method;
  RouteMatch match;
  std::string path;
  RouteHandler handle;
};

class RouteTable {
 public:
  void add(std::string method, RouteMatch match, std::string path, RouteHandler handle);
  // The first route, in the order added, that matches; nullptr when none does.
  const Route* find(std::string_view method, std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

// The server's table, built once.
const RouteTable& server_routes();

}  // namespace kestrane
