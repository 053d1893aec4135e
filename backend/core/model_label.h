#pragma once
// Display names of the Gemma 4 model folders, worked out from the folder's name. Each front
// end picks its own fallback for a name the table does not know.
#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

// The last component of a path; a trailing separator and "." parts do not count, so "/" and
// "." give "".
std::string model_path_name(std::string_view model_path);

// "Gemma 4 E4B 4-bit" for gemma-4-e4b-it-4bit and the like (letter case ignored); nullopt
// for a name that is none of the known models.
std::optional<std::string> known_model_label(std::string_view model_path);

}  // namespace kestrane
