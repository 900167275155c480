#include "net/http_client/engine.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/runtime/network_threads.hpp"
#include "base/support/crypto_primitives.hpp"
#include "base/support/text.hpp"
#include "base/support/url_port.hpp"
#include "net/http_client/public_address.hpp"

namespace larkspan::http_client {
namespace asio = boost::asio;

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensure_curl_global() {
  static CurlGlobal global;  // process-wide, initialised once on first use
  (void)global;
}

/// Completes a type-erased handler on its own executor, never inline. The caller's
/// cancellation slot is cleared there too, just before the handler runs: on the executor
/// that emits into it, never on the engine's strand (Asio's slots are not thread-safe).
template <typename Handler, typename Value>
void complete(Handler& handler, boost::asio::cancellation_slot& slot, const asio::any_io_executor& ex,
              Value value) {
  if (!handler) return;
  auto caller_slot = std::exchange(slot, {});
  auto h = std::move(handler);
  handler = nullptr;
  asio::post(ex, [h = std::move(h), caller_slot, v = std::move(value)]() mutable {
    if (caller_slot.is_connected()) caller_slot.clear();
    std::move(h)(std::move(v));
  });
}

bool is_connect_error(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string scrub_urls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t mark = text.find("://", pos);
    if (mark == std::string_view::npos) break;
    std::size_t start = mark;
    while (start > pos && std::isalnum(static_cast<unsigned char>(text[start - 1]))) --start;
    std::size_t end = mark + 3;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' &&
           text[end] != '\'' && text[end] != ')' && text[end] != ',') {
      ++end;
    }
    out.append(text.substr(pos, start - pos));
    out.append(redact_url(text.substr(start, end - start)));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

TransportError transport_error(CURLcode code, const char* detail) {
  TransportError e;
  std::string text = (detail && *detail) ? std::string(detail) : std::string(curl_easy_strerror(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  e.message = scrub_urls(text);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    e.kind = ErrorKind::Timeout;
  } else if (is_connect_error(code)) {
    e.kind = ErrorKind::Connect;
  } else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
    e.kind = ErrorKind::InvalidRequest;
  } else {
    e.kind = ErrorKind::Protocol;
  }
  return e;
}

// ---------------------------------------------------------------- Engine

Engine::Engine(ClientOptions options, asio::any_io_executor executor, std::vector<X509*> extra_cas)
    : options_(std::move(options)),
      strand_(asio::make_strand(executor)),
      timer_(strand_),
      extra_cas_(std::move(extra_cas)) {
  ensure_curl_global();
  registry_ = &asio::use_service<EngineRegistry>(asio::query(executor, asio::execution::context));
  registry_->add(*this);
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  size_connection_cache();
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  for (const auto& [host_port, addresses] : options_.resolve) {
    if (addresses.empty()) continue;
    std::string entry = host_port + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (i) entry += ',';
      const std::string& a = addresses[i];
      entry += (a.find(':') != std::string::npos && a.front() != '[') ? "[" + a + "]" : a;
    }
    resolve_list_ = curl_slist_append(resolve_list_, entry.c_str());
  }
  has_thread_engines_ = !options_.executor.has_value();
  if (options_.public_peers_only && options_.proxy_mode == ProxyMode::Explicit) {
    // "scheme://[user@]host[:port][/]": curl's default proxy port is 443 for an HTTPS
    // proxy and 1080 for the others.
    std::string_view rest = options_.proxy_url;
    std::uint16_t port = rest.starts_with("https://") ? 443 : 1080;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string_view host = rest;
    if (auto colon = rest.rfind(':');
        colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
      host = rest.substr(0, colon);
      // A port past the range matches no peer (curl refuses such a proxy URL anyway).
      port = url_port::from_digits(rest.substr(colon + 1)).value_or(0);
    }
    proxy_port_ = port;
    proxy_address_ = numeric_host(host);
  }
}

std::shared_ptr<Engine> Engine::for_calling_thread() {
  const int index = runtime::network_thread_index();
  if (!has_thread_engines_ || index < 0) return shared_from_this();
  std::lock_guard lock(thread_engines_mutex_);
  if (thread_engines_.size() <= static_cast<std::size_t>(index))
    thread_engines_.resize(static_cast<std::size_t>(index) + 1);
  auto& engine = thread_engines_[static_cast<std::size_t>(index)];
  if (!engine) {
    std::vector<X509*> cas;
    for (X509* cert : extra_cas_) {
      X509_up_ref(cert);
      cas.push_back(cert);
    }
    engine = std::make_shared<Engine>(options_, runtime::network_executor_at(static_cast<std::size_t>(index)),
                                      std::move(cas));
    engine->has_thread_engines_ = false;
    engine->thread_index_ = index;
  }
  return engine;
}

bool Engine::on_own_thread() const {
  return thread_index_ >= 0 && runtime::network_thread_index() == thread_index_;
}

void Engine::size_connection_cache() {
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                    static_cast<long>(active_.size()) + std::max(0L, options_.max_idle_connections));
}

Engine::~Engine() {
  registry_->remove(*this);
  closing_ = true;
  for (auto& [fd, state] : sockets_) {
    state->alive = false;
    state->descriptor.release();
  }
  sockets_.clear();
  for (auto& idle : idle_easy_) curl_easy_cleanup(idle.easy);
  idle_easy_.clear();
  if (multi_) curl_multi_cleanup(multi_);
  if (resolve_list_) curl_slist_free_all(resolve_list_);
  for (X509* cert : extra_cas_) X509_free(cert);
}

void Engine::end_transfers() {
  const std::vector<std::shared_ptr<Transfer>> transfers(active_.begin(), active_.end());
  for (const auto& transfer : transfers)
    transfer->abort(TransportError{ErrorKind::Cancelled, "request cancelled"});
}

void Engine::start(const std::shared_ptr<Transfer>& transfer) {
  active_.insert(transfer);
  size_connection_cache();
  transfer->in_multi_ = true;
  adding_ = true;
  CURLMcode rc = curl_multi_add_handle(multi_, transfer->easy_);
  adding_ = false;
  if (rc != CURLM_OK) {
    due_now_ = false;
    transfer->in_multi_ = false;
    active_.erase(transfer);
    transfer->abort(TransportError{ErrorKind::Protocol, curl_multi_strerror(rc)});
    return;
  }
  if (std::exchange(due_now_, false)) action(CURL_SOCKET_TIMEOUT, 0);
}

CURL* Engine::take_easy(std::optional<std::string>& proxy_on_handle) {
  if (!idle_easy_.empty()) {
    auto idle = std::move(idle_easy_.back());
    idle_easy_.pop_back();
    proxy_on_handle = std::move(idle.proxy);
    return idle.easy;
  }
  proxy_on_handle.reset();
  CURL* easy = curl_easy_init();
  if (easy) set_handle_options(easy);
  return easy;
}

void Engine::set_handle_options(CURL* easy) {
  const ClientOptions& o = options_;
  auto ms = [](Duration d) { return static_cast<long>(std::max<long long>(1, d.count())); };
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ms(o.connect_timeout));
  if (o.tcp_keepalive) {
    long secs = std::max<long>(
        1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(*o.tcp_keepalive).count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, secs);
  }
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, o.http1_only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  // curl's own 16 KiB receive buffer: it stays allocated for as long as a stream is open.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 16384L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  if (!extra_cas_.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Engine::on_ssl_ctx);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  }
  if (resolve_list_) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_list_);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  // The environment's proxy is set for each transfer, by its URL.
  if (o.proxy_mode == ProxyMode::Explicit) set_proxy(easy, o.proxy_url, o.no_proxy);
  if (o.proxy_mode == ProxyMode::None) set_proxy(easy, {}, {});
}

void Engine::set_proxy(CURL* easy, std::string_view proxy, std::string_view no_proxy) {
  // An empty text keeps curl from taking a proxy from the environment; curl copies both texts.
  const std::string proxy_text(proxy);
  const std::string no_proxy_text(no_proxy);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy_text.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy_text.c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, proxy.empty() ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, !proxy.empty() && !proxy.starts_with("socks") ? 1L : 0L);
}

void Engine::give_back_easy(CURL* easy, std::optional<std::string> proxy_on_handle) {
  // Enough kept per engine for the transfers of one network thread that overlap under load (a
  // handle made and freed for each of them costs more than the handle itself, about 20 KiB).
  constexpr std::size_t kIdleEasyHandles = 32;
  if (closing_ || idle_easy_.size() >= kIdleEasyHandles) {
    curl_easy_cleanup(easy);
    return;
  }
  // The handle keeps the engine's options; what pointed into the finished transfer (its
  // object, error text, body and header lines) is cleared, and the next transfer sets its own.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  idle_easy_.push_back(IdleEasy{easy, std::move(proxy_on_handle)});
}

void Engine::remove(Transfer& transfer) {
  if (transfer.in_multi_) {
    transfer.in_multi_ = false;
    curl_multi_remove_handle(multi_, transfer.easy_);
  }
  // The transfer may be destroyed by this erase; callers keep their own reference.
  active_.erase(transfer.shared_from_this());
  size_connection_cache();
}

int Engine::on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void*) {
  auto* self = static_cast<Engine*>(userp);
  if (self->closing_) return 0;
  if (what == CURL_POLL_REMOVE) {
    if (self->connection_sockets_.contains(fd)) {
      // Back in curl's cache: the registration stays (no wait is armed for it) until the
      // next transfer on this connection, or until curl closes the socket.
      if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) it->second->what = 0;
      return 0;
    }
    self->forget_socket(fd);
    return 0;
  }
  auto& state = self->sockets_[fd];
  if (state) state->idle_watch = false;  // in use again
  if (!state) {
    try {
      state = std::make_shared<SocketState>(self->strand_, fd);
    } catch (const std::exception& e) {
      spdlog::warn("[HttpClient] cannot watch socket: {}", e.what());
      self->sockets_.erase(fd);
      return -1;
    }
  }
  state->what = what;
  state->easy = easy;
  if (what & CURL_POLL_IN) state->connected = true;
  self->arm(state);
  return 0;
}

void Engine::arm(const std::shared_ptr<SocketState>& state) {
  std::weak_ptr<Engine> weak = weak_from_this();
  if (((state->what & CURL_POLL_IN) || state->idle_watch) && !state->read_pending) {
    state->read_pending = true;
    state->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                 [weak, state](const boost::system::error_code& ec) {
                                   state->read_pending = false;
                                   auto self = weak.lock();
                                   if (!self || ec || !state->alive) return;
                                   if (state->what & CURL_POLL_IN) {
                                     self->action(state->fd, CURL_CSELECT_IN);
                                   } else if (state->idle_watch && shut_if_not_quiet(state->fd)) {
                                     state->idle_watch = false;
                                   }
                                   if (state->alive) self->arm(state);
                                 });
  }
  if ((state->what & CURL_POLL_OUT) && !state->write_pending) {
    state->write_pending = true;
    state->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                 [weak, state](const boost::system::error_code& ec) {
                                   state->write_pending = false;
                                   auto self = weak.lock();
                                   if (!self || ec || !state->alive) return;
                                   if (!(state->what & CURL_POLL_OUT)) return;
                                   self->action(state->fd, CURL_CSELECT_OUT);
                                   if (state->alive) self->arm(state);
                                 });
  }
}

void Engine::drop_connecting_sockets(CURL* easy) {
  std::vector<curl_socket_t> connecting;
  for (const auto& [fd, state] : sockets_) {
    if (state->easy == easy && !state->connected && connection_sockets_.contains(fd))
      connecting.push_back(fd);
  }
  for (const auto fd : connecting) {
    connection_sockets_.erase(fd);
    forget_socket(fd);
  }
}

void Engine::watch_idle(curl_socket_t fd) {
  if (!connection_sockets_.contains(fd)) return;
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  // Bytes that came already are seen here; later ones wake the wait.
  if (shut_if_not_quiet(fd)) return;
  it->second->idle_watch = true;
  arm(it->second);
}

bool Engine::shut_if_not_quiet(curl_socket_t fd) {
  char probe[4096];
  ssize_t got = ::recv(fd, probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  // What is there is dropped (a bounded amount), so that curl's look at the connection
  // before reuse sees its end rather than bytes it would take for the next reply.
  for (int i = 0; got > 0 && i < 16; ++i) got = ::recv(fd, probe, sizeof probe, MSG_DONTWAIT);
  ::shutdown(fd, SHUT_RDWR);
  return true;
}

bool Engine::restart(Transfer& transfer) {
  curl_multi_remove_handle(multi_, transfer.easy_);
  curl_easy_setopt(transfer.easy_, CURLOPT_FRESH_CONNECT, 1L);
  if (curl_multi_add_handle(multi_, transfer.easy_) == CURLM_OK) return true;
  transfer.in_multi_ = false;
  return false;
}

void Engine::forget_socket(curl_socket_t fd) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  it->second->alive = false;
  it->second->descriptor.release();  // curl owns the descriptor; never close it here
  sockets_.erase(it);
}

bool Engine::peer_allowed(const curl_sockaddr& address) const {
  if (!options_.public_peers_only) return true;
  const auto* peer = &address.addr;
  if (is_public_address(peer)) return true;
  if (!proxy_port_) return false;
  std::uint16_t port = 0;
  std::optional<asio::ip::address> ip;
  if (peer->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, peer, sizeof in);
    port = ntohs(in.sin_port);
    asio::ip::address_v4::bytes_type b{};
    std::memcpy(b.data(), &in.sin_addr, 4);
    ip = asio::ip::address_v4(b);
  } else if (peer->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, peer, sizeof in6);
    port = ntohs(in6.sin6_port);
    asio::ip::address_v6::bytes_type b{};
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    ip = asio::ip::address_v6(b);
  }
  return port == *proxy_port_ && (!proxy_address_ || ip == proxy_address_);
}

curl_socket_t Engine::on_open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto* self = static_cast<Engine*>(clientp);
  if (self && !self->peer_allowed(*address)) return CURL_SOCKET_BAD;
  const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd != CURL_SOCKET_BAD && self && !self->closing_) {
    // A new descriptor is a new socket, whatever was known of its number: a watch left from a
    // socket closed behind this engine's back would never wake for this one.
    self->forget_socket(fd);
    self->connection_sockets_.insert(fd);
  }
  return fd;
}

int Engine::on_close_socket(void* clientp, curl_socket_t fd) {
  auto* self = static_cast<Engine*>(clientp);
  if (self && !self->closing_) {
    self->connection_sockets_.erase(fd);
    self->forget_socket(fd);
  }
  return ::close(fd);
}

int Engine::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<Engine*>(userp);
  if (self->closing_) return 0;
  if (timeout_ms < 0) {
    self->timeout_wanted_.reset();
    return 0;
  }
  if (timeout_ms == 0) {
    // Due at once: run after curl's current call returns, without a timer (right after
    // the add when a transfer is being added).
    self->timeout_wanted_.reset();
    if (self->adding_) {
      self->due_now_ = true;
      return 0;
    }
    asio::post(self->strand_, [weak = self->weak_from_this()] {
      if (auto engine = weak.lock()) engine->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  self->timeout_wanted_ = at;
  if (!self->timeout_armed_ || at < *self->timeout_armed_) self->arm_timer(at);
  return 0;
}

void Engine::arm_timer(std::chrono::steady_clock::time_point at) {
  timeout_armed_ = at;
  const auto generation = ++timer_generation_;
  timer_.expires_at(at);
  timer_.async_wait([weak = weak_from_this(), generation](const boost::system::error_code& ec) {
    auto engine = weak.lock();
    if (!engine || ec || engine->timer_generation_ != generation) return;
    engine->timeout_armed_.reset();
    if (!engine->timeout_wanted_) return;
    if (*engine->timeout_wanted_ > std::chrono::steady_clock::now()) {
      engine->arm_timer(*engine->timeout_wanted_);
      return;
    }
    engine->timeout_wanted_.reset();
    engine->action(CURL_SOCKET_TIMEOUT, 0);
  });
}

CURLcode Engine::on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
  auto* self = static_cast<Engine*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* cert : self->extra_cas_) X509_STORE_add_cert(store, cert);
  return CURLE_OK;
}

void Engine::action(curl_socket_t fd, int events) {
  auto keep = shared_from_this();
  int running = 0;
  const bool outer = !std::exchange(in_action_, true);
  curl_multi_socket_action(multi_, fd, events, &running);
  if (outer) in_action_ = false;
  // A transfer that ended here hands its last bytes over with the end.
  collect_done();
  if (outer) deliver_held();
}

void Engine::hold_delivery(Transfer& transfer) {
  if (transfer.delivery_held_) return;
  transfer.delivery_held_ = true;
  held_.push_back(transfer.shared_from_this());
}

void Engine::deliver_held() {
  for (std::size_t i = 0; i < held_.size(); ++i) {
    auto transfer = std::move(held_[i]);
    transfer->delivery_held_ = false;
    transfer->deliver_body();
  }
  held_.clear();
}

void Engine::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* raw = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
    CURLcode code = msg->data.result;
    if (raw) {
      auto transfer = raw->shared_from_this();
      transfer->done(code);
    }
  }
}

// ---------------------------------------------------------------- Transfer

Transfer::Transfer(std::shared_ptr<Engine> engine, Request request)
    : engine_(std::move(engine)), request_(std::move(request)), timer_(engine_->strand()) {}

// A transfer dropped with its handle still set may be off the strand: its handle is not reused.
Transfer::~Transfer() {
  release_easy(false);
  if (request_.wipe_headers) {
    for (auto& entry : request_.headers.entries()) crypto::wipe(entry.second);
  }
}

void Transfer::release_easy(bool reuse) {
  if (easy_) {
    if (reuse && !in_multi_) {
      if (restarted_) curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 0L);
      engine_->give_back_easy(easy_, std::move(proxy_on_handle_));
    } else {
      curl_easy_cleanup(easy_);
    }
    easy_ = nullptr;
  }
  header_nodes_.clear();
  if (request_.wipe_headers) crypto::wipe(header_text_);
  header_text_.clear();
}

std::optional<TransportError> Transfer::configure() {
  const ClientOptions& o = engine_->options();
  easy_ = engine_->take_easy(proxy_on_handle_);
  if (!easy_) return TransportError{ErrorKind::Protocol, "cannot create a transfer"};
  auto ms = [](Duration d) { return static_cast<long>(std::max<long long>(1, d.count())); };

  // What the engine set on the handle holds for every transfer; all the rest is set here, each
  // option every time (to its default when this request has none), so nothing of the handle's
  // last request is left for this one.
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
  const auto total = request_.total_timeout ? request_.total_timeout : o.total_timeout;
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, total ? ms(*total) : 0L);

  // Proxy: decided here, never by curl from the environment. Only the environment's proxy
  // depends on the request (its URL), and is set when the handle's last transfer had another;
  // the engine set the others on the handle.
  if (o.proxy_mode == ProxyMode::System) {
    auto proxy = system_proxy_for(request_.url).value_or(std::string());
    if (proxy_on_handle_ != proxy) {
      engine_->set_proxy(easy_, proxy, {});
      proxy_on_handle_ = std::move(proxy);
    }
  }

  // Method and body.
  const std::string& method = request_.method;
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  if (method == "GET") {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    const std::string_view body = request_.body_bytes();
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Headers, in order, each value under its name.
  if (auto error = build_header_list()) return error;
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_nodes_.data());
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

  if (auto idle = request_.read_timeout ? request_.read_timeout : o.read_timeout) idle_limit_ = *idle;
  return std::nullopt;
}

std::optional<TransportError> Transfer::build_header_list() {
  // The lines go into one text and the list's nodes into one array: no allocation per header.
  const auto& entries = request_.headers.entries();
  std::size_t text_size = sizeof "Content-Type:" + sizeof "Expect:";
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : entries) {
    for (char c : name) {
      if (c == '\r' || c == '\n' || c == ':' || c == '\0')
        return TransportError{ErrorKind::InvalidRequest, "invalid header name"};
    }
    for (char c : value) {
      if (c == '\r' || c == '\n' || c == '\0')
        return TransportError{ErrorKind::InvalidRequest, "invalid header value"};
    }
    has_content_type |= text::ascii_iequals(name, "content-type");
    has_expect |= text::ascii_iequals(name, "expect");
    text_size += name.size() + value.size() + 3;
  }
  // Reserved whole, the text never moves while the nodes point into it.
  if (request_.wipe_headers) crypto::wipe(header_text_);
  header_text_.clear();
  header_text_.reserve(text_size);
  header_nodes_.clear();
  header_nodes_.reserve(entries.size() + 2);
  auto add_line = [&](std::string_view name, std::string_view separator, std::string_view value) {
    char* line = header_text_.data() + header_text_.size();
    header_text_.append(name).append(separator).append(value).push_back('\0');
    header_nodes_.push_back(curl_slist{line, nullptr});
  };
  for (const auto& [name, value] : entries) {
    // curl sends "Name;" as a header with an empty value ("Name:" would drop it).
    if (value.empty()) {
      add_line(name, ";", {});
    } else {
      add_line(name, ": ", value);
    }
  }
  // curl's own defaults that no caller asked for.
  if (!has_content_type) add_line("Content-Type:", {}, {});
  if (!has_expect) add_line("Expect:", {}, {});
  for (std::size_t i = 0; i + 1 < header_nodes_.size(); ++i) header_nodes_[i].next = &header_nodes_[i + 1];
  return std::nullopt;
}

void Transfer::begin(HeadHandler handler, asio::cancellation_slot slot, asio::any_io_executor ex) {
  head_handler_ = std::move(handler);
  head_ex_ = std::move(ex);
  head_slot_ = slot;
  if (auto err = configure()) {
    fail_head(std::move(*err));
    return;
  }
  if (request_.head_timeout) arm_timer(*request_.head_timeout, true);
  if (request_.trace) {
    started_at_ = stage_trace::Clock::now();
    request_.trace->mark(stage_trace::Stage::UpstreamStart, started_at_);
  }
  engine_->start(shared_from_this());
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* userp) {
  auto* self = static_cast<Transfer*>(userp);
  const size_t len = size * count;
  if (self->head_done_) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 || self->status_ >= 200) {
      if (code >= 200) self->status_ = static_cast<std::uint16_t>(code);
      self->finish_head();
    } else {
      self->headers_.clear();  // an interim 1xx head
      self->status_ = 0;
    }
    return len;
  }
  if (line.starts_with("HTTP/")) {
    self->headers_.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      for (std::size_t i = sp + 1; i < sp + 4; ++i) code = code * 10 + (line[i] - '0');
      self->status_ = static_cast<std::uint16_t>(code);
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !self->headers_.empty()) {
    auto& last = self->headers_.entries().back().second;
    last.push_back(' ');
    last.append(line.substr(line.find_first_not_of(" \t")));
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  self->headers_.append(std::string(name), std::string(value));
  return len;
}

size_t Transfer::on_write(char* data, size_t size, size_t count, void* userp) {
  auto* self = static_cast<Transfer*>(userp);
  const size_t len = size * count;
  if (!self->head_done_) self->finish_head();
  if (self->error_) return 0;
  // Bytes held for a reader that waits are still ahead of it until they are handed over.
  const bool ahead_of_reader = !self->body_handler_ || self->delivery_held_;
  if (ahead_of_reader && self->buffer_.size() >= self->engine_->options().max_buffered_bytes) {
    self->paused_ = true;
    self->stop_timer();
    return CURL_WRITEFUNC_PAUSE;
  }
  // Sized by what arrives: a buffer reserved ahead would stay allocated for
  // every open stream while its chunk waits for the reader. Pieces that pile up
  // before the reader takes them (a fast upstream) make it take at once all the
  // room it may fill before the transfer pauses, instead of growing step by step
  // (each step a copy of what is already there); its pages are touched only as
  // they fill.
  auto& buffer = self->buffer_;
  if (!buffer.empty() && buffer.capacity() - buffer.size() < len) {
    buffer.reserve(std::max(buffer.size(), self->engine_->options().max_buffered_bytes) + len);
  }
  buffer.append(data, len);
  self->arm_idle();
  // Inside curl's read the pieces of that read are gathered: the reader wakes once for all.
  if (self->engine_->in_action_) {
    self->engine_->hold_delivery(*self);
  } else {
    self->deliver_body();
  }
  return len;
}

void Transfer::finish_head() {
  if (head_done_) return;
  head_done_ = true;
  stop_timer();
  if (!head_handler_) return;
  arm_idle();
  if (status_ == 0) {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<std::uint16_t>(code);
  }
  release_sent_body();
  if (request_.trace) mark_upstream_stages();
  Response response(shared_from_this(), status_, std::move(headers_));
  headers_.clear();
  complete(head_handler_, head_slot_, head_ex_, HeadResult(std::move(response)));
}

void Transfer::mark_upstream_stages() {
  // curl's times count from the transfer's start, in microseconds.
  curl_off_t sending = 0;
  curl_off_t first_byte = 0;
  curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &sending);
  curl_easy_getinfo(easy_, CURLINFO_STARTTRANSFER_TIME_T, &first_byte);
  request_.trace->mark(stage_trace::Stage::UpstreamSent, started_at_ + std::chrono::microseconds(sending));
  request_.trace->mark(stage_trace::Stage::UpstreamFirstByte,
                       started_at_ + std::chrono::microseconds(first_byte));
}

void Transfer::release_sent_body() {
  // A final answer to a fully sent body: curl reads the body no more, so a
  // long stream does not keep the request's bytes alive.
  const auto size = request_.body_bytes().size();
  if (size == 0 || status_ < 200 || status_ > 299) return;
  curl_off_t sent = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK) return;
  if (sent < static_cast<curl_off_t>(size)) return;
  std::string().swap(request_.body);
  request_.shared_body.reset();
}

void Transfer::fail_head(TransportError error) {
  stop_timer();
  complete(head_handler_, head_slot_, head_ex_, HeadResult(std::unexpected(std::move(error))));
}

void Transfer::arm_idle() {
  if (idle_limit_.count() <= 0 || finished_ || error_) return;
  arm_timer(idle_limit_, false);
}

void Transfer::arm_timer(Duration limit, bool head) {
  const std::uint64_t generation = ++timer_generation_;
  std::weak_ptr<Transfer> weak = weak_from_this();
  timer_.expires_after(limit);
  timer_.async_wait([weak, generation, limit, head](const boost::system::error_code& ec) {
    if (ec) return;
    auto t = weak.lock();
    if (!t || t->timer_generation_ != generation) return;
    if (head) {
      if (t->head_done_) return;
      t->abort(
          TransportError{ErrorKind::HeadTimeout, fmt::format("no reply head within {} ms", limit.count())});
      return;
    }
    if (t->paused_ || t->finished_) return;
    t->abort(TransportError{ErrorKind::Timeout, fmt::format("no data received for {} ms", limit.count())});
  });
}

void Transfer::stop_timer() {
  ++timer_generation_;
  timer_.cancel();
}

void Transfer::deliver_body() {
  if (!body_handler_) return;
  auto now = take_now(true);
  if (!now) return;
  complete(body_handler_, body_slot_, body_ex_, std::move(*now));
  // Only now: curl may hand more bytes over right inside the resume, for the next read.
  resume_after_take();
}

std::optional<BodyResult> Transfer::take_now(bool for_waiting_reader) {
  if (body_handler_ && !for_waiting_reader) return std::nullopt;
  if (!buffer_.empty()) {
    std::string chunk;
    chunk.swap(buffer_);
    if (finished_ && !error_) end_handed_.store(true, std::memory_order_release);
    BodyResult piece(std::optional<std::string>(std::move(chunk)));
    if (!for_waiting_reader) resume_after_take();
    return piece;
  }
  if (error_) return BodyResult(std::unexpected(*error_));
  if (finished_) return BodyResult(std::optional<std::string>());
  return std::nullopt;
}

void Transfer::resume_after_take() {
  if (!paused_ || !in_multi_) return;
  paused_ = false;
  arm_idle();
  curl_easy_pause(easy_, CURLPAUSE_CONT);
}

bool Transfer::body_at_hand() const { return !body_handler_ && (!buffer_.empty() || finished_ || error_); }

void Transfer::take(BodyHandler handler, asio::cancellation_slot slot, asio::any_io_executor ex) {
  if (body_handler_) {
    complete(handler, slot, ex,
             BodyResult(std::unexpected(TransportError{ErrorKind::Protocol, "concurrent body reads"})));
    return;
  }
  body_handler_ = std::move(handler);
  body_ex_ = std::move(ex);
  body_slot_ = slot;
  deliver_body();
}

void Transfer::abort(TransportError error) {
  if (finished_ || error_) {
    // Already over: only wake a waiting reader.
    deliver_body();
    return;
  }
  auto keep = shared_from_this();
  error_ = error;
  buffer_.clear();
  stop_timer();
  // A connect the removal gives up is closed by curl without telling: its watch goes first.
  if (in_multi_) engine_->drop_connecting_sockets(easy_);
  engine_->remove(*this);
  release_easy();
  if (!head_done_) {
    head_done_ = true;
    fail_head(std::move(error));
  }
  deliver_body();
}

bool Transfer::worth_restart(CURLcode code) const {
  if (restarted_ || head_done_ || status_ != 0 || error_) return false;
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:  // bytes that are no reply head ("HTTP/0.9")
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      break;
    default:
      return false;
  }
  long new_connections = 1;
  long port = 0;
  curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &new_connections);
  curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &port);
  return new_connections == 0 && port != 0;
}

void Transfer::done(CURLcode code) {
  auto keep = shared_from_this();
  if (code != CURLE_OK && worth_restart(code)) {
    restarted_ = true;
    headers_.clear();
    error_buffer_[0] = '\0';
    if (engine_->restart(*this)) return;
  }
  stop_timer();
  if (code == CURLE_OK) {
    // A kept HTTP/1 connection is watched while idle; an HTTP/2 one takes frames of its own then.
    long version = 0;
    curl_socket_t fd = CURL_SOCKET_BAD;
    curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version);
    if (version != CURL_HTTP_VERSION_2_0 && version != CURL_HTTP_VERSION_3 &&
        curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK && fd != CURL_SOCKET_BAD)
      engine_->watch_idle(fd);
  }
  if (code != CURLE_OK && !error_) {
    // Before the head is whole, curl answers a header line past its most (100 KB) as "Out of
    // memory": the cause is the reply, not this process's memory.
    error_ = code == CURLE_OUT_OF_MEMORY && !head_done_
                 ? TransportError{ErrorKind::Protocol, std::string(kReplyHeadersTooLargeText)}
                 : transport_error(code, error_buffer_);
  }
  if (!head_done_) {
    if (code == CURLE_OK) {
      finish_head();
    } else {
      head_done_ = true;
      fail_head(*error_);
    }
  }
  finished_ = true;
  engine_->remove(*this);
  release_easy();
  deliver_body();
}

}  // namespace larkspan::http_client
