// test_custom_codex_connection: one small request in the connection's format through the
// outbound client. Stores nothing; the key never appears in the reply or a log line.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>

#include "app/commands/proxy_commands/proxy_commands.hpp"
#include "base/runtime/frame_warning.hpp"
#include "base/support/json_text.hpp"
#include "base/support/redact.hpp"
#include "base/support/text.hpp"
#include "base/support/url_join.hpp"
#include "commands/async_command.hpp"
#include "net/http_client/http_client.hpp"
#include "proxy/upstream/egress.hpp"

namespace larkspan::commands::proxy_commands {

namespace json = boost::json;
namespace upstream = larkspan::proxy::upstream;

namespace {

constexpr std::string_view kPrompt = "Reply with the single word OK.";

/// The request of one format, or the refusal text.
std::expected<http_client::Request, std::string> build_request(std::string base_url, const std::string& key,
                                                               const std::string& model,
                                                               const std::string& format) {
  base_url = std::string(text::trim(base_url));
  http_client::Request request;
  request.method = "POST";
  request.headers.set("content-type", "application/json");
  json::object body;
  body["model"] = model;
  if (format == "openai_responses") {
    request.url = url_join::join(base_url, "/responses");
    request.headers.set("authorization", "Bearer " + key);
    body["input"] = kPrompt;
    body["max_output_tokens"] = 16;
    body["store"] = false;
  } else if (format == "openai_chat") {
    request.url = url_join::join(base_url, "/chat/completions");
    request.headers.set("authorization", "Bearer " + key);
    body["messages"] = json::array{json::object{{"role", "user"}, {"content", kPrompt}}};
    body["max_tokens"] = 16;
  } else if (format == "anthropic") {
    request.url = url_join::join(base_url, "/messages");
    request.headers.set("x-api-key", key);
    request.headers.set("anthropic-version", "2023-06-01");
    body["messages"] = json::array{json::object{{"role", "user"}, {"content", kPrompt}}};
    body["max_tokens"] = 16;
  } else {
    return std::unexpected(std::string("apiFormat must be one of openai_responses, openai_chat, anthropic"));
  }
  request.body = json_text::compact(body);
  return request;
}

/// A failure text without the key or other credentials.
std::string clean(std::string text, const std::string& key) {
  if (!key.empty()) {
    for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos)) {
      text.replace(pos, key.size(), redact::kRedacted);
    }
  }
  return redact::secrets(text);
}

LK_ASIO_FRAME_WARNING_OFF
boost::asio::awaitable<CommandResult> test_connection(CommandArgs args) {
  auto base_url = args.text("baseUrl");
  auto key = args.text("apiKey");
  auto model = args.text("model");
  auto format = args.text("apiFormat");
  for (const auto* r : {&base_url, &key, &model, &format}) {
    if (!*r) co_return std::unexpected(CommandFailure(r->error()));
  }
  if (auto bad = oversized_connection_text(std::nullopt, *base_url, *key, *model)) {
    co_return std::unexpected(CommandFailure(*bad));
  }
  if (auto bad = check_base_url(*base_url)) co_return std::unexpected(CommandFailure(*bad));
  const std::string api_key(text::trim(*key));
  if (api_key.empty()) co_return std::unexpected(CommandFailure(std::string("apiKey must not be blank")));
  auto request = build_request(*base_url, api_key, std::string(text::trim(*model)), *format);
  if (!request) co_return std::unexpected(CommandFailure(request.error()));

  http_client::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = std::chrono::seconds(60);
  if (auto proxy = upstream::effective_proxy_url(upstream::route_for(request->url)); proxy && *proxy) {
    options.proxy_mode = http_client::ProxyMode::Explicit;
    options.proxy_url = **proxy;
  }
  auto client = http_client::Client::build(std::move(options));
  if (!client)
    co_return std::unexpected(CommandFailure("Failed to build the HTTP client: " + client.error().display()));
  const auto started = std::chrono::steady_clock::now();
  auto response = co_await client->send(std::move(*request));
  if (!response)
    co_return std::unexpected(CommandFailure(clean("Request failed: " + response.error().message, api_key)));
  auto body = co_await response->read_all(65'536);
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  if (response->status() < 200 || response->status() > 299) {
    std::string summary = body ? *body : std::string();
    if (summary.size() > 500) summary.resize(500);
    co_return std::unexpected(
        CommandFailure(clean(fmt::format("HTTP {}: {}", response->status(), text::trim(summary)), api_key)));
  }
  json::object out;
  out["success"] = true;
  out["latencyMs"] = latency;
  co_return json::value(std::move(out));
}
LK_ASIO_FRAME_WARNING_ON

}  // namespace

AppResult<void> register_connection_test(CommandTable& table) {
  return register_async_awaitable(table, "test_custom_codex_connection", test_connection);
}

}  // namespace larkspan::commands::proxy_commands
