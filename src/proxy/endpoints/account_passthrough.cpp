#include "proxy/endpoints/account_passthrough.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/support/text.hpp"
#include "base/support/url_port.hpp"
#include "net/egress/byte_stream.hpp"
#include "net/egress/proxy_hop.hpp"
#include "net/egress/upstream_proxy.hpp"
#include "proxy/access_log/outcome_slot.hpp"
#include "proxy/access_log/request_capture.hpp"
#include "proxy/core/ui_language.hpp"
#include "proxy/core/upgrade.hpp"
#include "proxy/endpoints/official_auth.hpp"
#include "proxy/server/access_control.hpp"
#include "proxy/upstream/egress.hpp"
#include "proxy/upstream/outbound_client_builder.hpp"
#include "settings/accessors.hpp"

namespace larkspan::proxy::account_passthrough {
namespace asio = boost::asio;
namespace hc = ::larkspan::http_client;
namespace shim = ::larkspan::net::egress;

namespace {

using Texts = std::array<std::string_view, 4>;
constexpr Texts kNoRoute = {"Larkspan has no account route for {}", "Larkspan 不提供 {} 的账号路由",
                            "Larkspan 不提供 {} 的帳號路由",
                            "Larkspan には {} のアカウント用ルートがありません"};
constexpr Texts kRequestFailed = {"ChatGPT backend request failed: {}", "发送至 ChatGPT 后端的请求失败：{}",
                                  "送至 ChatGPT 後端的請求失敗：{}",
                                  "ChatGPT のバックエンドへのリクエストに失敗しました：{}"};
constexpr Texts kUpgradeFailed = {"ChatGPT backend upgrade failed: {}",
                                  "ChatGPT 后端的 WebSocket 升级失败：{}",
                                  "ChatGPT 後端的 WebSocket 升級失敗：{}",
                                  "ChatGPT のバックエンドで WebSocket へのアップグレードに失敗しました：{}"};
constexpr Texts kOnlyRemoteControl = {
    "only the Codex remote-control WebSocket may upgrade through Larkspan",
    "经过 Larkspan 的请求中，只有 Codex 远程控制的 WebSocket 可以升级协议",
    "經過 Larkspan 的請求中，只有 Codex 遠端控制的 WebSocket 可以升級協定",
    "Larkspan 経由でプロトコルをアップグレードできるのは、Codex のリモートコントロール用 WebSocket だけです"};
constexpr Texts kServerToken = {
    "the remote-control WebSocket requires the enrollment server token",
    "远程控制的 WebSocket 必须携带注册时签发的 server token",
    "遠端控制的 WebSocket 必須攜帶註冊時簽發的 server token",
    "リモートコントロールの WebSocket には、登録時に発行された server token が必要です"};
constexpr Texts kPlaceholder = {"the takeover placeholder is not a credential", "接管用的占位符不是凭据",
                                "接管用的佔位符不是憑證",
                                "引き継ぎ用のプレースホルダーは認証情報ではありません"};
constexpr Texts kNotUpgradable = {"this connection cannot be upgraded", "此连接无法升级协议",
                                  "此連線無法升級協定", "この接続はアップグレードできません"};
constexpr Texts kBadBody = {"Failed to read request body: ", "未能读取请求体：", "未能讀取請求內容：",
                            "リクエスト本文を読み取れませんでした："};
constexpr Texts kRelayPrefix = {"Failed to build response: ", "未能生成响应：", "未能產生回應：",
                                "レスポンスを組み立てられませんでした："};

std::string_view pick(const Texts& texts) {
  return texts[std::min<std::size_t>(core::ui_language_index(), 3)];
}
std::string with_arg(const Texts& texts, std::string_view arg) {
  return fmt::format(fmt::runtime(pick(texts)), arg);
}

void set_access_facts(const core::Extensions& extensions, std::optional<std::string> upstream,
                      std::uint32_t attempts) {
  auto slot = extensions.get_shared<access_log::AccessOutcomeSlot>();
  if (!slot) return;
  std::lock_guard lock(slot->mutex);
  slot->outcome.provider_id = "chatgpt-account";
  slot->outcome.provider_name = "ChatGPT 账号";
  slot->outcome.upstream = std::move(upstream);
  slot->outcome.attempts = attempts;
}

void set_access_error(const core::Extensions& extensions, std::string text) {
  auto slot = extensions.get_shared<access_log::AccessOutcomeSlot>();
  if (!slot) return;
  std::lock_guard lock(slot->mutex);
  slot->outcome.error_message = std::move(text);
}

const PassthroughOptions& options_of(const server::ProxyState& state) {
  static const PassthroughOptions kDefault;
  auto* options = state.services.get<PassthroughOptions>();
  return options ? *options : kDefault;
}

// The reply body streamed from the back end.
class UpstreamBody final : public core::ReplyStream {
 public:
  explicit UpstreamBody(hc::Response response) : response_(std::move(response)) {}
  asio::awaitable<Chunk> next() override {
    auto piece = co_await response_.next();
    // The client left: what the cancelled read brought is for nobody.
    if (abandoned_) co_return Chunk{.data = std::string()};
    if (!piece) co_return Chunk{.data = std::nullopt, .abort = true};
    co_return Chunk{.data = std::move(*piece)};
  }
  // The client left: the back end's transfer ends now, not at its next bytes.
  void abandon() override {
    abandoned_ = true;
    response_.cancel();
  }

 private:
  hc::Response response_;
  bool abandoned_ = false;
};

bool header_value_ok(std::string_view value) { return value.find_first_of("\r\n") == std::string_view::npos; }

core::Reply relay_response(hc::Response response, const core::Request& request) {
  const auto status = response.status();
  if (status < 200 || status > 299) set_access_error(request.extensions, fmt::format("上游 HTTP {}", status));
  core::Reply reply;
  reply.status = status;
  for (const auto& [name, value] : response.headers().entries()) {
    if (!relayed_response_header(name)) continue;
    if (!header_value_ok(value)) {
      return error_reply(502, "larkspan_account_relay_error",
                         std::string(pick(kRelayPrefix)) + "invalid header value", "账号透传：构造响应失败");
    }
    reply.headers.append(name, value);
  }
  reply.stream = std::make_shared<UpstreamBody>(std::move(response));
  return reply;
}

// ---- upgrades ------------------------------------------------------------------

struct UpstreamHandshake {
  shim::TargetConnection connection;
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

asio::awaitable<std::expected<UpstreamHandshake, std::string>> open_upstream_upgrade(
    const boost::urls::url& url, const core::Headers& headers) {
  auto host = shim::url_host_text(url);
  if (!host) co_return std::unexpected(std::string("missing host"));
  const bool tls = url.scheme() == "https";
  const auto port = url_port::written_or(url, tls ? 443 : 80);
  if (!port) co_return std::unexpected(port.error().display());
  auto proxy = upstream::effective_proxy_url(upstream::route_for(url.buffer()));
  if (!proxy) co_return std::unexpected(proxy.error().display());
  auto connected = co_await shim::connect_target(*host, *port, *proxy, 0);
  if (!connected) co_return std::unexpected(connected.error().display());
  if (!connected->leftover.empty())
    co_return std::unexpected(std::string("unexpected proxy handshake bytes"));
  shim::BoxedStream stream = std::move(connected->stream);
  if (tls) {
    auto session = co_await shim::tls_connect(std::move(stream), *host);
    if (!session) co_return std::unexpected(session.error().display());
    stream = std::move(*session);
  }
  std::string target(url.encoded_path());
  if (url.has_query()) target += "?" + std::string(url.encoded_query());
  std::string head =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n", target, std::string_view(url.encoded_host_and_port()));
  for (const auto& [name, value] : headers.entries()) {
    if (!header_value_ok(value)) co_return std::unexpected(std::string("invalid header value"));
    head += fmt::format("{}: {}\r\n", name, value);
  }
  head += "\r\n";
  if (auto ec = co_await shim::write_all(stream, head)) co_return std::unexpected(ec.message());
  auto reply = co_await shim::read_request_head(stream);
  if (!reply) co_return std::unexpected(reply.error().display());
  boost::beast::http::response_parser<boost::beast::http::empty_body> parser;
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(asio::buffer(reply->bytes.data(), reply->length), ec);
  if (ec) co_return std::unexpected(ec.message());
  UpstreamHandshake out;
  out.status = parser.get().result_int();
  for (const auto& field : parser.get()) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.connection = shim::TargetConnection{std::move(stream), reply->bytes.substr(reply->length)};
  if (out.status != 101) {
    // The refusal's body: what arrived with the head plus the rest up to its length (at most 64 KiB).
    std::string body = std::move(out.connection.leftover);
    const auto length = parser.content_length();
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length ? *length : 65536, 65536));
    char buffer[4096];
    while (body.size() < want) {
      auto [rec, n] = co_await out.connection.stream.async_read_some(asio::buffer(buffer),
                                                                     asio::as_tuple(asio::use_awaitable));
      body.append(buffer, n);
      if (rec) break;
    }
    if (body.size() > want) body.resize(want);
    out.body = std::move(body);
    out.connection.stream.close();
  }
  co_return out;
}

asio::awaitable<void> relay_websocket(shim::TargetConnection upstream, asio::ip::tcp::socket client_socket,
                                      std::string buffered, std::string url,
                                      std::shared_ptr<core::UpgradedConnections> registry) {
  auto client = std::make_shared<shim::BoxedStream>(shim::box_tcp(std::move(client_socket)));
  auto back_end = std::make_shared<shim::BoxedStream>(std::move(upstream.stream));
  const auto id = registry->add([client, back_end, executor = client->get_executor()] {
    asio::post(executor, [client, back_end] {
      client->close();
      back_end->close();
    });
  });
  if (auto ec = co_await shim::write_all(*client, upstream.leftover)) {
    spdlog::warn("[account-ws] {} 客户端升级失败: {}", url, ec.message());
  } else if (auto uec = co_await shim::write_all(*back_end, buffered)) {
    spdlog::warn("[account-ws] {} 上游升级失败: {}", url, uec.message());
  } else {
    auto result = co_await shim::relay(*client, *back_end, std::chrono::steady_clock::duration::zero());
    if (result.error) {
      spdlog::debug("[account-ws] {} 上行中断: {}", url, result.error.message());
    } else {
      spdlog::info("[account-ws] {} 客户端侧结束: 上行 {} B", url, result.up);
      spdlog::info("[account-ws] {} 上游侧结束: 下行 {} B", url, result.down);
    }
  }
  registry->remove(id);
  client->close();
  back_end->close();
}

asio::awaitable<core::Reply> upgrade(const std::shared_ptr<server::ProxyState>& state, core::Request& request,
                                     const boost::urls::url& url) {
  if (request.path != kRemoteControlPath || !websocket_upgrade_headers(request.headers)) {
    co_return error_reply(400, "larkspan_account_upgrade_unsupported", std::string(pick(kOnlyRemoteControl)),
                          "账号透传：只有远程控制的 WebSocket 允许协议升级");
  }
  auto token = bearer_token(request.headers);
  if (!token) {
    co_return error_reply(401, "larkspan_account_auth_missing", std::string(pick(kServerToken)),
                          "账号透传拒绝：远程控制升级没有带 server token");
  }
  if (*token == kTakeoverPlaceholder) {
    co_return error_reply(401, "larkspan_account_auth_mismatch", std::string(pick(kPlaceholder)),
                          "账号透传拒绝：远程控制升级带的是接管占位符");
  }
  auto registry = state->services.get_shared<core::UpgradedConnections>();
  if (request.version != 11 || !registry) {
    co_return error_reply(400, "larkspan_account_upgrade_unsupported", std::string(pick(kNotUpgradable)),
                          "账号透传：连接不支持协议升级");
  }
  core::Headers headers = forward_request_headers(request.headers);
  for (auto name :
       {"sec-websocket-key", "sec-websocket-version", "sec-websocket-protocol", "sec-websocket-extensions"}) {
    for (auto value : request.headers.get_all(name)) headers.append(name, std::string(value));
  }
  headers.set("connection", "Upgrade");
  headers.set("upgrade", "websocket");
  auto handshake = co_await open_upstream_upgrade(url, headers);
  if (!handshake) {
    co_return error_reply(502, "larkspan_account_upstream_unreachable",
                          with_arg(kUpgradeFailed, handshake.error()),
                          fmt::format("账号透传失败: {}", handshake.error()));
  }
  if (handshake->status != 101) {
    set_access_error(request.extensions, fmt::format("上游 HTTP {}", handshake->status));
    core::Reply reply;
    reply.status = static_cast<std::uint16_t>(handshake->status);
    for (const auto& [name, value] : handshake->headers) {
      if (relayed_response_header(name)) reply.headers.append(name, value);
    }
    reply.body = std::move(handshake->body);
    co_return reply;
  }
  core::Reply reply;
  reply.status = 101;
  reply.headers.append("connection", "Upgrade");
  reply.headers.append("upgrade", "websocket");
  for (const auto& [name, value] : handshake->headers) {
    if (text::ascii_iequals(name, "sec-websocket-accept") ||
        text::ascii_iequals(name, "sec-websocket-protocol") ||
        text::ascii_iequals(name, "sec-websocket-extensions")) {
      reply.headers.append(name, value);
    }
  }
  auto upstream = std::make_shared<shim::TargetConnection>(std::move(handshake->connection));
  std::string url_text(url.buffer());
  reply.extensions.insert(core::UpgradeHandoff{
      [upstream, url_text, registry](asio::ip::tcp::socket socket, std::string buffered) {
        auto executor = socket.get_executor();
        asio::co_spawn(
            executor,
            relay_websocket(std::move(*upstream), std::move(socket), std::move(buffered), url_text, registry),
            asio::detached);
      }});
  co_return reply;
}

}  // namespace

void install(server::ProxyState& state, PassthroughOptions options) {
  state.services.insert(std::move(options));
  state.services.insert_shared(std::make_shared<core::UpgradedConnections>());
}

asio::awaitable<core::Reply> handle(std::shared_ptr<server::ProxyState> state, core::Request& request) {
  const PassthroughOptions& options = options_of(*state);
  set_access_facts(request.extensions, options.origin, 1);
  const std::string path = request.path.empty() ? std::string("/") : request.path;
  auto url = upstream_url(options.origin, path, request.query, request.has_query);
  if (!url) {
    co_return error_reply(404, "larkspan_no_route", with_arg(kNoRoute, path),
                          "账号透传：路径不在 /backend-api/ 下");
  }
  const bool capture_body =
      !request.body.empty() && request.body.size() <= kBodyLimit && access_log::body_capture_allowed(path);
  if (is_analytics_path(path) && settings::get_privacy_mode()) {
    if (capture_body) access_log::capture_request_text(request.extensions, request.body);
    set_access_facts(request.extensions, std::nullopt, 0);
    spdlog::info("[account] {} 被隐私模式拦截", path);
    auto kept = core::json_reply(200, boost::json::object());
    kept.extensions.insert(server::AccessRejection{"已在本机拦截使用统计，未发送给 OpenAI。"});
    co_return kept;
  }
  if (wants_upgrade(request.headers)) co_return co_await upgrade(state, request, *url);

  const bool plugin_mcp = is_plugin_mcp_path(path);
  // A credential the client sends must be this computer's login; a request without one came
  // with the route token, and the plugin MCP route gets this computer's login attached.
  if (request.headers.contains("authorization")) {
    auto auth = endpoints::load_official_auth(request.headers);
    if (auto* refused = std::get_if<endpoints::OfficialAuthRefusedClient>(&auth)) {
      co_return error_reply(401, "larkspan_account_auth_mismatch", refused->text,
                            "账号透传拒绝：客户端凭据不是本机 ChatGPT 登录");
    }
    if (auto* refused = std::get_if<endpoints::OfficialAuthRefusedLocal>(&auth)) {
      co_return error_reply(401, "larkspan_account_auth_mismatch", refused->text,
                            "账号透传拒绝：客户端凭据不是本机 ChatGPT 登录");
    }
  }
  if (request.body.size() > kBodyLimit) {
    co_return error_reply(400, "larkspan_account_bad_body",
                          std::string(pick(kBadBody)) + "length limit exceeded",
                          "账号透传：读请求体失败或超过上限");
  }
  upstream::OutboundClientOptions client_options;
  client_options.connect_timeout = std::chrono::seconds(10);
  client_options.read_timeout = std::chrono::seconds(120);
  auto client = upstream::build_http_client(upstream::route_for(url->buffer()), client_options);
  if (!client) {
    const std::string error = client.error().display();
    co_return error_reply(502, "larkspan_account_client_error", error,
                          fmt::format("账号透传失败: {}", error));
  }

  if (capture_body) access_log::capture_request_text(request.extensions, request.body);
  hc::Request outbound;
  outbound.method = request.method;
  outbound.url = std::string(url->buffer());
  outbound.headers = forward_request_headers(request.headers);
  if (plugin_mcp) {
    outbound.headers.remove("authorization");
    outbound.headers.remove("chatgpt-account-id");
    if (auto login = codex_login_cache::read_chatgpt_auth_cache(); login && *login) {
      outbound.headers.append("authorization", "Bearer " + (*login)->access_token);
      if ((*login)->account_id) outbound.headers.append("chatgpt-account-id", *(*login)->account_id);
    }
  }
  if (!request.body.empty()) outbound.body = std::move(request.body);
  auto response = co_await client->send(std::move(outbound));
  if (!response) {
    const std::string error = response.error().message;
    co_return error_reply(502, "larkspan_account_upstream_unreachable", with_arg(kRequestFailed, error),
                          fmt::format("账号透传失败: {}", error));
  }
  co_return relay_response(std::move(*response), request);
}

}  // namespace larkspan::proxy::account_passthrough
