// The chat web view in this process: the token header on the first request only, the page
// shown once loaded, a failed first load turned into the error screen, and the navigation
// policy applied to links, scripts and new windows of a real page.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>

#include "backend/common/ascii.h"
#include "backend/common/text.h"
#include "tests/desktop/gtk/shell_fixture.h"

namespace kestrane {
namespace {

using namespace kestrane::testing;

// What the view shows now, as an image surface (none when WebKit gave none).
cairo_surface_t* snapshotOf(WebKitWebView* view) {
  cairo_surface_t* snapshot = nullptr;
  bool done = false;
  // A lambda without captures converts to the plain C callback WebKit takes, so the results travel
  // through a pointer to this struct.
  struct Wait {
    cairo_surface_t** surface;
    bool* done;
  } wait{&snapshot, &done};
  // The surface handed back belongs to the caller, who must destroy it.
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // `done` is set even when the finish call gives null, so a failed snapshot ends the wait
        // and reaches the caller as null.
        auto* w = static_cast<Wait*>(data);
        *w->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        *w->done = true;
      },
      &wait);
  // The answer arrives through the main loop, which therefore has to run here.
  EXPECT_TRUE(pumpUntil([&] { return done; }));
  return snapshot;
}

// The same text goes out in Set-Cookie and is looked for in later Cookie headers, so it must stay
// a bare name=value pair.
constexpr const char* COOKIE = "kestrane_session=s3ss10n";

// A loopback HTTP server standing in for the backend's page: "/" needs the token header and
// sets the session cookie, "/style.css" needs the cookie. `answers` false: it accepts and
// never answers. Bound but not listening, it refuses every connection.
class PageServer {
 public:
  // The mode is fixed at construction: `refusing` stops after the bind, `silent` accepts and keeps
  // the connections, `page` answers them.
  enum class Mode { page, silent, refusing };
  PageServer(Mode mode, std::string token) : mode_(mode), token_(std::move(token)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname below
    // reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Returning here leaves the port reserved but closed to connections. No pipe and no thread
    // exist then, which is why the destructor tests joinable().
    if (mode_ == Mode::refusing) return;
    ::listen(listener_, 16);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);  // WebKit's helpers must not hold it open
    // Started last, because run() uses the listener and the pipe as soon as it begins.
    thread_ = std::thread([this] { run(); });
  }
  // Closing the pipe's write end wakes the poll in run() or serve(), whichever the thread is in.
  // The join must come before held_ and the listener are closed, since the thread uses both
  // without a lock.
  ~PageServer() {
    if (thread_.joinable()) {
      ::close(stop_[1]);
      thread_.join();
      ::close(stop_[0]);
    }
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, because the server thread may append while a test is
  // polling.
  std::vector<std::string> requests() {
    std::lock_guard guard(lock_);
    return requests_;
  }

 private:
  // Handles one connection at a time on the server thread, so the recorded requests stand in the
  // order they were served.
  void run() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // The stop is checked before the listener. Nothing is ever written to the pipe: its closing
      // shows as a hang-up, so whatever event is reported there counts, not just POLLIN.
      if (fds[1].revents) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (mode_ == Mode::silent) {
        // Kept open until destruction; closing it would give the client an error at once instead
        // of an endless wait.
        held_.push_back(fd);
        continue;
      }
      serve(fd);
      ::close(fd);
    }
  }
  // Finds a header whatever its case and returns its trimmed value, or "" when absent. The leading
  // line break keeps a longer name that merely ends in `name` from matching.
  static std::string header(const std::string& head, const std::string& name) {
    const std::string lower = ascii_lower(head);
    const std::size_t at = lower.find("\r\n" + ascii_lower(name) + ":");
    if (at == std::string::npos) return "";
    // Skips the line break (2), the name and the colon (1): for "Cookie" the value starts 9
    // characters after the match. It is cut from `head`, not `lower`, so its case survives.
    const std::size_t start = at + name.size() + 3;
    return strip(head.substr(start, head.find("\r\n", start) - start));
  }
  // Reads one request head, records it, and sends one response; the caller closes the connection.
  void serve(int fd) {
    std::string head;
    char chunk[2048];
    // The head may come in several pieces, so reading goes on until the blank line that ends it.
    while (head.find("\r\n\r\n") == std::string::npos) {
      // A connection opened ahead of time may never send a request: wait for the stop too.
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // A peer that leaves before its head is complete is not recorded, so requests() lists whole
      // requests.
      if (n <= 0) return;
      head.append(chunk, static_cast<std::size_t>(n));
    }
    // In "GET /style.css HTTP/1.1" the first space is at 3, so the path starts at 4 and runs 10
    // characters to the space at 14.
    const std::size_t pathStart = head.find(' ') + 1;
    const std::string path = head.substr(pathStart, head.find(' ', pathStart) - pathStart);
    const bool token = header(head, TOKEN_HEADER) == token_;
    const bool cookie = header(head, "Cookie").find(COOKIE) != std::string::npos;
    {
      std::lock_guard guard(lock_);
      // Recorded before the answer is chosen, so refused requests show up as well, in a form such
      // as "/ token=1 cookie=0".
      requests_.push_back(path + " token=" + (token ? "1" : "0") +
                          " cookie=" + (cookie ? "1" : "0"));
    }
    // Refusal is the default; a path gets its content only with the credential that belongs to it.
    std::string status = "403 Forbidden", type = "text/plain", extra, body = "forbidden";
    if (path == "/" && token) {
      status = "200 OK";
      type = "text/html";
      extra = std::string("Set-Cookie: ") + COOKIE + "; Path=/; HttpOnly; SameSite=Strict\r\n";
      body = "<html><head><link rel=stylesheet href=/style.css></head><body>chat</body></html>";
    } else if (path == "/style.css" && cookie) {
      status = "200 OK";
      type = "text/css";
      // The pixel check in the first test looks for this colour, so the two must change together.
      body = "body { background: #1e9e5a; }";
    }
    // "Connection: close" makes the client open a new connection for its next request, as serve()
    // reads just one per connection.
    const std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                                 extra + "Connection: close\r\n\r\n" + body;
    ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
  }

  Mode mode_;
  std::string token_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  // Filled by the server thread and read by the destructor after the join, so it needs no lock.
  std::vector<int> held_;
  std::thread thread_;
  // Guards requests_, which the server thread and the test both use.
  std::mutex lock_;
  std::vector<std::string> requests_;
};

// Brings the shell to the setup offer, so that a screen is already up when a test calls
// showChat(). The manifest must be in place before the launch. `limit` bounds how long the first
// load may take.
struct ChatHarness : ShellHarness {
  explicit ChatHarness(std::chrono::milliseconds limit = FIRST_LOAD_LIMIT)
      : ShellHarness(false, limit) {
    world.installManifest(json_dumps(goodManifestJson()));
    launchToOutcome();
    waitForTitle("Set Up Kestrane");
  }
};

TEST(ChatWebView, FirstRequestCarriesTheTokenAndLaterOnesTheCookie) {
  ChatHarness h;
  // The server is given the controller's own token, so the harness has to exist first.
  PageServer server(PageServer::Mode::page, h.controller->desktopServerToken());
  GtkWidget* offer = h.visible();
  h.shell->showChat(server.port());
  ASSERT_NE(h.shell->chat(), nullptr);
  GtkWidget* container = h.shell->chat()->container();
  // Loading beneath the visible screen until the page has finished.
  EXPECT_EQ(h.visible(), offer);
  EXPECT_TRUE(h.shell->content()->contains(container));
  ASSERT_TRUE(pumpUntil([&] { return h.visible() == container; }));
  // Waited for separately, because the stylesheet request is a second connection recorded on
  // another thread; indexing the list sooner could run past its end.
  ASSERT_TRUE(pumpUntil([&] { return server.requests().size() >= 2; }));
  const auto requests = server.requests();
  // Together the two lines show that the token goes with the page request alone and that the
  // cookie it earned goes with the next one.
  EXPECT_EQ(requests[0], "/ token=1 cookie=0");
  EXPECT_EQ(requests[1], "/style.css token=0 cookie=1");
  EXPECT_EQ(h.shell->launchScreen(), nullptr);
  WebKitWebView* view = h.shell->chat()->webView();
  EXPECT_STREQ(webkit_web_view_get_uri(view),
               ("http://127.0.0.1:" + std::to_string(server.port()) + "/").c_str());

  // The page as drawn: its own colour fills the chat, so it is not WebKit's error page.
  const fs::path output = fs::path(KESTRANE_TEST_OUTPUT) / "FirstRequestCarriesTheToken";
  fs::create_directories(output);
  bool filled = false;
  // The styled page may take some frames to be drawn, so the snapshot is repeated up to 50 times.
  // The PNG is overwritten on each try and ends up showing the last one.
  for (int attempt = 0; attempt < 50 && !filled; ++attempt) {
    cairo_surface_t* snapshot = snapshotOf(view);
    ASSERT_NE(snapshot, nullptr);
    cairo_surface_write_to_png(snapshot, (output / "page.png").c_str());
    // Cairo requires a flush before the pixels are read directly.
    cairo_surface_flush(snapshot);
    const int width = cairo_image_surface_get_width(snapshot);
    const int height = cairo_image_surface_get_height(snapshot);
    // Rows may be padded, so they are addressed by stride and not by width * 4.
    const int stride = cairo_image_surface_get_stride(snapshot);
    const unsigned char* data = cairo_image_surface_get_data(snapshot);
    long matching = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const unsigned char* p = data + y * stride + x * 4;  // B, G, R, A
        // A channel may be off by up to 7: red 0x1e is 30, so 23 to 37 passes. The comparison adds
        // 1 or 0 to the count.
        matching +=
            std::abs(p[2] - 0x1e) < 8 && std::abs(p[1] - 0x9e) < 8 && std::abs(p[0] - 0x5a) < 8;
      }
    }
    // More than nine tenths must match, which leaves room for the text: a surface of 800 by 600
    // needs over 432,000 of its 480,000 pixels. The cast keeps the product out of int range
    // limits.
    filled = width > 0 && matching > static_cast<long>(width) * height * 9 / 10;
    cairo_surface_destroy(snapshot);
  }
  EXPECT_TRUE(filled) << "the page's colour does not fill " << (output / "page.png");

  // The Edit menu works on the page: Select All, then Copy, puts its text on the clipboard.
  EXPECT_EQ(gtk_window_get_focus(h.shell->window()), GTK_WIDGET(view));
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // A known other text goes in first, so finding "chat" later proves that the copy happened.
  gtk_clipboard_set_text(clipboard, "before", -1);
  g_action_group_activate_action(G_ACTION_GROUP(h.application), "select-all", nullptr);
  g_action_group_activate_action(G_ACTION_GROUP(h.application), "copy", nullptr);
  // The page handles the two actions in another process, so the clipboard is polled. The text may
  // be null and is owned here, hence the test and the g_free.
  EXPECT_TRUE(pumpUntil([&] {
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    const bool copied = text && std::string(text) == "chat";
    g_free(text);
    return copied;
  }));
}

TEST(ChatWebView, AFailedFirstLoadShowsTheErrorScreen) {
  // A refused connection fails with WebKit's own wording, so its details need only be non-empty.
  // The silent server never fails by itself: the time limit ends that load, and its text is known
  // exactly.
  struct Case {
    PageServer::Mode mode;
    std::string details;  // empty: whatever WebKit says
  } cases[] = {{PageServer::Mode::refusing, ""}, {PageServer::Mode::silent, FIRST_LOAD_TIMED_OUT}};
  for (const auto& c : cases) {
    // A short limit keeps the silent case quick, and a new harness per case keeps one failure out
    // of the next.
    ChatHarness h(std::chrono::milliseconds(1500));
    PageServer server(c.mode, h.controller->desktopServerToken());
    h.shell->showChat(server.port());
    ASSERT_TRUE(h.waitForTitle(CHAT_FAILED_TITLE));
    EXPECT_EQ(messageOf(h.visible()), CHAT_FAILED_MESSAGE);
    EXPECT_EQ(buttonsOf(h.visible()), (std::vector<std::string>{"Retry", "Details..."}));
    EXPECT_EQ(h.shell->chat(), nullptr);
    if (!c.details.empty()) {
      EXPECT_EQ(h.shell->lastDiagnostics(), c.details);
    } else {
      EXPECT_FALSE(h.shell->lastDiagnostics().empty());
    }
    // Only the error screen is left in the window.
    EXPECT_EQ(childrenOf(GTK_WIDGET(gtk_widget_get_parent(h.visible()))).size(), 2u);
  }
}

TEST(ChatWebView, ACancelledFirstLoadIsNoFailure) {
  ChatHarness h;
  // The silent server cannot complete the load, so it is still under way when the test stops it.
  PageServer server(PageServer::Mode::silent, h.controller->desktopServerToken());
  GtkWidget* offer = h.visible();
  h.shell->showChat(server.port());
  WebKitWebView* view = h.shell->chat()->webView();
  std::vector<WebKitLoadEvent> events;
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer seen) {
                     static_cast<std::vector<WebKitLoadEvent>*>(seen)->push_back(event);
                   }),
                   &events);
  // Stopping is meaningful only once the load has begun, which its first event shows.
  ASSERT_TRUE(pumpUntil([&] { return !events.empty(); }));
  // WebKit ends a load it stops with its "cancelled" error, as when a newer load replaces
  // it; the load then reports itself finished, though nothing was loaded.
  webkit_web_view_stop_loading(view);
  ASSERT_TRUE(pumpUntil([&] { return events.back() == WEBKIT_LOAD_FINISHED; }));
  // Handles what the cancellation may still have queued, so the checks below would see an error
  // screen that came late.
  drainLoop();
  EXPECT_EQ(h.visible(), offer) << titleOf(h.visible());
  ASSERT_NE(h.shell->chat(), nullptr);
  // The cancelled load counts neither as loaded nor as failed: the view stays, still waiting for
  // its first page.
  EXPECT_TRUE(h.shell->chat()->firstLoadPending());
  EXPECT_EQ(h.shell->lastDiagnostics(), "");
}

TEST(ChatWebView, StartUpReachesThePageOfItsOwnBackendOrTheErrorScreen) {
  struct Case {
    std::string mode;
    bool opens;
  } cases[] = {{"ok", true}, {"no-page", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ShellHarness h;
    // With a model set already in place, launch() goes on to the chat without a setup step.
    auto set = installModelSet(h.world.temp / "scratch", h.world.support(), false);
    h.world.installManifest(set.manifest);
    h.world.setMode(c.mode);
    h.shell->launch();
    if (c.opens) {
      // chat() is null until the view is made, so it is tested before its container is used.
      ASSERT_TRUE(pumpUntil([&] {
        return h.shell->chat() && h.visible() == h.shell->chat()->container();
      })) << titleOf(h.visible())
          << ": " << h.shell->lastDiagnostics();
      // Equal ports show that the view opened the backend which this controller started.
      EXPECT_EQ(h.shell->chat()->port(), h.controller->selectedPort());
      EXPECT_EQ(h.shell->launchScreen(), nullptr);
    } else {
      ASSERT_TRUE(h.waitForTitle(CHAT_FAILED_TITLE));
      // The backend keeps running until the user retries or quits.
      EXPECT_TRUE(h.controller->serverProcess() && h.controller->serverProcess()->isRunning());
    }
  }
}

// Starts the script and returns at once, with no callback for its result; callers watch for its
// effects. The -1 means the text is null-terminated.
void runScript(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

TEST(ChatWebView, LinksScriptsAndNewWindowsFollowThePolicy) {
  std::vector<std::string> opened;
  WebKitWebContext* context = makeChatWebContext();
  // No server runs on this port: the page is loaded from a string, with an address on this port as
  // its base.
  const int port = 8771;
  ChatWebViewEvents events;
  // The handler refers to the local list, so the list must outlive the view.
  events.openOutside = [&](const std::string& uri) { opened.push_back(uri); };
  auto owned = std::make_unique<ChatWebView>(context, port, std::string(64, 'a'), events);
  ChatWebView& chat = *owned;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 860, 580);
  gtk_container_add(GTK_CONTAINER(window), chat.container());
  gtk_widget_show_all(window);
  WebKitWebView* view = chat.webView();
  // Pages may open windows from scripts here, so that "create" is reached at all.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view),
                                                                TRUE);
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  webkit_web_view_load_html(view,
                            "<a id=blank target=_blank href='https://example.org/blank'>b</a>"
                            "<a id=mail href='mailto:someone@example.org'>m</a>",
                            base.c_str());
  // Before the load has begun the view is not loading either, so the address is checked too.
  ASSERT_TRUE(pumpUntil(
      [&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) == base; }));

  // Each step ends with an address that opens outside, so its arrival shows that the
  // cancelled ones before it were decided too.
  struct Step {
    std::string script;
    std::string opens;
  } steps[] = {
      {"document.getElementById('blank').click()", "https://example.org/blank"},
      {"window.open('https://example.org/popup')", "https://example.org/popup"},
      {"window.open('http://127.0.0.1:" + std::to_string(port) +
           "/same'); window.open('about:blank'); window.open('https://example.org/after')",
       "https://example.org/after"},
      {"location.href = 'http://localhost:" + std::to_string(port) +
           "/'; setTimeout(() => { location.href = 'file:///etc/passwd'; setTimeout(() => "
           "{ document.getElementById('mail').click(); }, 0); }, 0)",
       "mailto:someone@example.org"},
      {"location.href = 'https://example.org/away'", "https://example.org/away"},
  };
  for (const auto& step : steps) {
    const std::size_t before = opened.size();
    runScript(view, step.script);
    ASSERT_TRUE(pumpUntil([&] { return opened.size() > before; })) << step.script;
    EXPECT_EQ(opened.back(), step.opens) << step.script;
    // Exactly one address per step: a refused one that was passed outside would raise the count to
    // before + 2.
    EXPECT_EQ(opened.size(), before + 1) << step.script;
  }
  // None of the navigations replaced the page itself.
  EXPECT_EQ(webkit_web_view_get_uri(view), base);
  // The view goes first, while its window and context still exist.
  owned.reset();
  gtk_widget_destroy(window);
  g_object_unref(context);
}

// The page's brand mark and the app's icon drawn side by side, large: the white stripe of
// each runs from top left to bottom right.
TEST(ChatPage, TheBrandMarkLeansLikeTheAppIcon) {
  // Must equal the 200px of the styles below, because sample points are fractions of it. The mark
  // covers columns 0 to 199 and the icon 300 to 499.
  const int size = 200;
  // Styles and icon are written into the page itself, so nothing has to be fetched from
  // about:blank. The placing rules follow the real stylesheet and so win over equally specific
  // ones.
  const std::string html =
      "<style>" + readFile(fs::path(KESTRANE_WEB_SOURCE) / "style.css") +
      " body { margin: 0; background: #000; } .brand-mark { position: absolute; left: 0; top: 0;"
      " width: 200px; height: 200px; } svg { position: absolute; left: 300px; top: 0;"
      " width: 200px; height: 200px; }</style><span class=brand-mark></span>" +
      readFile(fs::path(KESTRANE_BUNDLE_RESOURCES) / "Kestrane.svg");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 300);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), "about:blank");
  ASSERT_TRUE(pumpUntil([&] { return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view)); }));
  // Near white on the stripe, the mark's own colour off it; the first drawn frame may still
  // be empty.
  auto white = [](const unsigned char* p) { return p[0] > 190 && p[1] > 190 && p[2] > 190; };
  // Blue is below 90 here but above 190 for white, so no pixel can pass both tests.
  auto orange = [](const unsigned char* p) { return p[2] > 120 && p[0] < 90; };
  // Starts non-empty so that the loop runs, and stays as the message if no attempt gives a
  // surface.
  std::string problems = "no snapshot";
  for (int attempt = 0; attempt < 50 && !problems.empty(); ++attempt) {
    cairo_surface_t* snapshot = snapshotOf(WEBKIT_WEB_VIEW(view));
    if (!snapshot) continue;
    cairo_surface_flush(snapshot);
    const int stride = cairo_image_surface_get_stride(snapshot);
    const unsigned char* data = cairo_image_surface_get_data(snapshot);
    // For the icon, x 0.35 and y 0.65 give column 300 + 70 = 370 and row 130.
    auto at = [&](int left, double x, double y) {  // B, G, R, A
      return data + static_cast<int>(y * size) * stride + (left + static_cast<int>(x * size)) * 4;
    };
    // Judged afresh for each frame: the loop ends at the first good one, and otherwise the last
    // frame's problems are reported.
    problems.clear();
    for (const auto& [name, left] : {std::pair{"brand mark", 0}, std::pair{"icon", 300}}) {
      // Two points on the diagonal from top left to bottom right must be white and two on the
      // other diagonal coloured, so a mirrored stripe fails both tests.
      if (!white(at(left, 0.35, 0.35)) || !white(at(left, 0.65, 0.65)))
        problems += std::string(name) + ": no stripe from top left to bottom right; ";
      if (!orange(at(left, 0.35, 0.65)) || !orange(at(left, 0.65, 0.35)))
        problems += std::string(name) + ": stripe from bottom left to top right; ";
    }
    const fs::path output = fs::path(KESTRANE_TEST_OUTPUT) / "TheBrandMarkLeansLikeTheAppIcon";
    fs::create_directories(output);
    cairo_surface_write_to_png(snapshot, (output / "marks.png").c_str());
    cairo_surface_destroy(snapshot);
  }
  EXPECT_EQ(problems, "");
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace kestrane
