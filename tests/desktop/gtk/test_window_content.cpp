// Switching the window's screen: at once, or with the fade unless animations are off.
#include "desktop/app/gtk/window_content.h"

#include <gtest/gtest.h>

#include "tests/desktop/gtk/shell_fixture.h"

namespace kestrane {
namespace {

using testing::pumpUntil;

struct Window {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* overlay = gtk_overlay_new();
  std::unique_ptr<WindowContent> content;
  Window() {
    gtk_window_set_default_size(GTK_WINDOW(window), 860, 580);
    gtk_container_add(GTK_CONTAINER(overlay), gtk_event_box_new());
    gtk_container_add(GTK_CONTAINER(window), overlay);
    content = std::make_unique<WindowContent>(GTK_OVERLAY(overlay));
    gtk_widget_show_all(window);
  }
  ~Window() {
    content.reset();
    gtk_widget_destroy(window);
  }
  // A screen the test keeps a reference to, so it can look at it after it left the window.
  static GtkWidget* screen() { return GTK_WIDGET(g_object_ref_sink(gtk_event_box_new())); }
};

void setAnimations(bool on) {
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", on, nullptr);
}

TEST(WindowContent, FadesOnlyWhenAskedWithAScreenUpAndAnimationsOn) {
  for (const bool animations : {true, false}) {
    SCOPED_TRACE(animations ? "animations on" : "reduce motion");
    setAnimations(animations);
    Window w;
    GtkWidget* first = Window::screen();
    GtkWidget* second = Window::screen();

    // The first screen has nothing to fade from.
    w.content->showContent(first, true);
    EXPECT_EQ(w.content->visible(), first);
    EXPECT_FALSE(w.content->fading());
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(first); }));

    // Showing the visible screen again changes nothing.
    w.content->showContent(first, true);
    EXPECT_FALSE(w.content->fading());
    EXPECT_TRUE(w.content->contains(first));

    w.content->showContent(second, true);
    EXPECT_EQ(w.content->visible(), second);
    if (animations) {
      EXPECT_TRUE(w.content->fading());
      EXPECT_TRUE(w.content->contains(first));
      ASSERT_TRUE(pumpUntil([&] { return !w.content->fading(); }));
    }
    EXPECT_FALSE(w.content->contains(first));
    EXPECT_DOUBLE_EQ(gtk_widget_get_opacity(first), 1.0);

    // Not animated: the old screen goes at once.
    w.content->showContent(first, false);
    EXPECT_FALSE(w.content->fading());
    EXPECT_FALSE(w.content->contains(second));
    g_object_unref(first);
    g_object_unref(second);
  }
  setAnimations(true);
}

TEST(WindowContent, PreloadedScreenWaitsBeneathTheVisibleOne) {
  setAnimations(true);
  Window w;
  GtkWidget* launch = Window::screen();
  GtkWidget* page = Window::screen();
  w.content->showContent(launch, false);
  w.content->preloadContent(page);
  EXPECT_EQ(w.content->visible(), launch);
  ASSERT_TRUE(
      pumpUntil([&] { return gtk_widget_get_mapped(page) && gtk_widget_get_mapped(launch); }));
  int launchIndex = -1, pageIndex = -1;
  gtk_container_child_get(GTK_CONTAINER(w.overlay), launch, "index", &launchIndex, nullptr);
  gtk_container_child_get(GTK_CONTAINER(w.overlay), page, "index", &pageIndex, nullptr);
  EXPECT_LT(pageIndex, launchIndex);  // drawn first, so beneath
  w.content->showContent(page, true);
  EXPECT_TRUE(w.content->fading());
  ASSERT_TRUE(pumpUntil([&] { return !w.content->fading(); }));
  EXPECT_TRUE(w.content->contains(page));
  EXPECT_FALSE(w.content->contains(launch));
  g_object_unref(launch);
  g_object_unref(page);
}

}  // namespace
}  // namespace kestrane
