/*
 * Serves one JSON-RPC request per call: handle_rpc checks the size, the JSON and the envelope,
 * then picks the method, and call_tool runs a tools/call against the installed task store.
 * Protocol faults become JSON-RPC errors, while a refusal by a tool becomes an ordinary result
 * flagged as an error. The store and the tool definitions come from a mutex-guarded process-wide
 * slot, which is empty until install runs.
 */
#include "tool_servers/local_cli_mcp.hpp"

#include <boost/json.hpp>
#include <mutex>

#include "base/runtime/blocking.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/version.hpp"
#include "database/dao/proxy.hpp"
#include "proxy/core/messages.hpp"
#include "proxy/endpoints/endpoints.hpp"
#include "proxy/server/proxy_state.hpp"
#include "tool_servers/local_cli_tasks.hpp"
#include "tool_servers/mcp_envelope.hpp"

namespace larkspan::tool_servers {

namespace local_cli {

namespace {
std::mutex& installed_mutex() {
  static std::mutex m;
  return m;
}
LocalCliTasks& installed_tasks() {
  static LocalCliTasks tasks;
  return tasks;
}
}  // namespace

void install(LocalCliTasks tasks) {
  std::lock_guard lock(installed_mutex());
  installed_tasks() = std::move(tasks);
}

// Hands out a copy, so no caller holds the mutex while it opens the store or awaits a task.
LocalCliTasks installed() {
  std::lock_guard lock(installed_mutex());
  return installed_tasks();
}

}  // namespace local_cli

namespace local_cli_mcp {

namespace asio = boost::asio;
namespace json = boost::json;
namespace core = proxy::core;
using proxy::ProxyError;
using proxy::ProxyResult;

namespace {

/// What a store that is not there answers (the local-CLI feature fills the store at start-up).
constexpr std::string_view kNoStore = "local CLI task store is not available";

using ToolOutcome = std::expected<json::value, std::string>;

core::Reply json_200(const json::object& body) { return core::json_reply(200, body); }

/// The `arguments` node of the request as parsed with repeated keys kept (the last
/// "params" and its last "arguments", as the generic value sees them).
const record::Node* arguments_node(const record::Node& root) {
  // Neither loop stops at a match, so the last key wins: with "params" given twice, the second one
  // is searched for "arguments".
  const record::Node* params = nullptr;
  for (const auto& m : root.members) {
    if (m.key == "params") params = &m.value;
  }
  if (!params) return nullptr;
  const record::Node* arguments = nullptr;
  for (const auto& m : params->members) {
    if (m.key == "arguments") arguments = &m.value;
  }
  return arguments;
}

// Answers false when the state, its endpoints or the database is absent, and also when no config
// can be read, so a start is refused unless the route is known to be enabled.
asio::awaitable<bool> codex_route_enabled(const std::shared_ptr<proxy::server::ProxyState>& state) {
  const auto services = state ? proxy::endpoints::endpoints_of(*state) : nullptr;
  if (!services || !services->sources.db) co_return false;
  auto db = services->sources.db;
  // The database read blocks, so it runs on the blocking pool; the closure holds its own copy of
  // the handle.
  auto read_enabled = [db] {
    auto config = database::dao::proxy::get_app_proxy_config(*db, "codex");
    return config && config->enabled;
  };
  co_return co_await runtime::on_blocking_pool(std::move(read_enabled));
}

asio::awaitable<ToolOutcome> call_tool(const std::shared_ptr<proxy::server::ProxyState>& state,
                                       std::string_view name, const json::value& arguments,
                                       std::string_view body_text) {
  // Only starting a task depends on the route being enabled. Status, cancel and inventory still
  // work when it is off, so tasks already running can be followed and stopped.
  if (name == "local_cli_start" && !co_await codex_route_enabled(state)) {
    co_return std::unexpected(std::string("local_cli_disconnected"));
  }
  const auto tasks = local_cli::installed();
  if (!tasks.store) co_return std::unexpected(std::string(kNoStore));
  // The first call opens (reads) the store's file: never on this network thread.
  auto opening = runtime::on_blocking_pool(tasks.store);
  auto store = co_await std::move(opening);
  if (!store) co_return std::unexpected(std::move(store.error()));
  // The local result keeps the shared pointer alive, so this reference stays valid across the
  // awaits below.
  auto& s = **store;

  if (name == "local_cli_start") {
    // Read from the text so that a repeated key is refused, as the record reader does.
    auto tree = record::parse_tree(body_text);
    const record::Node* node = tree ? arguments_node(*tree) : nullptr;
    // Stands in when the arguments are missing or the text does not parse, so the record reader
    // decides the outcome and no null pointer is followed.
    const record::Node null_node;
    auto start = record::from_node<local_cli::Start>(node ? *node : null_node);
    if (!start) co_return std::unexpected("invalid_task: " + start.error().text());
    co_return co_await s.submit_task(std::move(*start));
  }
  if (name == "local_cli_status") {
    const auto* args = arguments.if_object();
    const auto* id = args ? args->if_contains("id") : nullptr;
    // Without an id, which includes absent or non-object arguments, every task is listed with its
    // result and error set to null; the full record comes only from asking for one id. An id that
    // is present but null is not a listing request and yields invalid_id.
    if (!id) {
      json::array summaries;
      for (auto task : s.list_tasks()) {
        if (auto* o = task.if_object()) {
          (*o)["result"] = nullptr;
          (*o)["error"] = nullptr;
        }
        summaries.push_back(std::move(task));
      }
      co_return json::value(std::move(summaries));
    }
    if (!id->is_string()) co_return std::unexpected(std::string("invalid_id"));
    for (auto& task : s.list_tasks()) {
      const auto* o = task.if_object();
      const auto* task_id = o ? o->if_contains("id") : nullptr;
      if (task_id && task_id->is_string() && task_id->get_string() == id->get_string())
        co_return std::move(task);
    }
    co_return std::unexpected(std::string("unknown_task"));
  }
  if (name == "local_cli_cancel") {
    const auto* args = arguments.if_object();
    const auto* id = args ? args->if_contains("id") : nullptr;
    if (!id || !id->is_string()) co_return std::unexpected(std::string("id_required"));
    co_return s.cancel_task(std::string(id->get_string()));
  }
  if (name == "local_cli_inventory") co_return co_await s.settings_with_status();
  // Reached only once the store has opened, so an unknown name reports the store's failure first
  // if there is one.
  co_return std::unexpected(std::string("unknown_tool"));
}

}  // namespace

asio::awaitable<ProxyResult<core::Reply>> handle_rpc(std::shared_ptr<proxy::server::ProxyState> state,
                                                     core::Request& request) {
  // A body of exactly 524,288 bytes passes. A longer one fails as a proxy error, outside the
  // JSON-RPC envelope, because nothing has been parsed yet.
  if (request.body.size() > kMaxBody) {
    co_return proxy::error::fail(ProxyError::invalid_request(std::string(kBodyTooLarge)));
  }
  boost::system::error_code ec;
  json::value message = json_read::parse(request.body, ec);
  if (ec) co_return json_200(mcp::error_response(nullptr, -32700, "Invalid JSON"));
  const auto* object = message.if_object();
  const json::value* id = object ? object->if_contains("id") : nullptr;
  // Must be a named value, since reply_id may refer to it until the handler ends.
  const json::value null_id;
  const json::value& reply_id = id ? *id : null_id;
  const auto* version = object ? object->if_contains("jsonrpc") : nullptr;
  const auto* method = object ? object->if_contains("method") : nullptr;
  // A body that is not an object, such as a batch array, leaves these pointers null and gets
  // -32600 with a null id. This check precedes the notification check, so a malformed message
  // without an id still gets an error.
  if (!version || !version->is_string() || version->get_string() != "2.0" || !method ||
      !method->is_string()) {
    co_return json_200(mcp::error_response(reply_id, -32600, "Invalid request"));
  }
  // A message without an id is a notification: it gets 202 before any dispatch, so a tools/call
  // sent this way runs nothing. An explicit null id counts as present and is answered.
  if (!id) {
    core::Reply accepted;
    accepted.status = 202;
    co_return accepted;
  }
  const std::string_view name = method->get_string();
  if (name == "ping") co_return json_200(mcp::result_response(reply_id, json::object()));
  if (name == "initialize") {
    json::object result;
    result["protocolVersion"] = mcp::negotiate_protocol_version(message);
    result["capabilities"] = json::object{{"tools", json::object()}};
    result["serverInfo"] = json::object{{"name", "larkspan-local-cli"}, {"version", version::current()}};
    co_return json_200(mcp::result_response(reply_id, std::move(result)));
  }
  if (name == "tools/list") {
    const auto tasks = local_cli::installed();
    json::array tools = tasks.tool_definitions ? tasks.tool_definitions() : json::array();
    co_return json_200(mcp::result_response(reply_id, json::object{{"tools", std::move(tools)}}));
  }
  if (name == "tools/call") {
    const auto* tool = mcp::at_pointer(message, "/params/name");
    // The view points into message, which lives in this coroutine until the reply is built. A
    // missing or non-string name becomes empty and ends as unknown_tool.
    const std::string_view tool_name = tool && tool->is_string() ? std::string_view(tool->get_string()) : "";
    const auto* arguments_value = mcp::at_pointer(message, "/params/arguments");
    // A named value: a temporary inside a co_await expression is destroyed twice by this compiler.
    const json::value arguments = arguments_value ? *arguments_value : json::value(nullptr);
    // The raw body goes along with the parsed arguments because local_cli_start reads the text
    // again to see repeated keys.
    auto outcome = co_await call_tool(state, tool_name, arguments, request.body);
    json::object result =
        outcome ? mcp::tool_result(json_text::compact(*outcome), false)
                : mcp::tool_result(proxy::core::local_cli_task_failed_text(outcome.error()), true);
    co_return json_200(mcp::result_response(reply_id, std::move(result)));
  }
  co_return json_200(mcp::error_response(reply_id, -32601, "Method not found"));
}

}  // namespace local_cli_mcp

}  // namespace larkspan::tool_servers
