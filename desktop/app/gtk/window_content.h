#pragma once

// The window's one visible screen. Every screen is an overlay child of one GtkOverlay (a
// GtkStack would not map a hidden child, and the chat page must load and lay out beneath the
// launch screen). A switch may fade the old screen out over 0.2 s above the new one.

#include <gtk/gtk.h>

#include <thread>

namespace kestrane {

inline constexpr gint64 FADE_MICROSECONDS = 200000;

class WindowContent {
 public:
  // `overlay`: the window's root; its main child is the black background.
  explicit WindowContent(GtkOverlay* overlay);
  ~WindowContent();
  WindowContent(const WindowContent&) = delete;
  WindowContent& operator=(const WindowContent&) = delete;

  // Makes `view` the visible screen; the old one is removed at once, or faded out when
  // `animated`, a screen was visible and animations are on (Reduce Motion turns them off).
  void showContent(GtkWidget* view, bool animated);
  // Adds `view` beneath the visible screen without showing it.
  void preloadContent(GtkWidget* view);
  // Takes a screen that is not visible out of the window.
  void remove(GtkWidget* view);

  GtkWidget* visible() const { return visible_; }
  bool contains(GtkWidget* view) const;
  // A fade in progress (its screen is still in the window).
  bool fading() const { return fadingView_ != nullptr; }

 private:
  void install(GtkWidget* view, bool beneathVisible);
  void finishFade();
  static gboolean fadeTick(GtkWidget* widget, GdkFrameClock* clock, gpointer self);

  std::thread::id owner_;  // the GTK thread
  GtkOverlay* overlay_;
  GtkWidget* visible_ = nullptr;     // weak: the overlay holds it
  GtkWidget* fadingView_ = nullptr;  // strong during the fade
  guint fadeTickId_ = 0;
  gint64 fadeStart_ = -1;
};

}  // namespace kestrane
