#include "net/egress/shim.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <list>
#include <mutex>

#include "base/runtime/listener_budget.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/text.hpp"
#include "base/support/url_normalize.hpp"
#include "base/support/url_port.hpp"
#include "net/egress/line_words.hpp"
#include "net/egress/proxy_hop.hpp"
#include "net/egress/upstream_proxy.hpp"

namespace larkspan::net::egress {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kMaxHeaders = 100;

constexpr std::string_view kConnectOk = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view kConnectForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
constexpr std::string_view kConnectBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
constexpr std::string_view kConnectTimeout = "HTTP/1.1 504 Gateway Timeout\r\n\r\n";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kForbidden =
    "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kBadGateway =
    "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kAuthRequired =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"larkspan-egress\"\r\n"
    "Connection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

std::string random_secret() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Every value of the header `name` in a raw head (names compared ignoring case).
std::vector<std::string_view> raw_header_values(std::string_view head, std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    std::size_t start = pos + 1;
    std::size_t end = head.find('\n', start);
    std::string_view line =
        head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && text::ascii_iequals(text::trim(line.substr(0, colon)), name)) {
      out.push_back(text::trim(line.substr(colon + 1)));
    }
    pos = end;
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A host a CONNECT may name: an IPv6 address inside brackets, else a DNS name or an
// IPv4 address (letters, digits, '-', '_' and '.'); an address of the other family
// unbracketed only when it parses as one.
bool is_host_text(std::string_view host, bool bracketed) {
  if (host.empty() || host.size() > 253) return false;
  error_code ec;
  if (bracketed) {
    asio::ip::make_address_v6(host, ec);
    return !ec;
  }
  if (host.find(':') != std::string_view::npos) {
    asio::ip::make_address_v6(host, ec);
    return !ec;
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

template <typename T>
using Timed = std::optional<T>;

// Runs `task` under a time limit; none after a time-out.
template <typename T>
asio::awaitable<Timed<T>> with_timeout(asio::awaitable<T> task, std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(task) || timer.async_wait(kTuple));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::nullopt;
}

}  // namespace

std::string ShimEndpoint::proxy_url() const {
  return fmt::format("http://{}:{}@127.0.0.1:{}", user, password, port);
}

AppResult<std::pair<std::string, std::uint16_t>> parse_connect_target(std::string_view target) {
  std::string host;
  std::string_view port_text;
  const bool bracketed = !target.empty() && target[0] == '[';
  if (bracketed) {
    auto close = target.find(']');
    if (close == std::string_view::npos)
      return fail(AppError::msg(fmt::format("CONNECT 目标缺少 ']': {}", target)));
    host = std::string(target.substr(1, close - 1));
    std::string_view rest = target.substr(close + 1);
    if (rest.empty() || rest[0] != ':')
      return fail(AppError::msg(fmt::format("CONNECT 目标端口无效: {}", target)));
    port_text = rest.substr(1);
  } else {
    auto colon = target.rfind(':');
    if (colon == std::string_view::npos)
      return fail(AppError::msg(fmt::format("CONNECT 目标缺少端口: {}", target)));
    host = std::string(target.substr(0, colon));
    port_text = target.substr(colon + 1);
  }
  if (!is_host_text(host, bracketed)) {
    return fail(AppError::msg(fmt::format("CONNECT 目标主机无效: {}", text::debug_quoted(target))));
  }
  if (!port_text.empty() && port_text[0] == '+') port_text.remove_prefix(1);
  auto port = url_port::from_digits(port_text);
  if (!port) return fail(AppError::msg(fmt::format("CONNECT 目标端口无效: {}", target)));
  return std::make_pair(std::move(host), *port);
}

namespace {

// A connection that has not presented the credential yet: its deadline, which the
// accept loop moves to now to close it early when newer connections need the room.
struct PendingClient {
  PendingClient(asio::any_io_executor strand, std::chrono::steady_clock::duration limit)
      : deadline(std::move(strand), limit) {}
  asio::steady_timer deadline;
};
using PendingPtr = std::shared_ptr<PendingClient>;

// Ends a pending connection's wait for its head (on its own strand).
void expire_now(const PendingPtr& pending) {
  asio::post(pending->deadline.get_executor(),
             [pending] { pending->deadline.expires_at(std::chrono::steady_clock::time_point::min()); });
}

}  // namespace

struct ShimServer::State {
  explicit State(asio::any_io_executor executor) : acceptor(executor) {}
  asio::ip::tcp::acceptor acceptor;
  RouteResolver resolver;
  ShimLimits limits;
  ShimEndpoint endpoint;
  /// Authenticated connections.
  std::atomic<std::size_t> active{0};
  std::atomic<bool> stopped{false};
  /// Connections waiting for their head, oldest first (each owned by its client task).
  std::mutex pending_mutex;
  std::list<std::weak_ptr<PendingClient>> pending;

  /// Registers a new connection; the oldest one waiting is closed when the room is taken.
  void add_pending(const PendingPtr& client) {
    PendingPtr evicted;
    {
      std::lock_guard lock(pending_mutex);
      while (limits.max_unauthenticated > 0 && pending.size() >= limits.max_unauthenticated && !evicted) {
        evicted = pending.front().lock();
        pending.pop_front();
      }
      pending.push_back(client);
    }
    if (evicted) expire_now(evicted);
  }
  void remove_pending(const PendingPtr& client) {
    std::lock_guard lock(pending_mutex);
    pending.remove_if([&](const std::weak_ptr<PendingClient>& w) { return w.lock() == client; });
  }
  std::size_t pending_count() {
    std::lock_guard lock(pending_mutex);
    return pending.size();
  }
  /// Takes a place among the authenticated connections, if one is free.
  bool admit() {
    std::size_t now = active.load();
    do {
      if (now >= limits.max_connections) return false;
    } while (!active.compare_exchange_weak(now, now + 1));
    return true;
  }
};

namespace {

using StatePtr = std::shared_ptr<ShimServer::State>;
using ServeResult = AppResult<void>;

struct ActiveGuard {
  StatePtr state;
  ~ActiveGuard() { state->active.fetch_sub(1); }
};

// Keeps a connection among the pending ones until its head has been read.
struct PendingGuard {
  StatePtr state;
  PendingPtr client;
  ~PendingGuard() { done(); }
  void done() {
    if (client) state->remove_pending(client);
    client.reset();
  }
};

asio::awaitable<AppResult<TargetConnection>> connect_http_upstream(std::optional<UpstreamProxy> direct_proxy,
                                                                   ShimRoute route, std::string host,
                                                                   std::uint16_t port,
                                                                   std::uint16_t shim_port) {
  if (!direct_proxy)
    co_return co_await open_managed_tunnel(std::move(route), std::move(host), port, shim_port);
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  const std::string service = std::to_string(direct_proxy->port);
  auto [rec, endpoints] = co_await resolver.async_resolve(direct_proxy->host, service, kTuple);
  if (rec) co_return fail(AppError::msg(rec.message()));
  asio::ip::tcp::socket socket(executor);
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (cec) co_return fail(AppError::msg(cec.message()));
  socket.set_option(asio::ip::tcp::no_delay(true), cec);
  BoxedStream stream = box_tcp(std::move(socket));
  if (direct_proxy->scheme == "https") {
    auto tls = co_await tls_connect(std::move(stream), direct_proxy->host);
    if (!tls) co_return fail(std::move(tls.error()));
    co_return TargetConnection{std::move(*tls), {}};
  }
  co_return TargetConnection{std::move(stream), {}};
}

asio::awaitable<ServeResult> serve_connect(BoxedStream& client, const Head& head, std::string_view target,
                                           ShimRoute route, const StatePtr& state) {
  auto parsed = parse_connect_target(target);
  if (!parsed) co_return fail(std::move(parsed.error()));
  auto [host, port] = std::move(*parsed);
  const std::uint16_t shim_port = state->endpoint.port;
  if (is_recursive_target(host, port, shim_port)) {
    co_await write_all(client, kConnectForbidden);
    co_return fail(AppError::msg(fmt::format("拒绝回环目标 {}:{}", host, port)));
  }
  auto opening = open_managed_tunnel(std::move(route), host, port, shim_port);
  auto opened = co_await with_timeout(std::move(opening), state->limits.connect_timeout);
  if (!opened) {
    co_await write_all(client, kConnectTimeout);
    co_return fail(AppError::msg(fmt::format("连接服务端超时（{}:{}）", host, port)));
  }
  if (!*opened) {
    co_await write_all(client, kConnectBadGateway);
    co_return fail(std::move(opened->error()));
  }
  TargetConnection target_conn = std::move(**opened);
  if (auto ec = co_await write_all(client, kConnectOk))
    co_return fail(AppError::msg(fmt::format("回写 CONNECT 200 失败。\n{}", ec.message())));
  if (auto ec = co_await write_all(client, target_conn.leftover)) {
    co_return fail(AppError::msg(fmt::format("回放服务端残余字节失败。\n{}", ec.message())));
  }
  std::string_view extra = std::string_view(head.bytes).substr(head.length);
  if (auto ec = co_await write_all(target_conn.stream, extra)) {
    co_return fail(AppError::msg(fmt::format("回放客户端残余字节失败。\n{}", ec.message())));
  }
  co_await relay(client, target_conn.stream, state->limits.idle_timeout);
  target_conn.stream.close();
  co_return ServeResult{};
}

asio::awaitable<ServeResult> reply_or_error(BoxedStream& client, std::string_view reply,
                                            std::string message) {
  if (auto ec = co_await write_all(client, reply)) co_return fail(AppError::msg(ec.message()));
  co_return fail(AppError::msg(std::move(message)));
}

asio::awaitable<ServeResult> serve_absolute(BoxedStream& client, const Head& head, ShimRoute route,
                                            const StatePtr& state) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(head.length + 1));
  parser.eager(false);
  error_code ec;
  parser.put(asio::buffer(head.bytes.data(), head.length), ec);
  if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
  if (ec) co_return fail(AppError::msg(ec.message()));
  const auto& message = parser.get();
  std::size_t header_count = 0;
  for (auto it = message.begin(); it != message.end(); ++it) ++header_count;
  if (header_count > kMaxHeaders) co_return fail(AppError::msg("too many headers"));

  auto url = url_normalize::parse(std::string_view(message.target().data(), message.target().size()));
  if (!url || url->scheme() != "http" || url->has_userinfo()) {
    co_return co_await reply_or_error(client, kBadRequest, "Expected an absolute HTTP proxy URL");
  }
  auto host = url_host_text(*url);
  if (!host) co_return fail(AppError::msg("Missing HTTP target host"));
  const auto written_port = url_port::written_or(*url, 80);
  if (!written_port)
    co_return co_await reply_or_error(client, kBadRequest, "Expected an absolute HTTP proxy URL");
  const std::uint16_t port = *written_port;
  const std::uint16_t shim_port = state->endpoint.port;
  if (is_recursive_target(*host, port, shim_port)) {
    co_return co_await reply_or_error(client, kForbidden, "Refused recursive proxy target");
  }
  std::optional<UpstreamProxy> direct_proxy;
  if (route.user_proxy_url) {
    auto proxy = parse_upstream_proxy(*route.user_proxy_url, shim_port);
    if (!proxy) co_return fail(std::move(proxy.error()));
    if ((proxy->scheme == "http" || proxy->scheme == "https") && !route.exit_proxy_url && !route.tunnel)
      direct_proxy = std::move(*proxy);
  }
  auto connecting = connect_http_upstream(direct_proxy, std::move(route), *host, port, shim_port);
  auto opened = co_await with_timeout(std::move(connecting), state->limits.connect_timeout);
  if (!opened) co_return co_await reply_or_error(client, kBadGateway, "Proxy connection timed out");
  if (!*opened) {
    const std::string failure = opened->error().display();
    co_return co_await reply_or_error(client, kBadGateway, failure);
  }
  TargetConnection target_conn = std::move(**opened);

  std::string request_target;
  if (direct_proxy) {
    // A fragment stays with the client: it is no part of a request target.
    url->remove_fragment();
    request_target = std::string(url->buffer());
  } else {
    request_target = std::string(url->encoded_path());
    if (request_target.empty()) request_target = "/";
    if (url->has_query()) request_target += "?" + std::string(url->encoded_query());
  }
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", std::string_view(message.method_string()),
                                request_target, format_authority(*host, port));
  bool upgrade = false;
  for (const auto& field : message) {
    std::string_view name(field.name_string().data(), field.name_string().size());
    if (text::ascii_iequals(name, "upgrade")) upgrade = true;
    if (text::ascii_iequals(name, "host") || text::ascii_iequals(name, "proxy-authorization") ||
        text::ascii_iequals(name, "proxy-connection") || text::ascii_iequals(name, "connection")) {
      continue;
    }
    out += fmt::format("{}: {}\r\n", name, std::string_view(field.value().data(), field.value().size()));
  }
  if (direct_proxy && direct_proxy->credentials) {
    out +=
        fmt::format("Proxy-Authorization: Basic {}\r\n",
                    basic_credentials(direct_proxy->credentials->first, direct_proxy->credentials->second));
  }
  out += upgrade ? "Connection: Upgrade\r\n\r\n" : "Connection: close\r\n\r\n";
  out.append(head.bytes, head.length, std::string::npos);
  if (auto wec = co_await write_all(target_conn.stream, out)) co_return fail(AppError::msg(wec.message()));
  if (auto wec = co_await write_all(client, target_conn.leftover))
    co_return fail(AppError::msg(wec.message()));
  auto relayed = co_await relay(client, target_conn.stream, state->limits.idle_timeout);
  target_conn.stream.close();
  if (relayed.error && relayed.error != asio::error::operation_aborted)
    co_return fail(AppError::msg(relayed.error.message()));
  co_return ServeResult{};
}

asio::awaitable<void> handle_client(asio::ip::tcp::socket socket, RouteResult route, StatePtr state,
                                    PendingPtr pending) {
  PendingGuard waiting{state, pending};
  error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  BoxedStream client = box_tcp(std::move(socket));
  if (!route) {
    spdlog::warn("[EgressShim] {}", route.error().display());
    co_await write_all(client, kBadGateway);
    client.close();
    co_return;
  }
  // The head carries the credential: it must come before the deadline, or before
  // newer connections push this one out.
  auto read = co_await (read_request_head(client) || pending->deadline.async_wait(kTuple));
  waiting.done();
  ServeResult served;
  if (read.index() != 0) {
    served = fail(AppError::msg("读取请求头超时"));
  } else if (auto& head = std::get<0>(read); !head) {
    served = fail(std::move(head.error()));
  } else {
    const Head& h = *head;
    std::string_view head_text(h.bytes.data(), h.length);
    const std::string expected = "Basic " + basic_credentials(state->endpoint.user, state->endpoint.password);
    bool authorised = false;
    for (auto value : raw_header_values(head_text, "proxy-authorization")) {
      if (constant_time_equal(value, expected)) authorised = true;
    }
    const std::string line = first_line(text::lossy_utf8(head_text));
    auto tokens = split_whitespace(line);
    const std::string_view method = tokens.empty() ? std::string_view() : tokens[0];
    const std::string_view target = tokens.size() >= 2 ? tokens[1] : std::string_view();
    if (!authorised) {
      co_await write_all(client, kAuthRequired);
      served = fail(AppError::msg("客户端缺少本地转发凭据"));
    } else if (!state->admit()) {
      co_await write_all(client, kBusy);
      served = fail(AppError::msg("本地转发连接已满"));
    } else {
      ActiveGuard guard{state};
      if (text::ascii_iequals(method, "CONNECT")) {
        served = co_await serve_connect(client, h, target, std::move(*route), state);
      } else {
        served = co_await serve_absolute(client, h, std::move(*route), state);
      }
    }
  }
  if (!served) spdlog::debug("[EgressShim] 隧道结束: {}", served.error().display());
  client.close();
}

asio::awaitable<void> refuse_busy(asio::ip::tcp::socket socket) {
  BoxedStream client = box_tcp(std::move(socket));
  co_await write_all(client, kBusy);
  client.close();
}

}  // namespace

asio::awaitable<void> accept_loop(StatePtr state);

namespace {

std::mutex& shim_mutex() {
  static std::mutex m;
  return m;
}

struct ShimState {
  bool started = false;
  std::shared_ptr<ShimServer> server;
};

ShimState& shim_state() {
  static ShimState s;
  return s;
}

}  // namespace

asio::awaitable<void> accept_loop(StatePtr state) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(kTuple);
    if (state->stopped.load()) co_return;
    if (ec) {
      // Out of descriptors: the waiting client is refused at once rather than left waiting.
      if (runtime::out_of_descriptors(ec) &&
          runtime::refuse_waiting_connection(state->acceptor.native_handle(), "EgressShim") ==
              runtime::Refusal::Refused) {
        continue;
      }
      spdlog::warn("[EgressShim] accept 失败: {}", ec.message());
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      runtime::keep_descriptor_reserve();
      continue;
    }
    // Only authenticated connections fill this cap; those still without the
    // credential have their own (the oldest gives way to a new one).
    if (state->active.load() >= state->limits.max_connections) {
      asio::co_spawn(executor, refuse_busy(std::move(socket)), asio::detached);
      continue;
    }
    RouteResult route = state->resolver();
    // Each client on its own strand: its two relay directions and the idle watch share state.
    auto strand = asio::make_strand(executor);
    auto pending = std::make_shared<PendingClient>(strand, state->limits.head_timeout);
    state->add_pending(pending);
    asio::co_spawn(strand, handle_client(std::move(socket), std::move(route), state, std::move(pending)),
                   asio::detached);
  }
}

AppResult<std::shared_ptr<ShimServer>> ShimServer::start(RouteResolver resolver, ShimLimits limits) {
  auto state = std::make_shared<State>(runtime::executor());
  state->resolver = std::move(resolver);
  // Within the shim's share of the descriptors: authenticated clients and those still
  // without the credential together.
  const std::size_t cap = runtime::connection_cap(runtime::Listener::EgressShim);
  limits.max_unauthenticated = std::max<std::size_t>(1, std::min(limits.max_unauthenticated, cap / 5));
  limits.max_connections =
      std::max<std::size_t>(1, std::min(limits.max_connections, cap - limits.max_unauthenticated));
  state->limits = limits;
  error_code ec;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) runtime::close_on_exec(state->acceptor.native_handle());
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(AppError::msg(fmt::format("绑定 127.0.0.1 失败。\n{}", ec.message())));
  state->acceptor.non_blocking(true, ec);
  if (ec) return fail(AppError::msg(fmt::format("设置非阻塞失败。\n{}", ec.message())));
  auto local = state->acceptor.local_endpoint(ec);
  if (ec) return fail(AppError::msg(fmt::format("读取端口失败。\n{}", ec.message())));
  state->endpoint.port = local.port();
  state->endpoint.user = "larkspan";
  state->endpoint.password = random_secret();
  if (state->endpoint.password.empty()) return fail(AppError::msg("无法生成本地转发凭据"));
  asio::co_spawn(runtime::executor(), accept_loop(state), asio::detached);
  return std::make_shared<ShimServer>(state, state->endpoint);
}

std::size_t ShimServer::active_connections() const { return state_->active.load(); }

std::size_t ShimServer::unauthenticated_connections() const { return state_->pending_count(); }

void ShimServer::stop() {
  state_->stopped.store(true);
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    error_code ignored;
    state->acceptor.close(ignored);
  });
}

std::optional<ShimEndpoint> ensure_started(RouteResolver resolver) {
  std::lock_guard lock(shim_mutex());
  auto& s = shim_state();
  if (s.started && s.server) return s.server->endpoint();
  auto server = ShimServer::start(std::move(resolver));
  if (!server) {
    spdlog::warn("[EgressShim] 本地转发启动失败: {}", server.error().display());
    return std::nullopt;
  }
  spdlog::info("[EgressShim] listening on 127.0.0.1:{}", (*server)->endpoint().port);
  s.server = std::move(*server);
  s.started = true;
  // The shim's sockets belong to the runtime's io_context: let them go before it does.
  runtime::at_stop([] {
    std::lock_guard lock(shim_mutex());
    shim_state() = ShimState{};
  });
  return s.server->endpoint();
}

}  // namespace larkspan::net::egress
