#pragma once
// Menu entries as the desktop reads them: desktop-file-validate's verdict, the values GLib
// takes from them, and what a GLib desktop starts for them.
#include <glib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_under_test.h"
#include "tests/support/patience.h"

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

// Makes `program` a stand-in that prints the arguments it was started with, its own path
// first, one a line, and then "end of arguments".
inline void makeArgumentPrinter(const std::filesystem::path& program) {
  std::filesystem::remove(program);
  std::ofstream(program) << "#!/bin/sh\nprintf 'argument: %s\\n' \"$0\" \"$@\"\n"
                         << "echo 'end of arguments'\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

// The arguments a GLib desktop starts the entry with: `gio launch`, which loads it as menus
// do (g_desktop_app_info_new_from_filename) and starts it, here without a session bus, with
// the entry's program an argument printer. What gio said instead when it started nothing.
inline std::vector<std::string> argumentsLaunchedBy(const std::filesystem::path& entry) {
  ChildUnderTest gio("/usr/bin/gio", {"launch", entry.string()}, base_environment());
  // The printer holds gio's output open until it has printed everything.
  if (!gio.wait_for_stdout("end of arguments\n", PATIENCE)) {
    gio.wait_exit(PATIENCE);
    return {"gio launch started nothing: " + gio.stderr_text()};
  }
  std::vector<std::string> arguments;
  std::istringstream lines(gio.stdout_text());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("argument: ", 0) == 0) arguments.push_back(line.substr(10));
  }
  const auto status = gio.wait_exit(PATIENCE);
  if (status != 0)
    arguments.push_back("gio launch ended with " + std::to_string(status.value_or(-1)));
  return arguments;
}

}  // namespace kestrane::testing
