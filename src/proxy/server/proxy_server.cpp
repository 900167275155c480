// The socket side of the local proxy server (Asio and Beast live here only).
#include "proxy/server/proxy_server.hpp"

#include <array>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <spdlog/spdlog.h>

#include "proxy/codex_client_gate/codex_client_gate.hpp"
#include "proxy/handlers/request_intake.hpp"
#include "proxy/http/upgrade.hpp"
#include "proxy/http_client/http_client.hpp"
#include "proxy/server/access_control.hpp"
#include "proxy/server/builtin_handlers.hpp"
#include "proxy/server/request_head.hpp"
#include "runtime/runtime.hpp"
#include "support/text.hpp"

namespace larkspan::proxy::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using net::ip::tcp;
using namespace net::experimental::awaitable_operators;

struct ProxyServer::Impl {
  ProxyServerConfig config;
  std::shared_ptr<ProxyState> state;
  std::shared_ptr<const RouteTable> routes;
  ConnectionLimits limits;

  std::mutex slots_mutex;
  std::function<void()> shutdown_sender;       // present exactly while running
  std::shared_future<std::string> accept_task;  // empty text: ended normally
};

namespace {

constexpr std::size_t kPeekBytes = 8192;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;


/// What every connection task holds: the state, the routes and the limits.
struct ConnectionShared {
  std::shared_ptr<ProxyState> state;
  std::shared_ptr<const RouteTable> routes;
  ConnectionLimits limits;
};

http::Request make_request(const bhttp::request_header<>& head, const tcp::socket& socket) {
  http::Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  const auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (req.path.empty()) req.path = "/";
  if (q != std::string::npos) {
    req.has_query = true;
    req.query = req.target.substr(q + 1);
  }
  req.version = head.version();
  req.headers.entries().reserve(16);
  for (const auto& field : head) {
    req.headers.append(std::string(field.name_string()), std::string(field.value()));
  }
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (!ec) {
    req.remote_address = remote.address().to_string();
    req.remote_port = remote.port();
  }
  return req;
}

bool is_framing_header(std::string_view name) {
  return http::name_equals(name, "content-length") || http::name_equals(name, "transfer-encoding") ||
         http::name_equals(name, "connection");
}

/// Writes one reply; false when the connection must close afterwards.
net::awaitable<bool> write_reply(beast::tcp_stream& stream, http::Reply& reply, unsigned version, bool keep_alive,
                                 bool head_request, const ConnectionLimits& limits) {
  if (!reply.stream) {
    bhttp::response<bhttp::string_body> res;
    res.version(version);
    res.result(reply.status);
    for (auto& [name, value] : reply.headers.entries()) {
      if (!is_framing_header(name)) res.insert(name, value);
    }
    res.keep_alive(keep_alive);
    const auto length = reply.body.size();
    if (!head_request) res.body() = std::move(reply.body);
    res.content_length(length);
    stream.expires_after(limits.write);
    if (head_request) {
      bhttp::response_serializer<bhttp::string_body> sr{res};
      co_await bhttp::async_write_header(stream, sr, net::use_awaitable);
    } else {
      co_await bhttp::async_write(stream, res, net::use_awaitable);
    }
    stream.expires_never();
    co_return keep_alive;
  }

  bhttp::response<bhttp::empty_body> res;
  res.version(version);
  res.result(reply.status);
  for (auto& [name, value] : reply.headers.entries()) {
    if (!is_framing_header(name)) res.insert(name, value);
  }
  res.keep_alive(keep_alive);
  res.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> sr{res};
  stream.expires_after(limits.write);
  co_await bhttp::async_write_header(stream, sr, net::use_awaitable);
  auto body = std::move(reply.stream);
  for (;;) {
    stream.expires_never();
    auto chunk = co_await body->next();
    if (chunk.abort) co_return false;
    if (!chunk.data) break;
    if (chunk.data->empty()) continue;
    stream.expires_after(limits.write);
    co_await net::async_write(stream, bhttp::make_chunk(net::buffer(*chunk.data)), net::use_awaitable);
  }
  stream.expires_after(limits.write);
  co_await net::async_write(stream, bhttp::make_chunk_last(), net::use_awaitable);
  stream.expires_never();
  co_return keep_alive;
}

/// Writes the head of a 101 reply as the handler built it (no framing headers of our own).
net::awaitable<void> write_switching_head(beast::tcp_stream& stream, http::Reply& reply, const ConnectionLimits& limits) {
  bhttp::response<bhttp::empty_body> res;
  res.version(11);
  res.result(bhttp::status::switching_protocols);
  for (auto& [name, value] : reply.headers.entries()) res.insert(name, value);
  bhttp::response_serializer<bhttp::empty_body> sr{res};
  stream.expires_after(limits.write);
  co_await bhttp::async_write_header(stream, sr, net::use_awaitable);
  stream.expires_never();
}

/// Peeks at the first bytes without consuming them; false when the client
/// sent nothing in time and the connection must close.
net::awaitable<bool> peek_header_cases(tcp::socket& socket, const ConnectionLimits& limits,
                                       OriginalHeaderCases& cases) {
  std::array<char, kPeekBytes> bytes{};
  net::steady_timer timer(socket.get_executor());
  timer.expires_after(limits.first_bytes);
  try {
    auto outcome = co_await (
        socket.async_receive(net::buffer(bytes), net::socket_base::message_peek, net::use_awaitable) ||
        timer.async_wait(net::use_awaitable));
    if (outcome.index() == 1) {
      spdlog::debug("[ProxyServer] client sent nothing in 60 s; closing");
      co_return false;
    }
    const auto n = std::get<0>(outcome);
    cases = parse_request_head(std::string_view(bytes.data(), n));
    spdlog::debug("[ProxyServer] Peeked {} bytes, captured {} header casings", n, cases.pairs.size());
  } catch (const boost::system::system_error& e) {
    spdlog::debug("[ProxyServer] peek failed (non-fatal): {}", e.code().message());
  }
  co_return true;
}

/// The body of an admitted request, read within the limit. Sets `over_limit`
/// when the body is larger than the limit (the connection then closes).
net::awaitable<void> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                               bhttp::request_parser<bhttp::string_body>& parser, const ConnectionLimits& limits,
                               bool& over_limit) {
  over_limit = false;
  if (const auto length = parser.content_length(); length && *length > handlers::kBodyLimit) {
    over_limit = true;
    co_return;
  }
  if (parser.is_done()) co_return;
  const auto& head = parser.get();
  if (auto expect = head.find(bhttp::field::expect);
      expect != head.end() && text::ascii_lower(expect->value()) == "100-continue") {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, head.version()};
    stream.expires_after(limits.write);
    co_await bhttp::async_write(stream, cont, net::use_awaitable);
  }
  parser.body_limit(handlers::kBodyLimit);
  while (!parser.is_done()) {
    stream.expires_after(limits.body_idle);
    boost::system::error_code ec;
    co_await bhttp::async_read_some(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
    if (ec == bhttp::error::body_limit) {
      over_limit = true;
      break;
    }
    if (ec) throw boost::system::system_error(ec);
  }
  stream.expires_never();
}

/// Routes one admitted request and runs its handler.
net::awaitable<http::Reply> route_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                          bhttp::request_parser<bhttp::string_body>& parser, http::Request& req,
                                          const ConnectionShared& shared, bool& close_after) {
  const bool body_pending = !parser.is_done();
  const auto match = shared.routes->match(req.method, req.path);
  if (match.route == nullptr) {
    close_after = body_pending;
    co_return no_route(req);
  }
  if (match.mcp_get) {
    close_after = body_pending;
    co_return mcp_get_refusal();
  }
  if (!match.method_allowed) {
    close_after = body_pending;
    co_return method_not_allowed(match.allow);
  }
  bool over_limit = false;
  co_await read_body(stream, buffer, parser, shared.limits, over_limit);
  if (over_limit) {
    close_after = true;
    co_return match.route->reads_own_body ? error::into_response(handlers::body_too_large()) : payload_too_large();
  }
  req.body = std::move(parser.get().body());
  try {
    co_return co_await match.route->handler(shared.state, req);
  } catch (const std::exception& e) {
    spdlog::error("[ProxyServer] handler of {} failed: {}", route_label(match.route->name), e.what());
  }
  co_return error::into_response(ProxyError::internal_error("the request handler failed"));
}

net::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ConnectionShared> shared) {
  boost::system::error_code opt_ec;
  socket.set_option(tcp::no_delay(true), opt_ec);
  OriginalHeaderCases cases;
  if (!co_await peek_header_cases(socket, shared->limits, cases)) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  try {
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);
      stream.expires_after(shared->limits.head);
      boost::system::error_code ec;
      co_await bhttp::async_read_header(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
      if (ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset) break;
      if (ec == beast::error::timeout) break;
      if (ec) {
        // A head that does not parse gets the answer HTTP/1 gives it, then the connection ends.
        bhttp::response<bhttp::string_body> bad{bhttp::status::bad_request, 11};
        bad.keep_alive(false);
        bad.prepare_payload();
        stream.expires_after(shared->limits.write);
        boost::system::error_code wec;
        co_await bhttp::async_write(stream, bad, net::redirect_error(net::use_awaitable, wec));
        break;
      }
      stream.expires_never();

      const auto& head = parser.get();
      http::Request req = make_request(head, stream.socket());
      req.extensions.insert(cases);
      const bool head_request = head.method() == bhttp::verb::head;
      const unsigned version = head.version();
      bool keep_alive = head.keep_alive();

      auto& state = *shared->state;
      if (state.access_log) state.access_log->begin(req);
      http::Reply reply;
      bool close_after = false;
      auto decision = check_access(req, state.route_token ? std::string_view(*state.route_token) : std::string_view());
      if (decision.rejection) {
        reply = std::move(*decision.rejection);
        close_after = !parser.is_done();
      } else {
        if (decision.token_from_path) strip_route_prefix(req, decision.rest);
        if (state.user_agent_observer) state.user_agent_observer(req.headers.get("user-agent"));
        reply = co_await route_request(stream, buffer, parser, req, *shared, close_after);
      }
      if (state.access_log) state.access_log->finish(req, reply);

      keep_alive = keep_alive && !close_after;
      if (auto* handoff = reply.extensions.get<http::UpgradeHandoff>(); handoff && reply.status == 101) {
        co_await write_switching_head(stream, reply, shared->limits);
        std::string buffered(static_cast<const char*>(buffer.data().data()), buffer.size());
        handoff->take(stream.release_socket(), std::move(buffered));
        co_return;
      }
      const bool keep = co_await write_reply(stream, reply, version, keep_alive, head_request, shared->limits);
      if (!keep) break;
    }
  } catch (const boost::system::system_error& e) {
    spdlog::debug("[SRV-006] connection error: {}", e.code().message());
  } catch (const std::exception& e) {
    spdlog::debug("[SRV-006] connection error: {}", e.what());
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

net::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<ConnectionShared> shared) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor->async_accept(net::make_strand(runtime::io()), net::redirect_error(net::use_awaitable, ec));
    if (ec == net::error::operation_aborted || !acceptor->is_open()) break;
    if (ec) {
      spdlog::error("[SRV-005] accept 失败: {}", ec.message());
      net::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    auto ex = socket.get_executor();
    net::co_spawn(ex, serve_connection(std::move(socket), shared), net::detached);
  }
  // Connections that handlers took over (upgrades) end with the server.
  if (auto* upgraded = shared->state->services.get<http::UpgradedConnections>()) upgraded->close_all();
  // The stop: not running any more, then no start time (one lock after the other).
  shared->state->update_status([](ProxyStatus& s) { s.running = false; });
  shared->state->set_start_time(std::nullopt);
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

std::string first_loopback_refusal(std::string_view value) {
  return fmt::format("只允许监听本机地址。\n例如：127.0.0.1 或 ::1\n当前值：{}", value);
}

std::string second_loopback_refusal(std::string_view value) {
  return fmt::format("为保护本机凭据，只允许监听本机地址。\n例如：127.0.0.1 或 ::1\n当前值：{}", value);
}

}  // namespace

ProxyResult<std::string> check_listen_address(std::string_view configured) {
  const auto trimmed = text::trim(configured);
  boost::system::error_code ec;
  const auto address = net::ip::make_address(std::string(trimmed), ec);
  if (ec) return fail(ProxyError::bind_failed(first_loopback_refusal(configured)));
  const bool loopback = address.is_v4() ? (address.to_v4().to_uint() >> 24) == 127
                                         : address.to_v6() == net::ip::address_v6::loopback();
  if (!loopback) return fail(ProxyError::bind_failed(second_loopback_refusal(configured)));
  return address.to_string();
}

ProxyServer::ProxyServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ProxyServer> ProxyServer::create(ProxyServerConfig config, std::shared_ptr<SettingsStore> store,
                                                 std::string route_token, RouteTable routes, ConnectionLimits limits) {
  auto impl = std::make_shared<Impl>();
  impl->config = config;
  impl->limits = limits;
  impl->routes = std::make_shared<const RouteTable>(std::move(routes));
  impl->state = std::make_shared<ProxyState>();
  impl->state->set_config(config);
  impl->state->route_token = std::make_shared<const std::string>(std::move(route_token));
  bool gate = false;
  if (store) {
    auto value = store->get_setting(kAccountRouteGateKey);
    gate = value.has_value() && value->has_value();
  }
  impl->state->account_route_gate->store(gate);
  impl->state->store = std::move(store);
  // The Codex client gate sees the user agent of every request that passed the access control.
  impl->state->user_agent_observer = [gate_flag = impl->state->account_route_gate, store = impl->state->store,
                                      editor = codex_client_gate::config_editor()](std::optional<std::string_view> ua) {
    codex_client_gate::observe_user_agent(*gate_flag, store, editor, ua);
  };
  return std::unique_ptr<ProxyServer>(new ProxyServer(std::move(impl)));
}

ProxyServer::~ProxyServer() {
  std::function<void()> sender;
  {
    std::lock_guard lock(impl_->slots_mutex);
    sender = std::move(impl_->shutdown_sender);
    impl_->shutdown_sender = nullptr;
  }
  if (sender) sender();
}

ProxyResult<LocalAddress> ProxyServer::start() {
  std::lock_guard lock(impl_->slots_mutex);
  if (impl_->shutdown_sender) return fail(ProxyError::already_running());

  const auto address_text = check_listen_address(impl_->config.listen_address);
  if (!address_text) return fail(address_text.error());

  auto acceptor = std::make_shared<tcp::acceptor>(net::make_strand(runtime::io()));
  boost::system::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address(*address_text), impl_->config.listen_port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(ProxyError::bind_failed(ec.message()));
  const auto bound = acceptor->local_endpoint(ec);
  if (ec) return fail(ProxyError::bind_failed(ec.message()));

  spdlog::info("[SRV-001] 代理服务器启动于 {}:{}", bound.address().to_string(), bound.port());
  http_client::set_proxy_port(bound.port());

  impl_->shutdown_sender = [acceptor] {
    net::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ignored;
      acceptor->cancel(ignored);
      acceptor->close(ignored);
    });
  };
  const std::string configured_address = impl_->config.listen_address;
  impl_->state->update_status([&](ProxyStatus& s) {
    s.running = true;
    s.address = configured_address;
    s.port = bound.port();
  });
  impl_->state->set_start_time(std::chrono::steady_clock::now());

  auto shared = std::make_shared<ConnectionShared>(ConnectionShared{impl_->state, impl_->routes, impl_->limits});
  auto done = std::make_shared<std::promise<std::string>>();
  impl_->accept_task = done->get_future().share();
  net::co_spawn(acceptor->get_executor(), accept_loop(acceptor, shared), [done](std::exception_ptr failure) {
    if (!failure) {
      done->set_value({});
      return;
    }
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      done->set_value(e.what());
    } catch (...) {
      done->set_value("accept loop failed");
    }
  });
  return LocalAddress{bound.address().to_string(), bound.port()};
}

ProxyResult<void> ProxyServer::shutdown() {
  std::function<void()> sender;
  std::shared_future<std::string> task;
  {
    std::lock_guard lock(impl_->slots_mutex);
    sender = std::move(impl_->shutdown_sender);
    impl_->shutdown_sender = nullptr;
    if (!sender) return fail(ProxyError::not_running());
    task = std::move(impl_->accept_task);
    impl_->accept_task = {};
  }
  sender();
  if (!task.valid()) return {};
  if (task.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    spdlog::warn("[SRV-003] 代理服务器停止超时（5秒），强制继续");
    return fail(ProxyError::stop_timeout());
  }
  const auto failure = task.get();
  if (!failure.empty()) {
    spdlog::warn("[SRV-004] 代理服务器任务异常终止: {}", failure);
    return fail(ProxyError::stop_failed(failure));
  }
  spdlog::info("[SRV-002] 代理服务器已完全停止");
  return {};
}

ProxyStatus ProxyServer::get_status() const {
  auto status = impl_->state->status();
  if (const auto started = impl_->state->start_time()) {
    status.uptime_seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *started).count());
  }
  status.active_targets.clear();
  for (const auto& [app, provider] : impl_->state->current_providers()) {
    status.active_targets.push_back(ActiveTarget{app, provider.second, provider.first});
  }
  return status;
}

void ProxyServer::set_active_target(std::string app_type, std::string provider_id, std::string provider_name) {
  impl_->state->set_current_provider(std::move(app_type), std::move(provider_id), std::move(provider_name));
}

std::shared_ptr<ProxyState> ProxyServer::state() const { return impl_->state; }

}  // namespace larkspan::proxy::server
