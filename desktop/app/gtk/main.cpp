// The Kestrane desktop app: one GTK window over the app's core.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <memory>

#include "desktop/app/app_controller.h"
#include "desktop/app/bundle_contents.h"
#include "desktop/app/gtk/app_shell.h"
#include "desktop/app/gtk/gtk_main_thread.h"
#include "desktop/app/gtk/gtk_workspace.h"
#include "desktop/app/gtk/setup_job.h"

namespace {

using namespace kestrane;

struct App {
  std::unique_ptr<GtkMainThread> mainThread;
  std::unique_ptr<GtkWorkspace> workspace;
  std::unique_ptr<BundleContentsCheck> codeSigning;
  std::unique_ptr<AppShell> shell;
  std::unique_ptr<AppController> controller;
};

void activate(GtkApplication* application, gpointer data) {
  auto& app = *static_cast<App*>(data);
  if (app.shell) {
    gtk_window_present(app.shell->window());
    return;
  }
  AppPaths paths;
  try {
    paths = AppPaths::forCurrentProcess();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Kestrane: %s\n", error.what());
    g_application_quit(G_APPLICATION(application));
    return;
  }
  app.mainThread = std::make_unique<GtkMainThread>();
  app.workspace = std::make_unique<GtkWorkspace>(application);
  ShellOptions options;
  options.makeSetupJob = installerSetupJobs();
  options.openUri = GtkWorkspace::openUri;
  app.shell =
      std::make_unique<AppShell>(application, *app.mainThread, *app.workspace, std::move(options));
  app.codeSigning = std::make_unique<BundleContentsCheck>(paths.bundle.url);
  AppServices services{*app.shell, *app.mainThread, *app.workspace, *app.codeSigning};
  app.controller = std::make_unique<AppController>(std::move(services), std::move(paths));
  app.shell->attach(*app.controller);
  app.shell->launch();
}

gboolean quitOnSignal(gpointer application) {
  g_application_quit(G_APPLICATION(application));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  // A token written to a backend that has died must fail with EPIPE, not end the app.
  ::signal(SIGPIPE, SIG_IGN);
  App app;
  // One instance per desktop session (its D-Bus session bus): a second start hands its
  // activation to the running app, which brings its window forward, and ends with status 0
  // without starting anything. The copy a move starts replaces the app that moved it
  // (--gapplication-replace); the one replaced quits. Without a session bus every start is
  // an instance of its own.
  GtkApplication* application =
      gtk_application_new("org.kestrane.Kestrane", G_APPLICATION_ALLOW_REPLACEMENT);
  g_signal_connect(application, "activate", G_CALLBACK(activate), &app);
  g_signal_connect(application, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto& app = *static_cast<App*>(data);
                     if (app.shell) app.shell->applicationWillTerminate();
                   }),
                   &app);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, quitOnSignal, application);
  const int status = g_application_run(G_APPLICATION(application), argc, argv);
  // The loop has ended: workers waiting on it hear so, then they are joined, the setup runs
  // (which call into the controller) before the controller goes.
  if (app.mainThread) app.mainThread->shutdown();
  if (app.shell) app.shell->joinSetupWorkers();
  app.controller.reset();
  app.shell.reset();
  g_object_unref(application);
  return status;
}
