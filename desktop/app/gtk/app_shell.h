#pragma once

// The desktop app's window: menus, the screens the core asks for, the one-time setup flow,
// the error screen with its Details alert, the acknowledgements window and the chat web view.
// Everything here runs on the GTK thread; background work (setup) hops back through
// MainThread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/app_controller.h"
#include "desktop/app/gtk/chat_web_view.h"
#include "desktop/app/gtk/setup_job.h"
#include "desktop/app/gtk/status_view.h"
#include "desktop/app/gtk/window_content.h"
#include "desktop/app/shell_interfaces.h"
#include "desktop/platform/worker_threads.h"

namespace kestrane {

inline constexpr int WINDOW_WIDTH = 1200;
inline constexpr int WINDOW_HEIGHT = 820;
inline constexpr int WINDOW_MIN_WIDTH = 860;
inline constexpr int WINDOW_MIN_HEIGHT = 580;
inline constexpr int ACKNOWLEDGEMENTS_WIDTH = 760;
inline constexpr int ACKNOWLEDGEMENTS_HEIGHT = 620;
inline constexpr int ACKNOWLEDGEMENTS_MARGIN = 18;
inline constexpr int WINDOW_ICON_SIZE = 128;
inline constexpr int ABOUT_ICON_SIZE = 96;

inline constexpr const char* SETUP_TITLE = "Set Up Kestrane";
inline constexpr const char* SETUP_FAILED_TITLE = "Kestrane Could Not Finish Setup";
inline constexpr const char* SETUP_FAILED_MESSAGE =
    "Kestrane could not finish preparing its local assistant files.";
inline constexpr const char* CHAT_FAILED_TITLE = "Kestrane Could Not Open";
inline constexpr const char* CHAT_FAILED_MESSAGE =
    "Kestrane could not open the chat. Please try again.";
inline constexpr const char* DETAILS_PLACEHOLDER = "No additional details are available.";
inline constexpr const char* NOTICES_RESOURCE = "Legal/THIRD_PARTY_NOTICES.txt";

// Details alert responses, in button order.
enum DetailsResponse { DETAILS_COPY = 1, DETAILS_REVEAL = 2, DETAILS_CLOSE = 3 };

// The setup offer's message for a download of `totalBytes` and the free-space text.
std::string setupOfferMessage(std::int64_t totalBytes, const std::string& freeSpace);

struct ShellOptions {
  SetupJobFactory makeSetupJob;
  // Opens an outside address (browser, mail program).
  std::function<void(const std::string& uri)> openUri;
  std::chrono::milliseconds firstLoadLimit = FIRST_LOAD_LIMIT;
};

class AppShell final : public Screens {
 public:
  AppShell(GtkApplication* application, MainThread& mainThread, Workspace& workspace,
           ShellOptions options);
  // Joins the setup workers; the main loop must have ended (MainThread answers "not run").
  ~AppShell() override;
  AppShell(const AppShell&) = delete;
  AppShell& operator=(const AppShell&) = delete;

  // The controller is made with this shell as its screens; then it is attached here.
  void attach(AppController& controller);
  // Launch: dark theme, location, menus, the window with its launch screen, then start-up
  // or the relocation prompt.
  void launch();
  // Quit: cancels a setup that has not reached activation, then the core stops the backend.
  void applicationWillTerminate();
  // The main loop has ended: waits for the setup runs, which call into the controller, so
  // that the controller can go next.
  void joinSetupWorkers() { setupWorkers_.joinAll(); }

  // Screens.
  void showLaunchScreenIfNeeded() override;
  void showFailure(const std::string& title, const std::string& message,
                   const std::string& details) override;
  void showSetupOffer(std::int64_t totalArchiveBytes, const std::string& freeSpace) override;
  void showChat(int port) override;
  void showMessageScreen(const MessageScreen& screen) override;

  // Actions of buttons and menu items.
  void startManagedSetup();
  void cancelManagedSetup();
  void showSetupProgress(const std::string& title, const std::string& detail, bool indeterminate,
                         double fraction);
  void showDiagnostics();
  void showAbout();
  void showAcknowledgements();
  void retryStartup();

  // What is on screen, for the app's own checks and its tests.
  GtkWindow* window() const { return window_; }
  GtkWidget* visibleScreen() const { return content_ ? content_->visible() : nullptr; }
  GtkWidget* launchScreen() const { return launchScreen_; }
  WindowContent* content() const { return content_.get(); }
  ChatWebView* chat() const { return chat_.get(); }
  GtkDialog* detailsDialog() const { return detailsDialog_; }
  GtkWindow* acknowledgementsWindow() const { return acknowledgementsWindow_; }
  GtkWindow* aboutDialog() const { return aboutDialog_; }
  GMenuModel* menuBar() const { return menuBar_; }
  const std::string& lastDiagnostics() const { return lastDiagnostics_; }
  bool setupRunning() const { return setupJob_ != nullptr; }

 private:
  std::filesystem::path iconFile() const;
  void buildMenus();
  void buildWindow();
  // Makes `window` one of the application's windows.
  void registerWindow(GtkWindow* window);
  void showStatusView(const StatusView& view);
  void runManagedSetup(std::shared_ptr<SetupJob> job, KSLoadedManifest manifest);
  void showSetupFailure(const std::string& title, const std::string& message,
                        const std::exception& error, const KSLoadedManifest& manifest);
  void handleChatPageLoaded(ChatWebView* chat);
  void handleChatPageFailure(ChatWebView* chat, const std::string& reason);
  void retire(std::unique_ptr<ChatWebView> chat);
  void onDetailsResponse(int response);
  void sendEditingCommand(const char* command);

  GtkApplication* application_;
  MainThread& mainThread_;
  Workspace& workspace_;
  ShellOptions options_;
  AppController* controller_ = nullptr;

  GtkWindow* window_ = nullptr;  // strong
  GMenuModel* menuBar_ = nullptr;
  std::unique_ptr<WindowContent> content_;
  GtkWidget* launchScreen_ = nullptr;  // strong
  WebKitWebContext* webContext_ = nullptr;
  std::unique_ptr<ChatWebView> chat_;
  std::vector<std::unique_ptr<ChatWebView>> retired_;
  guint retireSource_ = 0;
  GtkDialog* detailsDialog_ = nullptr;           // weak
  GtkWindow* acknowledgementsWindow_ = nullptr;  // strong
  GtkWindow* aboutDialog_ = nullptr;             // weak
  std::string lastDiagnostics_;

  // The progress screen's parts, cleared by GObject when they go.
  GtkLabel* setupProgressTitleField_ = nullptr;
  GtkLabel* setupProgressDetailField_ = nullptr;
  GtkProgressBar* setupProgressIndicator_ = nullptr;

  std::shared_ptr<SetupJob> setupJob_;
  WorkerThreads setupWorkers_;
};

}  // namespace kestrane
