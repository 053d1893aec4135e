#pragma once
// TEST ONLY. A name server that never answers: a UDP socket on 127.0.0.1:53 that reads every
// query and replies to none, inside a network namespace the test made itself, where loopback
// is up and /etc/resolv.conf names only that address. A lookup there waits out the
// resolver's own time-outs, as on a network that drops every DNS query, until the test has
// the server refuse them. A name the test scripts is answered as the script says instead
// (late, or SERVFAIL a few times first).
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestrane::testing {

// For a process already in its own user, network and mount namespaces (see
// enterPrivateNamespaces): brings loopback up and binds a resolv.conf naming 127.0.0.1 over
// /etc/resolv.conf, with `resolver_options` as its options line when given. Empty, or a
// skip reason starting "SKIP ".
std::string point_resolver_at_loopback(const std::string& resolver_options = "");

// For a process already in its own mount namespace: binds a hosts file holding `lines` (one
// "address name" a line) over /etc/hosts, so that those names are answered without a name
// server. Empty, or a skip reason starting "SKIP ".
std::string point_hosts_file_at(const std::string& lines);

// For a process already in its own user and network namespaces: brings loopback up and gives
// it the IPv4 address `ipv4` as well, so that a listener can stand at a private or link-local
// address. Empty, or a skip reason starting "SKIP ".
std::string add_loopback_address(const std::string& ipv4);

// How the server answers the queries for one name.
struct NameScript {
  // An A query is answered with this address; an AAAA query with no record.
  std::string address;
  // Each answer leaves this long after its query.
  std::chrono::milliseconds delay{0};
  // The name's first queries (of either type) are answered SERVFAIL, the rest as above.
  int servfail_first = 0;
};

// The silent server, read on a thread of its own until it is destroyed.
class SilentNameServer {
 public:
  // Throws std::system_error when 127.0.0.1:53 cannot be bound. `on_query` is called on the
  // reading thread after each query.
  explicit SilentNameServer(std::function<void()> on_query = {});
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  int queries() const;
  // From now on the queries for `name` (a host name, any case) are answered as `script` says.
  void script(const std::string& name, NameScript script);
  // The lookups of `name` (scripted or not) that reached the server: a lookup asks from a
  // socket of its own, so each source port counts once however many queries and retries it
  // sent.
  int lookups(const std::string& name) const;
  // Waits for the first query; false when none came within `patience`.
  bool wait_for_query(std::chrono::milliseconds patience);
  // When the first query came (the epoch until then).
  std::chrono::steady_clock::time_point first_query() const;
  // From now on every query, those read before included, is answered "refused": the lookups
  // waiting on this server end at once instead of at the resolver's time-out.
  void refuse_all();

 private:
  struct Query {
    sockaddr_in from;
    std::string bytes;
  };
  struct Reply {
    std::chrono::steady_clock::time_point due;
    sockaddr_in to;
    std::string bytes;
  };
  struct Asked {
    int queries = 0;
    std::set<int> ports;
  };
  void read_queries();
  // Counts `query` and, when its name is scripted, queues the reply to leave when due; false
  // for a name without a script.
  bool take_query(const Query& query);
  void send_due_replies();
  void send(const sockaddr_in& to, const std::string& bytes) const;
  void refuse(const Query& query) const;

  std::function<void()> on_query_;
  int socket_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  int queries_ = 0;
  std::chrono::steady_clock::time_point first_query_{};
  bool refusing_ = false;
  std::vector<Query> unanswered_;
  std::map<std::string, NameScript> scripts_;
  std::map<std::string, Asked> asked_;
  std::vector<Reply> replies_;  // read only on the reading thread
  std::thread reader_;
};

}  // namespace kestrane::testing
