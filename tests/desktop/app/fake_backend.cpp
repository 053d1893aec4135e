// A stand-in for KestraneBackend in the desktop app's launch tests: it takes the token frame
// and the liveness pipe on standard input as the real backend does and answers the two
// health requests. Its behaviour comes from the file "fake-mode" in its working folder:
//   ok           proves the token and reports MODEL and DRAFT_MODEL (empty: null)
//   wrong-model  proves the token but reports another model folder
//   exit2        exits with status 2 after the token frame
//   chats-in-use exits with status 1 after the token frame, saying what the real backend
//                says when another backend holds CHAT_DB
//   silent       listens on nothing; waits for the end of standard input
//   ignore-term  as ok, but ignores SIGTERM and the end of standard input
//   no-page      as ok, but once the app has checked the models it drops every connection
//                unanswered (it keeps the port, so no other program on the machine can
//                answer in its place)
//   wait-gate    as ok, but first waits until the FIFO "port-gate" there has a writer and
//                has been closed (so a test can take the port before it binds)
// Otherwise SIGTERM ends it with status 0 after an orderly stop, as the real backend does.
// It writes its arguments and environment to arguments.txt and environment.txt there, and
// the token it was given to token.txt.
// Other paths than /api/health are the chat page: "/" with the token header gets a green
// page and the session cookie, any path with that cookie gets a small stylesheet, anything
// else 403. Each page request is logged to requests.txt as "<path> token=<0|1> cookie=<0|1>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "backend/common/health_proof.h"
#include "backend/common/json.h"

extern char** environ;

namespace {

volatile sig_atomic_t terminationRequested = 0;
void requestTermination(int) { terminationRequested = 1; }

std::string header(const std::string& head, const std::string& name) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    const std::size_t colon = head.find(':', at);
    const std::size_t end = head.find("\r\n", at);
    if (colon == std::string::npos || colon > end) continue;
    if (strncasecmp(head.c_str() + at, name.c_str(), name.size()) == 0 &&
        colon - at == name.size()) {
      std::string value = head.substr(colon + 1, end - colon - 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
  }
  return {};
}

bool isToken(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void answer(int fd, int status, const std::string& body,
            const std::string& type = "application/json", const std::string& extra = "") {
  const std::string response =
      "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Forbidden") +
      "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
      extra + "Connection: close\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < response.size()) {
    const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// The session cookie the page gets; made from the process id, so it is new for each start.
std::string sessionCookie() { return "fakesession" + std::to_string(::getpid()) + "c00kie"; }

constexpr const char* PAGE =
    "<!doctype html><html><head><title>Kestrane</title>"
    "<link rel=\"stylesheet\" href=\"/page.css\"></head>"
    "<body><h1 id=\"hello\">Fake chat</h1></body></html>";
constexpr const char* STYLESHEET =
    "html, body { margin: 0; height: 100%; background: #1e9e5a; color: #ffffff; }";

void servePage(int fd, const std::string& path, const std::string& head, const std::string& token) {
  const bool withToken = header(head, "X-Kestrane-Token") == token;
  const bool withCookie =
      header(head, "Cookie").find("kestrane_session=" + sessionCookie()) != std::string::npos;
  std::ofstream("requests.txt", std::ios::app)
      << path << " token=" << withToken << " cookie=" << withCookie << "\n";
  if (path == "/" && withToken) {
    answer(fd, 200, PAGE, "text/html; charset=utf-8",
           "Set-Cookie: kestrane_session=" + sessionCookie() +
               "; Path=/; HttpOnly; SameSite=Strict\r\n");
  } else if (withCookie) {
    answer(fd, 200, STYLESHEET, "text/css");
  } else {
    answer(fd, 403, "forbidden", "text/plain");
  }
}

// Serves one request; false once the page must no longer be reachable.
bool serve(int fd, const std::string& token, const std::string& mode) {
  std::string head;
  char chunk[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
    head.append(chunk, static_cast<std::size_t>(n));
  }
  const std::size_t pathStart = head.find(' ') + 1;
  const std::string path = head.substr(pathStart, head.find(' ', pathStart) - pathStart);
  if (path != "/api/health") {
    servePage(fd, path, head, token);
    return true;
  }
  const long long pid = ::getpid();
  const std::string challenge = header(head, "X-Kestrane-Challenge");
  const std::string given = header(head, "X-Kestrane-Token");
  kestrane::Json body = kestrane::Json::object();
  if (given == token) {
    const char* model = std::getenv("MODEL");
    const char* drafter = std::getenv("DRAFT_MODEL");
    body["app"] = "brindle";
    body["ok"] = true;
    body["pid"] = pid;
    body["model_path"] =
        mode == "wrong-model" ? std::string("/nowhere/else") : std::string(model ? model : "");
    body["model_status"] = kestrane::Json::object();
    if (drafter && *drafter) {
      body["model_status"]["draft_model_path"] = drafter;
    } else {
      body["model_status"]["draft_model_path"] = nullptr;
    }
    answer(fd, 200, kestrane::json_dumps(body));
    return mode != "no-page";
  } else if (isToken(challenge)) {
    body["app"] = "brindle";
    body["ok"] = true;
    body["pid"] = pid;
    body["proof"] = kestrane::health_proof(token, challenge, pid);
    answer(fd, 200, kestrane::json_dumps(body));
  } else {
    answer(fd, 403, R"({"error": "Forbidden"})");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  {
    std::ofstream arguments("arguments.txt");
    for (int i = 1; i < argc; ++i) {
      arguments << argv[i] << "\n";
      if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) port = std::atoi(argv[i + 1]);
    }
    std::ofstream environment("environment.txt");
    for (char** entry = environ; *entry; ++entry) environment << *entry << "\n";
  }
  std::string mode = "ok";
  std::ifstream("fake-mode") >> mode;
  if (mode == "ignore-term") {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    struct sigaction action {};
    action.sa_handler = requestTermination;
    ::sigaction(SIGTERM, &action, nullptr);  // no SA_RESTART: poll returns EINTR
  }

  std::string frame(65, '\0');
  std::size_t got = 0;
  while (got < frame.size()) {
    const ssize_t n = ::read(0, frame.data() + got, frame.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::string token = frame.substr(0, 64);
  if (got != 65 || frame[64] != '\n' || !isToken(token)) {
    std::fprintf(stderr, "fake backend: pipe must contain exactly one 64-character token line\n");
    return 2;
  }
  std::ofstream("token.txt") << token << "\n";
  std::printf("fake backend %d started in mode %s on port %d\n", static_cast<int>(::getpid()),
              mode.c_str(), port);
  std::fflush(stdout);
  if (mode == "exit2") {
    std::fprintf(stderr, "fake backend: exiting with status 2\n");
    return 2;
  }
  if (mode == "chats-in-use") {
    const char* database = std::getenv("CHAT_DB");
    std::fprintf(stderr, "Chat database %s is in use by another backend.\n",
                 database ? database : "");
    return 1;
  }

  if (mode == "wait-gate") {
    std::ifstream gate("port-gate");  // opening a FIFO waits for its writer
    std::string line;
    while (std::getline(gate, line)) {
    }
  }

  int listener = -1;
  if (mode != "silent") {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
      std::fprintf(stderr, "fake backend: port %d is in use\n", port);
      return 1;
    }
  }

  bool watchStdin = true;
  bool pageRefused = false;
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {watchStdin ? 0 : -1, POLLIN, 0}};
    if (terminationRequested) {
      std::printf("fake backend %d: stopping on SIGTERM\n", static_cast<int>(::getpid()));
      return 0;
    }
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) {
      char byte;
      const ssize_t n = ::read(0, &byte, 1);
      if (n > 0) {
        std::fprintf(stderr, "fake backend: data after the token frame\n");
        return 2;
      }
      if (mode == "ignore-term") {
        watchStdin = false;
      } else {
        std::printf("fake backend %d: parent gone, exiting\n", static_cast<int>(::getpid()));
        return 0;
      }
    }
    if (listener >= 0 && (fds[0].revents & POLLIN)) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        if (!pageRefused) pageRefused = !serve(fd, token, mode);
        ::close(fd);
      }
    }
  }
}
