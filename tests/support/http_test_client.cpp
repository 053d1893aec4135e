/*
 * Talks to a server on the loopback address through plain sockets and takes its replies apart.
 * http_exchange connects, sends the request and leaves the rest to read_reply, which gathers bytes
 * until the peer closes, an error occurs or the time is up, and only then parses them.
 * Content-Length is not used to find the end, so a server that keeps the connection open costs the
 * whole timeout. Descriptors returned by connect_loopback and listen_loopback belong to the
 * caller.
 */
#include "tests/support/http_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace kestrane::testing {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

int listen_loopback(uint16_t port, int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (family == AF_INET6) {
    auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
    addr->sin6_family = AF_INET6;
    addr->sin6_port = htons(port);
    addr->sin6_addr = in6addr_loopback;
    size = sizeof *addr;
  } else {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(port);
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *addr;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(fd, 4) != 0) {
    // close may change errno, so the reason bind or listen failed is saved and put back for the
    // caller.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return "";
}

bool HttpReply::has_header(const std::string& name) const {
  for (const auto& entry : headers) {
    if (lower(entry.first) == lower(name)) return true;
  }
  return false;
}

// Keeps the order and spelling received, repeated names included.
std::vector<std::string> HttpReply::header_names() const {
  std::vector<std::string> names;
  for (const auto& entry : headers) names.push_back(entry.first);
  return names;
}

HttpReply http_exchange(uint16_t port, const std::string& raw_request,
                        std::chrono::milliseconds timeout) {
  int fd = connect_loopback(port);
  size_t sent = 0;
  while (sent < raw_request.size()) {
    ssize_t n = ::send(fd, raw_request.data() + sent, raw_request.size() - sent, MSG_NOSIGNAL);
    // A server may answer and close before it has taken the whole request; sending then stops, and
    // the answer is still read.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  HttpReply reply = read_reply(fd, timeout);
  ::close(fd);
  return reply;
}

HttpReply read_reply(int fd, std::chrono::milliseconds timeout) {
  HttpReply reply;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[8192];
  for (;;) {
    // Worked out anew each round, so the timeout covers the whole reply and not each gap: 300 ms
    // into a limit of 1000, poll waits at most 700.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    reply.raw.append(chunk, static_cast<size_t>(n));
  }
  size_t head_end = reply.raw.find("\r\n\r\n");
  // Without a complete head nothing is parsed: received stays false, and raw holds whatever came.
  if (head_end == std::string::npos) return reply;
  reply.received = true;
  std::string head = reply.raw.substr(0, head_end);
  reply.body = reply.raw.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  reply.status_line = head.substr(0, line_end);
  // "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 404 Not Found" the code is at 9 to 11 and
  // the line needs at least 12 characters. A shorter line leaves status at 0.
  if (reply.status_line.size() >= 12) reply.status = std::stoi(reply.status_line.substr(9, 3));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // The head was cut before the blank line, so the last header has no line end and runs to the
    // end of the text.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // Removes a single space only, so any further ones stay visible to the test: "X:  a" gives "
      // a".
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = end + 2;
  }
  return reply;
}

std::string request_text(const std::string& method, const std::string& target, uint16_t port,
                         const std::vector<std::string>& extra, const std::string& body,
                         const std::string* host) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  // Null means the default; a pointer to an empty string sends an empty Host.
  text += "Host: " + (host ? *host : "127.0.0.1:" + std::to_string(port)) + "\r\n";
  for (const auto& line : extra) text += line + "\r\n";
  // No Content-Length is added for the body; a caller that wants one passes it in extra.
  text += "\r\n" + body;
  return text;
}

// Binding to port 0 makes the kernel choose a port, which getsockname reads back. The socket is
// closed before the return, so nothing reserves the port until the caller binds it.
uint16_t free_local_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace kestrane::testing
