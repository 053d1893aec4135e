#include "desktop/app/gtk/gtk_workspace.h"

#include <gio/gio.h>

#include <cstdio>

namespace kestrane {

namespace {

// How long the file manager may take to answer before the folder is opened instead; the
// actions that reveal then quit must hand the request over first.
constexpr int FILE_MANAGER_TIMEOUT_MS = 3000;

std::string fileUri(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text = uri ? uri : "";
  g_free(uri);
  return text;
}

bool showItems(const std::filesystem::path& item) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  const std::string uri = fileUri(item);
  const char* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, FILE_MANAGER_TIMEOUT_MS, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

void GtkWorkspace::openUri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::fprintf(stderr, "Kestrane: could not open %s: %s\n", uri.c_str(), error->message);
    g_clear_error(&error);
  }
}

void GtkWorkspace::revealInFileManager(const std::filesystem::path& item) {
  if (!showItems(item)) openFolder(item.parent_path());
}

void GtkWorkspace::openFolder(const std::filesystem::path& folder) { openUri(fileUri(folder)); }

void GtkWorkspace::openApplication(const std::filesystem::path& bundle,
                                   std::function<void(OpenedApplication)> done) {
  const std::string executable = (bundle / "Contents" / "MacOS" / "Kestrane").string();
  gchar* argv[] = {const_cast<gchar*>(executable.c_str()), nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  // GLib returns once the new program runs (an exec failure is reported here).
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                     &error)) {
    OpenedApplication failed;
    failed.error = error->message;
    g_clear_error(&error);
    done(failed);
    return;
  }
  g_child_watch_add(
      pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  OpenedApplication opened;
  opened.pid = pid;
  done(opened);
}

void GtkWorkspace::terminate() { g_application_quit(G_APPLICATION(application_)); }

}  // namespace kestrane
