#include "desktop/app/gtk/gtk_workspace.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdio>

#include "desktop/app/app_relocator.h"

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

// The nearest folder that holds `item`: its parent, or further up when that is gone or is
// not a folder.
std::filesystem::path containingFolder(const std::filesystem::path& item) {
  std::filesystem::path folder = item.parent_path();
  for (; !folder.empty() && folder != folder.parent_path(); folder = folder.parent_path()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return folder;
  }
  return folder.empty() ? std::filesystem::path("/") : folder;
}

bool isFolder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens `folder` in the desktop's default application for folders. The handler is chosen by
// the folder type, not by what the path holds, so a file's own application is never started.
void openInFolderHandler(const std::filesystem::path& folder) {
  GAppInfo* handler = g_app_info_get_default_for_type("inode/directory", FALSE);
  if (!handler) {
    std::fprintf(stderr, "Kestrane: no application is set to open folders; could not show %s\n",
                 folder.c_str());
    return;
  }
  const std::string uri = fileUri(folder);
  GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
  GError* error = nullptr;
  if (!g_app_info_launch_uris(handler, &uris, nullptr, &error)) {
    std::fprintf(stderr, "Kestrane: could not open %s: %s\n", uri.c_str(), error->message);
    g_clear_error(&error);
  }
  g_object_unref(handler);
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
  if (!showItems(item)) openInFolderHandler(containingFolder(item));
}

void GtkWorkspace::openFolder(const std::filesystem::path& folder) {
  openInFolderHandler(isFolder(folder) ? folder : containingFolder(folder));
}

void GtkWorkspace::openApplication(const std::filesystem::path& bundle,
                                   std::function<void(OpenedApplication)> done) {
  // The copy runs in a session of its own with its own standard streams, and takes this
  // app's place as the one instance (this one quits once it sees the copy run) instead of
  // handing its start over to this one.
  OpenedApplication opened = openApplicationInstance(bundle, {"--gapplication-replace"});
  // It stays this process's child while this one runs: GLib reaps it should it end first.
  if (opened.pid) {
    g_child_watch_add(
        *opened.pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  }
  done(opened);
}

void GtkWorkspace::terminate() { g_application_quit(G_APPLICATION(application_)); }

}  // namespace kestrane
