/*
 * Runs one HTTP or HTTPS request on the calling thread with fresh libcurl handles. A loop moves
 * the transfer in small steps, so that a stop request, the overall deadline and the idle limit are
 * checked between steps. libcurl calls back from inside those steps, and the callbacks share one
 * State: they collect the reply and, when they end a transfer early, record the reason. After the
 * loop those records are turned into exceptions or a result, in an order that puts the real cause
 * before curl's own error code.
 */
#include "backend/core/http_exchange.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "backend/common/ascii.h"
#include "backend/common/text.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/public_address.h"

namespace kestrane {

namespace {

using SteadyClock = std::chrono::steady_clock;

// libcurl says "Out of memory" both when an allocation fails and when a reply passes one of
// its own size limits (a header line over CURL_MAX_HTTP_HEADER). Its allocations go through
// these, so a transfer can tell which it was on the thread that ran it.
thread_local bool curl_allocation_failed = false;
thread_local unsigned long curl_allocations = 0;
// Written only inside the call_once of global_init, which each exchange passes before reading it,
// so it needs no lock.
bool curl_allocations_tracked = false;

// `asked` is false for a request of zero bytes, where a null result is legal and must not count as
// a failed allocation.
void* note_allocation(void* block, bool asked) {
  ++curl_allocations;
  if (block == nullptr && asked) curl_allocation_failed = true;
  return block;
}
void* curl_malloc(size_t size) { return note_allocation(std::malloc(size), size != 0); }
void curl_free(void* block) { std::free(block); }
void* curl_realloc(void* block, size_t size) {
  return note_allocation(std::realloc(block, size), size != 0);
}
char* curl_strdup(const char* text) {
  return static_cast<char*>(note_allocation(strdup(text), true));
}
void* curl_calloc(size_t count, size_t size) {
  return note_allocation(std::calloc(count, size), count != 0 && size != 0);
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_malloc, curl_free, curl_realloc, curl_strdup,
                         curl_calloc);
    // Someone else may have set libcurl up first, with its own allocator: then a reply over a
    // limit cannot be told from a failed allocation, and both stay allocation failures.
    unsigned long before = curl_allocations;
    // Creating a URL handle makes curl allocate. If the counter moves, say from 0 to 1, the hooks
    // above are in use; if it stays put, another allocator is.
    if (CURLU* probe = curl_url()) {
      curl_url_cleanup(probe);
      curl_allocations_tracked = curl_allocations != before;
    }
    // curl runs with CURLOPT_NOSIGNAL (it may not touch signal handlers from several
    // threads), so a peer that closes mid-write must not kill the process.
    struct sigaction current {};
    // Only the default action is replaced; a handler the process has already installed stays in
    // place.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      std::signal(SIGPIPE, SIG_IGN);
    }
  });
}

// One exchange's working data. It lives on the stack of http_exchange, and curl's callbacks get a
// pointer to it. They run on the thread that drives the transfer, so no field needs a lock.
struct State {
  const ExchangeRequest* request = nullptr;
  CURL* easy = nullptr;
  bool pinned = false;
  std::vector<IpAddress> allowed;
  // Set before a connection is made, while wrong_address is set after one. Both are sticky and end
  // in the same error, even if curl went on to another address.
  bool refused_address = false;
  bool wrong_address = false;
  int status = 0;
  std::string reason;
  HeaderList headers;
  bool headers_complete = false;
  BodyPlan plan;
  // Marks a transfer that a callback ended on purpose, so that the write error curl then reports
  // is not taken for a failure.
  bool stopped = false;
  bool truncated = false;
  bool over_cap = false;
  std::string body;
  // Once true, the idle limit applies; until then curl's connect timeout does.
  bool connected = false;
  SteadyClock::time_point last_activity;
  std::string connected_address;
  // An exception must not unwind through curl's C frames, so callbacks park it here and
  // http_exchange rethrows it after the loop.
  std::exception_ptr callback_error;
  bool stop_seen = false;
};

// The answer latches: after the first true the caller's function is not asked again, and the check
// after the loop sees the same answer. With no function set, the result is false.
bool stop_asked(State& state) {
  if (!state.stop_seen && state.request->stop_requested && state.request->stop_requested()) {
    state.stop_seen = true;
  }
  return state.stop_seen;
}

// curl calls this often while a transfer runs, connecting and resolving included.
int on_progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<State*>(clientp);
  try {
    // A nonzero return makes curl abort the transfer.
    return stop_asked(*state) ? 1 : 0;
  } catch (...) {
    state->callback_error = std::current_exception();
    return 1;
  }
}

bool address_in(const std::vector<IpAddress>& allowed, const IpAddress& address) {
  return std::find(allowed.begin(), allowed.end(), address) != allowed.end();
}

// Gives nullopt for families other than IPv4 and IPv6, which open_socket treats as refused when
// addresses are pinned.
std::optional<IpAddress> from_sockaddr(const sockaddr* addr) {
  IpAddress out;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    std::memcpy(out.bytes.data(), &in->sin_addr, 4);
    return out;
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    out.v6 = true;
    std::memcpy(out.bytes.data(), &in6->sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

// curl calls this before each connection attempt, with the address it is about to use, so a
// refused address never sees a packet.
curl_socket_t open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto* state = static_cast<State*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (state->pinned) {
    std::optional<IpAddress> ip = from_sockaddr(&address->addr);
    // Fail closed: only the addresses that passed the check may be connected to.
    if (!ip || !address_in(state->allowed, *ip)) {
      state->refused_address = true;
      return CURL_SOCKET_BAD;
    }
  }
  // SOCK_CLOEXEC keeps the descriptor from leaking into programs started while the transfer runs.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// curl's "Out of memory": a real allocation failure stays one; otherwise the reply passed one
// of curl's size limits, a failure of this transfer like any other.
[[noreturn]] void out_of_memory_or_refused(const State& state) {
  if (!curl_allocations_tracked || curl_allocation_failed) throw std::bad_alloc();
  if (!state.headers_complete) {
    throw URLError("reply header is larger than " + std::to_string(CURL_MAX_HTTP_HEADER) +
                   " bytes");
  }
  throw OSError("reply passed a size limit of libcurl");
}

// curl calls this once its own TLS setup is done and before the handshake. The set1 call takes its
// own reference, so the WebTlsContext keeps its store.
CURLcode install_trust_store(CURL*, void* ssl_ctx, void* clientp) {
  auto* tls = static_cast<const WebTlsContext*>(clientp);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // The store loaded once at start-up replaces whatever curl built from the file.
  SSL_CTX_set1_cert_store(ctx, tls->store());
  // A context that would not verify the peer fails the transfer here, before any handshake.
  if ((SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER) == 0) return CURLE_SSL_CERTPROBLEM;
  return CURLE_OK;
}

// The second address check, made when a status line arrives: it asks curl which peer it really
// reached. The text is kept for the result even without pinning; with pinning, a missing or
// unreadable address is a failure.
bool check_connected_address(State& state) {
  char* ip = nullptr;
  if (curl_easy_getinfo(state.easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) {
    state.connected_address = ip;
  }
  if (!state.pinned) return true;
  std::optional<IpAddress> parsed = parse_ip_literal(state.connected_address);
  if (!parsed || !address_in(state.allowed, *parsed)) {
    state.wrong_address = true;
    return false;
  }
  return true;
}

// Gets one header line per call, the status line and the closing blank line included. Returning
// anything but `total` makes curl end the transfer with a write error.
size_t on_header(char* buffer, size_t size, size_t count, void* userdata) {
  auto* state = static_cast<State*>(userdata);
  size_t total = size * count;
  state->last_activity = SteadyClock::now();
  state->connected = true;
  if (state->headers_complete) return total;  // trailers
  try {
    std::string_view line(buffer, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Each status line starts a new reply, so headers of an interim reply do not mix with the
    // final ones.
    if (line.rfind("HTTP/", 0) == 0) {
      if (!check_connected_address(*state)) return 0;
      state->headers.clear();
      state->reason.clear();
      // Two splits at most keep the spaces in the reason: "HTTP/1.1 404 Not Found" gives status
      // 404 and reason "Not Found".
      std::vector<std::string> parts = split(line, " ", 2);
      state->status = parts.size() > 1 ? static_cast<int>(parse_int(parts[1]).value_or(0)) : 0;
      if (parts.size() > 2) state->reason = parts[2];
      return total;
    }
    if (line.empty()) {
      // headers_complete stays false after a 1xx reply, so a 100 followed by a 200 is reported as
      // the 200.
      if (state->status >= 100 && state->status < 200) return total;  // interim reply
      state->headers_complete = true;
      // The plan is chosen once, from the final status and headers, before any body byte is
      // stored. Without a plan function the cap is 16,777,216 bytes.
      state->plan = state->request->plan ? state->request->plan(state->status, state->headers)
                                         : BodyPlan{true, 16 * 1024 * 1024, true};
      if (!state->plan.read) {
        // Nothing of the body is taken: the transfer ends before the first body byte.
        state->stopped = true;
        return 0;
      }
      return total;
    }
    // A line that starts with a blank continues the previous header: "a" followed by a line " b"
    // becomes "a b".
    if ((line[0] == ' ' || line[0] == '\t') && !state->headers.empty()) {
      state->headers.back().second += " " + strip(line);
      return total;
    }
    size_t colon = line.find(':');
    // A line without a colon is skipped and does not fail the reply.
    if (colon == std::string_view::npos) return total;
    state->headers.emplace_back(std::string(line.substr(0, colon)), strip(line.substr(colon + 1)));
    return total;
  } catch (...) {
    state->callback_error = std::current_exception();
    return 0;
  }
}

size_t on_body(char* buffer, size_t size, size_t count, void* userdata) {
  auto* state = static_cast<State*>(userdata);
  size_t total = size * count;
  state->last_activity = SteadyClock::now();
  if (!state->headers_complete || !state->plan.read) {
    state->stopped = true;
    return 0;
  }
  try {
    // The min keeps the unsigned subtraction from wrapping. With a cap of 100 and 90 bytes stored,
    // room is 10: a piece of 10 fits exactly and is no truncation, while a piece of 30 is cut to
    // 10 and ends the transfer.
    size_t room = state->plan.cap - std::min(state->plan.cap, state->body.size());
    if (total > room) {
      state->body.append(buffer, room);
      state->truncated = true;
      // The plan decides whether passing the cap is an error or just yields a shortened body
      // marked as truncated.
      state->over_cap = state->plan.cap_is_error;
      state->stopped = true;
      return 0;
    }
    state->body.append(buffer, total);
    return total;
  } catch (...) {
    state->callback_error = std::current_exception();
    return 0;
  }
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void append(std::unique_ptr<curl_slist, ListDeleter>& list, const std::string& line) {
  // curl reads a C string: a NUL would cut the line short.
  if (line.find('\0') != std::string::npos) throw ValueError("header line contains a NUL byte");
  // A null result leaves the old list untouched, so ownership moves only after success; releasing
  // earlier would leak the list when the throw happens.
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw std::bad_alloc();
  list.release();
  list.reset(grown);
}

// Rounds down but never below 1, because curl reads a connect timeout of 0 as its long default:
// 1.5 seconds gives 1500, 0.0004 gives 1.
long to_ms(double seconds) { return std::max(1L, static_cast<long>(seconds * 1000.0)); }

}  // namespace

// Names match without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Returns only when the final reply's headers have arrived. Most transport failures before that
// point are a URLError and later ones an OSError; timeouts, stops and failed allocations have
// their own types.
ExchangeResult http_exchange(const ExchangeRequest& request) {
  global_init();
  // The flag belongs to the thread and outlives a transfer, so a failure left by an earlier one
  // must be cleared.
  curl_allocation_failed = false;
  if (request.tls == nullptr)
    throw RuntimeError("Verified public-web TLS context could not be created");
  // Declared before the handles so they outlive them.
  State state;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!multi || !easy) throw std::bad_alloc();

  state.request = &request;
  state.easy = easy.get();
  state.pinned = request.pinned_addresses.has_value();
  std::unique_ptr<curl_slist, ListDeleter> resolve_list;
  if (state.pinned) {
    std::string joined;
    // Addresses that do not parse are skipped. If none remains the exchange fails; it does not
    // fall back to an unpinned connection.
    for (const std::string& address : *request.pinned_addresses) {
      std::optional<IpAddress> parsed = parse_ip_literal(address);
      if (!parsed) continue;
      state.allowed.push_back(*parsed);
      if (!joined.empty()) joined += ",";
      joined += parsed->v6 ? "[" + ip_to_text(*parsed) + "]" : ip_to_text(*parsed);
    }
    if (state.allowed.empty()) throw OSError("no validated public address was available");
    // Literal hosts are never looked up; names get the checked answers, with and
    // without a trailing dot, so curl never asks the resolver itself.
    if (!request.pin_host.empty() && !parse_ip_literal(request.pin_host)) {
      std::string host = request.pin_host;
      std::string port = std::to_string(request.pin_port);
      // The entry has the form host:443:A,[B], with IPv6 addresses in brackets so that their
      // colons are not read as separators.
      append(resolve_list, host + ":" + port + ":" + joined);
      if (host.back() == '.') {
        append(resolve_list, host.substr(0, host.size() - 1) + ":" + port + ":" + joined);
      }
    }
  }

  std::unique_ptr<curl_slist, ListDeleter> header_list;
  for (const auto& [name, value] : request.headers) append(header_list, name + ": " + value);
  // A header name with nothing after the colon tells curl to leave out the Accept header it would
  // add by itself.
  if (!find_header(request.headers, "Accept")) append(header_list, "Accept:");

  if (stop_asked(state)) throw TransferStopped();

  auto now = SteadyClock::now();
  double remaining = std::chrono::duration<double>(request.deadline - now).count();
  if (remaining <= 0) throw DeadlineExceeded(request.deadline_message);

  CURL* e = easy.get();
  if (request.url.find('\0') != std::string::npos) throw ValueError("URL contains a NUL byte");
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are not followed: a 3xx reply goes back to the caller like any other, since a new
  // host would need its own address check.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // The star matches each host, so proxy settings from the environment do not apply.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Alt-Svc stays off because it is never enabled; HSTS is turned off explicitly.
  curl_easy_setopt(e, CURLOPT_HSTS_CTRL, 0L);
  // The body arrives as sent, still compressed if the server compressed it, and the cap counts
  // those encoded bytes.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Dot segments such as "/a/../b" are sent unchanged.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  // Together with the next option this gives each exchange its own connection, so the socket and
  // address checks run each time.
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CAINFO, request.tls->ca_file().c_str());
  curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, install_trust_store);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<WebTlsContext*>(request.tls));
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &state);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &state);
  // curl keeps the pointer and does not copy the list, so header_list has to live until the
  // transfer is over.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
  if (request.stop_requested) {
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &state);
    // curl leaves the progress callback uncalled unless this is switched off.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }
  if (resolve_list) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_list.get());
  // With a step of 30 seconds and 4.5 left until the deadline, connecting gets 4500 ms.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, to_ms(std::min(request.step_seconds, remaining)));

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) throw std::bad_alloc();
  // Declared last and so destroyed first: on each way out, exceptions included, the easy handle
  // leaves the multi handle before either one or the lists are freed.
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), e};

  state.last_activity = SteadyClock::now();
  const auto step = std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double>(request.step_seconds));
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc == CURLM_OUT_OF_MEMORY) out_of_memory_or_refused(state);
    if (mc != CURLM_OK) throw URLError(curl_multi_strerror(mc));
    if (running == 0) {
      int left = 0;
      // Stands if curl reports no finished transfer, so that a missing message is not read as
      // success.
      result = CURLE_GOT_NOTHING;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      break;
    }
    // Also between callbacks: curl may not call back while nothing moves.
    if (stop_asked(state)) break;
    now = SteadyClock::now();
    if (now >= request.deadline) throw DeadlineExceeded(request.deadline_message);
    // A pretransfer time above zero means that connecting and the TLS handshake are done. The idle
    // clock starts here, so the wait for the first reply byte counts too.
    if (!state.connected) {
      curl_off_t pretransfer = 0;
      if (curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
          pretransfer > 0) {
        state.connected = true;
        state.last_activity = now;
      }
    }
    // Each header or body callback resets the idle clock; a slow but steady reply is bounded only
    // by the deadline.
    if (state.connected && now - state.last_activity >= step) {
      throw TimeoutError("The read operation timed out");
    }
    auto wake = std::min(request.deadline, state.connected ? state.last_activity + step
                                                           : now + std::chrono::milliseconds(50));
    // The cast drops fractions, so 1 is added to avoid waking just short of the limit: 7.6 ms
    // becomes 8. The upper bound of 50 ms keeps stop requests noticed quickly.
    long wait_ms = std::clamp<long>(
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()) +
            1,
        1L, 50L);
    mc = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr);
    if (mc == CURLM_OUT_OF_MEMORY) out_of_memory_or_refused(state);
    if (mc != CURLM_OK) throw URLError(curl_multi_strerror(mc));
  }

  // The order matters: a callback's exception, a stop or a refused address also surfaces as a curl
  // error, and a reply over the cap would pass as finished below.
  if (state.callback_error) std::rethrow_exception(state.callback_error);
  if (state.stop_seen) throw TransferStopped();
  if (state.refused_address || state.wrong_address) {
    throw URLError("refused to connect to an address that was not checked");
  }
  if (state.over_cap) {
    throw OSError("reply is larger than " + std::to_string(state.plan.cap) + " bytes");
  }
  // Two curl errors still count as finished: a write error after a deliberate stop, and a
  // connection closed before the announced length, where the body received so far is returned.
  bool finished = result == CURLE_OK || (result == CURLE_WRITE_ERROR && state.stopped) ||
                  (result == CURLE_PARTIAL_FILE && state.headers_complete);
  if (!finished) {
    if (result == CURLE_OUT_OF_MEMORY) out_of_memory_or_refused(state);
    std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(result);
    if (result == CURLE_OPERATION_TIMEDOUT) {
      // The same curl code covers both phases; `connected` tells a stalled read from a connection
      // that was never made.
      if (state.connected) throw TimeoutError("The read operation timed out");
      throw URLError("timed out");
    }
    if (state.headers_complete) throw OSError(text);
    throw URLError(text);
  }
  if (!state.headers_complete) throw URLError("Remote end closed connection without response");
  ExchangeResult out;
  out.status = state.status;
  out.reason = std::move(state.reason);
  out.headers = std::move(state.headers);
  out.body = std::move(state.body);
  // Lets the caller tell a body the plan declined from one that was empty.
  out.body_read = state.plan.read;
  out.truncated = state.truncated;
  out.connected_address = std::move(state.connected_address);
  return out;
}

}  // namespace kestrane
