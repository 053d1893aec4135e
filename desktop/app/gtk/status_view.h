#pragma once

// The one layout every message, progress and error screen shares: the app icon, a title, a
// wrapped message, an optional progress bar and an optional row of buttons, centred on
// black. Also the launch screen. Widgets carry names so the layout can be read back.

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrane {

inline constexpr int STATUS_ICON_SIZE = 64;
inline constexpr int LAUNCH_ICON_SIZE = 96;
inline constexpr int PROGRESS_BAR_WIDTH = 420;
inline constexpr int MESSAGE_MAX_WIDTH = 760;
inline constexpr int MESSAGE_MAX_LINES = 12;
inline constexpr int STATUS_SPACING = 16;
inline constexpr int BUTTON_SPACING = 10;
inline constexpr int LAUNCH_SPACING = 18;
inline constexpr int STATUS_SIDE_MARGIN = 48;
inline constexpr const char* LOADING_LABEL = "Loading Kestrane";

// Names of the status view's parts.
inline constexpr const char* STATUS_STACK = "status-stack";
inline constexpr const char* STATUS_TITLE = "status-title";
inline constexpr const char* STATUS_MESSAGE = "status-message";
inline constexpr const char* STATUS_PROGRESS = "status-progress";
inline constexpr const char* STATUS_BUTTONS = "status-buttons";
inline constexpr const char* LAUNCH_SPINNER = "launch-spinner";

struct StatusButton {
  std::string title;
  std::function<void()> action;
  bool isDefault = false;  // answers the Return key
};

struct StatusProgress {
  double fraction = 0;
  bool indeterminate = false;
};

// The widgets of a built status view (owned by `root`, a floating reference until added).
struct StatusView {
  GtkWidget* root = nullptr;
  GtkLabel* title = nullptr;
  GtkLabel* message = nullptr;
  GtkProgressBar* bar = nullptr;  // none without progress
  GtkWidget* defaultButton = nullptr;
};

// Colours, fonts and the black backgrounds; once per screen. Sizes are pixels, as are the
// window's and the layout's.
void installShellStyles();

// The icon at `iconFile` scaled to `size` pixels (a new reference), or none when it cannot
// be loaded.
GdkPixbuf* iconPixbuf(const std::filesystem::path& iconFile, int size);

// The icon at `iconFile` scaled to `size`, or the theme's application icon when it cannot be
// loaded; its accessible name is "Kestrane".
GtkWidget* makeAppIconView(const std::filesystem::path& iconFile, int size);

StatusView makeStatusView(const std::filesystem::path& iconFile, const std::string& title,
                          const std::string& message, std::vector<StatusButton> buttons,
                          std::optional<StatusProgress> progress);

GtkWidget* makeLaunchScreen(const std::filesystem::path& iconFile);

// The screen's button that answers Return, if any.
GtkWidget* defaultButtonOf(GtkWidget* screen);

// A fraction for the bar: clamped to 0..1, not-a-number gives 0.
double clampedFraction(double fraction);

// GtkProgressBar has no indeterminate mode of its own: an indeterminate bar pulses on a
// timer that ends with the bar.
void setProgressIndeterminate(GtkProgressBar* bar, bool indeterminate);
bool progressIsIndeterminate(GtkProgressBar* bar);

// The first descendant (or `root` itself) with this widget name.
GtkWidget* findWidgetNamed(GtkWidget* root, const char* name);

}  // namespace kestrane
