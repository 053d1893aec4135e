#pragma once

// Which files of a model folder are the model: the one GGUF file that is neither a
// projector ("mmproj*") nor a later part of a split set. Shared by the model runtime and
// the installer's check of installed model folders.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

// ".gguf" in any letter case.
bool has_gguf_extension(std::string_view name);
// "name-00002-of-00003.gguf": later parts of a split set are opened through the first.
bool is_later_split_part(std::string_view name);

// The .gguf names of one folder sorted into model candidates and projectors (each sorted);
// other names are left out. A usable folder has exactly one model candidate.
struct ModelFileNames {
  std::vector<std::string> models;
  std::vector<std::string> projectors;
};
ModelFileNames classify_model_file_names(const std::vector<std::string>& names);

struct ResolvedModelFiles {
  std::string model_file;
  std::optional<std::string> projector_file;
};

// Finds the model (and projector) file of a model folder or file. Throws FileNotFoundError
// when nothing is there, ValueError when the choice is ambiguous or not a GGUF file.
ResolvedModelFiles resolve_model_files(const std::string& path);

}  // namespace kestrane
