// web_search_demo: one test search through the local proxy's search tool (MCP over HTTP on
// the loopback route). Changes no state.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>

#include "app/commands/proxy_commands/proxy_commands.hpp"
#include "base/runtime/frame_warning.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "commands/async_command.hpp"
#include "net/http_client/http_client.hpp"
#include "providers/takeover/proxy_service.hpp"

namespace larkspan::commands::proxy_commands {

namespace json = boost::json;

namespace {

LK_ASIO_FRAME_WARNING_OFF
boost::asio::awaitable<CommandResult> web_search_demo(CommandArgs args) {
  auto service = args.state<providers::takeover::ProxyService>();
  if (!service) co_return std::unexpected(CommandFailure(service.error()));
  auto query = args.text("query");
  if (!query) co_return std::unexpected(CommandFailure(query.error()));
  const std::string trimmed(text::trim(*query));
  if (trimmed.empty()) co_return std::unexpected(CommandFailure(std::string("Enter a search query first.")));
  if (!providers::takeover::is_server_running(**service)) {
    co_return std::unexpected(
        CommandFailure(std::string("The local route is not running. Connect and enable the route first.")));
  }
  auto base = providers::takeover::build_takeover_base_url(**service);
  if (!base) co_return std::unexpected(CommandFailure(base.error()));
  auto credential = providers::takeover::get_route_credential(**service);
  if (!credential) co_return std::unexpected(CommandFailure(credential.error()));
  std::string endpoint = *base;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  endpoint += "/u/" + *credential + "/mcp";

  http_client::ClientOptions options;
  options.proxy_mode = http_client::ProxyMode::None;
  options.total_timeout = std::chrono::seconds(90);
  auto client = http_client::Client::build(std::move(options));
  if (!client)
    co_return std::unexpected(CommandFailure("Failed to build the HTTP client: " + client.error().display()));
  json::object call{
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "tools/call"},
      {"params", json::object{{"name", "web_search"}, {"arguments", json::object{{"query", trimmed}}}}}};
  http_client::Request request;
  request.method = "POST";
  request.url = endpoint;
  request.headers.set("content-type", "application/json");
  request.body = json_text::compact(call);
  auto response = co_await client->send(std::move(request));
  if (!response)
    co_return std::unexpected(CommandFailure("Search request failed: " + response.error().message));
  auto body = co_await response->read_all(8 << 20);
  if (!body) co_return std::unexpected(CommandFailure("Search request failed: " + body.error().message));
  boost::system::error_code ec;
  auto reply = json_read::parse(*body, ec);
  if (ec) {
    co_return std::unexpected(CommandFailure(
        fmt::format("Failed to parse the search response ({}): {}", response->status(), ec.message())));
  }
  if (const auto* obj = reply.if_object(); obj && obj->contains("error")) {
    const auto& error = obj->at("error");
    const json::value* message = error.is_object() ? error.as_object().if_contains("message") : nullptr;
    co_return std::unexpected(CommandFailure("Search failed: " + (message && message->is_string()
                                                                      ? std::string(message->as_string())
                                                                      : "unknown MCP error")));
  }
  json::object out;
  const auto* text_value = reply.find_pointer("/result/content/0/text", ec);
  out["output"] = text_value && text_value->is_string() ? text_value->as_string() : json::string();
  const auto* is_error = reply.find_pointer("/result/isError", ec);
  out["isError"] = is_error && is_error->is_bool() ? is_error->as_bool() : false;
  co_return json::value(std::move(out));
}
LK_ASIO_FRAME_WARNING_ON

}  // namespace

AppResult<void> register_web_search_demo(CommandTable& table) {
  return register_async_awaitable(table, "web_search_demo", web_search_demo);
}

}  // namespace larkspan::commands::proxy_commands
