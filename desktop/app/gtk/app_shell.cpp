/*
 * Puts the app's GTK window, menus and dialogs on screen and passes the user's choices on to the
 * controller or the workspace. launch() builds the menus and the window, then lets the controller
 * start; from then on status screens, setup progress and the chat take turns in the content_ area.
 * Setup runs on a worker thread, which changes widgets by posting to mainThread_, and setupJob_
 * names the run whose progress still counts. Chat views report back through events that are
 * checked against chat_.
 */
#include "desktop/app/gtk/app_shell.h"

#include <glib.h>

#include <cstdio>

#include "desktop/app/app_bundle.h"
#include "desktop/app/setup_details.h"
#include "desktop/installer/installer_error.h"
#include "desktop/installer/setup_diagnostics.h"
#include "desktop/platform/byte_count.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

constexpr const char* ACKNOWLEDGEMENTS_UNAVAILABLE = "Acknowledgements Are Unavailable";
constexpr const char* ACKNOWLEDGEMENTS_MISSING =
    "This copy of Kestrane is missing its acknowledgements.";
constexpr const char* ACKNOWLEDGEMENTS_DETAILS =
    "Contents/Resources/Legal/THIRD_PARTY_NOTICES.txt is missing or unreadable.";

// Keeps `field` pointing at `object` until GObject finalises it.
template <typename T>
void trackWeakly(T*& field, T* object) {
  // GObject writes null to the address of the field itself, so the old registration has to go
  // before the field changes, and a registration must not outlive the field.
  if (field) g_object_remove_weak_pointer(G_OBJECT(field), reinterpret_cast<gpointer*>(&field));
  field = object;
  if (field) g_object_add_weak_pointer(G_OBJECT(field), reinterpret_cast<gpointer*>(&field));
}

// The callable lives on the heap because the signal carries a plain pointer; GLib runs the second
// lambda to delete it when the handler goes away. The map takes its own reference to the action,
// so the local one is dropped.
void addAction(GActionMap* map, const char* name, std::function<void()> run) {
  GSimpleAction* action = g_simple_action_new(name, nullptr);
  g_signal_connect_data(
      action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
      }),
      new std::function<void()>(std::move(run)),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags(0));
  g_action_map_add_action(map, G_ACTION(action));
  g_object_unref(action);
}

void setAccel(GtkApplication* app, const char* action, const char* accel) {
  // GTK reads the array up to the null entry, and the call replaces any shortcuts the action
  // already had.
  const char* accels[] = {accel, nullptr};
  gtk_application_set_accels_for_action(app, action, accels);
}

std::string bundleString(const std::optional<InfoPlist>& info, const char* key) {
  // An unreadable plist and a missing key give the same word, so a failure record has text in
  // these places either way.
  if (!info) return "unknown";
  return info->string(key).value_or("unknown");
}

}  // namespace

std::string setupOfferMessage(std::int64_t totalBytes, const std::string& freeSpace) {
  return "Kestrane needs a one-time download of about " + fileStyleByteCount(totalBytes) +
         " so it can run privately on this computer. Keep at least " + freeSpace +
         " free during setup. Kestrane will verify everything and open chat automatically when "
         "it is ready.";
}

// The application, main thread and workspace are held without ownership, so they must outlive the
// shell.
AppShell::AppShell(GtkApplication* application, MainThread& mainThread, Workspace& workspace,
                   ShellOptions options)
    : application_(application),
      mainThread_(mainThread),
      workspace_(workspace),
      options_(std::move(options)) {}

// The order matters. Workers use this shell, so they are joined before anything is torn down. Chat
// views go before webContext_, which they were made with, and a pending idle call is removed
// because it holds a pointer to this object.
AppShell::~AppShell() {
  setupWorkers_.joinAll();
  chat_.reset();
  retired_.clear();
  if (retireSource_) g_source_remove(retireSource_);
  if (detailsDialog_) {
    // The response handler has this shell as its data, so it is disconnected before the dialog is
    // destroyed.
    g_signal_handlers_disconnect_by_data(detailsDialog_, this);
    gtk_widget_destroy(GTK_WIDGET(detailsDialog_));
  }
  if (aboutDialog_) gtk_widget_destroy(GTK_WIDGET(aboutDialog_));
  if (acknowledgementsWindow_) {
    gtk_widget_destroy(GTK_WIDGET(acknowledgementsWindow_));
    g_object_unref(acknowledgementsWindow_);
  }
  // The labels and the bar may still be alive here, so their weak pointers are withdrawn before
  // the fields they point at cease to exist.
  trackWeakly(setupProgressTitleField_, static_cast<GtkLabel*>(nullptr));
  trackWeakly(setupProgressDetailField_, static_cast<GtkLabel*>(nullptr));
  trackWeakly(setupProgressIndicator_, static_cast<GtkProgressBar*>(nullptr));
  content_.reset();
  if (launchScreen_) g_object_unref(launchScreen_);
  if (window_) {
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
  }
  if (webContext_) g_object_unref(webContext_);
  if (menuBar_) g_object_unref(menuBar_);
}

// Must come before launch(): iconFile() and the screen methods use controller_ without testing it
// for null. The shell does not own the controller.
void AppShell::attach(AppController& controller) { controller_ = &controller; }

fs::path AppShell::iconFile() const { return controller_->paths().bundle.resource(ICON_RESOURCE); }

// The window has to exist before the launch screen, because buildWindow creates content_. The
// controller starts last, so a screen it puts up replaces the launch screen and is not covered by
// it.
void AppShell::launch() {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  installShellStyles();
  controller_->classifyLocation();
  buildMenus();
  buildWindow();
  launchScreen_ = GTK_WIDGET(g_object_ref_sink(makeLaunchScreen(iconFile())));
  content_->showContent(launchScreen_, false);
  gtk_window_present(window_);
  controller_->startAfterLaunch();
}

void AppShell::applicationWillTerminate() {
  // Asks a running setup to stop, so that the destructor's join does not have to wait for a whole
  // download.
  if (setupJob_) setupJob_->cancel();
  if (controller_) controller_->applicationWillTerminate();
}

// ---- menus and window ----

void AppShell::buildMenus() {
  GActionMap* actions = G_ACTION_MAP(application_);
  addAction(actions, "about", [this] { showAbout(); });
  addAction(actions, "acknowledgements", [this] { showAcknowledgements(); });
  addAction(actions, "quit", [this] { workspace_.terminate(); });
  const std::pair<const char*, const char*> editing[] = {
      {"undo", "Undo"}, {"redo", "Redo"},   {"cut", "Cut"},
      {"copy", "Copy"}, {"paste", "Paste"}, {"select-all", "SelectAll"},
  };
  // Each pair holds an action name and the command name that sendEditingCommand takes. The command
  // is captured under a new name because a structured binding is not an ordinary variable.
  for (const auto& [name, command] : editing) {
    addAction(actions, name, [this, command = command] { sendEditingCommand(command); });
  }

  GMenu* appMenu = g_menu_new();
  GMenu* first = g_menu_new();
  g_menu_append(first, "About Kestrane", "app.about");
  g_menu_append(first, "Acknowledgements...", "app.acknowledgements");
  g_menu_append_section(appMenu, nullptr, G_MENU_MODEL(first));
  GMenu* last = g_menu_new();
  g_menu_append(last, "Quit Kestrane", "app.quit");
  g_menu_append_section(appMenu, nullptr, G_MENU_MODEL(last));

  GMenu* editMenu = g_menu_new();
  GMenu* history = g_menu_new();
  g_menu_append(history, "Undo", "app.undo");
  g_menu_append(history, "Redo", "app.redo");
  GMenu* clipboard = g_menu_new();
  g_menu_append(clipboard, "Cut", "app.cut");
  g_menu_append(clipboard, "Copy", "app.copy");
  g_menu_append(clipboard, "Paste", "app.paste");
  GMenu* selection = g_menu_new();
  g_menu_append(selection, "Select All", "app.select-all");
  g_menu_append_section(editMenu, nullptr, G_MENU_MODEL(history));
  g_menu_append_section(editMenu, nullptr, G_MENU_MODEL(clipboard));
  g_menu_append_section(editMenu, nullptr, G_MENU_MODEL(selection));

  GMenu* bar = g_menu_new();
  g_menu_append_submenu(bar, "Kestrane", G_MENU_MODEL(appMenu));
  g_menu_append_submenu(bar, "Edit", G_MENU_MODEL(editMenu));
  // The parent menus hold their own references, so the local ones are dropped. The bar is not in
  // this list: menuBar_ keeps its reference until the destructor.
  for (GMenu* menu : {first, last, appMenu, history, clipboard, selection, editMenu}) {
    g_object_unref(menu);
  }
  menuBar_ = G_MENU_MODEL(bar);
  gtk_application_set_menubar(application_, menuBar_);

  setAccel(application_, "app.quit", "<Control>q");
  setAccel(application_, "app.undo", "<Control>z");
  setAccel(application_, "app.redo", "<Shift><Control>z");
  setAccel(application_, "app.cut", "<Control>x");
  setAccel(application_, "app.copy", "<Control>c");
  setAccel(application_, "app.paste", "<Control>v");
  setAccel(application_, "app.select-all", "<Control>a");
}

void AppShell::buildWindow() {
  // GTK drops its own reference to a toplevel window when it is destroyed, for example on closing;
  // the extra one keeps window_ a valid object until the destructor releases it.
  window_ = GTK_WINDOW(g_object_ref(gtk_application_window_new(application_)));
  gtk_window_set_title(window_, "Kestrane");
  if (GdkPixbuf* icon = iconPixbuf(iconFile(), WINDOW_ICON_SIZE)) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  gtk_window_set_default_size(window_, WINDOW_WIDTH, WINDOW_HEIGHT);
  GdkGeometry geometry{};
  geometry.min_width = WINDOW_MIN_WIDTH;
  geometry.min_height = WINDOW_MIN_HEIGHT;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(window_)), "kestrane-root");
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), TRUE);
  // Closing the main window quits, though the application knows other windows too.
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<AppShell*>(self)->workspace_.terminate();
                     // FALSE lets GTK go on and destroy the window after the request to quit.
                     return FALSE;
                   }),
                   this);

  // The event box is the overlay's base child and carries the screen style; WindowContent gets the
  // overlay to place the changing screens in. Once content_ is set, the show methods take it as
  // the sign that there is a window.
  GtkWidget* overlay = gtk_overlay_new();
  GtkWidget* background = gtk_event_box_new();
  gtk_style_context_add_class(gtk_widget_get_style_context(background), "kestrane-screen");
  gtk_container_add(GTK_CONTAINER(overlay), background);
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  content_ = std::make_unique<WindowContent>(GTK_OVERLAY(overlay));
  gtk_widget_show_all(GTK_WIDGET(window_));
}

void AppShell::showStatusView(const StatusView& view) {
  if (!content_) {
    // Without a window nobody takes the view over; sinking its floating reference and dropping it
    // frees the widgets.
    g_object_unref(g_object_ref_sink(view.root));
    return;
  }
  content_->showContent(view.root, false);
  // One line per screen, so a report of what went wrong can say what the user saw.
  std::fprintf(stderr, "Kestrane: showing \"%s\"\n", gtk_label_get_text(view.title));
  // Default and focus are set after showContent, since the button must be inside the window to
  // receive them. A view without a default button clears the window's default, so that none is
  // left over from the screen before.
  if (view.defaultButton) {
    gtk_window_set_default(window_, view.defaultButton);
    gtk_widget_grab_focus(view.defaultButton);
  } else {
    gtk_window_set_default(window_, nullptr);
  }
}

// ---- screens ----

void AppShell::showLaunchScreenIfNeeded() {
  // A launch screen that is already visible stays as it is. Otherwise a new one is built, also
  // after a chat has loaded, when launchScreen_ is null.
  if (!content_ || (launchScreen_ && content_->visible() == launchScreen_)) return;
  if (launchScreen_) g_object_unref(launchScreen_);
  launchScreen_ = GTK_WIDGET(g_object_ref_sink(makeLaunchScreen(iconFile())));
  content_->showContent(launchScreen_, false);
  gtk_window_set_default(window_, nullptr);
}

void AppShell::showFailure(const std::string& title, const std::string& message,
                           const std::string& details) {
  // The Details button reads this text when it is pressed. If it is empty, showDiagnostics falls
  // back to the latest saved record.
  lastDiagnostics_ = details;
  showStatusView(makeStatusView(
      iconFile(), title, message,
      {{"Retry", [this] { retryStartup(); }}, {"Details...", [this] { showDiagnostics(); }}},
      std::nullopt));
}

void AppShell::retryStartup() { controller_->retryStartup(); }

void AppShell::showSetupOffer(std::int64_t totalArchiveBytes, const std::string& freeSpace) {
  std::vector<StatusButton> buttons;
  buttons.push_back({"Continue", [this] { startManagedSetup(); }, true});
  // The extra button appears only when a saved record can be loaded. Its text goes into
  // lastDiagnostics_ at once, because the button does no more than open the dialog.
  if (auto record = KSSetupDiagnosticsStore(controller_->supportRoot()).loadLatestRecord()) {
    lastDiagnostics_ = setupDetailsText(*record);
    buttons.push_back({"Previous Setup Details...", [this] { showDiagnostics(); }});
  }
  buttons.push_back({"Quit", [this] { workspace_.terminate(); }});
  showStatusView(makeStatusView(iconFile(), SETUP_TITLE,
                                setupOfferMessage(totalArchiveBytes, freeSpace), std::move(buttons),
                                std::nullopt));
}

void AppShell::showMessageScreen(const MessageScreen& screen) {
  std::vector<StatusButton> buttons;
  for (const auto& button : screen.buttons) {
    if (button.action == ScreenAction::showDetails) {
      // The details are copied into the button, because the screen belongs to the caller and may
      // be gone by the time of the click. Unlike in showFailure, lastDiagnostics_ changes on the
      // click and not when the screen appears.
      buttons.push_back({button.title,
                         [this, details = screen.details] {
                           lastDiagnostics_ = details;
                           showDiagnostics();
                         },
                         button.isDefault});
      continue;
    }
    buttons.push_back({button.title,
                       [this, action = button.action] { controller_->performAction(action); },
                       button.isDefault});
  }
  showStatusView(
      makeStatusView(iconFile(), screen.title, screen.message, std::move(buttons), std::nullopt));
}

// ---- setup ----

void AppShell::startManagedSetup() {
  // One run at a time: setupJob_ stays set until a post on the main thread clears it, so a second
  // press on Continue does nothing. The manifest is then copied, so the worker does not depend on
  // the controller's own object.
  if (setupJob_ || !controller_->loadedInstallerManifest()) return;
  const KSLoadedManifest loaded = *controller_->loadedInstallerManifest();
  std::shared_ptr<SetupJob> job;
  try {
    job = options_.makeSetupJob(loaded, controller_->supportRoot(), controller_->runtimeRoot(),
                                controller_->resolveRuntimeABI());
  } catch (const std::exception& error) {
    showFailure(SETUP_FAILED_TITLE, SETUP_FAILED_MESSAGE, error.what());
    return;
  }
  setupJob_ = job;
  controller_->setLatestSetupStage("starting");
  // Posted before the worker starts, so that the first screen is queued ahead of any progress the
  // worker posts.
  mainThread_.post([this] {
    showSetupProgress("Setting up Kestrane", "Starting the one-time setup...", true, 0);
  });
  setupWorkers_.start([this, job, loaded] { runManagedSetup(job, loaded); });
}

void AppShell::cancelManagedSetup() {
  // Cancelling is a request: the run ends with the offer once the installer stops, and a
  // run that has begun activating goes on.
  if (setupJob_) setupJob_->cancel();
}

// Runs on the setup worker, with install() lasting as long as the setup itself. The progress and
// success posts hold the job and compare it with setupJob_ when they run, so a late one from a run
// that is no longer current changes nothing.
void AppShell::runManagedSetup(std::shared_ptr<SetupJob> job, KSLoadedManifest manifest) {
  auto endJob = [this, job] {
    mainThread_.post([this, job] {
      if (setupJob_ == job) setupJob_.reset();
    });
  };
  try {
    KSInstalledModels models = job->install([this, job](const KSInstallerProgress& progress) {
      // The values are copied because progress is only a reference to the caller's object and the
      // post runs later.
      mainThread_.post([this, job, phase = std::string(phaseText(progress.phase)),
                        title = progress.title, detail = progress.detail,
                        indeterminate = progress.isIndeterminate, fraction = progress.fraction] {
        if (setupJob_ != job) return;
        controller_->setLatestSetupStage(phase);
        showSetupProgress(title, detail, indeterminate, fraction);
      });
    });
    mainThread_.post([this, job, models] {
      if (setupJob_ != job) return;
      // The models are stored and the job is cleared before startup begins, so the start can use
      // the new set and setupJob_ does not block a later setup.
      controller_->setActiveModels(models);
      setupJob_.reset();
      controller_->setLatestSetupStage("complete");
      controller_->beginStartup();
    });
  } catch (const KSInstallerError& error) {
    // Posted before the offer below, so that a press on Continue there finds setupJob_ empty and
    // can start a new run.
    endJob();
    if (error.kind() == KSInstallerError::Kind::cancelled) {
      // A cancel by quitting finds the loop ended: the offer is never put up again.
      mainThread_.post([this, manifest] { controller_->offerSetup(manifest); });
      return;
    }
    showSetupFailure(SETUP_FAILED_TITLE, error.userFacingMessage(), error, manifest);
  } catch (const std::exception& error) {
    endJob();
    // Errors of other types have no text written for the user, so the fixed message is shown and
    // what() goes into the details.
    showSetupFailure(SETUP_FAILED_TITLE, SETUP_FAILED_MESSAGE, error, manifest);
  }
}

void AppShell::showSetupFailure(const std::string& title, const std::string& message,
                                const std::exception& error, const KSLoadedManifest& manifest) {
  std::string stage;
  // Still on the worker: the stage is set on the main thread, so it is read there too. The call
  // waits, which is why the local can be captured by reference. If it returns false, no record is
  // written and nothing is shown.
  if (!mainThread_.runSync([&] { stage = controller_->latestSetupStage(); })) return;
  const auto info = readInfoPlist(controller_->paths().bundle.infoPlist());
  const KSSetupDiagnosticsStore store(controller_->supportRoot());
  std::string details;
  try {
    const KSSetupDiagnosticRecord record = store.recordFailure(
        error, stage, manifest, bundleString(info, "CFBundleShortVersionString"),
        bundleString(info, "CFBundleVersion"), bundleString(info, "CFBundleIdentifier"));
    details = setupDetailsText(record) + "\n\nSaved privately at:\n" + store.latestURL().string();
  } catch (const std::exception& saving) {
    // When saving throws, the user still gets the original error, followed by the reason why the
    // record could not be kept.
    details = std::string(error.what()) +
              "\n\nKestrane could not save the persistent setup details: " + saving.what();
  }
  mainThread_.post([this, title, message, details] { showFailure(title, message, details); });
}

void AppShell::showSetupProgress(const std::string& title, const std::string& detail,
                                 bool indeterminate, double fraction) {
  // The screen is updated in place as long as its widgets are alive and in this window, so it is
  // not rebuilt for each report. The weak pointers turn null when the widgets are finalised; the
  // toplevel test catches widgets that are alive but have left the window.
  if (setupProgressTitleField_ && setupProgressDetailField_ && setupProgressIndicator_ &&
      gtk_widget_get_toplevel(GTK_WIDGET(setupProgressTitleField_)) == GTK_WIDGET(window_)) {
    gtk_label_set_text(setupProgressTitleField_, title.c_str());
    gtk_label_set_text(setupProgressDetailField_, detail.c_str());
    // The fraction is set only for a determinate bar. Going from indeterminate to 0.4 switches the
    // mode and then sets 0.4; a repeated indeterminate report leaves the bar untouched.
    if (progressIsIndeterminate(setupProgressIndicator_) != indeterminate) {
      setProgressIndeterminate(setupProgressIndicator_, indeterminate);
      if (indeterminate) return;
    } else if (indeterminate) {
      return;
    }
    gtk_progress_bar_set_fraction(setupProgressIndicator_, clampedFraction(fraction));
    return;
  }
  StatusView view =
      makeStatusView(iconFile(), title, detail, {{"Cancel", [this] { cancelManagedSetup(); }}},
                     StatusProgress{fraction, indeterminate});
  // From here the next report finds these widgets and takes the shorter way above.
  trackWeakly(setupProgressTitleField_, view.title);
  trackWeakly(setupProgressDetailField_, view.message);
  trackWeakly(setupProgressIndicator_, view.bar);
  showStatusView(view);
}

// ---- details ----

void AppShell::showDiagnostics() {
  const KSSetupDiagnosticsStore store(controller_->supportRoot());
  if (lastDiagnostics_.empty()) {
    if (auto record = store.loadLatestRecord()) lastDiagnostics_ = setupDetailsText(*record);
  }
  // An open dialog would go on showing its old text, so it is replaced.
  if (detailsDialog_) gtk_widget_destroy(GTK_WIDGET(detailsDialog_));
  GtkWidget* dialog = gtk_message_dialog_new(
      window_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_INFO,
      GTK_BUTTONS_NONE, "%s", "Kestrane Details");
  // The details are an argument to "%s", since a percent sign in them would otherwise be read as a
  // format directive.
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), "%s",
      lastDiagnostics_.empty() ? DETAILS_PLACEHOLDER : lastDiagnostics_.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Copy Details", DETAILS_COPY, "Show in File Manager",
                         DETAILS_REVEAL, "Close", DETAILS_CLOSE, nullptr);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer self) {
                     static_cast<AppShell*>(self)->onDetailsResponse(response);
                   }),
                   this);
  registerWindow(GTK_WINDOW(dialog));
  trackWeakly(detailsDialog_, GTK_DIALOG(dialog));
  gtk_widget_show(dialog);
}

void AppShell::onDetailsResponse(int response) {
  if (response == DETAILS_COPY) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, lastDiagnostics_.c_str(),
                           static_cast<gint>(lastDiagnostics_.size()));
    // The text stays on the clipboard after the app quits.
    gtk_clipboard_store(clipboard);
  } else if (response == DETAILS_REVEAL) {
    const KSSetupDiagnosticsStore store(controller_->supportRoot());
    // With an error_code, exists() reports a failure as false and does not throw; the folder is
    // then shown in place of the file.
    std::error_code missing;
    workspace_.revealInFileManager(fs::exists(store.latestURL(), missing)
                                       ? store.latestURL()
                                       : store.latestURL().parent_path());
  }
  // Copying and revealing close the dialog too, like any other response.
  if (detailsDialog_) gtk_widget_destroy(GTK_WIDGET(detailsDialog_));
}

// ---- about ----

void AppShell::showAbout() {
  // The dialog is built once and then reused. The weak pointer turns null if it is destroyed along
  // with the main window, so the field does not dangle.
  if (!aboutDialog_) {
    GtkWidget* about = gtk_about_dialog_new();
    GdkPixbuf* logo = iconPixbuf(iconFile(), ABOUT_ICON_SIZE);
    // The temporary version string lives until this call returns, and the dialog takes its own
    // reference to the logo, so the local one can be dropped.
    g_object_set(about, "program-name", "Kestrane", "version",
                 appShortVersion(controller_->paths().bundle).c_str(), "comments",
                 "A private chat assistant that runs on this computer.", "logo", logo, nullptr);
    if (logo) g_object_unref(logo);
    gtk_window_set_transient_for(GTK_WINDOW(about), window_);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(about), TRUE);
    registerWindow(GTK_WINDOW(about));
    // Closing only hides it, as the acknowledgements window does.
    g_signal_connect(about, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    g_signal_connect(about, "response", G_CALLBACK(gtk_widget_hide), nullptr);
    trackWeakly(aboutDialog_, GTK_WINDOW(about));
  }
  gtk_window_present(aboutDialog_);
}

void AppShell::registerWindow(GtkWindow* window) {
  // The application's shortcuts (Ctrl+Q among them) reach only the windows it knows.
  gtk_window_set_application(window, application_);
}

// ---- acknowledgements ----

void AppShell::showAcknowledgements() {
  const fs::path notices = controller_->paths().bundle.resource(NOTICES_RESOURCE);
  gchar* contents = nullptr;
  gsize length = 0;
  // Read every time, so a removed file is noticed even when the window exists.
  if (!g_file_get_contents(notices.c_str(), &contents, &length, nullptr) ||
      !g_utf8_validate(contents, static_cast<gssize>(length), nullptr)) {
    // After a failed read contents is null, which g_free accepts; after a failed validation it
    // holds text that must be freed. The validation is there because a GTK text buffer takes only
    // UTF-8.
    g_free(contents);
    showFailure(ACKNOWLEDGEMENTS_UNAVAILABLE, ACKNOWLEDGEMENTS_MISSING, ACKNOWLEDGEMENTS_DETAILS);
    return;
  }
  // A window that exists keeps the text it was first filled with; the new read has then served
  // only as the check.
  if (acknowledgementsWindow_) {
    g_free(contents);
    gtk_window_present(acknowledgementsWindow_);
    return;
  }
  GtkWidget* text = gtk_text_view_new();
  gtk_style_context_add_class(gtk_widget_get_style_context(text), "kestrane-acknowledgements");
  gtk_text_view_set_editable(GTK_TEXT_VIEW(text), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(text), FALSE);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(text), TRUE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(text), GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(text), ACKNOWLEDGEMENTS_MARGIN);
  gtk_text_view_set_right_margin(GTK_TEXT_VIEW(text), ACKNOWLEDGEMENTS_MARGIN);
  gtk_text_view_set_top_margin(GTK_TEXT_VIEW(text), ACKNOWLEDGEMENTS_MARGIN);
  gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(text), ACKNOWLEDGEMENTS_MARGIN);
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text)), contents,
                           static_cast<gint>(length));
  // The text buffer has made its own copy.
  g_free(contents);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  // Long lines wrap at the window's width, so only vertical scrolling is needed.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_container_add(GTK_CONTAINER(scroller), text);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Kestrane Acknowledgements");
  gtk_window_set_default_size(GTK_WINDOW(window), ACKNOWLEDGEMENTS_WIDTH, ACKNOWLEDGEMENTS_HEIGHT);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), scroller);
  // Closing only hides it: the next choice shows the same window where it was.
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  registerWindow(GTK_WINDOW(window));
  acknowledgementsWindow_ = GTK_WINDOW(g_object_ref(window));
  gtk_widget_show_all(window);
  gtk_window_present(acknowledgementsWindow_);
}

// ---- chat ----

void AppShell::showChat(int port) {
  if (!content_) return;
  if (!webContext_) webContext_ = makeChatWebContext();
  // Once chat_ names another view, late events from this one fail the comparison in the two
  // handlers and are ignored.
  if (chat_) retire(std::move(chat_));
  ChatWebViewEvents events;
  events.loaded = [this](ChatWebView& chat) { handleChatPageLoaded(&chat); };
  events.failed = [this](ChatWebView& chat, const std::string& reason) {
    handleChatPageFailure(&chat, reason);
  };
  events.openOutside = [this](const std::string& uri) {
    if (options_.openUri) options_.openUri(uri);
  };
  // The web context is made once and shared by successive chat views, while the port, the token
  // and the events are given to each view anew.
  chat_ = std::make_unique<ChatWebView>(webContext_, port, controller_->desktopServerToken(),
                                        std::move(events), options_.firstLoadLimit);
  // The view is in the window before it loads, but showContent is called for it only in
  // handleChatPageLoaded, so loading starts while another screen is up.
  content_->preloadContent(chat_->container());
  gtk_window_set_title(window_, "Kestrane");
  chat_->load();
}

void AppShell::handleChatPageLoaded(ChatWebView* chat) {
  if (chat != chat_.get()) return;
  content_->showContent(chat->container(), true);
  std::fprintf(stderr, "Kestrane: showing the chat\n");
  gtk_window_set_default(window_, nullptr);
  gtk_widget_grab_focus(GTK_WIDGET(chat->webView()));
  // The launch screen is no longer needed. The null makes showLaunchScreenIfNeeded build a new one
  // if it is called again.
  if (launchScreen_) g_object_unref(launchScreen_);
  launchScreen_ = nullptr;
}

void AppShell::handleChatPageFailure(ChatWebView* chat, const std::string& reason) {
  if (chat != chat_.get()) return;
  // The container leaves the window while chat_ still owns the view. Moving chat_ into retire()
  // then leaves it null, so a second report from the same view is ignored.
  content_->remove(chat->container());
  retire(std::move(chat_));
  showFailure(CHAT_FAILED_TITLE, CHAT_FAILED_MESSAGE, reason);
}

void AppShell::retire(std::unique_ptr<ChatWebView> chat) {
  // The view may be inside one of its own signals: it goes once that has returned.
  retired_.push_back(std::move(chat));
  // One idle call empties the whole list, so views retired before it runs share it.
  if (retireSource_) return;
  retireSource_ = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* self = static_cast<AppShell*>(data);
        // The source ends with this call; the 0 keeps the destructor from removing a source that
        // no longer exists.
        self->retireSource_ = 0;
        self->retired_.clear();
        return G_SOURCE_REMOVE;
      },
      this);
}

void AppShell::sendEditingCommand(const char* command) {
  // Commands go to the widget that has the focus. A web view runs them under WebKit's command
  // names; for other widgets there are branches for cut, copy, paste and select all, so undo and
  // redo do nothing there.
  GtkWidget* focus = window_ ? gtk_window_get_focus(window_) : nullptr;
  if (!focus) return;
  if (WEBKIT_IS_WEB_VIEW(focus)) {
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command);
    return;
  }
  const std::string name = command;
  auto emit = [focus](const char* signal) {
    // GLib warns when a signal is emitted that the widget's type does not have, so the signal is
    // looked up first.
    if (g_signal_lookup(signal, G_OBJECT_TYPE(focus))) g_signal_emit_by_name(focus, signal);
  };
  if (name == "Cut") {
    emit("cut-clipboard");
  } else if (name == "Copy") {
    emit("copy-clipboard");
  } else if (name == "Paste") {
    emit("paste-clipboard");
  } else if (name == "SelectAll") {
    if (GTK_IS_LABEL(focus)) {
      // An end of -1 stands for the end of the text.
      gtk_label_select_region(GTK_LABEL(focus), 0, -1);
    } else if (GTK_IS_EDITABLE(focus)) {
      gtk_editable_select_region(GTK_EDITABLE(focus), 0, -1);
    } else if (GTK_IS_TEXT_VIEW(focus)) {
      g_signal_emit_by_name(focus, "select-all", TRUE);
    }
  }
}

}  // namespace kestrane
