#include "tests/support/silent_name_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace kestrane::testing {

namespace {

std::string bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("SKIP socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string refused;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    refused = std::string("SKIP loopback flags: ") + std::strerror(errno);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
      refused = std::string("SKIP loopback up: ") + std::strerror(errno);
    }
  }
  ::close(fd);
  return refused;
}

// Binds a file holding `text` over `target`; empty, or a skip reason.
std::string bind_text_over(const std::string& text, const char* target) {
  char path[] = "/tmp/kestrane-etc-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return std::string("SKIP ") + target + ": " + std::strerror(errno);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  // The bind keeps the file's contents once its name is gone.
  const bool bound = written && ::mount(path, target, nullptr, MS_BIND, nullptr) == 0;
  const int error = errno;
  ::unlink(path);
  if (!bound) return std::string("SKIP ") + target + " bind: " + std::strerror(error);
  return "";
}

}  // namespace

std::string point_resolver_at_loopback(const std::string& resolver_options) {
  if (std::string refused = bring_loopback_up(); !refused.empty()) return refused;
  std::string text = "nameserver 127.0.0.1\n";
  if (!resolver_options.empty()) text += "options " + resolver_options + "\n";
  return bind_text_over(text, "/etc/resolv.conf");
}

std::string point_hosts_file_at(const std::string& lines) {
  return bind_text_over("127.0.0.1 localhost\n" + lines, "/etc/hosts");
}

std::string add_loopback_address(const std::string& ipv4) {
  if (std::string refused = bring_loopback_up(); !refused.empty()) return refused;
  static std::atomic<int> next_label{0};
  ifreq request{};
  std::snprintf(request.ifr_name, IFNAMSIZ, "lo:%d", ++next_label);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) {
    return "SKIP not an IPv4 address: " + ipv4;
  }
  std::memcpy(&request.ifr_addr, &address, sizeof address);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("SKIP socket: ") + std::strerror(errno);
  std::string refused;
  if (::ioctl(fd, SIOCSIFADDR, &request) != 0) {
    refused = "SKIP loopback address " + ipv4 + ": " + std::strerror(errno);
  }
  ::close(fd);
  return refused;
}

SilentNameServer::SilentNameServer(std::function<void()> on_query)
    : on_query_(std::move(on_query)) {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(socket_);
    throw std::system_error(error, std::generic_category(), "bind 127.0.0.1:53");
  }
  reader_ = std::thread([this] { read_queries(); });
}

SilentNameServer::~SilentNameServer() {
  (void)!::write(wake_[1], "x", 1);
  reader_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::close(socket_);
}

void SilentNameServer::read_queries() {
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    char bytes[1500];
    Query query{};
    socklen_t from_size = sizeof query.from;
    const ssize_t size = ::recvfrom(socket_, bytes, sizeof bytes, MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&query.from), &from_size);
    if (size < 0) continue;
    query.bytes.assign(bytes, static_cast<size_t>(size));
    bool answer = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queries_++ == 0) first_query_ = std::chrono::steady_clock::now();
      answer = refusing_;
      if (!answer) unanswered_.push_back(query);
      arrived_.notify_all();
    }
    if (answer) refuse(query);
    if (on_query_) on_query_();
  }
}

int SilentNameServer::queries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

bool SilentNameServer::wait_for_query(std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, patience, [&] { return queries_ > 0; });
}

std::chrono::steady_clock::time_point SilentNameServer::first_query() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_query_;
}

void SilentNameServer::refuse_all() {
  std::vector<Query> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refusing_ = true;
    waiting.swap(unanswered_);
  }
  for (const Query& query : waiting) refuse(query);
}

// The query itself turned into its answer: the response bit, recursion available and
// RCODE 5 (refused), with the question left as asked so that the resolver takes it.
void SilentNameServer::refuse(const Query& query) const {
  if (query.bytes.size() < 12) return;
  std::string answer = query.bytes;
  answer[2] = static_cast<char>(0x80 | (answer[2] & 0x79));
  answer[3] = static_cast<char>(0x80 | 5);
  ::sendto(socket_, answer.data(), answer.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&query.from), sizeof query.from);
}

}  // namespace kestrane::testing
