#pragma once
// The process environment as a plain map, read once where a component needs it; start-up
// settings, option parsing and child-process launches all read the same copy.
#include <map>
#include <string>

namespace kestrane {

using Environment = std::map<std::string, std::string>;

// A copy of the process environment; entries without '=' are skipped.
Environment process_environment();

}  // namespace kestrane
