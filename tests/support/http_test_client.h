#pragma once
// A raw HTTP/1.x client for tests: sends bytes exactly as given and reads the answer to
// end of file, so tests see the server's real status line, header order and body.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/patience.h"

namespace kestrane::testing {

struct HttpReply {
  bool received = false;  // false when the connection closed without any answer
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  std::string raw;

  // First occurrence, case-insensitive; "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
  std::vector<std::string> header_names() const;
};

HttpReply http_exchange(uint16_t port, const std::string& raw_request,
                        std::chrono::milliseconds timeout = PATIENCE);

// The answer on a connection the test opened and wrote to itself, read to end of file (the
// descriptor stays open).
HttpReply read_reply(int fd, std::chrono::milliseconds timeout = PATIENCE);

// "GET <target> HTTP/1.1" with Host 127.0.0.1:<port> unless `host` is given, then
// `extra` lines ("Name: value"), then the blank line.
std::string request_text(const std::string& method, const std::string& target, uint16_t port,
                         const std::vector<std::string>& extra = {}, const std::string& body = "",
                         const std::string* host = nullptr);

// A socket connected to 127.0.0.1:<port>; throws std::runtime_error when it cannot connect.
int connect_loopback(uint16_t port);

// A socket listening on 127.0.0.1:<port> (or [::1]:<port> for AF_INET6; port 0: one the
// system picks), or -1 with errno when the port cannot be had; earlier connections lingering
// in TIME_WAIT do not keep it.
int listen_loopback(uint16_t port, int family = AF_INET);

// A port that was free a moment ago on 127.0.0.1.
uint16_t free_local_port();

}  // namespace kestrane::testing
