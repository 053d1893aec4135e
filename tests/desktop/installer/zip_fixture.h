#pragma once
// Test archives made with Debian's zip: files written into a folder and zipped by name
// (no directory entries unless listed), then renamed with zipnote where a name cannot exist
// on disk ("..", names differing only in case).
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_under_test.h"
#include "tests/support/patience.h"

namespace kestrane::testing {

struct ZipLayout {
  std::map<std::string, std::string> files;     // archive name -> content ("" with a trailing
                                                // "/" in the name: a folder entry)
  std::vector<std::string> zipOptions;          // such as "-y" or "-P", "secret"
  std::map<std::string, std::string> symlinks;  // archive name -> link target
  std::vector<std::pair<std::string, std::string>> renames;
};

inline std::string runTool(const std::string& script, const std::string& input = "") {
  ChildUnderTest tool("/bin/sh", {"-c", script}, base_environment());
  if (!input.empty()) tool.write_stdin(input);
  tool.close_stdin();
  auto status = tool.wait_exit(PATIENCE);
  if (status != 0) return "failed: " + tool.stderr_text();
  return "";
}

inline std::string quoteShell(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Writes `archive`, building it in `work`. Returns "" or what went wrong.
inline std::string makeZip(const std::filesystem::path& work, const std::filesystem::path& archive,
                           const ZipLayout& layout) {
  namespace fs = std::filesystem;
  fs::path source = work / "zip-source";
  fs::create_directories(source);
  std::string names;
  for (const auto& [name, content] : layout.files) {
    fs::path path = source / name;
    if (!name.empty() && name.back() == '/') {
      fs::create_directories(path);
    } else {
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << content;
    }
    names += name + "\n";
  }
  for (const auto& [name, target] : layout.symlinks) {
    fs::create_directories((source / name).parent_path());
    fs::create_symlink(target, source / name);
    names += name + "\n";
  }
  std::string options;
  for (const std::string& option : layout.zipOptions) options += " " + quoteShell(option);
  std::string failure = runTool("cd " + quoteShell(source.string()) + " && zip -q -D" + options +
                                    " " + quoteShell(archive.string()) + " -@",
                                names);
  if (!failure.empty() || layout.renames.empty()) return failure;
  std::string notes;
  for (const auto& [from, to] : layout.renames) {
    notes += "@ " + from + "\n@=" + to + "\n@ (comment above this line)\n";
  }
  notes += "@ (zip file comment below this line)\n";
  return runTool("zipnote -w " + quoteShell(archive.string()), notes);
}

}  // namespace kestrane::testing
