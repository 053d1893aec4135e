/*
 * Shows the local chat page in a WebKit view and reports how its first load ended through the
 * callbacks it was given. load() sets pending_ and starts a timer; a finished load, a load error
 * or the timer then clears pending_, and the first of them decides the outcome. Navigations and
 * new-window requests both pass through admit(), which lets an address load here, hands it outside
 * or drops it. WebKit's signals and the timer hold a raw this, so the destructor detaches them
 * before anything else.
 */
#include "desktop/app/gtk/chat_web_view.h"

#include <optional>
#include <utility>

#include "desktop/app/navigation_policy.h"

namespace kestrane {

WebKitWebContext* makeChatWebContext() {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                         nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference to the data manager, so only the context is left for the
  // caller to own.
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

ChatWebView::ChatWebView(WebKitWebContext* context, int port, std::string token,
                         ChatWebViewEvents events, std::chrono::milliseconds firstLoadLimit)
    : port_(port),
      token_(std::move(token)),
      events_(std::move(events)),
      firstLoadLimit_(firstLoadLimit) {
  container_ = gtk_event_box_new();
  // Sinking the floating reference makes the container ours, so it outlives removal from a parent
  // until the destructor's unref.
  g_object_ref_sink(container_);
  gtk_style_context_add_class(gtk_widget_get_style_context(container_), "kestrane-screen");
  webView_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  const GdkRGBA black{0, 0, 0, 1};
  webkit_web_view_set_background_color(webView_, &black);
  gtk_widget_set_hexpand(GTK_WIDGET(webView_), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(webView_), TRUE);
  gtk_container_add(GTK_CONTAINER(container_), GTK_WIDGET(webView_));
  g_signal_connect(webView_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(webView_, "create", G_CALLBACK(onCreate), this);
  g_signal_connect(webView_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(webView_, "load-failed", G_CALLBACK(onLoadFailed), this);
  gtk_widget_show_all(container_);
}

ChatWebView::~ChatWebView() {
  if (timer_) g_source_remove(timer_);
  // Goes before stop_loading, which can itself emit "load-failed" and would call into an object
  // being destroyed.
  g_signal_handlers_disconnect_by_data(webView_, this);
  // A page that is still loading would report to a view that is gone.
  webkit_web_view_stop_loading(webView_);
  if (GtkWidget* parent = gtk_widget_get_parent(container_)) {
    gtk_container_remove(GTK_CONTAINER(parent), container_);
  }
  g_object_unref(container_);
}

void ChatWebView::load() {
  pending_ = true;
  const std::string uri = "http://127.0.0.1:" + std::to_string(port_);
  WebKitURIRequest* request = webkit_uri_request_new(uri.c_str());
  // Only this request carries the token; the page's later requests use the cookie.
  soup_message_headers_replace(webkit_uri_request_get_http_headers(request), TOKEN_HEADER,
                               token_.c_str());
  webkit_web_view_load_request(webView_, request);
  g_object_unref(request);
  timer_ = g_timeout_add(
      static_cast<guint>(firstLoadLimit_.count()),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<ChatWebView*>(data);
        // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first; otherwise
        // fail() or the destructor would try to remove it again.
        self->timer_ = 0;
        if (self->pending_) self->fail(FIRST_LOAD_TIMED_OUT);
        return G_SOURCE_REMOVE;
      },
      this);
}

// pending_ is cleared before stop_loading because stopping raises signals of its own, which must
// not report a second outcome. The callback comes last, after the state is settled.
void ChatWebView::fail(const std::string& reason) {
  pending_ = false;
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
  webkit_web_view_stop_loading(webView_);
  if (events_.failed) events_.failed(*this, reason);
}

bool ChatWebView::admit(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::optional<std::string> address;
  if (uri) address = uri;
  switch (decideNavigation(address, port_)) {
    case NavigationDecision::allow:
      return true;
    case NavigationDecision::openOutside:
      if (events_.openOutside) events_.openOutside(*address);
      return false;
    case NavigationDecision::cancel:
      return false;
  }
  return false;
}

gboolean ChatWebView::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
  // A response decision is not a navigation decision, so the cast below would be invalid for it;
  // FALSE leaves it to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* self = static_cast<ChatWebView*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  // admit() is called first so that a new-window link to an outside address is still handed to
  // openOutside. A new-window link to an allowed address is ignored, since only plain navigations
  // load here.
  const bool here = self->admit(action) && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
  if (here) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* ChatWebView::onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // window.open skips "decide-policy": the same rules run here, and no window is ever made.
  static_cast<ChatWebView*>(data)->admit(action);
  return nullptr;
}

void ChatWebView::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<ChatWebView*>(data);
  // A flag left over from an earlier load would swallow this load's own finish.
  if (event == WEBKIT_LOAD_STARTED) self->failedLoadEnding_ = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  // A failed load reports itself finished right after its error: nothing was loaded.
  if (std::exchange(self->failedLoadEnding_, false) || !self->pending_) return;
  self->pending_ = false;
  if (self->timer_) g_source_remove(self->timer_);
  self->timer_ = 0;
  if (self->events_.loaded) self->events_.loaded(*self);
}

// The flag is set for cancelled loads too, as they also report a finish. For example, if the first
// load is cancelled by another navigation, its finish is skipped, pending_ stays true, and the
// next load's finish reports "loaded".
gboolean ChatWebView::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                                   gpointer data) {
  auto* self = static_cast<ChatWebView*>(data);
  self->failedLoadEnding_ = true;
  // A cancelled load is not a failure: the first load may still finish.
  const bool cancelled =
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
  if (self->pending_ && !cancelled) self->fail(error ? error->message : "The chat did not load.");
  // Handled: otherwise WebKit shows its own error page and reports it finished.
  return TRUE;
}

}  // namespace kestrane
