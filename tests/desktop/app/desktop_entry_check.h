#pragma once
// Menu entries as the desktop reads them: desktop-file-validate's verdict, and the program
// and icon GLib takes from them.
#include <glib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kestrane::testing {

// What desktop-file-validate says about `entry`: empty when it finds nothing to report.
inline std::string desktopEntryProblems(const std::filesystem::path& entry) {
  const gchar* argv[] = {"desktop-file-validate", entry.c_str(), nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                    nullptr, &out, &err, &status, &error)) {
    std::string said = std::string("desktop-file-validate: ") + error->message;
    g_error_free(error);
    return said;
  }
  std::string said = std::string(out ? out : "") + (err ? err : "");
  g_free(out);
  g_free(err);
  if (!g_spawn_check_wait_status(status, nullptr) && said.empty()) said = "refused";
  return said;
}

// A string value of the entry's main group, unescaped as GLib does; empty when absent.
inline std::string desktopEntryString(const std::filesystem::path& entry, const char* key) {
  GKeyFile* file = g_key_file_new();
  std::string value;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* text = g_key_file_get_string(file, "Desktop Entry", key, nullptr)) {
      value = text;
      g_free(text);
    }
  }
  g_key_file_free(file);
  return value;
}

// The command line the entry starts, split as GLib's launcher splits it: %% is a literal %,
// quoted arguments follow the shell's rules. Another field code ends up as "%<code>" in the
// list, which no test expects.
inline std::vector<std::string> desktopEntryCommand(const std::filesystem::path& entry) {
  const std::string exec = desktopEntryString(entry, "Exec");
  std::string line;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
    line.push_back(exec[i]);
  }
  std::vector<std::string> argv;
  gchar** parsed = nullptr;
  if (g_shell_parse_argv(line.c_str(), nullptr, &parsed, nullptr)) {
    for (gchar** arg = parsed; *arg; ++arg) argv.emplace_back(*arg);
    g_strfreev(parsed);
  }
  return argv;
}

}  // namespace kestrane::testing
