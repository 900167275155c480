/*
 * Turns one posted JSON-RPC message into one reply: `handle_request` checks the size, parses,
 * validates the envelope and picks a branch by method name, with `tools/call` going on to
 * `call_tool`. Protocol errors leave as JSON-RPC error objects and tool failures as results
 * flagged `isError`, both under HTTP status 200, while an oversized body becomes a `ProxyError`.
 * The two tools meet in the mission state: the hook call lets the goal guard store a proposed
 * check, and the registration call then looks for that check. The hook call therefore has to come
 * first.
 */
#include "mission/mission_mcp.hpp"

#include <array>
#include <boost/json.hpp>

#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "base/support/text_utf8_sequence.hpp"
#include "base/support/version.hpp"
#include "mission/goal_guard.hpp"
#include "mission/state.hpp"

namespace larkspan::mission::mission_mcp {

namespace json = boost::json;
namespace core = proxy::core;
using proxy::ProxyError;
using proxy::ProxyResult;

namespace {

// The order matters: the first entry is the answer when a client asks for a version not listed
// here.
constexpr std::array<std::string_view, 3> kProtocolVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};

json::object envelope(const json::value& id) {
  json::object o;
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  return o;
}

core::Reply result_reply(const json::value& id, json::value result) {
  auto o = envelope(id);
  o["result"] = std::move(result);
  return core::json_reply(200, o);
}

// The failure is told by `code` in the body, not by the HTTP status, which stays 200.
core::Reply error_reply(const json::value& id, std::int64_t code, std::string_view message) {
  auto o = envelope(id);
  json::object error;
  error["code"] = code;
  error["message"] = json::string(message);
  o["error"] = std::move(error);
  return core::json_reply(200, o);
}

// A tool's own failure travels inside a normal result with `isError` set, so the caller reads it
// as tool output and not as a protocol error.
json::object tool_result(std::string_view text, bool is_error) {
  json::object item;
  item["type"] = "text";
  item["text"] = json::string(text);
  json::object result;
  result["content"] = json::array{std::move(item)};
  result["isError"] = is_error;
  return result;
}

json::object string_schema() {
  json::object o;
  o["type"] = "string";
  return o;
}

// Absent arguments, a missing key and a value that is not a string all come back as empty text, so
// callers test for emptiness alone. A `command` of 5, for example, ends in "command is required".
std::string argument_text(const json::object* arguments, std::string_view key) {
  const auto* value = arguments ? arguments->if_contains(key) : nullptr;
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// A listed version is echoed, anything else gets the first entry. The view returned points into
// the constant table, not into `message`, so it stays valid after the message is gone.
std::string_view negotiated_version(const json::object& message) {
  const auto* params = message.if_contains("params");
  const auto* p = params ? params->if_object() : nullptr;
  const auto* asked = p ? p->if_contains("protocolVersion") : nullptr;
  if (asked && asked->is_string()) {
    for (const auto v : kProtocolVersions) {
      if (asked->get_string() == v) return v;
    }
  }
  return kProtocolVersions.front();
}

/// The `goal_register_check` answer: confirms a check the goal guard stored from the hook call before.
json::object confirm_registration(MissionState& state, const json::object* arguments) {
  if (!state.enabled_in_settings()) {
    return tool_result("Mission Control is disabled or locked. The goal check cannot be registered.", true);
  }
  // Trimming comes before the cut, so leading blanks do not use up the limit. The argument text is
  // a temporary that ends with this statement, hence the owned string.
  const std::string command(
      text::first_chars(text::trim(argument_text(arguments, "command")), kMaxGoalCommandChars));
  if (command.empty()) return tool_result("command is required", true);
  const std::string criteria(
      text::first_chars(text::trim(argument_text(arguments, "criteria")), kMaxCriteriaChars));
  // The search runs over a snapshot, so guards changed meanwhile are not seen by this call.
  const auto store = state.store_snapshot();
  for (const auto& [thread, guard] : store.guards) {
    // The tool's arguments name no thread, so the guards of all threads are searched. Command and
    // criteria must match exactly after trimming and cutting: " make test " finds a stored "make
    // test", but "make tests" does not. A check whose source is "user" is not a match.
    if (guard.check && guard.check->command == command && guard.check->criteria == criteria &&
        guard.check->source == "codex") {
      return tool_result("Registered. Larkspan runs this command when you mark the goal complete.", false);
    }
  }
  // One refusal covers all misses: no guard, no check, other texts or another source.
  return tool_result("Failed to register goal check. This tool requires an active Codex goal.", true);
}

// `message` is held by reference and the pointers below lead into it, so the caller must keep it
// alive until this coroutine ends; `handle_request` does so by awaiting it at once.
boost::asio::awaitable<json::object> call_tool(MissionState& state, const json::object& message) {
  const auto* params_value = message.if_contains("params");
  const auto* params = params_value ? params_value->if_object() : nullptr;
  const auto* name_value = params ? params->if_contains("name") : nullptr;
  const std::string name = name_value && name_value->is_string() ? std::string(name_value->get_string()) : "";
  const auto* arguments_value = params ? params->if_contains("arguments") : nullptr;
  const auto* arguments = arguments_value ? arguments_value->if_object() : nullptr;

  if (name == "mission_pre_tool") {
    std::string session = argument_text(arguments, "session_id");
    std::string tool = argument_text(arguments, "tool_name");
    if (session.empty() || tool.empty()) co_return tool_result("session_id and tool_name are required", true);
    const auto* input = arguments ? arguments->if_contains("tool_input") : nullptr;
    // The guard receives its own strings and a copy of the input. A missing `cwd` arrives as empty
    // text and a missing `tool_input` as JSON null.
    auto guarding = goal_guard::run_goal_check(state, std::move(session), argument_text(arguments, "cwd"),
                                               std::move(tool), input ? *input : json::value(nullptr));
    auto answer = co_await std::move(guarding);
    // A block is still a successful tool call: the decision is JSON inside the text item, so
    // `isError` stays false.
    co_return tool_result(answer, false);
  }
  if (name == "goal_register_check") co_return confirm_registration(state, arguments);
  co_return tool_result("Unknown tool", true);
}

}  // namespace

json::array tool_definitions() {
  json::object pre_properties;
  pre_properties["session_id"] = string_schema();
  pre_properties["turn_id"] = string_schema();
  pre_properties["cwd"] = string_schema();
  pre_properties["tool_name"] = string_schema();
  // An empty schema object places no constraint, since the input's shape differs from tool to
  // tool.
  pre_properties["tool_input"] = json::object();
  json::object pre_schema;
  pre_schema["type"] = "object";
  pre_schema["properties"] = std::move(pre_properties);
  pre_schema["required"] = json::array{"session_id", "cwd", "tool_name"};
  json::object pre;
  pre["name"] = "mission_pre_tool";
  pre["description"] = "Larkspan hook endpoint. Not for model use.";
  pre["inputSchema"] = std::move(pre_schema);
  pre["_meta"] = json::object{{"ui", json::object{{"visibility", json::array{"app"}}}}};

  json::object criteria = string_schema();
  criteria["minLength"] = 1;
  // This length and the command's below only inform the client. `confirm_registration` cuts by
  // `kMaxCriteriaChars` and `kMaxGoalCommandChars`, so a changed limit has to be changed here too.
  criteria["maxLength"] = 2000;
  criteria["description"] = "What must be true when the goal is complete.";
  json::object command = string_schema();
  command["minLength"] = 1;
  command["maxLength"] = 4000;
  command["description"] = "Shell command run in the working directory; exit code 0 means complete.";
  json::object reg_properties;
  reg_properties["criteria"] = std::move(criteria);
  reg_properties["command"] = std::move(command);
  json::object reg_schema;
  reg_schema["type"] = "object";
  reg_schema["properties"] = std::move(reg_properties);
  reg_schema["required"] = json::array{"criteria", "command"};
  reg_schema["additionalProperties"] = false;
  json::object annotations;
  annotations["readOnlyHint"] = false;
  annotations["destructiveHint"] = false;
  annotations["openWorldHint"] = false;
  json::object reg;
  reg["name"] = "goal_register_check";
  reg["description"] =
      "Only while pursuing a Codex goal: register, once and before making changes, how completion of the "
      "goal will "
      "be proven. Give the observable completion criteria and one shell command that exits 0 only when they "
      "hold "
      "(prefer the project's own test or build commands from AGENTS.md or CI). Larkspan runs the command "
      "when you "
      "mark the goal complete and refuses completion while it fails. You cannot change it later; the user "
      "can.";
  reg["inputSchema"] = std::move(reg_schema);
  reg["annotations"] = std::move(annotations);
  return json::array{std::move(pre), std::move(reg)};
}

boost::asio::awaitable<ProxyResult<core::Reply>> handle_request(MissionState& state,
                                                                const core::Request& request) {
  // A body of exactly 524,288 bytes passes, one byte more is refused. This also covers callers
  // that do not come through the route's own limit.
  if (request.body.size() > kMaxRequestBytes) {
    co_return proxy::error::fail(ProxyError::invalid_request("Mission MCP request is too large"));
  }
  boost::system::error_code ec;
  json::value message = json_read::parse(request.body, ec);
  if (ec) co_return error_reply(nullptr, -32700, "Invalid JSON");

  const auto* object = message.if_object();
  const auto* id_member = object ? object->if_contains("id") : nullptr;
  // The id is settled before validation so that even an invalid request is answered under its own
  // id: `{"id":7,"method":"ping"}` lacks `jsonrpc` and gets -32600 with id 7. A batch array is no
  // object and gets the same code with a null id.
  const json::value id = id_member ? *id_member : json::value(nullptr);
  const auto* version = object ? object->if_contains("jsonrpc") : nullptr;
  const auto* method_value = object ? object->if_contains("method") : nullptr;
  if (!object || !version || !version->is_string() || version->get_string() != "2.0" || !method_value ||
      !method_value->is_string()) {
    co_return error_reply(id, -32600, "Invalid request");
  }
  // Without an id the message is a notification: it is accepted with an empty 202 and its method
  // is not run, not even `tools/call`. An id that is present but null does not count as absent and
  // is answered normally.
  if (!id_member) {
    core::Reply accepted;
    accepted.status = 202;
    co_return accepted;
  }
  const std::string_view method = method_value->get_string();
  if (method == "initialize") {
    json::object result;
    result["protocolVersion"] = json::string(negotiated_version(*object));
    result["capabilities"] = json::object{{"tools", json::object()}};
    result["serverInfo"] =
        json::object{{"name", "larkspan-mission"}, {"version", json::string(version::current())}};
    co_return result_reply(id, std::move(result));
  }
  if (method == "ping") co_return result_reply(id, json::object());
  if (method == "tools/list") co_return result_reply(id, json::object{{"tools", tool_definitions()}});
  if (method == "tools/call") {
    auto calling = call_tool(state, *object);
    auto result = co_await std::move(calling);
    co_return result_reply(id, std::move(result));
  }
  co_return error_reply(id, -32601, "Method not found");
}

proxy::server::RouteRegistration routes() {
  return [](proxy::server::RouteTable& table) {
    // A body over the limit is refused while it arrives, not once it is read whole.
    table.limit_body(proxy::server::RouteName::MissionMcp, kMaxRequestBytes, [] {
      // Gives the same message as the size test in `handle_request`, so the refusal reads alike
      // wherever it happens.
      return proxy::error::into_response(ProxyError::invalid_request("Mission MCP request is too large"));
    });
    table.set_handler(
        proxy::server::RouteName::MissionMcp,
        proxy::server::adapt_result_handler(
            [](std::shared_ptr<proxy::server::ProxyState>,
               proxy::core::Request& request) -> boost::asio::awaitable<ProxyResult<proxy::core::Reply>> {
              auto handling = handle_request(global_state(), request);
              co_return co_await std::move(handling);
            }));
  };
}

}  // namespace larkspan::mission::mission_mcp
