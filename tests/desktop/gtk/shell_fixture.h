/*
 * A test queues steps on the GTK thread; ScriptedSetup::install takes them one by one on the setup
 * worker and hands progress to the shell, and the test reads the result back from the widgets.
 * Since results cross threads through the GTK loop, a test acts, pumps until the change shows, and
 * then asks for the visible screen again, because the old one may have been replaced. ShellHarness
 * builds the parts in dependency order and takes them down in an order of its own.
 */
#pragma once
// The GTK shell in this process: a GtkApplication, the GTK thread as the main thread, the
// real shell and controller over a throw-away app bundle, a fake workspace and scripted
// setup runs. Tests pump the GTK loop until what they wait for has happened.

#include <gtk/gtk.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/app/app_controller.h"
#include "desktop/app/gtk/app_shell.h"
#include "desktop/app/gtk/gtk_main_thread.h"
#include "desktop/app/gtk/setup_job.h"
#include "desktop/app/gtk/status_view.h"
#include "desktop/installer/installer_error.h"
#include "tests/desktop/app/app_fixture.h"

namespace kestrane::testing {

// GTK is set up once per test program, before any test: every program that includes this
// drives widgets.
class GtkEnvironment : public ::testing::Environment {
 public:
  // Unlike gtk_init, gtk_init_check returns false when there is no display, so this becomes a test
  // failure instead of ending the process.
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display"; }
};
// GoogleTest takes ownership of the environment. As an inline variable it is registered once per
// program during static initialisation, however many source files include this header.
inline const auto* const gtkEnvironment = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

// Runs the GTK loop until `done` holds; false when EVENT_LIMIT passed first.
inline bool pumpUntil(const std::function<bool()>& done) {
  // The timer writes to this local through a pointer, so the timer must be gone before the
  // function returns. It also wakes the blocking loop below when nothing else happens.
  bool expired = false;
  const guint limit = g_timeout_add_seconds(
      static_cast<guint>(EVENT_LIMIT.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  // An expired timer has already removed itself by its return value, and removing its id a second
  // time would make GLib complain.
  if (!expired) g_source_remove(limit);
  // The condition is asked once more, so one that came true in the same turn as the time limit
  // still counts. It runs once per loop turn and should have no side effects.
  return done();
}

// Runs whatever is ready now (idle work included) without waiting for more.
inline void drainLoop() {
  // FALSE makes the call return at once when nothing is ready. A source that is always ready would
  // keep this loop going for ever.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

inline std::string labelText(GtkWidget* screen, const char* name) {
  GtkWidget* label = screen ? findWidgetNamed(screen, name) : nullptr;
  return label ? gtk_label_get_text(GTK_LABEL(label)) : std::string("(none)");
}
inline std::string titleOf(GtkWidget* screen) { return labelText(screen, STATUS_TITLE); }
inline std::string messageOf(GtkWidget* screen) { return labelText(screen, STATUS_MESSAGE); }

inline std::vector<GtkWidget*> childrenOf(GtkWidget* container) {
  std::vector<GtkWidget*> widgets;
  // A null or childless widget gives an empty list, so buttonsOf and click also work on a screen
  // without a button row.
  if (!container || !GTK_IS_CONTAINER(container)) return widgets;
  GList* children = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* child = children; child; child = child->next) {
    widgets.push_back(GTK_WIDGET(child->data));
  }
  // The caller owns the list cells but not the widgets. The returned pointers are borrowed and
  // hold only while the container keeps its children.
  g_list_free(children);
  return widgets;
}

inline std::vector<std::string> buttonsOf(GtkWidget* screen) {
  std::vector<std::string> titles;
  for (GtkWidget* button : childrenOf(screen ? findWidgetNamed(screen, STATUS_BUTTONS) : nullptr)) {
    titles.push_back(gtk_button_get_label(GTK_BUTTON(button)));
  }
  return titles;
}

inline void click(GtkWidget* screen, const std::string& title) {
  for (GtkWidget* button : childrenOf(screen ? findWidgetNamed(screen, STATUS_BUTTONS) : nullptr)) {
    if (title == gtk_button_get_label(GTK_BUTTON(button))) {
      gtk_button_clicked(GTK_BUTTON(button));
      // The click runs its handlers before it returns, and they may replace the screen, so the
      // remaining widget pointers must not be used after it.
      return;
    }
  }
  ADD_FAILURE() << "no button " << title;
}

inline GtkProgressBar* barOf(GtkWidget* screen) {
  GtkWidget* bar = screen ? findWidgetNamed(screen, STATUS_PROGRESS) : nullptr;
  return bar ? GTK_PROGRESS_BAR(bar) : nullptr;
}

// One scripted setup run: install() reports what the test sends and ends as the test says;
// cancel() ends it with `cancelled` unless the run has reached activation.
class ScriptedSetup final : public SetupJob {
 public:
  using Step = std::function<KSInstalledModels(const InstallerProgressCallback&)>;

  // Runs one queued step per round. A step that returns models with an empty target only reported
  // something, so the loop waits for the next; a filled target ends the run with success and an
  // exception ends it with that error. Two reports and a succeed() take three rounds.
  KSInstalledModels install(const InstallerProgressCallback& progress) override {
    for (;;) {
      Step step;
      {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return cancelled_ || !steps_.empty(); });
        // Cancellation is looked at before the queue, so steps still waiting when the run is
        // cancelled are never run.
        if (cancelled_) throw KSInstallerError::cancelled();
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      // The step runs without the lock, so the test thread can queue more steps or cancel while a
      // progress callback is still busy.
      KSInstalledModels models = step(progress);
      if (!models.target.empty()) return models;
    }
  }
  void cancel() override {
    std::lock_guard guard(lock_);
    // Counted even when activation makes the request ineffective, so a test can see that the click
    // got through to the job.
    cancelRequests_++;
    if (!activating_) cancelled_ = true;
    changed_.notify_all();
  }

  // Test side.
  void report(KSInstallerProgress progress) {
    push([progress](const InstallerProgressCallback& report) {
      report(progress);
      return KSInstalledModels{};
    });
  }
  // Call this before the cancel it should defeat; it does not undo an earlier one. No wake-up is
  // needed, because install() doesn't wait on this flag.
  void activate() {
    std::lock_guard guard(lock_);
    activating_ = true;
  }
  // The exception pointer carries the error to the worker thread, where it is thrown out of
  // install().
  void fail(std::exception_ptr error) {
    push([error](const InstallerProgressCallback&) -> KSInstalledModels {
      std::rethrow_exception(error);
    });
  }
  // The models need a non-empty target, or install() takes them for a mere report and goes on
  // waiting.
  void succeed(KSInstalledModels models) {
    push([models](const InstallerProgressCallback&) { return models; });
  }
  int cancelRequests() {
    std::lock_guard guard(lock_);
    return cancelRequests_;
  }

 private:
  void push(Step step) {
    std::lock_guard guard(lock_);
    steps_.push_back(std::move(step));
    changed_.notify_all();
  }
  // Guards the step queue, both flags and the request count, which the test thread and the worker
  // share.
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Step> steps_;
  bool activating_ = false;
  bool cancelled_ = false;
  int cancelRequests_ = 0;
};

inline KSInstallerProgress progressOf(KSInstallerProgressPhase phase, std::string title,
                                      std::string detail, double fraction, bool indeterminate) {
  KSInstallerProgress progress;
  progress.phase = phase;
  progress.title = std::move(title);
  progress.detail = std::move(detail);
  // Stored as given, so a test can send 1.7 or NaN and see what the progress bar makes of it.
  progress.fraction = fraction;
  progress.isIndeterminate = indeterminate;
  return progress;
}

class ShellHarness {
 public:
  // `fromDownloads`: the bundle lies in the user's Downloads folder.
  explicit ShellHarness(bool fromDownloads = false,
                        std::chrono::milliseconds firstLoadLimit = FIRST_LOAD_LIMIT)
      : world(fs::path(KESTRANE_FAKE_BACKEND)) {
    // The bundle stays where it is; the Downloads path is pointed at its parent folder instead.
    world.paths.downloads =
        fromDownloads ? world.bundle.parent_path() : world.temp.path() / "home/Downloads";
    fs::create_directories(world.bundle / "Contents/Resources/Legal");
    fs::copy_file(fs::path(KESTRANE_BUNDLE_RESOURCES) / "Kestrane.svg",
                  world.bundle / "Contents/Resources/Kestrane.svg");
    writeFile(notices(), "Kestrane Acknowledgements\nSome library - MIT License\n");
    // Without uniqueness the application claims no shared name, so test programs running side by
    // side don't hand their activations to each other.
    application = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    GError* error = nullptr;
    // Registration runs the application's startup, which has to happen before GTK windows are
    // added to it.
    EXPECT_TRUE(g_application_register(G_APPLICATION(application), nullptr, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
    mainThread = std::make_unique<GtkMainThread>();
    ShellOptions options;
    options.makeSetupJob = [this](const KSLoadedManifest&, const fs::path&, const fs::path&,
                                  const std::string&) {
      auto job = std::make_unique<ScriptedSetup>();
      // The pointer is noted before ownership passes to the shell. Use it only while its run is
      // going on.
      jobs.push_back(job.get());
      return job;
    };
    options.openUri = [this](const std::string& uri) { openedOutside.push_back(uri); };
    options.firstLoadLimit = firstLoadLimit;
    shell = std::make_unique<AppShell>(application, *mainThread, workspace, std::move(options));
    controller = std::make_unique<AppController>(
        AppServices{*shell, *mainThread, workspace, codeSigning}, world.paths);
    // The controller needs the shell when it is constructed and the shell needs the controller, so
    // the second link is made afterwards.
    shell->attach(*controller);
  }
  // The workers are joined while the shell and controller they serve still exist. The controller
  // goes before the shell it refers to, and the last drain runs whatever teardown work is still
  // queued in the loop.
  ~ShellHarness() {
    shell->applicationWillTerminate();
    mainThread->shutdown();
    shell->joinSetupWorkers();
    controller.reset();
    shell.reset();
    g_object_unref(application);
    drainLoop();
  }

  fs::path notices() const {
    return world.bundle / "Contents/Resources/Legal/THIRD_PARTY_NOTICES.txt";
  }
  GtkWidget* visible() const { return shell->visibleScreen(); }
  // Launches and waits for the first screen after the launch screen.
  void launchToOutcome() {
    shell->launch();
    // A failed assertion leaves only this function, not the calling test, so callers still check
    // the title they expect.
    ASSERT_TRUE(pumpUntil([&] { return visible() != shell->launchScreen(); }));
  }
  bool waitForTitle(const std::string& title) {
    const bool seen = pumpUntil([&] { return titleOf(visible()) == title; });
    EXPECT_TRUE(seen) << "waited for \"" << title << "\", the window shows \"" << titleOf(visible())
                      << "\": " << messageOf(visible());
    return seen;
  }

  // Members are destroyed in reverse order, so the temporary folder outlives everything that uses
  // its paths. The main thread object and the fakes likewise come before the shell and controller
  // that refer to them.
  AppWorld world;
  GtkApplication* application = nullptr;
  std::unique_ptr<GtkMainThread> mainThread;
  FakeWorkspace workspace;
  FakeCodeSigning codeSigning;
  std::vector<ScriptedSetup*> jobs;  // owned by the shell while they run
  std::vector<std::string> openedOutside;
  std::unique_ptr<AppShell> shell;
  std::unique_ptr<AppController> controller;
};

}  // namespace kestrane::testing
