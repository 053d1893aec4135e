/*
 * Builds the launch screen and the shared status screen as GTK widget trees, along with the icon,
 * progress bar and CSS they use. What must be found again later is kept on the widgets themselves:
 * the screen's root remembers its default button, and a bar remembers its indeterminate flag and
 * pulse timer. Such state goes when its widget does, and the helpers here read it back from the
 * bare widget pointer. The style classes set on the widgets take effect through the CSS that
 * installShellStyles adds to the screen.
 */
#include "desktop/app/gtk/status_view.h"

#include <algorithm>
#include <cmath>

namespace kestrane {

namespace {

// Set on a screen's root; a plain pointer without a reference, good for as long as the button
// stays in that screen.
constexpr const char* DEFAULT_BUTTON_KEY = "kestrane-default-button";
constexpr const char* INDETERMINATE_KEY = "kestrane-indeterminate";
// Holds the GLib source id of the pulse timer. A value under this key means the timer runs, and
// clearing the key stops it.
constexpr const char* PULSE_KEY = "kestrane-pulse";

constexpr const char* STYLES = R"css(
.kestrane-screen, .kestrane-root { background-color: #000000; }
.kestrane-title { font-size: 24px; font-weight: 600; color: #F3F6FA; }
.kestrane-message { font-size: 13px; color: #AAB2BE; }
.kestrane-acknowledgements { font-family: monospace; font-size: 12px; }
)css";

// `data` is the heap-held function that the button's signal connection owns. The action must be
// callable, since calling an empty std::function throws.
void runAction(GtkButton*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

// GtkLabel caps its width in characters (of the wider of Pango's average character and digit
// widths): this many of them fit in `pixels` at the label's own font.
int charactersWithin(GtkWidget* label, int pixels) {
  // Pango metrics count in units of 1/PANGO_SCALE (1/1024) pixel, so the pixels are scaled up
  // before dividing. With a widest character of 8 pixels (8192 units), 760 pixels give 760 * 1024
  // / 8192 = 95 characters.
  PangoContext* context = gtk_widget_get_pango_context(label);
  PangoFontMetrics* metrics = pango_context_get_metrics(
      context, pango_context_get_font_description(context), pango_context_get_language(context));
  const int widest = std::max(pango_font_metrics_get_approximate_char_width(metrics),
                              pango_font_metrics_get_approximate_digit_width(metrics));
  pango_font_metrics_unref(metrics);
  // A font that reports no widths would cause a division by zero; 80 characters stand in for it.
  return widest > 0 ? pixels * PANGO_SCALE / widest : 80;
}

// The common root of the screens here. An event box has a window of its own to paint the black
// background on, so a screen laid over another in the overlay hides it; filling and expanding make
// it cover the whole area.
GtkWidget* screenBox() {
  GtkWidget* box = gtk_event_box_new();
  gtk_style_context_add_class(gtk_widget_get_style_context(box), "kestrane-screen");
  gtk_widget_set_hexpand(box, TRUE);
  gtk_widget_set_vexpand(box, TRUE);
  gtk_widget_set_halign(box, GTK_ALIGN_FILL);
  gtk_widget_set_valign(box, GTK_ALIGN_FILL);
  return box;
}

}  // namespace

// Needs GTK initialised, as the provider is attached to the default screen. The screen keeps its
// own reference to the provider, so the one made here is given up at the end.
void installShellStyles() {
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, STYLES, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// The aspect ratio is kept, so `size` bounds both sides: a 200x100 image at size 64 becomes 64x32.
// Load errors are not reported, only shown by the null result.
GdkPixbuf* iconPixbuf(const std::filesystem::path& iconFile, int size) {
  return gdk_pixbuf_new_from_file_at_scale(iconFile.c_str(), size, size, TRUE, nullptr);
}

GtkWidget* makeAppIconView(const std::filesystem::path& iconFile, int size) {
  GtkWidget* image = nullptr;
  if (GdkPixbuf* pixbuf = iconPixbuf(iconFile, size)) {
    image = gtk_image_new_from_pixbuf(pixbuf);
    // The image widget holds its own reference to the pixbuf, so the one from iconPixbuf is
    // released here.
    g_object_unref(pixbuf);
  } else {
    image = gtk_image_new_from_icon_name("application-x-executable", GTK_ICON_SIZE_DIALOG);
    // The pixel size overrides the dialog icon size passed above, so the fallback takes the same
    // room as the real icon.
    gtk_image_set_pixel_size(GTK_IMAGE(image), size);
  }
  // Reserves the full square even for an icon that is not square, which keeps the layout around it
  // unchanged.
  gtk_widget_set_size_request(image, size, size);
  gtk_widget_set_halign(image, GTK_ALIGN_CENTER);
  atk_object_set_name(gtk_widget_get_accessible(image), "Kestrane");
  return image;
}

// Not-a-number needs its own test: it compares false with everything, so it would pass both range
// checks and come back unchanged. For example, -0.2 gives 0 and 1.3 gives 1.
double clampedFraction(double fraction) {
  if (std::isnan(fraction) || fraction < 0) return 0;
  return fraction > 1 ? 1 : fraction;
}

// Stores the flag, then starts or stops the pulse timer to match; repeating a call with the same
// value is harmless. Turning it off only stops the timer: GTK leaves the pulse look when a
// fraction is next set, so set one afterwards.
void setProgressIndeterminate(GtkProgressBar* bar, bool indeterminate) {
  g_object_set_data(G_OBJECT(bar), INDETERMINATE_KEY, GINT_TO_POINTER(indeterminate ? 1 : 0));
  if (!indeterminate) {
    g_object_set_data(G_OBJECT(bar), PULSE_KEY, nullptr);  // removes the timer
    return;
  }
  // Already pulsing: the running timer is kept, so a repeated call neither adds a second one nor
  // disturbs the rhythm.
  if (g_object_get_data(G_OBJECT(bar), PULSE_KEY)) return;
  gtk_progress_bar_set_pulse_step(bar, 0.08);
  // Ten pulses a second, each moving the block by 0.08 of the bar's length. The timer holds the
  // bar without a reference, so it must not outlive it.
  const guint source = g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(data));
        return G_SOURCE_CONTINUE;
      },
      bar);
  // The destroy function runs when the key is cleared and also when the bar is finalized, so the
  // callback is never called with a freed bar.
  g_object_set_data_full(G_OBJECT(bar), PULSE_KEY, GUINT_TO_POINTER(source),
                         [](gpointer id) { g_source_remove(GPOINTER_TO_UINT(id)); });
  // Switches the bar to its pulse look at once instead of after the first 100 ms.
  gtk_progress_bar_pulse(bar);
}

// A bar that never had the flag set reads as null, hence as not indeterminate.
bool progressIsIndeterminate(GtkProgressBar* bar) {
  return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(bar), INDETERMINATE_KEY)) != 0;
}

// Packs icon, title, message, bar and buttons from top to bottom, leaving out the bar or the
// button row when there is none. The returned pointers are borrowed from the tree under `root` and
// must not be used once it is destroyed.
StatusView makeStatusView(const std::filesystem::path& iconFile, const std::string& title,
                          const std::string& message, std::vector<StatusButton> buttons,
                          std::optional<StatusProgress> progress) {
  StatusView view;
  view.root = screenBox();

  GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, STATUS_SPACING);
  gtk_widget_set_name(stack, STATUS_STACK);
  gtk_widget_set_halign(stack, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(stack, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(stack, STATUS_SIDE_MARGIN);
  gtk_widget_set_margin_end(stack, STATUS_SIDE_MARGIN);
  gtk_container_add(GTK_CONTAINER(view.root), stack);

  gtk_box_pack_start(GTK_BOX(stack), makeAppIconView(iconFile, STATUS_ICON_SIZE), FALSE, FALSE, 0);

  GtkWidget* titleLabel = gtk_label_new(title.c_str());
  gtk_widget_set_name(titleLabel, STATUS_TITLE);
  gtk_style_context_add_class(gtk_widget_get_style_context(titleLabel), "kestrane-title");
  gtk_label_set_justify(GTK_LABEL(titleLabel), GTK_JUSTIFY_CENTER);
  gtk_label_set_single_line_mode(GTK_LABEL(titleLabel), TRUE);
  gtk_label_set_ellipsize(GTK_LABEL(titleLabel), PANGO_ELLIPSIZE_END);
  gtk_box_pack_start(GTK_BOX(stack), titleLabel, FALSE, FALSE, 0);
  view.title = GTK_LABEL(titleLabel);

  GtkWidget* messageLabel = gtk_label_new(message.c_str());
  gtk_widget_set_name(messageLabel, STATUS_MESSAGE);
  gtk_style_context_add_class(gtk_widget_get_style_context(messageLabel), "kestrane-message");
  gtk_label_set_justify(GTK_LABEL(messageLabel), GTK_JUSTIFY_CENTER);
  gtk_label_set_line_wrap(GTK_LABEL(messageLabel), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(messageLabel), PANGO_WRAP_WORD_CHAR);
  // GTK applies the line limit only to a label that both wraps and ellipsizes, so it depends on
  // the settings around it.
  gtk_label_set_lines(GTK_LABEL(messageLabel), MESSAGE_MAX_LINES);
  gtk_label_set_ellipsize(GTK_LABEL(messageLabel), PANGO_ELLIPSIZE_END);
  gtk_label_set_max_width_chars(GTK_LABEL(messageLabel),
                                charactersWithin(messageLabel, MESSAGE_MAX_WIDTH));
  // Lets the user select and copy the message, such as an error text.
  gtk_label_set_selectable(GTK_LABEL(messageLabel), TRUE);
  gtk_box_pack_start(GTK_BOX(stack), messageLabel, FALSE, FALSE, 0);
  view.message = GTK_LABEL(messageLabel);

  if (progress) {
    GtkWidget* bar = gtk_progress_bar_new();
    gtk_widget_set_name(bar, STATUS_PROGRESS);
    gtk_widget_set_size_request(bar, PROGRESS_BAR_WIDTH, -1);
    gtk_widget_set_halign(bar, GTK_ALIGN_CENTER);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), clampedFraction(progress->fraction));
    // Comes after the fraction, because setting a fraction takes the bar out of pulse mode and
    // would undo the first pulse.
    setProgressIndeterminate(GTK_PROGRESS_BAR(bar), progress->indeterminate);
    gtk_box_pack_start(GTK_BOX(stack), bar, FALSE, FALSE, 0);
    view.bar = GTK_PROGRESS_BAR(bar);
  }

  if (!buttons.empty()) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, BUTTON_SPACING);
    gtk_widget_set_name(row, STATUS_BUTTONS);
    gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(row, GTK_ALIGN_CENTER);
    for (auto& button : buttons) {
      GtkWidget* widget = gtk_button_new_with_label(button.title.c_str());
      // Each button gets its own heap copy of its action, owned by the signal connection: the
      // destroy function deletes it when the handler is disconnected, at the latest with the
      // button.
      g_signal_connect_data(
          widget, "clicked", G_CALLBACK(runAction),
          new std::function<void()>(std::move(button.action)),
          [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
          GConnectFlags(0));
      // This only makes the button able to be the default; the screen is not in a window yet, so
      // the window's default must be set later, through defaultButtonOf. If several buttons are
      // marked, the last one is remembered.
      if (button.isDefault) {
        gtk_widget_set_can_default(widget, TRUE);
        gtk_style_context_add_class(gtk_widget_get_style_context(widget),
                                    GTK_STYLE_CLASS_SUGGESTED_ACTION);
        view.defaultButton = widget;
      }
      gtk_box_pack_start(GTK_BOX(row), widget, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(stack), row, FALSE, FALSE, 0);
  }
  // Without a default button this stores null, which defaultButtonOf returns as it is.
  g_object_set_data(G_OBJECT(view.root), DEFAULT_BUTTON_KEY, view.defaultButton);
  gtk_widget_show_all(view.root);
  return view;
}

// Sets no default button, so defaultButtonOf gives null for this screen.
GtkWidget* makeLaunchScreen(const std::filesystem::path& iconFile) {
  GtkWidget* root = screenBox();
  GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, LAUNCH_SPACING);
  gtk_widget_set_halign(stack, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(stack, GTK_ALIGN_CENTER);
  gtk_container_add(GTK_CONTAINER(root), stack);
  gtk_box_pack_start(GTK_BOX(stack), makeAppIconView(iconFile, LAUNCH_ICON_SIZE), FALSE, FALSE, 0);
  GtkWidget* spinner = gtk_spinner_new();
  gtk_widget_set_name(spinner, LAUNCH_SPINNER);
  gtk_widget_set_halign(spinner, GTK_ALIGN_CENTER);
  // A spinner has no text, so assistive technology needs this name to announce it.
  atk_object_set_name(gtk_widget_get_accessible(spinner), LOADING_LABEL);
  gtk_spinner_start(GTK_SPINNER(spinner));
  gtk_box_pack_start(GTK_BOX(stack), spinner, FALSE, FALSE, 0);
  gtk_widget_show_all(root);
  return root;
}

GtkWidget* defaultButtonOf(GtkWidget* screen) {
  return static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(screen), DEFAULT_BUTTON_KEY));
}

// Searches depth first, parents before children, and returns a borrowed pointer or null. A widget
// that was never named reports its type name, such as "GtkLabel", so that would match too.
GtkWidget* findWidgetNamed(GtkWidget* root, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(root), name) == 0) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* child = children; child && !found; child = child->next) {
    found = findWidgetNamed(GTK_WIDGET(child->data), name);
  }
  // Frees only the list; the widgets in it belong to their container.
  g_list_free(children);
  return found;
}

}  // namespace kestrane
