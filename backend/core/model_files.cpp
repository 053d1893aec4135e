/*
 * Settles which GGUF file of a path gets loaded as the model and which one, if present, goes with
 * it as projector. A folder is listed, its names are split into the two groups, and the result is
 * accepted only with one model and at most one projector. A path to a single file skips the
 * listing and is judged by its extension alone.
 */
#include "backend/core/model_files.h"

#include <algorithm>
#include <filesystem>

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/core/typed_errors.h"

namespace kestrane {

namespace fs = std::filesystem;

bool has_gguf_extension(std::string_view name) {
  return to_lower(fs::path(name).extension().string()) == ".gguf";
}

bool is_later_split_part(std::string_view name) {
  // The pattern is tied to the end of the name. "m-00002-of-00003.gguf" captures "00002" and is a
  // later part; "m-00001-of-00003.gguf" and an unsplit "m.gguf" both give false and stay
  // candidates.
  static const Regex SPLIT(R"(-(\d{5})-of-\d{5}\.gguf\Z)", RX_IGNORECASE);
  auto m = SPLIT.search(name);
  return m && m->group(1) != "00001";
}

ModelFileNames classify_model_file_names(const std::vector<std::string>& names) {
  ModelFileNames out;
  for (const std::string& name : names) {
    if (!has_gguf_extension(name)) continue;
    // Tested before the split check, so a projector name goes to the projectors whatever part
    // number it carries.
    if (to_lower(name).starts_with("mmproj")) {
      out.projectors.push_back(name);
    } else if (!is_later_split_part(name)) {
      out.models.push_back(name);
    }
  }
  // Directory order is unspecified; sorting keeps the lists in the error messages the same from
  // run to run.
  std::sort(out.models.begin(), out.models.end());
  std::sort(out.projectors.begin(), out.projectors.end());
  return out;
}

ResolvedModelFiles resolve_model_files(const std::string& path) {
  std::error_code ec;
  const fs::path p(path);
  if (path.empty() || !fs::exists(p, ec)) {
    throw FileNotFoundError("Model path not found: " + path);
  }
  if (!fs::is_directory(p, ec)) {
    if (!has_gguf_extension(p.filename().string())) {
      throw ValueError("Model file is not a .gguf file: " + path);
    }
    // A file given directly gets no projector, even when one lies beside it.
    return {p.string(), std::nullopt};
  }
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(p, ec)) {
    if (entry.is_regular_file(ec)) names.push_back(entry.path().filename().string());
  }
  if (ec) throw FileNotFoundError("Cannot read the model folder " + path + ": " + ec.message());
  ModelFileNames found = classify_model_file_names(names);
  auto in_folder = [&](std::vector<std::string>& list) {
    for (std::string& name : list) name = (p / name).string();
  };
  in_folder(found.models);
  in_folder(found.projectors);
  if (found.models.empty()) throw FileNotFoundError("No .gguf model file in " + path);
  if (found.models.size() > 1) {
    throw ValueError("More than one .gguf model file in " + path + ": " + join(found.models, ", "));
  }
  if (found.projectors.size() > 1) {
    throw ValueError("More than one mmproj .gguf file in " + path + ": " +
                     join(found.projectors, ", "));
  }
  ResolvedModelFiles out{found.models.front(), std::nullopt};
  if (!found.projectors.empty()) out.projector_file = found.projectors.front();
  return out;
}

}  // namespace kestrane
