#pragma once

// The chat page of one backend start in a WebKit view: the first request carries the
// session token in a header (later requests use the session cookie the backend sets), every
// navigation and new window passes the navigation policy, and the first load ends in exactly
// one of "loaded" or "failed" (a GLib timer fails a first load that takes too long).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

namespace kestrane {

inline constexpr const char* TOKEN_HEADER = "X-Kestrane-Token";
inline constexpr std::chrono::seconds FIRST_LOAD_LIMIT{60};
inline constexpr const char* FIRST_LOAD_TIMED_OUT = "The request timed out.";

class ChatWebView;

struct ChatWebViewEvents {
  std::function<void(ChatWebView&)> loaded;                             // the first load finished
  std::function<void(ChatWebView&, const std::string& reason)> failed;  // the first load failed
  std::function<void(const std::string& uri)> openOutside;
};

// A web context of the app's own: ephemeral website data (the session cookie never reaches
// the disk) and no proxy (the token header never reaches one).
WebKitWebContext* makeChatWebContext();

class ChatWebView {
 public:
  ChatWebView(WebKitWebContext* context, int port, std::string token, ChatWebViewEvents events,
              std::chrono::milliseconds firstLoadLimit = FIRST_LOAD_LIMIT);
  ~ChatWebView();
  ChatWebView(const ChatWebView&) = delete;
  ChatWebView& operator=(const ChatWebView&) = delete;

  // Starts the first load of http://127.0.0.1:<port>.
  void load();

  GtkWidget* container() const { return container_; }
  WebKitWebView* webView() const { return webView_; }
  int port() const { return port_; }
  bool firstLoadPending() const { return pending_; }

 private:
  // Applies the policy to a request's address; true when it may load here.
  bool admit(WebKitNavigationAction* action);
  void fail(const std::string& reason);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                               gpointer self);

  int port_;
  std::string token_;
  ChatWebViewEvents events_;
  std::chrono::milliseconds firstLoadLimit_;
  GtkWidget* container_;    // strong
  WebKitWebView* webView_;  // owned by the container
  bool pending_ = false;
  bool failedLoadEnding_ = false;  // the FINISHED after a load's error is still to come
  guint timer_ = 0;
};

}  // namespace kestrane
