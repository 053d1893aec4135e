#pragma once
// The process environment as a plain map, read once where a component needs it; start-up
// settings, option parsing and child-process launches all read the same copy.
#include <filesystem>
#include <map>
#include <string>

namespace kestrane {

using Environment = std::map<std::string, std::string>;

// A copy of the process environment; entries without '=' are skipped.
Environment process_environment();

// The folder that holds the running executable, absolute, symbolic links resolved; throws
// std::system_error when it cannot be found.
std::filesystem::path executable_folder();

}  // namespace kestrane
