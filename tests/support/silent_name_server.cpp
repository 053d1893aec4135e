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

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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
  // Saved at once, because unlink may overwrite errno.
  const int error = errno;
  ::unlink(path);
  if (!bound) return std::string("SKIP ") + target + " bind: " + std::strerror(error);
  return "";
}

// The question's name, lower case and without the final dot; empty when the query is not one
// question the server can read. `end` is where the question (its type and class included) ends.
std::string question_name(const std::string& query, size_t& end) {
  // The header takes 12 bytes, and bytes 4 and 5 hold the number of questions, which must be 1.
  if (query.size() < 12 || query[4] != 0 || query[5] != 1) return "";
  std::string name;
  size_t at = 12;
  while (at < query.size()) {
    const auto length = static_cast<unsigned char>(query[at]);
    if (length == 0) break;
    // A name is a row of labels, each a length byte and that many characters. Lengths above 63 are
    // not plain labels (compression pointers, for one) and are turned down.
    if (length > 63 || at + 1 + length > query.size()) return "";
    if (!name.empty()) name += '.';
    for (size_t i = at + 1; i <= at + length; ++i) {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(query[i])));
    }
    at += 1 + length;
  }
  // Steps over the closing zero byte, two bytes of type and two of class. For foo.de the labels
  // start at 12 and 16, the zero is at 19 and the end is 24. A name without its zero leaves `at`
  // at the query's size, so the next check rejects it.
  end = at + 1 + 4;
  if (end > query.size()) return "";
  return name;
}

// Gives a test's name the form question_name() returns, so that both find the same map entry:
// "Foo.DE." becomes "foo.de".
std::string lower_name(std::string name) {
  while (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

constexpr int RCODE_SERVFAIL = 2;
constexpr int TYPE_A = 1;

// The answer to the question `query` asks: its header turned into a response (recursion
// available, `rcode`), the question as asked, and one A record when `ipv4` is given.
std::string answer_for(const std::string& query, size_t question_end, int rcode,
                       const in_addr* ipv4) {
  // Drops whatever follows the question, such as an additional record, which is why the counts are
  // rewritten below.
  std::string answer = query.substr(0, question_end);
  // The mask keeps the opcode and the recursion-desired bit and clears the authoritative and
  // truncated bits: 0x01 becomes 0x81.
  answer[2] = static_cast<char>(0x80 | (answer[2] & 0x79));
  answer[3] = static_cast<char>(0x80 | rcode);
  // One question, one answer or none, nothing else.
  const char counts[8] = {0, 1, 0, static_cast<char>(ipv4 ? 1 : 0), 0, 0, 0, 0};
  // The length is given because the counts contain zero bytes, which would end a C string.
  answer.replace(4, 8, counts, 8);
  if (ipv4) {
    // The question's name by pointer, A, IN, a minute's TTL, four bytes of address.
    const char record[12] = {'\xc0', 12, 0, TYPE_A, 0, 1, 0, 0, 0, 60, 0, 4};
    // The pointer's offset of 12 is where the question's name begins, right after the header.
    answer.append(record, sizeof record);
    // An in_addr is already in network byte order, so its bytes go out as they are.
    answer.append(reinterpret_cast<const char*>(ipv4), 4);
  }
  return answer;
}

}  // namespace

std::string point_resolver_at_loopback(const std::string& resolver_options) {
  if (std::string refused = bring_loopback_up(); !refused.empty()) return refused;
  std::string text = "nameserver 127.0.0.1\n";
  if (!resolver_options.empty()) text += "options " + resolver_options + "\n";
  return bind_text_over(text, "/etc/resolv.conf");
}

// The bind hides the machine's own hosts file, so localhost has to be listed again.
std::string point_hosts_file_at(const std::string& lines) {
  return bind_text_over("127.0.0.1 localhost\n" + lines, "/etc/hosts");
}

std::string add_loopback_address(const std::string& ipv4) {
  if (std::string refused = bring_loopback_up(); !refused.empty()) return refused;
  // Each address gets its own label (lo:1, then lo:2), since setting an address on a label already
  // in use would replace the earlier one.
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
  // Started last, because the thread uses the socket and the wake pipe at once.
  reader_ = std::thread([this] { read_queries(); });
}

SilentNameServer::~SilentNameServer() {
  (void)!::write(wake_[1], "x", 1);
  // The byte in the pipe ends even an unlimited poll. The descriptors are closed only after the
  // join, as the reader uses them until then; replies not yet due are dropped.
  reader_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::close(socket_);
}

void SilentNameServer::read_queries() {
  for (;;) {
    // With no reply pending, poll waits without limit for a query or the wake pipe.
    int wait_ms = -1;
    if (!replies_.empty()) {
      auto next = replies_.front().due;
      for (const Reply& reply : replies_) next = std::min(next, reply.due);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          next - std::chrono::steady_clock::now());
      // The cast cuts off the fraction, so 1 is added: with 2.4 ms left poll waits 3 ms, where 2
      // would wake it too early. A long overdue reply gives 0.
      wait_ms = static_cast<int>(std::max<long long>(0, left.count() + 1));
    }
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so shutdown does not wait for queries still to be read.
    if (fds[1].revents != 0) return;
    send_due_replies();
    if (fds[0].revents == 0) continue;
    char bytes[1500];
    Query query{};
    socklen_t from_size = sizeof query.from;
    // Does not block even if the datagram that poll announced is gone; a blocked reader would miss
    // the wake pipe.
    const ssize_t size = ::recvfrom(socket_, bytes, sizeof bytes, MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&query.from), &from_size);
    if (size < 0) continue;
    query.bytes.assign(bytes, static_cast<size_t>(size));
    bool answer = false;
    if (!take_query(query)) {
      // The flag is read and the query stored under one lock, so refuse_all() either finds the
      // query in the list or has set the flag in time for it to be refused here. Scripted names do
      // not get this far and are still answered after refuse_all().
      std::lock_guard<std::mutex> lock(mutex_);
      answer = refusing_;
      if (!answer) unanswered_.push_back(query);
    }
    if (answer) refuse(query);
    // Runs on the reader thread without the mutex, so the callback may call methods that lock it;
    // no further query is read until it returns.
    if (on_query_) on_query_();
  }
}

// Records the query and, if its name has a script, queues the reply. False leaves the query to the
// caller; one whose name cannot be read counts in queries_ but not under a name.
bool SilentNameServer::take_query(const Query& query) {
  size_t question_end = 0;
  const std::string name = question_name(query.bytes, question_end);
  std::optional<Reply> reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queries_++ == 0) first_query_ = std::chrono::steady_clock::now();
    arrived_.notify_all();
    if (name.empty()) return false;
    Asked& asked = asked_[name];
    ++asked.queries;
    // Queries sent from one port, such as a retry on the same socket, are one entry in the set,
    // and lookups() returns the set's size.
    asked.ports.insert(ntohs(query.from.sin_port));
    const auto script = scripts_.find(name);
    if (script == scripts_.end()) return false;
    const NameScript& how = script->second;
    // The type is the first two of the question's last four bytes, high byte first: 0 and 28 give
    // 28.
    const int type = (static_cast<unsigned char>(query.bytes[question_end - 4]) << 8) |
                     static_cast<unsigned char>(query.bytes[question_end - 3]);
    in_addr ipv4{};
    const bool has_ipv4 = ::inet_pton(AF_INET, how.address.c_str(), &ipv4) == 1;
    // The count already includes this query and covers all types: with servfail_first at 2, an A
    // and an AAAA query use up both failures and the third query is answered. A type other than A
    // gets a success without a record.
    std::string bytes = asked.queries <= how.servfail_first
                            ? answer_for(query.bytes, question_end, RCODE_SERVFAIL, nullptr)
                            : answer_for(query.bytes, question_end, 0,
                                         type == TYPE_A && has_ipv4 ? &ipv4 : nullptr);
    reply = Reply{std::chrono::steady_clock::now() + how.delay, query.from, std::move(bytes)};
  }
  // Needs no lock, as only the reader thread uses replies_. The call after it sends a reply
  // without delay right away.
  replies_.push_back(std::move(*reply));
  send_due_replies();
  return true;
}

void SilentNameServer::send_due_replies() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Reply> waiting;
  for (Reply& reply : replies_) {
    if (reply.due <= now) {
      send(reply.to, reply.bytes);
    } else {
      waiting.push_back(std::move(reply));
    }
  }
  replies_.swap(waiting);
}

void SilentNameServer::send(const sockaddr_in& to, const std::string& bytes) const {
  ::sendto(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

int SilentNameServer::queries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

// Applies to queries that arrive later; replies already queued keep their content and due time.
void SilentNameServer::script(const std::string& name, NameScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[lower_name(name)] = std::move(script);
}

int SilentNameServer::lookups(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto asked = asked_.find(lower_name(name));
  return asked == asked_.end() ? 0 : static_cast<int>(asked->second.ports.size());
}

// Returns true at once if a query came earlier, and false when the patience runs out.
bool SilentNameServer::wait_for_query(std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, patience, [&] { return queries_ > 0; });
}

// Has a meaning only after a query has arrived, so wait_for_query() comes first.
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
  // Sent after the lock is released, from the calling thread; the list was swapped out, so no
  // query is refused twice.
  for (const Query& query : waiting) refuse(query);
}

// The query itself turned into its answer: the response bit, recursion available and
// RCODE 5 (refused), with the question left as asked so that the resolver takes it.
void SilentNameServer::refuse(const Query& query) const {
  // A query shorter than the header lacks the fields an answer must carry.
  if (query.bytes.size() < 12) return;
  // The whole query is kept, additional records included, so its counts still hold.
  std::string answer = query.bytes;
  answer[2] = static_cast<char>(0x80 | (answer[2] & 0x79));
  answer[3] = static_cast<char>(0x80 | 5);
  send(query.from, answer);
}

}  // namespace kestrane::testing
