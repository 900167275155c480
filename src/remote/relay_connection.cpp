#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/json.hpp>
#include <boost/url/url.hpp>
#include <map>
#include <variant>

#include "base/runtime/blocking.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"
#include "codex/cli/discovery.hpp"
#include "net/egress/websocket_connect.hpp"
#include "proxy/upstream/egress.hpp"
#include "remote/appserver.hpp"
#include "remote/build_settings.hpp"
#include "remote/host_methods.hpp"
#include "remote/relay.hpp"
#include "remote/session.hpp"

namespace larkspan::remote::relay {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;
using session::RemoteSession;
constexpr auto kRelayTuple = asio::as_tuple(asio::use_awaitable);

std::atomic<std::uint64_t> g_generation{0};

struct Event {
  enum class Kind { Message, Close, End, ReadError, Tick, ChildMessage, ChildExit, Reply };
  Kind kind = Kind::End;
  bool text = false;
  std::string data;
  std::uint16_t close_code = 0;
  ClientId client{};
  boost::json::value message;
  std::uint64_t generation = 0;
  Clock::time_point at{};
};

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

struct Entry {
  RemoteSession session;
  Clock::time_point created;
  std::unique_ptr<appserver::AppServerChild> child;
};

/// Everything one open connection owns; the helper tasks hold it until they end.
struct Connection {
  std::shared_ptr<RelayHostContext> context;
  std::unique_ptr<net::egress::WebSocket> ws;
  std::shared_ptr<Channel> events;
  std::unique_ptr<asio::steady_timer> ticker;
  std::map<ClientId, Entry> sessions;
  std::shared_ptr<session::ReassemblyBudget> reassembly =
      std::make_shared<session::ReassemblyBudget>(kReassemblyBudgetBytes);
  std::vector<std::string> outgoing;
  Clock::time_point last_received;
  bool closed = false;

  void shut() {
    if (closed) return;
    closed = true;
    if (ticker) ticker->cancel();
    if (events) events->close();
    if (ws) ws->next_layer().close();
  }
};

std::size_t running_children(const Connection& conn) {
  std::size_t count = 0;
  for (const auto& [id, entry] : conn.sessions) count += entry.child != nullptr;
  return count;
}

/// Takes the entry out of the table and hands its child to the clean-up task.
void end_session(Connection& conn, std::map<ClientId, Entry>::iterator it) {
  const ClientId id = it->first;
  std::unique_ptr<appserver::AppServerChild> child = std::move(it->second.child);
  // A handshake that never finished left no child and no attachments: nothing to clean up.
  const bool never_established = !it->second.session.established() && !it->second.session.closed();
  conn.sessions.erase(it);
  if (child && child->input) {
    boost::system::error_code ignored;
    child->input->close(ignored);
  }
  if (child || !never_established) appserver::session_cleanup(id, std::move(child));
}

void send_app_server_fault(Connection& conn, std::map<ClientId, Entry>::iterator it) {
  for (auto& action : session::close_with_frame(it->second.session, appserver::app_server_fault(),
                                                "桌面端起不来 app-server")) {
    if (auto* frame = std::get_if<session::SendToClient>(&action)) {
      conn.outgoing.push_back(relay_frame(kKindSession, it->first, frame->bytes));
    }
  }
  end_session(conn, it);
}

void send_reply(Connection& conn, const ClientId& client, const boost::json::value& message) {
  auto it = conn.sessions.find(client);
  if (it == conn.sessions.end()) return;
  const auto actions = session::contains_secret_keys(message)
                           ? session::seal_reply(it->second.session, session::strip_secret_keys(message))
                           : session::seal_reply(it->second.session, message);
  for (const auto& action : actions) {
    if (const auto* frame = std::get_if<session::SendToClient>(&action)) {
      conn.outgoing.push_back(relay_frame(kKindSession, client, frame->bytes));
    } else if (const auto* end = std::get_if<session::EndSession>(&action)) {
      spdlog::warn("[remote] 回包失败，结束会话：{}", end->reason);
      end_session(conn, it);
      return;
    }
  }
}

void on_app_server_exit(Connection& conn, const ClientId& client, std::uint64_t generation) {
  auto it = conn.sessions.find(client);
  if (it == conn.sessions.end() || !it->second.child || it->second.child->generation != generation) return;
  spdlog::warn("[remote] app-server 已退出，结束会话：{}",
               appserver::client_display_name(it->second.session));
  it->second.child->process->try_wait();
  send_app_server_fault(conn, it);
}

void handle_control_frame(Connection& conn, const ClientId& client, std::string_view payload) {
  boost::system::error_code ec;
  auto value = json_read::parse(payload, ec);
  if (ec) {
    spdlog::warn("[remote] 控制帧不是 JSON，忽略");
    return;
  }
  const auto* object = value.if_object();
  const auto* kind = object ? object->if_contains("t") : nullptr;
  if (kind == nullptr || !kind->is_string()) return;
  if (kind->get_string() == "ready") {
    spdlog::info("[remote] 中继已接受主机");
  } else if (kind->get_string() == "error") {
    spdlog::warn("[remote] 中继报错：{}", boost::json::serialize(value));
  } else if (kind->get_string() == "client_left") {
    auto it = conn.sessions.find(client);
    if (it == conn.sessions.end()) return;
    spdlog::info("[remote] 浏览器断开：{}", appserver::client_display_name(it->second.session));
    end_session(conn, it);
  }
}

void expire_idle_sessions(Connection& conn) {
  const auto now = Clock::now();
  const auto& timings = conn.context->timings;
  std::vector<ClientId> expired;
  for (const auto& [id, entry] : conn.sessions) {
    const auto idle =
        entry.session.last_activity() > now ? Clock::duration::zero() : now - entry.session.last_activity();
    const auto age = entry.created > now ? Clock::duration::zero() : now - entry.created;
    const bool unestablished = !entry.session.established() && age >= timings.handshake_limit;
    const auto partial = entry.session.oldest_partial_message();
    const bool stale_partial = partial && *partial <= now && now - *partial >= timings.partial_message_limit;
    if (entry.session.closed() || idle >= timings.idle_limit || unestablished || stale_partial)
      expired.push_back(id);
  }
  for (const auto& id : expired) {
    auto it = conn.sessions.find(id);
    spdlog::info("[remote] 会话空闲超时，丢弃密钥：{}", appserver::client_display_name(it->second.session));
    end_session(conn, it);
  }
}

bool half_open(const Entry& entry) { return !entry.session.established() && !entry.session.closed(); }

/// Makes room for a new client: half-open sessions past their limit go, and when half-open
/// ones fill their quota, or the table is full, the one that has waited longest goes.
/// False when the table is full of established sessions.
bool make_room_for_new_client(Connection& conn, Clock::time_point now) {
  std::size_t half_open_count = 0;
  auto oldest = conn.sessions.end();
  std::vector<ClientId> stale;
  for (auto it = conn.sessions.begin(); it != conn.sessions.end(); ++it) {
    if (!half_open(it->second)) continue;
    if (it->second.created <= now && now - it->second.created >= conn.context->timings.handshake_limit) {
      stale.push_back(it->first);
      continue;
    }
    ++half_open_count;
    if (oldest == conn.sessions.end() || it->second.created < oldest->second.created) oldest = it;
  }
  for (const auto& id : stale) end_session(conn, conn.sessions.find(id));
  if (half_open_count < kMaxHalfOpenSessions && conn.sessions.size() < kMaxSessions) return true;
  if (oldest == conn.sessions.end()) return false;
  end_session(conn, oldest);
  return true;
}

asio::awaitable<void> read_pump(std::shared_ptr<Connection> conn) {
  for (;;) {
    boost::beast::flat_buffer buffer;
    auto [ec, size] = co_await conn->ws->async_read(buffer, kRelayTuple);
    (void)size;
    Event event;
    if (ec == websocket::error::closed) {
      event.kind = Event::Kind::Close;
      event.close_code = static_cast<std::uint16_t>(conn->ws->reason().code);
    } else if (ec == asio::error::eof || ec == boost::beast::http::error::end_of_stream) {
      event.kind = Event::Kind::End;
    } else if (ec) {
      event.kind = Event::Kind::ReadError;
      event.data = ec.message();
    } else {
      event.kind = Event::Kind::Message;
      event.text = conn->ws->got_text();
      event.data = boost::beast::buffers_to_string(buffer.data());
    }
    const bool last = event.kind != Event::Kind::Message;
    auto [send_error] =
        co_await conn->events->async_send(boost::system::error_code{}, std::move(event), kRelayTuple);
    if (send_error || last) co_return;
  }
}

asio::awaitable<void> tick_pump(std::shared_ptr<Connection> conn, Clock::time_point start) {
  for (std::int64_t n = 1;; ++n) {
    const auto due = start + n * conn->context->timings.tick;
    conn->ticker->expires_at(due);
    auto [ec] = co_await conn->ticker->async_wait(kRelayTuple);
    if (ec || conn->closed) co_return;
    Event event;
    event.kind = Event::Kind::Tick;
    event.at = due;
    auto [send_error] =
        co_await conn->events->async_send(boost::system::error_code{}, std::move(event), kRelayTuple);
    if (send_error) co_return;
  }
}

/// appserver::run joined to the event channel: each value, then the exit notice.
asio::awaitable<void> pump_app_server_output(std::shared_ptr<Channel> events,
                                             std::shared_ptr<appserver::Descriptor> output, ClientId client,
                                             std::uint64_t generation) {
  // Named values only inside co_await expressions: g++ 12 may destroy temporaries there twice.
  auto reader = appserver::run(output, [events, client](boost::json::value value) -> asio::awaitable<bool> {
    Event event;
    event.kind = Event::Kind::ChildMessage;
    event.client = client;
    event.message = std::move(value);
    auto [ec] = co_await events->async_send(boost::system::error_code{}, std::move(event), kRelayTuple);
    co_return !ec;
  });
  co_await std::move(reader);
  Event exit;
  exit.kind = Event::Kind::ChildExit;
  exit.client = client;
  exit.generation = generation;
  co_await events->async_send(boost::system::error_code{}, std::move(exit), kRelayTuple);
}

asio::awaitable<void> serve_host_method(std::shared_ptr<Channel> events, session::LocalMethod request,
                                        ClientId client, std::filesystem::path codex_home) {
  Event event;
  event.kind = Event::Kind::Reply;
  event.client = client;
  auto reply = handle_local_method(std::move(request.method), std::move(request.id),
                                   std::move(request.params), client, std::move(codex_home));
  event.message = co_await std::move(reply);
  co_await events->async_send(boost::system::error_code{}, std::move(event), kRelayTuple);
}

asio::awaitable<void> start_app_server(Connection& conn, const ClientId& client) {
  auto executor = co_await asio::this_coro::executor;
  auto& context = *conn.context;
  std::expected<appserver::SpawnedChild, std::string> spawned = std::unexpected(std::string());
  if (running_children(conn) >= kMaxAppServers) {
    spawned = std::unexpected(fmt::format("远程会话已达上限（{} 个）。", kMaxAppServers));
  } else {
    auto locator = context.codex_locator;
    auto cli = context.codex_cli;
    auto spawn_op =
        runtime::on_blocking_pool([locator, cli] { return appserver::spawn_app_server(locator, cli); });
    spawned = co_await std::move(spawn_op);
  }
  auto it = conn.sessions.find(client);
  if (!spawned) {
    spdlog::error("[remote] {}", spawned.error());
    context.status->set_last_error(spawned.error());
    if (it != conn.sessions.end()) send_app_server_fault(conn, it);
    co_return;
  }
  auto child = std::make_unique<appserver::AppServerChild>();
  child->process = std::move(spawned->process);
  child->input =
      std::make_shared<appserver::Descriptor>(executor, ::fcntl(spawned->input.get(), F_DUPFD_CLOEXEC, 0));
  auto output =
      std::make_shared<appserver::Descriptor>(executor, ::fcntl(spawned->output.get(), F_DUPFD_CLOEXEC, 0));
  spawned->input.reset();
  spawned->output.reset();
  child->generation = next_generation();
  asio::co_spawn(executor, pump_app_server_output(conn.events, output, client, child->generation),
                 asio::detached);
  context.status->clear_error_if_connected();
  if (it == conn.sessions.end()) co_return;  // gone meanwhile: dropping the record kills the child
  if (auto old = std::move(it->second.child)) {
    boost::system::error_code ignored;
    old->input->close(ignored);
    appserver::session_cleanup(client, std::move(old));
  }
  it->second.child = std::move(child);
}

asio::awaitable<void> forward_to_app_server(Connection& conn, const ClientId& client,
                                            const boost::json::value& message) {
  auto it = conn.sessions.find(client);
  if (it == conn.sessions.end() || !it->second.child) {
    spdlog::warn("[remote] app-server 还没起来，丢掉一条报文");
    co_return;
  }
  auto input = it->second.child->input;
  auto written = co_await appserver::write_line(*input, message, conn.context->timings.write_limit);
  if (!written) {
    spdlog::error("[remote] 写不进 app-server：{}", written.error());
    if (auto again = conn.sessions.find(client); again != conn.sessions.end()) end_session(conn, again);
  }
}

asio::awaitable<void> handle_session_frame(Connection& conn, const ClientId& client,
                                           std::string_view payload) {
  const auto now = Clock::now();
  auto it = conn.sessions.find(client);
  if (it == conn.sessions.end()) {
    if (!make_room_for_new_client(conn, now)) {
      spdlog::warn("[remote] 会话数已达上限（{} 个），忽略新的客户端", kMaxSessions);
      co_return;
    }
    it = conn.sessions
             .emplace(client,
                      Entry{RemoteSession(conn.context->pre_shared_key, now, conn.reassembly), now, nullptr})
             .first;
  }
  auto actions = session::handle_frame(it->second.session, payload, now);
  for (auto& action : actions) {
    if (auto* frame = std::get_if<session::SendToClient>(&action)) {
      conn.outgoing.push_back(relay_frame(kKindSession, client, frame->bytes));
    } else if (auto* forward = std::get_if<session::ForwardToAppServer>(&action)) {
      co_await forward_to_app_server(conn, client, forward->message);
    } else if (auto* local = std::get_if<session::LocalMethod>(&action)) {
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor,
                     serve_host_method(conn.events, std::move(*local), client, conn.context->codex_home),
                     asio::detached);
    } else if (std::holds_alternative<session::StartAppServer>(action)) {
      co_await start_app_server(conn, client);
    } else if (auto* end = std::get_if<session::EndSession>(&action)) {
      spdlog::info("[remote] 结束一个会话：{}", end->reason);
      if (auto again = conn.sessions.find(client); again != conn.sessions.end()) end_session(conn, again);
    }
  }
  // A session that closed is of no more use: its entry goes now, not at the next sweep.
  if (auto again = conn.sessions.find(client); again != conn.sessions.end() && again->second.session.closed())
    end_session(conn, again);
}

/// Handles one event; an outcome ends the connection.
asio::awaitable<std::optional<RelayOutcome>> handle_event(Connection& conn, Event& event) {
  switch (event.kind) {
    case Event::Kind::End:
      co_return RelayOutcome{};
    case Event::Kind::ReadError:
      co_return std::unexpected(RelayError{RelayError::Kind::Disconnected, event.data});
    case Event::Kind::Close:
      conn.last_received = Clock::now();
      if (event.close_code == 4002)
        co_return std::unexpected(RelayError{RelayError::Kind::KeyInUseElsewhere, {}});
      co_return RelayOutcome{};
    case Event::Kind::Message: {
      conn.last_received = Clock::now();
      if (event.text) {
        spdlog::warn("[remote] 中继发来文本帧，忽略：{}", event.data);
        co_return std::nullopt;
      }
      if (event.data.size() < kRelayHeaderSize) {
        spdlog::warn("[remote] 中继帧太短，忽略");
        co_return std::nullopt;
      }
      ClientId client{};
      std::copy_n(event.data.begin() + 1, 16, reinterpret_cast<char*>(client.data()));
      const auto kind = static_cast<std::uint8_t>(event.data[0]);
      const std::string_view payload = std::string_view(event.data).substr(kRelayHeaderSize);
      if (kind == kKindSession) {
        co_await handle_session_frame(conn, client, payload);
      } else if (kind == kKindControl) {
        handle_control_frame(conn, client, payload);
      } else {
        spdlog::warn("[remote] 不认识的中继帧 kind {}，忽略", kind);
      }
      co_return std::nullopt;
    }
    case Event::Kind::Tick: {
      expire_idle_sessions(conn);
      const auto silence =
          event.at > conn.last_received ? event.at - conn.last_received : Clock::duration::zero();
      if (silence > conn.context->timings.silence_limit) {
        co_return std::unexpected(RelayError{RelayError::Kind::Disconnected, "中继已停止响应心跳"});
      }
      const websocket::ping_data payload;
      auto [ec] = co_await conn.ws->async_ping(payload, kRelayTuple);
      if (ec) co_return std::unexpected(RelayError{RelayError::Kind::Disconnected, ec.message()});
      co_return std::nullopt;
    }
    case Event::Kind::ChildMessage:
      send_reply(conn, event.client, event.message);
      co_return std::nullopt;
    case Event::Kind::ChildExit:
      on_app_server_exit(conn, event.client, event.generation);
      co_return std::nullopt;
    case Event::Kind::Reply:
      send_reply(conn, event.client, event.message);
      co_return std::nullopt;
  }
  co_return std::nullopt;
}

asio::awaitable<RelayOutcome> event_loop(std::shared_ptr<Connection> conn, std::shared_ptr<StopToken> stop) {
  for (;;) {
    if (stop->stopped()) co_return RelayOutcome{};
    auto received = co_await conn->events->async_receive(kRelayTuple);
    auto& [ec, event] = received;
    if (ec || stop->stopped()) co_return RelayOutcome{};
    auto outcome = co_await handle_event(*conn, event);
    // A stop shuts the socket under whatever is in flight: the errors that follow are the stop's.
    if (stop->stopped()) co_return RelayOutcome{};
    if (outcome) co_return std::move(*outcome);
    for (auto& frame : conn->outgoing) {
      auto [write_error, written] = co_await conn->ws->async_write(asio::buffer(frame), kRelayTuple);
      (void)written;
      if (write_error) {
        conn->outgoing.clear();
        if (stop->stopped()) co_return RelayOutcome{};
        co_return std::unexpected(RelayError{RelayError::Kind::Disconnected, write_error.message()});
      }
    }
    conn->outgoing.clear();
    std::vector<std::string> names;
    for (const auto& [id, entry] : conn->sessions) {
      if (entry.session.established()) names.push_back(appserver::client_display_name(entry.session));
    }
    conn->context->status->set_clients(std::move(names));
  }
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::uint64_t next_generation() { return ++g_generation; }

std::string RelayError::display() const {
  switch (kind) {
    case Kind::InvalidUrl:
      return "中继地址无效：" + text;
    case Kind::Connect:
      return "无法连接中继：" + text;
    case Kind::Rejected:
      return "中继拒绝连接：" + text + "\n本机已停止连接。处理后，请先关闭再打开「允许连接」。";
    case Kind::Disconnected:
      return "中继连接已断开：" + text;
    case Kind::KeyInUseElsewhere:
      return "这把访问密钥已被另一台电脑使用，本机已停止连接。\n请只在一台电脑上使用同一把密钥。\n"
             "要在本机重新连接，请先关闭再打开「允许连接」。";
  }
  return text;
}

std::expected<std::string, RelayError> relay_ws_url(std::string_view endpoint, std::string_view room_id) {
  std::string trimmed(text::trim(endpoint));
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  auto parsed = url_read::uri(trimmed);
  if (!parsed) return std::unexpected(RelayError{RelayError::Kind::InvalidUrl, parsed.error().message()});
  if (auto port = url_port::written(*parsed); !port)
    return std::unexpected(RelayError{RelayError::Kind::InvalidUrl, port.error().display()});
  boost::urls::url url(*parsed);
  const std::string scheme = text::ascii_lower(url.scheme());
  if (scheme == "https")
    url.set_scheme("wss");
  else if (scheme == "http")
    url.set_scheme("ws");
  else if (scheme != "wss" && scheme != "ws") {
    return std::unexpected(RelayError{RelayError::Kind::InvalidUrl, fmt::format("不支持的协议 {}", scheme)});
  }
  url.set_encoded_path("/api/remote/host");
  url.set_encoded_query("room=" + std::string(room_id));
  url.remove_fragment();
  return std::string(url.buffer());
}

RelayError classify_relay_error(unsigned status, std::string_view body) {
  if (status == 401 && body.find("unauthorized") != std::string_view::npos) {
    return {RelayError::Kind::Rejected, "中继不接受当前访问密钥。请在设置页重新生成密钥。"};
  }
  return {RelayError::Kind::Connect, fmt::format("HTTP {}", status)};
}

void StopToken::stop() {
  stopped_.store(true);
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    wake = std::move(wake_);
  }
  if (wake) wake();
}

void StopToken::on_stop(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_.load()) {
      wake_ = std::move(wake);
      return;
    }
  }
  if (wake) wake();
}

std::shared_ptr<RelayHostContext> build_host_context(HostContextInputs inputs) {
  auto context = std::make_shared<RelayHostContext>();
  auto keys = crypto::derive_room_keys(inputs.pairing_secret);
  context->endpoint = std::move(inputs.endpoint);
  context->codex_cli = std::move(inputs.codex_cli);
  context->codex_home = std::move(inputs.codex_home);
  context->pairing_secret = inputs.pairing_secret;
  context->room_id = keys.room_id;
  context->relay_authenticator = keys.relay_authenticator;
  context->pre_shared_key = keys.pre_shared_key;
  context->status = std::make_shared<RelayStatus>();
  context->codex_locator = [home = context->codex_home,
                            cli = context->codex_cli]() -> std::expected<std::filesystem::path, std::string> {
    if (auto found = codex_cli::locate_codex_cli(home)) return found->path;
    return std::unexpected(
        fmt::format("找不到可用的 Codex CLI（上次使用 {}）。请先在「诊断」里检查运行时。", cli.string()));
  };
  return context;
}

asio::awaitable<RelayOutcome> run_relay_connection(std::shared_ptr<RelayHostContext> context,
                                                   std::shared_ptr<StopToken> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto url = relay_ws_url(context->endpoint, context->room_id);
  if (!url) co_return std::unexpected(url.error());
  const crypto::SecretText protocols(
      fmt::format("{}, auth.{}", kSubprotocol, context->relay_authenticator.view()));
  if (!valid_header_value(protocols.view())) {
    co_return std::unexpected(RelayError{RelayError::Kind::InvalidUrl, "failed to parse header value"});
  }
  auto proxy = proxy::upstream::effective_proxy_url(net::egress::EgressRoute::Relay);
  if (!proxy) co_return std::unexpected(RelayError{RelayError::Kind::Connect, proxy.error().display()});

  auto executor = co_await asio::this_coro::executor;
  auto limit = std::make_shared<asio::steady_timer>(executor, context->timings.connect_limit);
  stop->on_stop([limit, executor] { asio::post(executor, [limit] { limit->cancel(); }); });
  net::egress::WebSocketRequest request{
      *url, {{"Sec-WebSocket-Protocol", std::string(protocols.view())}}, std::string(kSubprotocol)};
  auto connect_op = net::egress::connect_websocket_target(std::move(request), *proxy);
  auto attempt = co_await (std::move(connect_op) || limit->async_wait(kRelayTuple));
  stop->on_stop({});
  if (stop->stopped()) co_return RelayOutcome{};
  if (attempt.index() == 1) {
    co_return std::unexpected(RelayError{RelayError::Kind::Connect, "中继在 20 秒内未响应"});
  }
  auto connected = std::move(std::get<0>(attempt));
  if (!connected) {
    if (connected.error().status)
      co_return std::unexpected(classify_relay_error(*connected.error().status, connected.error().text));
    co_return std::unexpected(RelayError{RelayError::Kind::Connect, connected.error().text});
  }

  spdlog::info("[remote] 已连上中继房间 {}", context->room_id);
  context->status->mark_connected();
  auto conn = std::make_shared<Connection>();
  conn->context = context;
  conn->ws = std::move(*connected);
  conn->ws->binary(true);
  conn->events = std::make_shared<Channel>(executor, 512);
  conn->ticker = std::make_unique<asio::steady_timer>(executor);
  const auto start = Clock::now();
  conn->last_received = start;
  conn->ws->control_callback(
      [weak = std::weak_ptr<Connection>(conn)](websocket::frame_type, boost::beast::string_view) {
        if (auto c = weak.lock()) c->last_received = Clock::now();
      });
  stop->on_stop([conn, executor] { asio::post(executor, [conn] { conn->shut(); }); });
  asio::co_spawn(executor, read_pump(conn), asio::detached);
  asio::co_spawn(executor, tick_pump(conn, start), asio::detached);
  auto loop = event_loop(conn, stop);
  auto outcome = co_await std::move(loop);
  stop->on_stop({});
  conn->ws->control_callback();
  // Every session and its child end with the connection.
  while (!conn->sessions.empty()) end_session(*conn, conn->sessions.begin());
  conn->shut();
  co_return outcome;
}

asio::awaitable<void> reconnect_loop(std::shared_ptr<RelayHostContext> context,
                                     std::shared_ptr<StopToken> stop) {
  co_await runtime::on_blocking_pool([] {
    attachments::clear_all();
    return 0;
  });
  auto executor = co_await asio::this_coro::executor;
  auto backoff = context->timings.backoff_unit;
  const auto cap = context->timings.backoff_unit * 30;
  while (!stop->stopped()) {
    const auto began = Clock::now();
    auto connection = run_relay_connection(context, stop);
    auto outcome = co_await std::move(connection);
    if (stop->stopped()) break;
    const auto seconds = backoff.count() / std::max<std::int64_t>(1, context->timings.backoff_unit.count());
    if (outcome) {
      if (Clock::now() - began >= 60 * context->timings.backoff_unit) {
        backoff = context->timings.backoff_unit;
      }
      spdlog::info("[remote] 中继连接正常结束，{} 秒后重连",
                   backoff.count() / std::max<std::int64_t>(1, context->timings.backoff_unit.count()));
      context->status->mark_disconnected();
    } else if (outcome.error().kind == RelayError::Kind::Rejected) {
      spdlog::warn("[remote] 中继拒绝连接：{}；停止重连", outcome.error().text);
      context->status->mark_disconnected(outcome.error().display());
      co_return;
    } else if (outcome.error().kind == RelayError::Kind::KeyInUseElsewhere) {
      spdlog::warn("[remote] 同一把密钥已在另一台电脑上连入中继，停止重连");
      context->status->mark_disconnected(outcome.error().display());
      co_return;
    } else {
      spdlog::warn("[remote] {}；{} 秒后重连", outcome.error().display(), seconds);
      context->status->mark_disconnected(outcome.error().display());
    }
    auto pause = std::make_shared<asio::steady_timer>(executor, backoff);
    stop->on_stop([pause, executor] { asio::post(executor, [pause] { pause->cancel(); }); });
    co_await pause->async_wait(kRelayTuple);
    stop->on_stop({});
    backoff = std::min(backoff * 2, cap);
  }
}

}  // namespace larkspan::remote::relay
