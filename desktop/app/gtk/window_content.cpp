/*
 * Switches the screens of an overlay: showContent puts the new screen in, then removes the old one
 * at once or keeps it on top while a frame callback lowers its opacity. At most one fade runs, and
 * a new switch first completes the one in progress. Screens can be added beneath the visible one
 * beforehand, and showing them then skips the insertion.
 */
#include "desktop/app/gtk/window_content.h"

#include <glib.h>

#include <thread>

namespace kestrane {

namespace {

bool animationsEnabled() {
  gboolean enabled = TRUE;
  g_object_get(gtk_settings_get_default(), "gtk-enable-animations", &enabled, nullptr);
  return enabled;
}

}  // namespace

WindowContent::WindowContent(GtkOverlay* overlay)
    : owner_(std::this_thread::get_id()), overlay_(overlay) {
  // GTK may destroy the overlay first; this sets `overlay_` to null then, which the methods check
  // before using it.
  g_object_add_weak_pointer(G_OBJECT(overlay_), reinterpret_cast<gpointer*>(&overlay_));
}

WindowContent::~WindowContent() {
  // The frame callback holds `this`, so it must be removed before the object goes.
  if (fadingView_) finishFade();
  if (overlay_)
    g_object_remove_weak_pointer(G_OBJECT(overlay_), reinterpret_cast<gpointer*>(&overlay_));
}

bool WindowContent::contains(GtkWidget* view) const {
  return overlay_ && gtk_widget_get_parent(view) == GTK_WIDGET(overlay_);
}

void WindowContent::install(GtkWidget* view, bool beneathVisible) {
  gtk_widget_set_opacity(view, 1);
  gtk_widget_set_halign(view, GTK_ALIGN_FILL);
  gtk_widget_set_valign(view, GTK_ALIGN_FILL);
  gtk_overlay_add_overlay(overlay_, view);
  if (beneathVisible && visible_ && contains(visible_)) {
    // Taking over the visible screen's index pushes that screen one up: with it at 0, the new view
    // is appended at 1, moves to 0 and lies beneath.
    int index = 0;
    gtk_container_child_get(GTK_CONTAINER(overlay_), visible_, "index", &index, nullptr);
    gtk_overlay_reorder_overlay(overlay_, view, index);
  }
  gtk_widget_show(view);
}

void WindowContent::showContent(GtkWidget* view, bool animated) {
  g_assert(std::this_thread::get_id() == owner_);
  if (!overlay_ || view == visible_) return;
  if (fadingView_) finishFade();
  GtkWidget* previous = visible_;
  const bool animate = animated && previous && contains(previous) &&
                       gtk_widget_get_mapped(previous) && animationsEnabled();
  if (!contains(view)) install(view, animate);
  gtk_widget_queue_resize(GTK_WIDGET(overlay_));
  visible_ = view;
  if (!previous || !contains(previous)) return;
  if (!animate) {
    gtk_container_remove(GTK_CONTAINER(overlay_), previous);
    return;
  }
  // The extra reference keeps the old screen alive until finishFade, even if it leaves the overlay
  // earlier.
  fadingView_ = GTK_WIDGET(g_object_ref(previous));
  // The fade is timed from its first frame, so a slow first layout does not use it up.
  fadeStart_ = -1;
  fadeTickId_ = gtk_widget_add_tick_callback(previous, fadeTick, this, nullptr);
}

gboolean WindowContent::fadeTick(GtkWidget* widget, GdkFrameClock* clock, gpointer data) {
  auto* self = static_cast<WindowContent*>(data);
  const gint64 now = gdk_frame_clock_get_frame_time(clock);
  if (self->fadeStart_ < 0) self->fadeStart_ = now;
  // After 50,000 of the 200,000 microseconds `done` is 0.25 and the opacity 0.75.
  const double done = static_cast<double>(now - self->fadeStart_) / FADE_MICROSECONDS;
  if (done >= 1) {
    // Returning G_SOURCE_REMOVE already ends the callback; the cleared id keeps finishFade from
    // removing it too.
    self->fadeTickId_ = 0;
    self->finishFade();
    return G_SOURCE_REMOVE;
  }
  gtk_widget_set_opacity(widget, 1 - done);
  return G_SOURCE_CONTINUE;
}

void WindowContent::finishFade() {
  GtkWidget* view = fadingView_;
  fadingView_ = nullptr;
  if (fadeTickId_) gtk_widget_remove_tick_callback(view, fadeTickId_);
  fadeTickId_ = 0;
  // Shown again later, a screen must not stay transparent.
  gtk_widget_set_opacity(view, 1);
  if (contains(view) && view != visible_) gtk_container_remove(GTK_CONTAINER(overlay_), view);
  g_object_unref(view);
}

void WindowContent::preloadContent(GtkWidget* view) {
  g_assert(std::this_thread::get_id() == owner_);
  if (!overlay_ || contains(view)) return;
  install(view, true);
  gtk_widget_queue_resize(GTK_WIDGET(overlay_));
}

void WindowContent::remove(GtkWidget* view) {
  if (!overlay_ || !contains(view) || view == visible_) return;
  gtk_container_remove(GTK_CONTAINER(overlay_), view);
}

}  // namespace kestrane
