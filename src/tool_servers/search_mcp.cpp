#include "tool_servers/search_mcp.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include "base/runtime/blocking.hpp"
#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "base/support/version.hpp"
#include "codex/config/codex_config.hpp"
#include "proxy/core/messages.hpp"
#include "proxy/endpoints/official_auth.hpp"
#include "proxy/server/proxy_state.hpp"
#include "proxy/usage/cost.hpp"
#include "tool_servers/alpha_search_bridge.hpp"
#include "tool_servers/mcp_envelope.hpp"
#include "tool_servers/search_context.hpp"
#include "tool_servers/search_texts.hpp"

namespace larkspan::tool_servers::search_mcp {

namespace asio = boost::asio;
namespace json = boost::json;
namespace core = proxy::core;
namespace bridge = alpha_search_bridge;
namespace core = proxy::core;
using proxy::ProxyError;
using proxy::ProxyResult;

namespace {

using SearchOutcome = std::expected<std::string, std::string>;

std::string error_text(const ProxyError& error) {
  return proxy::error::proxy_error_message(core::ui_language_index(), error);
}

/// The first 300 characters of a body as text.
std::string excerpt_300(std::string_view body) {
  const std::string t = text::lossy_utf8(body);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
    if (chars == 300) return t.substr(0, i);
    ++chars;
  }
  return t;
}

/// A reply's whole body within the limit.
asio::awaitable<std::expected<std::string, std::string>> read_reply_body(core::Reply& reply) {
  std::string body = std::move(reply.body);
  if (!reply.stream) {
    if (body.size() > kMaxReplyBytes) co_return std::unexpected(std::string("length limit exceeded"));
    co_return body;
  }
  auto stream = std::move(reply.stream);
  body.clear();
  for (;;) {
    auto chunk = co_await stream->next();
    if (chunk.abort) co_return std::unexpected(std::string("the stream broke off"));
    if (!chunk.data) break;
    if (body.size() + chunk.data->size() > kMaxReplyBytes)
      co_return std::unexpected(std::string("length limit exceeded"));
    body += *chunk.data;
  }
  co_return body;
}

asio::awaitable<SearchOutcome> collect_answer(core::Reply reply) {
  const auto status = reply.status;
  auto body = co_await read_reply_body(reply);
  if (!body)
    co_return std::unexpected(
        core::search_response_failed_text(core::ui_language_index(), false, body.error()));
  co_return answer_of(status, *body);
}

core::Headers search_headers(const core::Headers& post_headers) {
  core::Headers headers = post_headers;
  headers.set("content-type", "application/json");
  headers.set("accept", "application/json");
  headers.set("accept-encoding", "identity");
  headers.remove("content-length");
  return headers;
}

/// The "model" of Codex's live config.toml.
asio::awaitable<std::optional<std::string>> codex_live_model() {
  auto read_model = []() -> std::optional<std::string> {
    auto text = codex_config::read_codex_config_text();
    if (!text) return std::nullopt;
    auto doc = codex_config::parse_document(*text);
    if (!doc) return std::nullopt;
    auto model = codex_config::get_root_string(*doc, "model");
    if (!model || text::trim(*model).empty()) return std::nullopt;
    return model;
  };
  co_return co_await runtime::on_blocking_pool(std::move(read_model));
}

struct Call {
  const std::shared_ptr<proxy::server::ProxyState>& state;
  const core::Headers& headers;
  core::Extensions& extensions;
  std::string query;
  json::object commands;
};

/// One search through a route with a fresh request body for `model`.
template <typename Route>
asio::awaitable<std::expected<SearchOutcome, ProxyError>> search_once(const Call& call,
                                                                      std::string_view model, Route route) {
  const json::value body = search_request_body(model, call.query, call.commands);
  auto context = co_await codex_search_context(call.state, call.headers, body);
  if (!context) co_return std::unexpected(std::move(context.error()));
  const core::Headers headers = search_headers(call.headers);
  const bridge::SearchRequest request{headers, body, "/alpha/search", *context, call.state, call.extensions};
  auto reply = co_await route(request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return co_await collect_answer(std::move(*reply));
}

asio::awaitable<SearchOutcome> relay_search(const Call& call) {
  auto model = co_await codex_live_model();
  if (!model) co_return std::unexpected(std::string(search_texts::pick(search_texts::kNoCodexModel)));
  auto outcome = co_await search_once(call, *model, &bridge::run_bridge);
  if (!outcome) co_return std::unexpected(error_text(outcome.error()));
  co_return std::move(*outcome);
}

asio::awaitable<SearchOutcome> personal_search(const Call& call) {
  std::string failure;
  for (auto model : kPersonalModels) {
    const json::value body = search_request_body(model, call.query, call.commands);
    auto context = co_await codex_search_context(call.state, call.headers, body);
    if (!context) co_return std::unexpected(error_text(context.error()));
    const core::Headers headers = search_headers(call.headers);
    const bridge::SearchRequest request{headers,  body,       "/alpha/search",
                                        *context, call.state, call.extensions};
    auto reply = co_await bridge::personal_route(request);
    if (!reply) {
      if (reply.error().kind == proxy::ProxyErrorKind::AuthError)
        co_return std::unexpected(reply.error().detail);
      failure = error_text(reply.error());
      spdlog::debug("[SearchMCP] 官方搜索失败（model={}）: {}", model, failure);
      continue;
    }
    auto answer = co_await collect_answer(std::move(*reply));
    if (answer) co_return answer;
    failure = std::move(answer.error());
    spdlog::debug("[SearchMCP] 官方搜索失败（model={}）: {}", model, failure);
  }
  co_return std::unexpected(std::move(failure));
}

asio::awaitable<json::object> web_search(Call call) {
  auto result = [](const SearchOutcome& outcome) {
    if (outcome) return mcp::tool_result(*outcome, false);
    spdlog::warn("[SearchMCP] web_search failed: {}", outcome.error());
    return mcp::tool_result(core::web_search_failed_text(core::ui_language_index(), outcome.error()), true);
  };
  if (call.headers.contains("authorization")) {
    // Named before the await: a lambda temporary with captures inside a co_await expression is
    // destroyed twice by this compiler.
    auto check = [headers = call.headers] { return proxy::endpoints::load_official_auth(headers); };
    auto checked = co_await runtime::on_blocking_pool(std::move(check));
    if (auto* r = std::get_if<proxy::endpoints::OfficialAuthRefusedClient>(&checked)) {
      co_return result(std::unexpected(r->text));
    }
    if (auto* r = std::get_if<proxy::endpoints::OfficialAuthRefusedLocal>(&checked)) {
      co_return result(std::unexpected(r->text));
    }
  }
  if (!bridge::use_personal_route()) co_return result(co_await relay_search(call));
  auto personal = co_await personal_search(call);
  if (personal) co_return result(personal);
  spdlog::info("[SearchMCP] 个人官方账号搜索不可用，回退中转站桥接: {}", personal.error());
  auto relay = co_await relay_search(call);
  if (relay) co_return result(relay);
  co_return result(std::unexpected(
      core::search_sources_status_text(core::ui_language_index(), personal.error(), relay.error())));
}

asio::awaitable<json::object> tools_call(const std::shared_ptr<proxy::server::ProxyState>& state,
                                         const json::value& id, const json::value& message,
                                         const core::Headers& headers, core::Extensions& extensions) {
  const auto* name = mcp::at_pointer(message, "/params/name");
  const std::string_view tool = name && name->is_string() ? std::string_view(name->get_string()) : "";
  if (tool != "web_search") co_return mcp::error_response(id, -32602, fmt::format("unknown tool `{}`", tool));
  const auto* arguments_value = mcp::at_pointer(message, "/params/arguments");
  static const json::object kNoArguments;
  const json::object* arguments = arguments_value ? arguments_value->if_object() : &kNoArguments;
  const auto* query = arguments ? arguments->if_contains("query") : nullptr;
  if (!query || !query->is_string() || text::trim(std::string_view(query->get_string())).empty()) {
    co_return mcp::error_response(id, -32602, "`query` is required");
  }
  const std::string trimmed(text::trim(std::string_view(query->get_string())));
  Call call{state, headers, extensions, trimmed, search_commands(trimmed, *arguments)};
  co_return mcp::result_response(id, co_await web_search(std::move(call)));
}

}  // namespace

json::object tool_definition() {
  json::object query{
      {"type", "string"},
      {"description",
       "The search query, phrased as you would type it into a search engine. Use the language you want "
       "results in."}};
  json::object recency{{"type", "integer"},
                       {"minimum", 1},
                       {"description", "Optional. Only return results published within this many days."}};
  json::object domains{
      {"type", "array"},
      {"items", json::object{{"type", "string"}}},
      {"description",
       "Optional. Restrict results to these domains, e.g. [\"docs.python.org\",\"developer.mozilla.org\"]."}};
  json::object properties;
  properties["query"] = std::move(query);
  properties["recency_days"] = std::move(recency);
  properties["domains"] = std::move(domains);
  json::object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = json::array{"query"};
  schema["additionalProperties"] = false;
  json::object annotations;
  annotations["title"] = "Web search";
  annotations["readOnlyHint"] = true;
  annotations["destructiveHint"] = false;
  annotations["openWorldHint"] = true;
  json::object tool;
  tool["name"] = "web_search";
  tool["title"] = "Web search";
  tool["description"] =
      "Search the web for current information and read the resulting pages. Runs on the user's own ChatGPT "
      "account "
      "(falling back to the configured AI gateway when that is unavailable), so it works for every model, "
      "including "
      "models whose provider has no built-in search. Use it whenever the answer depends on information that "
      "may be "
      "newer than your training data, on a specific library version, or on a page you have not read yet. "
      "Returns a "
      "list of results as `[refN] title / URL / summary` blocks; cite the URLs in your answer.";
  tool["inputSchema"] = std::move(schema);
  tool["annotations"] = std::move(annotations);
  return tool;
}

json::object initialize_result(const json::value& message) {
  json::object result;
  result["protocolVersion"] = mcp::negotiate_protocol_version(message);
  result["capabilities"] = json::object{{"tools", json::object{{"listChanged", false}}}};
  json::object server;
  server["name"] = "larkspan-search";
  server["title"] = "Larkspan web search";
  server["version"] = version::current();
  result["serverInfo"] = std::move(server);
  result["instructions"] =
      "Provides web search backed by the user's own ChatGPT account, with the configured AI gateway as "
      "fallback.";
  return result;
}

json::object search_commands(std::string_view query, const json::object& arguments) {
  json::object item;
  item["q"] = query;
  if (const auto* recency = arguments.if_contains("recency_days")) {
    if (recency->is_int64() && recency->get_int64() >= 0) {
      item["recency"] = recency->get_int64();
    } else if (recency->is_uint64()) {
      item["recency"] = recency->get_uint64();
    }
  }
  if (const auto* domains = arguments.if_contains("domains"); domains && domains->is_array()) {
    json::array kept;
    for (const auto& d : domains->get_array()) {
      if (d.is_string()) kept.push_back(d);
    }
    if (!kept.empty()) item["domains"] = std::move(kept);
  }
  json::object commands;
  commands["search_query"] = json::array{std::move(item)};
  commands["response_length"] = "medium";
  return commands;
}

json::object search_request_body(std::string_view model, std::string_view query,
                                 const json::object& commands) {
  json::object body;
  body["id"] = proxy::usage::new_uuid_v4();
  body["model"] = model;
  json::object part{{"type", "input_text"}, {"text", query}};
  body["input"] = json::array{
      json::object{{"type", "message"}, {"role", "user"}, {"content", json::array{std::move(part)}}}};
  body["commands"] = commands;
  body["settings"] = json::object{{"allowed_callers", json::array{"direct"}}, {"external_web_access", true}};
  body["max_output_tokens"] = 10000;
  return body;
}

std::expected<std::string, std::string> answer_of(std::uint16_t status, std::string_view body) {
  const auto index = core::ui_language_index();
  if (status < 200 || status > 299) {
    return std::unexpected(core::search_bridge_status_text(index, false, status, excerpt_300(body)));
  }
  boost::system::error_code ec;
  auto parsed = json_read::parse(body, ec);
  if (ec) return std::unexpected(core::search_response_failed_text(index, true, ec.message()));
  const auto* o = parsed.if_object();
  const auto* output = o ? o->if_contains("output") : nullptr;
  if (!output || !output->is_string() || text::trim(std::string_view(output->get_string())).empty()) {
    return std::unexpected(std::string(search_texts::pick(search_texts::kNoResults)));
  }
  return std::string(text::trim(std::string_view(output->get_string())));
}

asio::awaitable<std::optional<json::object>> handle_rpc(
    const std::shared_ptr<proxy::server::ProxyState>& state, const json::value& message,
    const core::Headers& headers, core::Extensions& extensions) {
  const auto* object = message.if_object();
  if (!object || !object->contains("id")) co_return std::nullopt;
  const json::value& id = object->at("id");
  const auto* method_value = object->if_contains("method");
  const std::string_view method =
      method_value && method_value->is_string() ? std::string_view(method_value->get_string()) : "";
  if (method == "ping") co_return mcp::result_response(id, json::object());
  if (method == "initialize") co_return mcp::result_response(id, initialize_result(message));
  if (method == "tools/list") {
    co_return mcp::result_response(id, json::object{{"tools", json::array{tool_definition()}}});
  }
  if (method == "tools/call") co_return co_await tools_call(state, id, message, headers, extensions);
  co_return mcp::error_response(id, -32601, fmt::format("method not found: {}", method));
}

asio::awaitable<ProxyResult<core::Reply>> mcp_post(std::shared_ptr<proxy::server::ProxyState> state,
                                                   core::Request& request) {
  if (request.body.size() > kMaxBody) {
    co_return proxy::error::fail(ProxyError::invalid_request(std::string(kBodyTooLarge)));
  }
  boost::system::error_code ec;
  json::value parsed = json_read::parse(request.body, ec);
  if (ec)
    co_return proxy::error::fail(
        ProxyError::invalid_request("Failed to parse MCP request body: " + ec.message()));
  const bool batch = parsed.is_array();
  json::array responses;
  if (batch) {
    for (const auto& message : parsed.get_array()) {
      if (auto response = co_await handle_rpc(state, message, request.headers, request.extensions)) {
        responses.push_back(std::move(*response));
      }
    }
  } else if (auto response = co_await handle_rpc(state, parsed, request.headers, request.extensions)) {
    responses.push_back(std::move(*response));
  }
  if (responses.empty()) {
    core::Reply accepted;
    accepted.status = 202;
    co_return accepted;
  }
  if (batch) co_return core::json_reply(200, responses);
  co_return core::json_reply(200, responses.front());
}

}  // namespace larkspan::tool_servers::search_mcp
