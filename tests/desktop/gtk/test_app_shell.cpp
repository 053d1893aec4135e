// The GTK shell in this process against the real controller, a fake backend program and
// scripted setup runs, read back through the widget tree.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "backend/common/json.h"
#include "desktop/app/setup_details.h"
#include "desktop/installer/setup_diagnostics.h"
#include "desktop/platform/byte_count.h"
#include "tests/desktop/gtk/screen_look.h"
#include "tests/desktop/gtk/shell_fixture.h"

namespace kestrane {
namespace {

using namespace kestrane::testing;

// A manifest the fake bundle accepts, with nothing installed: start-up offers the setup.
std::string offerManifest(std::int64_t* totalArchiveBytes = nullptr,
                          std::string* freeSpace = nullptr) {
  // The optional out values are taken from the same JSON that is returned, so expected messages
  // follow the fixture when its sizes change. Either pointer may be null.
  Json manifest = goodManifestJson();
  std::int64_t total = 0;
  for (const auto& payload : manifest["payloads"]) {
    total += payload["archive_size_bytes"].get<std::int64_t>();
  }
  if (totalArchiveBytes) *totalArchiveBytes = total;
  if (freeSpace) {
    *freeSpace = fileStyleByteCount(manifest["minimum_free_space_bytes"].get<std::int64_t>());
  }
  return json_dumps(manifest);
}

struct OfferHarness : ShellHarness {
  OfferHarness() {
    // The manifest has to be in the bundle before the launch, because start-up decides from it
    // which screen to show.
    world.installManifest(offerManifest());
    launchToOutcome();
    waitForTitle("Set Up Kestrane");
  }
  // Continue, then the first progress screen.
  ScriptedSetup& startSetup() {
    click(visible(), "Continue");
    // Waiting for the progress screen comes first: the click alone doesn't guarantee that the job
    // is already in the list.
    EXPECT_TRUE(waitForTitle("Setting up Kestrane"));
    return *jobs.back();
  }
};

// Walks the model depth first: an item's own label comes before the labels inside it. A section
// without a label adds only its items, so the result reads like the menus from top to bottom.
std::vector<std::string> menuLabels(GMenuModel* model) {
  std::vector<std::string> labels;
  for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
    gchar* label = nullptr;
    // The string is a fresh copy that has to be freed. An item without a label returns false and
    // leaves the pointer null.
    if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) {
      labels.push_back(label);
      g_free(label);
    }
    for (const char* link : {G_MENU_LINK_SECTION, G_MENU_LINK_SUBMENU}) {
      if (GMenuModel* inner = g_menu_model_get_item_link(model, i, link)) {
        for (auto& text : menuLabels(inner)) labels.push_back(text);
        // Following a link gives a new reference, which is dropped once the recursion has copied
        // the labels.
        g_object_unref(inner);
      }
    }
  }
  return labels;
}

std::string clipboardText() {
  // This call runs the GTK loop until the text arrives, so other pending events may be handled
  // meanwhile. It returns null when the clipboard holds no text.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string copy = text ? text : "";
  g_free(text);
  return copy;
}

std::string dialogText(GtkDialog* dialog) {
  gchar* text = nullptr;
  // Reading a string property makes a copy, which the caller frees.
  g_object_get(dialog, "secondary-text", &text, nullptr);
  std::string copy = text ? text : "";
  g_free(text);
  return copy;
}

// Where `widget` lies in its window.
GdkRectangle placeOf(GtkWidget* widget) {
  GtkAllocation size;
  gtk_widget_get_allocation(widget, &size);
  int x = 0, y = 0;
  // The allocation's own x and y may count from a parent's GdkWindow, so only its size is used and
  // the position is translated to the toplevel.
  gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &x, &y);
  return {x, y, size.width, size.height};
}

// Waits until the window has painted a frame after now.
void waitForPaint(GtkWidget* window) {
  // The window must already be realized to have a frame clock. The handler writes to this local,
  // so it is disconnected before the function returns.
  int painted = 0;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
  const gulong handler = g_signal_connect_swapped(
      clock, "after-paint", G_CALLBACK(+[](int* count) { ++*count; }), &painted);
  // Asks for a frame even if nothing on the window has changed; otherwise the wait could run into
  // its time limit.
  gtk_widget_queue_draw(window);
  EXPECT_TRUE(pumpUntil([&] { return painted > 0; }));
  g_signal_handler_disconnect(clock, handler);
}

// Shrinks the app's window to its smallest size.
void shrinkToSmallest(ShellHarness& h) {
  GtkWidget* window = GTK_WIDGET(h.shell->window());
  // A resize is only a request that takes effect later, hence the wait for the allocated size. The
  // assertion ends just this helper, and the test goes on with the failure recorded.
  gtk_window_resize(h.shell->window(), WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);
  ASSERT_TRUE(pumpUntil([&] {
    return gtk_widget_get_allocated_width(window) == WINDOW_MIN_WIDTH &&
           gtk_widget_get_allocated_height(window) == WINDOW_MIN_HEIGHT;
  })) << gtk_widget_get_allocated_width(window)
      << "x" << gtk_widget_get_allocated_height(window);
}

// The window (or dialog) as drawn now, saved in the test's output folder as `name`.png: what
// keeps it from reading as a screen with a title, text and `buttons` buttons, or empty.
std::string lookAtWindow(GtkWidget* window, const std::string& name, std::size_t buttons,
                         bool onBlack = true) {
  // Without a fresh frame the picture could still show the previous screen.
  waitForPaint(window);
  GdkWindow* drawn = gtk_widget_get_window(window);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(drawn, 0, 0, gdk_window_get_width(drawn),
                                               gdk_window_get_height(drawn));
  if (!shot) return "no screenshot of " + name;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // One folder per test keeps equal names apart: two tests here save a picture called "offer".
  const fs::path folder = fs::path(KESTRANE_TEST_OUTPUT) / test->name();
  fs::create_directories(folder);
  const fs::path file = folder / (name + ".png");
  // Saved before it is judged, so a failing test leaves its picture behind. An error while saving
  // is ignored and doesn't affect the verdict.
  gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
  const std::string problems = screenProblems(shot, buttons, onBlack);
  // The pixbuf belongs to the caller, and screenProblems has finished with it by now.
  g_object_unref(shot);
  return problems.empty() ? problems : problems + " in " + file.string();
}

TEST(AppShell, LaunchShowsTheWindowWithItsLaunchScreenAndMenus) {
  ShellHarness h;
  h.shell->launch();
  GtkWindow* window = h.shell->window();
  EXPECT_STREQ(gtk_window_get_title(window), "Kestrane");
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  EXPECT_EQ(width, WINDOW_WIDTH);
  EXPECT_EQ(height, WINDOW_HEIGHT);
  // No loop turn has run since launch(), so the outcome of start-up can't have replaced the launch
  // screen yet.
  ASSERT_EQ(h.visible(), h.shell->launchScreen());
  GtkWidget* spinner = findWidgetNamed(h.visible(), LAUNCH_SPINNER);
  ASSERT_NE(spinner, nullptr);
  EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(spinner)), "Loading Kestrane");
  gboolean spinning = FALSE;
  g_object_get(spinner, "active", &spinning, nullptr);
  EXPECT_TRUE(spinning);
  EXPECT_EQ(menuLabels(h.shell->menuBar()),
            (std::vector<std::string>{"Kestrane", "About Kestrane", "Acknowledgements...",
                                      "Quit Kestrane", "Edit", "Undo", "Redo", "Cut", "Copy",
                                      "Paste", "Select All"}));
  // The window and the About dialog carry the app's icon.
  EXPECT_NE(gtk_window_get_icon(window), nullptr);
  g_action_group_activate_action(G_ACTION_GROUP(h.application), "about", nullptr);
  GtkAboutDialog* about = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
      if (GTK_IS_ABOUT_DIALOG(item->data)) about = GTK_ABOUT_DIALOG(item->data);
    }
    // Frees the list cells only; the windows belong to GTK, and the dialog pointer stays good
    // until it is destroyed below.
    g_list_free(toplevels);
    return about != nullptr;
  }));
  GdkPixbuf* logo = gtk_about_dialog_get_logo(about);
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(logo), ABOUT_ICON_SIZE);
  gtk_widget_destroy(GTK_WIDGET(about));
  const std::pair<const char*, const char*> accels[] = {
      {"app.quit", "<Control>q"},        {"app.undo", "<Control>z"},
      {"app.redo", "<Shift><Control>z"}, {"app.cut", "<Control>x"},
      {"app.copy", "<Control>c"},        {"app.paste", "<Control>v"},
      {"app.select-all", "<Control>a"},
  };
  for (const auto& [action, accel] : accels) {
    gchar** set = gtk_application_get_accels_for_action(h.application, action);
    ASSERT_NE(set[0], nullptr) << action;
    guint key = 0, expectedKey = 0;
    GdkModifierType mods{}, expectedMods{};
    // Both sides are parsed and compared as key and modifiers, so "<Shift><Control>z" equals
    // "<Control><Shift>z" whatever spelling GTK returns.
    gtk_accelerator_parse(set[0], &key, &mods);
    gtk_accelerator_parse(accel, &expectedKey, &expectedMods);
    EXPECT_EQ(key, expectedKey) << action;
    EXPECT_EQ(mods, expectedMods) << action;
    g_strfreev(set);
  }
  g_action_group_activate_action(G_ACTION_GROUP(h.application), "quit", nullptr);
  // The fake workspace notes the request instead of ending the process, so the same shell can go
  // on to the window-closing check.
  EXPECT_EQ(h.workspace.calls, std::vector<std::string>{"terminate"});

  // Closing the window ends the app; the acknowledgements window, open or not, never keeps
  // it alive.
  h.workspace.calls.clear();
  g_action_group_activate_action(G_ACTION_GROUP(h.application), "acknowledgements", nullptr);
  gtk_window_close(window);
  // gtk_window_close only queues the close, so the request to terminate shows up after the loop
  // has run.
  EXPECT_TRUE(pumpUntil([&] { return !h.workspace.calls.empty(); }));
  EXPECT_EQ(h.workspace.calls, std::vector<std::string>{"terminate"});
}

TEST(AppShell, FromDownloadsABundleThatCannotCheckItselfShowsOnlyTheManualMoveScreen) {
  ShellHarness h(/*fromDownloads=*/true);
  h.world.installManifest(offerManifest());
  h.launchToOutcome();
  h.waitForTitle("Move Kestrane in Your File Manager");
  const auto labels = menuLabels(h.shell->menuBar());
  // The update entry must be missing, while the count of one for the acknowledgements proves that
  // the menu was read at all.
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Check for Updates..."), 0);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Acknowledgements..."), 1);
  EXPECT_EQ(buttonsOf(h.visible()),
            (std::vector<std::string>{"Show Kestrane in File Manager", "Open ~/.local/lib/kestrane",
                                      "Quit"}));
  // This start-up path ends at the move screen, before a backend is started.
  EXPECT_FALSE(h.controller->serverProcess());
  // Return answers the first button, which reveals this copy and quits.
  GtkWidget* first = gtk_window_get_default_widget(h.shell->window());
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(first)), "Show Kestrane in File Manager");
  ASSERT_TRUE(gtk_window_activate_default(h.shell->window()));
  // An activated button shows itself pressed for a moment before it clicks.
  ASSERT_TRUE(pumpUntil([&] { return h.workspace.calls.size() == 2; }));
  EXPECT_EQ(h.workspace.calls,
            (std::vector<std::string>{"reveal " + h.world.bundle.string(), "terminate"}));
}

TEST(AppShell, OfferCarriesTheExactMessageAndTwoOrThreeButtons) {
  std::int64_t total = 0;
  std::string freeSpace;
  // Called only for its two out values; the harnesses below make the manifest again for
  // themselves.
  offerManifest(&total, &freeSpace);
  const std::string message =
      "Kestrane needs a one-time download of about " + fileStyleByteCount(total) +
      " so it can run privately on this computer. Keep at least " + freeSpace +
      " free during setup. Kestrane will verify everything and open chat "
      "automatically when it is ready.";
  {
    // The inner scopes end one harness, with its application and worker threads, before the next
    // one starts.
    OfferHarness h;
    EXPECT_EQ(messageOf(h.visible()), message);
    EXPECT_EQ(buttonsOf(h.visible()), (std::vector<std::string>{"Continue", "Quit"}));
    click(h.visible(), "Quit");
    EXPECT_EQ(h.workspace.calls, std::vector<std::string>{"terminate"});
  }
  {
    ShellHarness h;
    KSSetupDiagnosticRecord record;
    record.stage = "downloading";
    record.errorMessage = "An earlier attempt stopped.";
    // Start-up looks for an earlier record when it builds the offer, so the record is saved before
    // the launch. It is what adds the third button.
    KSSetupDiagnosticsStore(h.world.support()).saveRecord(record);
    h.world.installManifest(offerManifest());
    h.launchToOutcome();
    h.waitForTitle("Set Up Kestrane");
    EXPECT_EQ(messageOf(h.visible()), message);
    EXPECT_EQ(buttonsOf(h.visible()),
              (std::vector<std::string>{"Continue", "Previous Setup Details...", "Quit"}));
    click(h.visible(), "Previous Setup Details...");
    ASSERT_NE(h.shell->detailsDialog(), nullptr);
    // The expected text comes from the record as read back from the store, not from the partly
    // filled one above, so it includes whatever saving changed.
    EXPECT_EQ(dialogText(h.shell->detailsDialog()),
              setupDetailsText(*KSSetupDiagnosticsStore(h.world.support()).loadLatestRecord()));
  }
}

// The manifest the build packs into the app bundle, with the build's version and runtime ABI:
// a fresh start offers the download of the pinned model file by its size.
TEST(AppShell, ThePackagedManifestOffersTheModelDownloadBySize) {
  ShellHarness h;
  const fs::path built = fs::path(KESTRANE_APP_BUNDLE) / "Contents";
  for (const char* file :
       {"Info.plist", "Resources/runtime-abi.txt", "Resources/installer-manifest.json"}) {
    // The three files go together: the manifest is matched against the version and runtime ABI
    // beside it, and the fixture's own values would not belong to the built manifest.
    fs::copy_file(built / file, h.world.bundle / "Contents" / file,
                  fs::copy_options::overwrite_existing);
  }
  h.launchToOutcome();
  ASSERT_TRUE(h.waitForTitle("Set Up Kestrane"));
  // The sizes are written out, not computed, so a different pinned model or space limit needs this
  // text changed too.
  EXPECT_EQ(messageOf(h.visible()),
            "Kestrane needs a one-time download of about 5.34 GB so it can run privately on this "
            "computer. Keep at least 12 GB free during setup. Kestrane will verify everything "
            "and open chat automatically when it is ready.");
  EXPECT_EQ(buttonsOf(h.visible()), (std::vector<std::string>{"Continue", "Quit"}));
}

TEST(AppShell, ReturnStartsSetupOnAnIndeterminateFirstProgressScreen) {
  OfferHarness h;
  GtkWidget* window = GTK_WIDGET(h.shell->window());
  shrinkToSmallest(h);
  EXPECT_EQ(lookAtWindow(window, "offer", 2), "");
  // Activating the default widget is what Return does, so this also proves that Continue is the
  // default button.
  ASSERT_TRUE(gtk_window_activate_default(h.shell->window()));
  ASSERT_TRUE(h.waitForTitle("Setting up Kestrane"));
  EXPECT_EQ(lookAtWindow(window, "progress", 1), "");
  EXPECT_EQ(h.jobs.size(), 1u);
  EXPECT_EQ(messageOf(h.visible()), "Starting the one-time setup...");
  ASSERT_NE(barOf(h.visible()), nullptr);
  EXPECT_TRUE(progressIsIndeterminate(barOf(h.visible())));
  EXPECT_EQ(buttonsOf(h.visible()), std::vector<std::string>{"Cancel"});
  EXPECT_EQ(h.controller->latestSetupStage(), "starting");
  // A second Continue while the run goes on makes no second installer.
  h.shell->startManagedSetup();
  // jobs grows whenever the shell asks for an installer, so an unchanged size means that the
  // second call was dropped.
  EXPECT_EQ(h.jobs.size(), 1u);
  // The script must end the run itself, since install() would otherwise wait for a next step. A
  // cancelled error leads back to the offer and not to the failure screen.
  h.jobs.back()->fail(std::make_exception_ptr(KSInstallerError::cancelled()));
  h.waitForTitle("Set Up Kestrane");
}

TEST(AppShell, ProgressUpdatesTheSameScreenInPlace) {
  OfferHarness h;
  ScriptedSetup& job = h.startSetup();
  // The pointers are kept for comparison: a rebuilt screen with the same text would pass the text
  // checks but not these.
  GtkWidget* screen = h.visible();
  GtkProgressBar* bar = barOf(screen);
  // The first step below is indeterminate and carries 0.9, yet the bar must still read 0.125, so
  // that fraction may not be written to it. The later steps show clamping: 1.7 becomes 1.0 and NaN
  // becomes 0.0.
  gtk_progress_bar_set_fraction(bar, 0.125);  // an indeterminate bar keeps whatever it shows
  struct Step {
    KSInstallerProgress progress;
    bool indeterminate;
    double fraction;
  } steps[] = {
      {progressOf(KSInstallerProgressPhase::checking, "Checking this computer", "Memory", 0.9,
                  true),
       true, 0.125},
      {progressOf(KSInstallerProgressPhase::downloading, "Downloading", "1 of 2", 0.25, false),
       false, 0.25},
      {progressOf(KSInstallerProgressPhase::downloading, "Downloading", "2 of 2", 0.5, false),
       false, 0.5},
      {progressOf(KSInstallerProgressPhase::extracting, "Unpacking", "big", 1.7, false), false,
       1.0},
      {progressOf(KSInstallerProgressPhase::extracting, "Unpacking", "odd",
                  std::numeric_limits<double>::quiet_NaN(), false),
       false, 0.0},
  };
  for (const auto& step : steps) {
    job.report(step.progress);
    // Waits on the detail because it differs in every step, while titles repeat: "Downloading"
    // comes twice, so waiting for that title could end before the second update.
    ASSERT_TRUE(pumpUntil([&] { return messageOf(h.visible()) == step.progress.detail; }));
    EXPECT_EQ(h.visible(), screen) << step.progress.detail;
    EXPECT_EQ(barOf(h.visible()), bar) << step.progress.detail;
    EXPECT_EQ(titleOf(screen), step.progress.title);
    EXPECT_EQ(progressIsIndeterminate(bar), step.indeterminate) << step.progress.detail;
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(bar), step.fraction) << step.progress.detail;
    EXPECT_EQ(h.controller->latestSetupStage(), phaseText(step.progress.phase));
  }
  job.fail(std::make_exception_ptr(KSInstallerError::cancelled()));
  h.waitForTitle("Set Up Kestrane");
}

TEST(AppShell, CancelReturnsToTheOfferAndContinueMakesANewInstaller) {
  OfferHarness h;
  h.startSetup();
  click(h.visible(), "Cancel");
  ASSERT_TRUE(h.waitForTitle("Set Up Kestrane"));
  EXPECT_FALSE(h.shell->setupRunning());
  // The user's own cancel is not a failure, so no diagnostic record is left that would add a
  // details button to the next offer.
  EXPECT_FALSE(fs::exists(h.world.support() / "Diagnostics/setup-latest.json"));
  ScriptedSetup& second = h.startSetup();
  // Each run gets a new job. The first pointer in the list belongs to a finished run and must not
  // be used any more.
  EXPECT_EQ(h.jobs.size(), 2u);
  second.fail(std::make_exception_ptr(KSInstallerError::cancelled()));
  h.waitForTitle("Set Up Kestrane");
}

TEST(AppShell, CancelDuringActivationIsIgnored) {
  OfferHarness h;
  ScriptedSetup& job = h.startSetup();
  // Set before the click, so the job counts the cancel but doesn't act on it.
  job.activate();
  job.report(
      progressOf(KSInstallerProgressPhase::activating, "Activating", "Moving files", 0.95, false));
  ASSERT_TRUE(pumpUntil([&] { return messageOf(h.visible()) == "Moving files"; }));
  click(h.visible(), "Cancel");
  // The count is read without pumping, so the button has to reach the job within the click itself.
  EXPECT_EQ(job.cancelRequests(), 1);
  job.report(
      progressOf(KSInstallerProgressPhase::finalValidation, "Checking", "Final check", 1, false));
  // A report sent after the click still arrives, which proves that the run survived it; a
  // cancelled job would have dropped the step.
  ASSERT_TRUE(pumpUntil([&] { return messageOf(h.visible()) == "Final check"; }));
  EXPECT_TRUE(h.shell->setupRunning());
  job.fail(std::make_exception_ptr(KSInstallerError::invalidModel("target", "bad file")));
  h.waitForTitle(SETUP_FAILED_TITLE);
}

TEST(AppShell, SetupFailureDetailsSayWhereTheRecordWasSavedOrWhySavingFailed) {
  const KSInstallerError error = KSInstallerError::downloadFailed("target", "curl said no");
  for (const bool saveable : {true, false}) {
    SCOPED_TRACE(saveable ? "saved" : "not saved");
    OfferHarness h;
    ScriptedSetup& job = h.startSetup();
    // This report gives the saved record its "downloading" stage. No wait is needed before the
    // failure, because the job runs its steps in order.
    job.report(
        progressOf(KSInstallerProgressPhase::downloading, "Downloading", "1 of 2", 0.3, false));
    if (!saveable) {
      // A plain file in the folder's place makes the save fail even for root, whom a permission
      // change would not stop.
      fs::remove_all(h.world.support() / "Diagnostics");
      writeFile(h.world.support() / "Diagnostics", "a file where the folder goes");
    }
    job.fail(std::make_exception_ptr(error));
    ASSERT_TRUE(h.waitForTitle(SETUP_FAILED_TITLE));
    EXPECT_EQ(messageOf(h.visible()), error.userFacingMessage());
    EXPECT_EQ(buttonsOf(h.visible()), (std::vector<std::string>{"Retry", "Details..."}));
    const std::string shot = saveable ? "saved" : "not-saved";
    shrinkToSmallest(h);
    EXPECT_EQ(lookAtWindow(GTK_WIDGET(h.shell->window()), shot + "-error", 2), "");
    const std::string details = h.shell->lastDiagnostics();
    if (saveable) {
      const fs::path latest = h.world.support() / "Diagnostics/setup-latest.json";
      EXPECT_TRUE(details.ends_with("\n\nSaved privately at:\n" + latest.string())) << details;
      EXPECT_NE(details.find("Stage: downloading"), std::string::npos) << details;
      EXPECT_TRUE(fs::exists(latest));
    } else {
      EXPECT_TRUE(details.starts_with(std::string(error.what()) +
                                      "\n\nKestrane could not save the persistent setup details: "))
          << details;
    }
    click(h.visible(), "Details...");
    ASSERT_NE(h.shell->detailsDialog(), nullptr);
    EXPECT_EQ(dialogText(h.shell->detailsDialog()), details);
    // The dialog has three buttons and the theme's own colours, so the checks for a black
    // background and button faces are turned off.
    EXPECT_EQ(lookAtWindow(GTK_WIDGET(h.shell->detailsDialog()), shot + "-details", 3, false), "");
    // Sends the response that a press on the button would send. Any response handled here also
    // closes the dialog, so its pointer is fetched again for each use.
    gtk_dialog_response(h.shell->detailsDialog(), DETAILS_COPY);
    EXPECT_EQ(clipboardText(), details);
    EXPECT_EQ(h.shell->detailsDialog(), nullptr);
  }
}

// Threads of this process now, and its address space in kB.
std::pair<std::size_t, long> threadsAndAddressSpace() {
  // Linux lists one entry per thread in this folder, so the distance between the iterators is the
  // thread count.
  const auto tasks = static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
  const std::string status = readFile("/proc/self/status");
  const std::size_t at = status.find("VmSize:");
  // The 7 is the length of "VmSize:". atol then skips the blanks and stops before the unit; a
  // missing line gives 0.
  return {tasks, at == std::string::npos ? 0 : std::atol(status.c_str() + at + 7)};
}

// Every Retry starts a start-up run and every Continue a setup run, each on a thread of its
// own: the threads of finished runs are joined, so their stacks do not pile up.
TEST(AppShell, RetriesLeaveTheThreadsAndTheAddressSpaceFlat) {
  OfferHarness h;
  // An assertion inside the lambda returns from the lambda only. The calls are therefore wrapped
  // in ASSERT_NO_FATAL_FAILURE, which ends the test at the first bad round.
  auto failAndRetry = [&] {
    ScriptedSetup& job = h.startSetup();
    job.fail(std::make_exception_ptr(KSInstallerError::downloadFailed("target", "cut")));
    ASSERT_TRUE(h.waitForTitle(SETUP_FAILED_TITLE));
    click(h.visible(), "Retry");
    ASSERT_TRUE(h.waitForTitle("Set Up Kestrane"));
  };
  // The first rounds bring GTK's and the allocator's own threads and caches up to size.
  for (int round = 0; round < 5; ++round) ASSERT_NO_FATAL_FAILURE(failAndRetry());
  const auto [threadsBefore, spaceBefore] = threadsAndAddressSpace();
  // Fifty rounds start a setup run and a start-up run each, about 100 threads. If their 8 MiB
  // stacks were kept, the address space would grow by about 800 MiB.
  for (int round = 0; round < 50; ++round) ASSERT_NO_FATAL_FAILURE(failAndRetry());
  const auto [threadsAfter, spaceAfter] = threadsAndAddressSpace();
  // One run's thread may still be on its way out; a kept thread holds an 8 MiB stack.
  EXPECT_LE(threadsAfter, threadsBefore + 2);
  // Both values are in kB, so the limit is 32 MiB, the size of four such stacks: room for ordinary
  // allocator growth but not for a leak in every round.
  EXPECT_LT(spaceAfter - spaceBefore, 32 * 1024) << spaceBefore << " kB, then " << spaceAfter;
}

TEST(AppShell, ErrorScreenRetriesAndItsDetailsFallBackToThePlaceholder) {
  OfferHarness h;
  h.shell->showFailure("Kestrane Could Not Start", "Something went wrong.", "");
  EXPECT_EQ(titleOf(h.visible()), "Kestrane Could Not Start");
  EXPECT_EQ(buttonsOf(h.visible()), (std::vector<std::string>{"Retry", "Details..."}));
  // Known text goes in first, so the check after Copy can tell a clipboard that was written from
  // one left untouched.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "something else", -1);
  click(h.visible(), "Details...");
  GtkDialog* dialog = h.shell->detailsDialog();
  ASSERT_NE(dialog, nullptr);
  gchar* heading = nullptr;
  g_object_get(dialog, "text", &heading, nullptr);
  EXPECT_STREQ(heading, "Kestrane Details");
  g_free(heading);
  EXPECT_EQ(dialogText(dialog), DETAILS_PLACEHOLDER);
  gtk_dialog_response(dialog, DETAILS_COPY);
  EXPECT_EQ(clipboardText(), "");

  // Show in File Manager reveals the diagnostics folder when no record was saved.
  click(h.visible(), "Details...");
  // The dialog is asked for again, because Copy closed the earlier one and its pointer is no
  // longer good.
  gtk_dialog_response(h.shell->detailsDialog(), DETAILS_REVEAL);
  EXPECT_EQ(h.workspace.calls,
            std::vector<std::string>{"reveal " + (h.world.support() / "Diagnostics").string()});

  click(h.visible(), "Retry");
  EXPECT_TRUE(h.waitForTitle("Set Up Kestrane"));
}

TEST(AppShell, AcknowledgementsOpenOneWindowOrTheErrorScreen) {
  OfferHarness h;
  auto open = [&] {
    g_action_group_activate_action(G_ACTION_GROUP(h.application), "acknowledgements", nullptr);
  };
  open();
  GtkWindow* window = h.shell->acknowledgementsWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_STREQ(gtk_window_get_title(window), "Kestrane Acknowledgements");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
  // The window is hidden and not destroyed, which is why the pointer can still be compared after
  // the next opening.
  gtk_window_close(window);  // hides it
  ASSERT_TRUE(pumpUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }));
  writeFile(h.notices(), "A new text that the open window does not take.\n");
  open();
  EXPECT_EQ(h.shell->acknowledgementsWindow(), window);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
  // Counts over every toplevel of the process, so a second window that the shell's accessor
  // doesn't return would be found too. g_strcmp0 accepts the null title of an untitled window.
  int windows = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next) {
    windows +=
        g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), "Kestrane Acknowledgements") == 0;
  }
  g_list_free(toplevels);
  EXPECT_EQ(windows, 1);
  EXPECT_EQ(titleOf(h.visible()), "Set Up Kestrane");

  for (const std::string broken : {"missing", "not utf-8"}) {
    // The window from above still exists, yet opening must now fail, so the file has to be looked
    // at on each opening and not just the first.
    fs::remove(h.notices());
    // In UTF-8 the byte e9 starts a three-byte character, but a newline follows, so the file
    // exists and still can't be decoded.
    if (broken == "not utf-8") writeFile(h.notices(), "caf\xe9\n");
    open();
    EXPECT_EQ(titleOf(h.visible()), "Acknowledgements Are Unavailable") << broken;
    EXPECT_EQ(messageOf(h.visible()), "This copy of Kestrane is missing its acknowledgements.");
    EXPECT_EQ(h.shell->lastDiagnostics(),
              "Contents/Resources/Legal/THIRD_PARTY_NOTICES.txt is missing or unreadable.");
  }
}

// Ctrl+Q pressed in `window`, as the X server hands a key press to GTK.
void pressControlQ(GtkWindow* window) {
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  // The physical key for q depends on the keyboard layout, so it is looked up. Without a match the
  // event carries key code 0 and only the key value.
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                    GDK_KEY_q, &keys, &count);
  GdkEvent* press = gdk_event_new(GDK_KEY_PRESS);
  // The event owns a reference to its window and drops it in gdk_event_free, so one has to be
  // added here. The window must be realized by now.
  press->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  press->key.send_event = TRUE;
  press->key.time = GDK_CURRENT_TIME;
  press->key.state = GDK_CONTROL_MASK;
  press->key.keyval = GDK_KEY_q;
  press->key.hardware_keycode = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
  // GTK 3 expects input events to name their device, and an event made by hand has none.
  gdk_event_set_device(
      press, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  g_free(keys);
  // Delivered straight to the widget and handled before the call returns, so callers can check the
  // effect without pumping and the window needs no focus.
  gtk_widget_event(GTK_WIDGET(window), press);
  gdk_event_free(press);
}

// Every window of the app answers the app's shortcuts: Ctrl+Q quits from each. Closing one
// of the others does not quit; closing the main window does, while they are open.
TEST(AppShell, CtrlQAndTheCloseRulesHoldInEveryWindow) {
  OfferHarness h;
  g_action_group_activate_action(G_ACTION_GROUP(h.application), "acknowledgements", nullptr);
  g_action_group_activate_action(G_ACTION_GROUP(h.application), "about", nullptr);
  h.shell->showFailure("Kestrane Could Not Start", "Something went wrong.", "details");
  // The Details alert opens last because it is modal and would hold back input to the windows
  // opened before it.
  click(h.visible(), "Details...");
  const std::pair<const char*, GtkWindow*> windows[] = {
      {"main", h.shell->window()},
      {"acknowledgements", h.shell->acknowledgementsWindow()},
      {"about", h.shell->aboutDialog()},
      {"details", GTK_WINDOW(h.shell->detailsDialog())},
  };
  for (const auto& [name, window] : windows) {
    SCOPED_TRACE(name);
    ASSERT_NE(window, nullptr);
    // A window has no GdkWindow to put into the key event until it is on screen.
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    // Cleared in each round, so a shortcut that worked in one window can't hide one that fails in
    // the next.
    h.workspace.calls.clear();
    pressControlQ(window);
    EXPECT_EQ(h.workspace.calls, std::vector<std::string>{"terminate"});
  }

  // The Details alert is modal: it goes first. Closing the other windows only hides them.
  h.workspace.calls.clear();
  gtk_dialog_response(h.shell->detailsDialog(), DETAILS_CLOSE);
  for (GtkWindow* other : {h.shell->acknowledgementsWindow(), h.shell->aboutDialog()}) {
    gtk_window_close(other);
    ASSERT_TRUE(pumpUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(other)); }));
  }
  // Each close has taken effect by now, since the loop waited for the window to vanish, so a wrong
  // request to quit would already be in the list.
  EXPECT_EQ(h.workspace.calls, std::vector<std::string>{});
  gtk_window_close(h.shell->window());
  ASSERT_TRUE(pumpUntil([&] { return !h.workspace.calls.empty(); }));
  EXPECT_EQ(h.workspace.calls, std::vector<std::string>{"terminate"});
}

TEST(AppShell, NoticesOfEightyColumnsFitTheAcknowledgementsWindow) {
  OfferHarness h;
  std::string eighty;
  while (eighty.size() < 80) eighty += "Permission is granted ";
  // The sentence is 22 characters long, so four copies make 88 and the cut leaves exactly 80.
  eighty.resize(80);
  // Written before the first opening, because the window is reused and would not take a later
  // text. The long line follows the real notices, so both are measured.
  writeFile(h.notices(),
            readFile(fs::path(KESTRANE_BUNDLE_RESOURCES) / "Legal/THIRD_PARTY_NOTICES.txt") +
                eighty + "\n");
  g_action_group_activate_action(G_ACTION_GROUP(h.application), "acknowledgements", nullptr);
  GtkWindow* window = h.shell->acknowledgementsWindow();
  ASSERT_NE(window, nullptr);
  waitForPaint(GTK_WIDGET(window));
  // The width has to be the fixed one: if a long line could widen the window, the check for
  // wrapping would prove nothing.
  EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(window)), ACKNOWLEDGEMENTS_WIDTH);
  // This relies on the nesting of the window: a scroller as its child and the text view as the
  // scroller's child. A box in between would break both casts.
  GtkWidget* scroller = gtk_bin_get_child(GTK_BIN(window));
  GtkTextView* text = GTK_TEXT_VIEW(gtk_bin_get_child(GTK_BIN(scroller)));
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(text);
  // Every line of the file is one line on screen: none wraps.
  for (int line = 0; line < gtk_text_buffer_get_line_count(buffer); ++line) {
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_line(buffer, &at, line);
    // On an empty line the iterator already stands at the end. Moving on from there would measure
    // a different line.
    if (gtk_text_iter_ends_line(&at)) continue;
    // Goes to the end of the first row as displayed. If the line wraps, that spot lies inside the
    // line and the next check fails.
    gtk_text_view_forward_display_line_end(text, &at);
    EXPECT_TRUE(gtk_text_iter_ends_line(&at)) << "line " << line + 1 << " wraps";
  }
}

TEST(AppShell, EveryScreenFitsTheSmallestWindow) {
  OfferHarness h;
  GtkWidget* window = GTK_WIDGET(h.shell->window());
  // Shrunk once for all three screens. One that asked for more room would push its parts past the
  // minimum size used in the checks below.
  shrinkToSmallest(h);
  struct Screen {
    std::string name;
    std::function<void()> show;
    std::size_t buttons;
  } screens[] = {
      {"offer", [] {}, 2},
      {"progress", [&] { h.shell->showSetupProgress("Downloading", "1 of 2", false, 0.4); }, 1},
      {"error",
       [&] {
         std::string message = "A long failure. ";
         // Eighty sentences of 46 characters plus the 16 at the start make 3696 characters, far
         // more than the window can show, yet the title and buttons must stay in view.
         for (int i = 0; i < 80; ++i) message += "Every word of it wraps onto yet another line. ";
         h.shell->showFailure("Kestrane Could Not Start", message, "details");
       },
       2},
  };
  for (const auto& screen : screens) {
    SCOPED_TRACE(screen.name);
    screen.show();
    // Layout is done before painting, so after this wait the positions belong to the screen just
    // shown.
    waitForPaint(window);
    for (const char* part : {STATUS_TITLE, STATUS_MESSAGE, STATUS_BUTTONS}) {
      const GdkRectangle place = placeOf(findWidgetNamed(h.visible(), part));
      EXPECT_GE(place.x, 0) << part;
      EXPECT_GE(place.y, 0) << part;
      EXPECT_LE(place.x + place.width, WINDOW_MIN_WIDTH) << part;
      EXPECT_LE(place.y + place.height, WINDOW_MIN_HEIGHT) << part;
      // A part squeezed to nothing would pass all the limits above.
      EXPECT_GT(place.height, 0) << part;
    }
    EXPECT_LE(placeOf(findWidgetNamed(h.visible(), STATUS_MESSAGE)).width, MESSAGE_MAX_WIDTH);
    // Of the three screens only the progress one has a bar, and its width is fixed, whatever the
    // window's size.
    if (GtkProgressBar* bar = barOf(h.visible())) {
      EXPECT_EQ(placeOf(GTK_WIDGET(bar)).width, PROGRESS_BAR_WIDTH);
    }
    // The window as drawn: light text on black, the title over more text and the buttons.
    EXPECT_EQ(lookAtWindow(window, screen.name, screen.buttons), "");
  }
}

TEST(StatusView, HoldsOnlyWhatItIsGiven) {
  const fs::path icon = fs::path(KESTRANE_BUNDLE_RESOURCES) / "Kestrane.svg";
  StatusView bare = makeStatusView(icon, "Title", "Message", {}, std::nullopt);
  // A new widget starts with a floating reference that a container would normally take. There is
  // none here, so the test takes it and frees the view with the unref.
  g_object_ref_sink(bare.root);
  // Three children are the bare minimum; the button row and the bar add one each, which gives the
  // five counted below.
  EXPECT_EQ(childrenOf(findWidgetNamed(bare.root, STATUS_STACK)).size(), 3u);
  EXPECT_EQ(bare.bar, nullptr);
  EXPECT_EQ(findWidgetNamed(bare.root, STATUS_BUTTONS), nullptr);
  g_object_unref(bare.root);

  struct Case {
    double given, shown;
  } cases[] = {
      {1.7, 1.0}, {-0.3, 0.0}, {std::numeric_limits<double>::quiet_NaN(), 0.0}, {0.42, 0.42}};
  // The bar has to show a number for any input. NaN needs care of its own, because its comparisons
  // are false and a plain clamp to 0 and 1 would let it through.
  for (const auto& c : cases) {
    StatusView view = makeStatusView(icon, "T", "M", {{"Cancel", [] {}}}, StatusProgress{c.given});
    g_object_ref_sink(view.root);
    ASSERT_NE(view.bar, nullptr);
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(view.bar), c.shown) << c.given;
    EXPECT_EQ(childrenOf(findWidgetNamed(view.root, STATUS_STACK)).size(), 5u);
    g_object_unref(view.root);
  }
}

}  // namespace
}  // namespace kestrane
