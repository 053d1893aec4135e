/*
 * Copies the environment block into a map and finds the executable's folder through the Linux link
 * /proc/self/exe.
 */
#include "backend/common/environment.h"

#include <string_view>
#include <system_error>

extern char** environ;

namespace kestrane {

Environment process_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    // The first '=' splits the entry, so A=b=c gives A the value b=c.
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    // emplace keeps the first entry when a name occurs twice.
    env.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  return env;
}

std::filesystem::path executable_folder() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "cannot locate the running executable");
  return exe.parent_path();
}

}  // namespace kestrane
