/*
 * Answers MCP requests to the local proxy: JSON-RPC messages that list the two judge tools or call
 * them. handle_mcp_request checks size, JSON and envelope in that order, then picks the method; a
 * tools/call goes on to call_tool, which checks the switch and the judge before it looks at the
 * arguments. Problems with the message become JSON-RPC errors, while problems inside a tool become
 * a normal result marked isError. No session is kept between requests, so a tool call does not
 * depend on an earlier initialize.
 */
#include "quorvel/mcp_endpoint.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>
#include <cmath>

#include "base/runtime/blocking.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "base/support/version.hpp"
#include "proxy/core/messages.hpp"
#include "proxy/core/proxy_error.hpp"
#include "proxy/core/ui_language.hpp"
#include "proxy/endpoints/endpoints.hpp"
#include "proxy/model_routing/quorvel_candidates.hpp"
#include "proxy/server/handler_context.hpp"
#include "quorvel/availability.hpp"
#include "quorvel/judge_settings.hpp"
#include "quorvel/selection.hpp"

namespace larkspan::quorvel {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Counted in bytes, so text made of three-byte characters fits up to 10,666 of them.
constexpr std::size_t kTextArgumentLimit = 32'000;
constexpr std::string_view kMcpTooLarge = "Quorvel MCP request is too large";
// The order matters: the first entry is the answer to a client that asks for no listed version.
constexpr std::array<std::string_view, 3> kProtocolVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};

// The tool-error texts of the proxy's tables.
enum ToolText : unsigned {
  // The numbers are passed on as indexes into those tables, so they must change together with
  // them.
  kSwitchedOff = 0,
  kNoJudge = 1,
  kCandidateCount = 2,
  kCandidateType = 3,
  kCandidateChoice = 4,
  kNoCandidate = 5,
  kSerialization = 6,
  kUnknownTool = 7,
};

std::string localized(unsigned language, ToolText text) {
  return proxy::core::quorvel_tool_error_text(static_cast<proxy::core::LanguageIndex>(language), text);
}

json::object annotations() {
  return json::object{{"readOnlyHint", true}, {"destructiveHint", false}, {"openWorldHint", true}};
}

// Both tools are built here, so they share the closed schema and the same annotations.
json::value tool_definition(std::string_view name, std::string_view description, json::object properties,
                            json::array required) {
  json::object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  json::object tool;
  tool["name"] = name;
  tool["description"] = description;
  tool["inputSchema"] = std::move(schema);
  tool["annotations"] = annotations();
  return tool;
}

// Travels inside a successful JSON-RPC result, so the calling model can read the message and react
// to it.
json::value tool_failure(std::string message) {
  json::object out;
  out["content"] = json::array{json::object{{"type", "text"}, {"text", std::move(message)}}};
  out["isError"] = true;
  return out;
}

json::value tool_success(json::value structured) {
  json::object out;
  // The text copy repeats the structured value for clients that read only content. It must be
  // written before the next line moves the value away.
  out["content"] = json::array{json::object{{"type", "text"}, {"text", json_text::compact(structured)}}};
  out["structuredContent"] = std::move(structured);
  out["isError"] = false;
  return out;
}

// Takes its arguments by value because the coroutine suspends on the pool and the network, and
// references could dangle by then.
asio::awaitable<json::value> call_tool(std::shared_ptr<database::Database> db, std::string name,
                                       json::value arguments, RequestMetadata metadata) {
  const unsigned language = proxy::core::ui_language_index();
  // Read on each call, so switching the endpoint off stops tools at once, even for a client that
  // already listed them. The ping, initialize and tools/list methods still answer.
  if (!current_settings().mcp_enabled) co_return tool_failure(localized(language, kSwitchedOff));
  std::optional<app_config::Provider> provider;
  if (db) {
    auto load = [db] { return current_provider(*db); };
    provider = co_await runtime::on_blocking_pool(std::move(load));
  }
  // A null database leaves the provider empty and ends here as well.
  if (!provider || !is_available(*provider)) co_return tool_failure(localized(language, kNoJudge));
  if (name == "quorvel_score") {
    auto text = text_argument(arguments, "text", language);
    if (!text) co_return tool_failure(text.error());
    auto criterion = text_argument(arguments, "criterion", language);
    if (!criterion) co_return tool_failure(criterion.error());
    auto p =
        co_await ask_criterion(db, *provider, std::move(*text), std::move(*criterion), std::move(metadata));
    if (!p) co_return tool_failure(p.error());
    json::object structured;
    // JSON has no NaN or infinity, so such a result is reported as null.
    if (std::isfinite(*p)) {
      structured["probabilityYes"] = *p;
    } else {
      structured["probabilityYes"] = nullptr;
    }
    co_return tool_success(std::move(structured));
  }
  if (name == "quorvel_select_model") {
    auto task = text_argument(arguments, "task", language);
    if (!task) co_return tool_failure(task.error());
    const auto available = proxy::quorvel::routing_candidates(provider->id);
    std::vector<std::string> candidates;
    const auto* o = arguments.if_object();
    if (const auto* given = o ? o->if_contains("candidates") : nullptr) {
      // An explicit null is present but not an array, so it is refused here instead of being
      // treated as left out.
      if (!given->is_array() || given->get_array().empty() || given->get_array().size() > 8) {
        co_return tool_failure(localized(language, kCandidateCount));
      }
      for (const auto& c : given->get_array()) {
        if (!c.is_string()) co_return tool_failure(localized(language, kCandidateType));
        const std::string id(c.get_string());
        // Ids must match an offered one exactly. With A, B and C on offer, the list B, A is kept
        // in that order, while B, B fails at the second B.
        const bool offered = std::find(available.begin(), available.end(), id) != available.end();
        const bool repeated = std::find(candidates.begin(), candidates.end(), id) != candidates.end();
        if (!offered || repeated) co_return tool_failure(localized(language, kCandidateChoice));
        candidates.push_back(id);
      }
    } else {
      // The limit of eight applies to a caller's list only; the full offer is used whatever its
      // length.
      candidates = available;
    }
    // Reached only when the provider offers nothing, since an accepted list has at least one
    // entry.
    if (candidates.empty()) co_return tool_failure(localized(language, kNoCandidate));
    // Copied in its own statement: the list is moved in the call below, where the order of
    // evaluating arguments is not fixed.
    auto fallback = candidates.back();
    auto selection = co_await select_model(db, *provider, std::move(*task), std::move(candidates),
                                           std::move(fallback), std::move(metadata));
    co_return tool_success(record::to_value(selection));
  }
  co_return tool_failure(localized(language, kUnknownTool));
}

// The HTTP status is 200 even for a JSON-RPC error, which is told apart by its body.
proxy::core::Reply json_answer(const json::value& body) { return proxy::core::json_reply(200, body); }

}  // namespace

// The schemas only inform the client; call_tool does its own checks. Tool names and the candidate
// limits appear in both places and must be changed together.
json::value tool_definitions() {
  json::array tools;
  tools.push_back(tool_definition(
      "quorvel_score",
      "Evaluate a yes/no criterion with Quorvel. Returns probabilityYes from 0 to 1, not generated text. "
      "Sends only "
      "the provided text and criterion to the configured AI gateway.",
      json::object{{"text", json::object{{"type", "string"}, {"minLength", 1}, {"maxLength", 32000}}},
                   {"criterion", json::object{{"type", "string"},
                                              {"minLength", 1},
                                              {"maxLength", 4000},
                                              {"description", "A specific yes/no question."}}}},
      json::array{"text", "criterion"}));
  tools.push_back(tool_definition(
      "quorvel_select_model",
      "Recommend an available execution model for a task. Candidates are in preference order, with the last "
      "as "
      "quality fallback. Returns the model and decision reason; does not switch models or execute tasks.",
      json::object{
          {"task", json::object{{"type", "string"}, {"minLength", 1}, {"maxLength", 32000}}},
          {"candidates",
           json::object{{"type", "array"},
                        {"minItems", 1},
                        {"maxItems", 8},
                        {"uniqueItems", true},
                        {"items", json::object{{"type", "string"}}},
                        {"description",
                         "Optional subset of the available execution models, ordered from preferred to "
                         "fallback."}}}},
      json::array{"task"}));
  return tools;
}

// The id goes back exactly as received, number or string, since the client matches answers to
// requests by it.
json::value rpc_result(const json::value& id, json::value result) {
  json::object o;
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  o["result"] = std::move(result);
  return o;
}

json::value rpc_error(const json::value& id, int code, std::string_view message) {
  json::object o;
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  o["error"] = json::object{{"code", code}, {"message", message}};
  return o;
}

// Missing, non-string, blank and overlong values all give the same message. Accepted text is
// returned untrimmed, so surrounding white space reaches the judge.
std::expected<std::string, std::string> text_argument(const json::value& arguments, std::string_view name,
                                                      unsigned language) {
  if (const auto* o = arguments.if_object()) {
    if (const auto* v = o->if_contains(name); v && v->is_string()) {
      const std::string_view s = v->get_string();
      if (s.size() <= kTextArgumentLimit && !text::trim(s).empty()) return std::string(s);
    }
  }
  static constexpr std::array<std::string_view, 4> kTexts = {
      "Please provide a nonempty {} of at most 32000 bytes", "{} 不能为空，最长 32000 字节",
      "{} 不能為空，最長 32000 位元組", "{} は空にせず、32000 バイト以内で指定してください"};
  // Index 1 and unknown indexes use column 1, which keeps the lookup inside the four texts.
  const unsigned column = language == 0 ? 0 : language == 2 ? 2 : language == 3 ? 3 : 1;
  // The format is chosen at run time and so escapes the compile-time check: each text needs
  // exactly one placeholder.
  return std::unexpected(fmt::format(fmt::runtime(kTexts[column]), name));
}

// The body limit and the handler are set separately but answer an oversized request with the same
// error.
void install_mcp_route(proxy::server::RouteTable& table) {
  table.limit_body(proxy::server::RouteName::QuorvelMcp, kMcpBodyLimit, [] {
    return proxy::error::into_response(proxy::ProxyError::invalid_request(std::string(kMcpTooLarge)));
  });
  table.set_handler(proxy::server::RouteName::QuorvelMcp,
                    [](std::shared_ptr<proxy::server::ProxyState> state, proxy::core::Request& request) {
                      // Without proxy state or endpoint services the database is null: tool calls
                      // then report that there is no judge, and the other methods still work.
                      auto services = state ? proxy::endpoints::endpoints_of(*state) : nullptr;
                      return handle_mcp_request(services ? services->sources.db : nullptr, request);
                    });
}

asio::awaitable<proxy::core::Reply> handle_mcp_request(std::shared_ptr<database::Database> db,
                                                       proxy::core::Request& request) {
  // The turn, read from the request head as for a model turn, travels with the judge calls as
  // their request metadata.
  RequestMetadata metadata = proxy::handler_context::turn_metadata_of(request.headers);
  // Repeats the route's limit for callers that reach this function directly.
  if (request.body.size() > kMcpBodyLimit) {
    co_return proxy::error::into_response(proxy::ProxyError::invalid_request(std::string(kMcpTooLarge)));
  }
  boost::system::error_code ec;
  auto message = json_read::parse(request.body, ec);
  // No id can be read from broken JSON, so the answer carries null, as JSON-RPC prescribes.
  if (ec) co_return json_answer(rpc_error(nullptr, -32700, "Invalid JSON"));
  const auto* o = message.if_object();
  const json::value id = o && o->contains("id") ? o->at("id") : json::value(nullptr);
  const auto* version = o ? o->if_contains("jsonrpc") : nullptr;
  const auto* method = o ? o->if_contains("method") : nullptr;
  // A batch is an array, so it has no object to read from and is refused here with a null id.
  if (!version || !version->is_string() || version->get_string() != "2.0" || !method ||
      !method->is_string()) {
    co_return json_answer(rpc_error(id, -32600, "Invalid JSON-RPC request"));
  }
  // A message without an id is a notification and gets no JSON-RPC answer. Its method is not
  // looked at, so a tools/call without an id runs nothing. An id of null is present and does get
  // an answer.
  if (!o->contains("id")) {
    proxy::core::Reply accepted;
    accepted.status = 202;
    co_return accepted;
  }
  const std::string_view name = method->get_string();
  if (name == "ping") co_return json_answer(rpc_result(id, json::object{}));
  if (name == "initialize") {
    std::string chosen(kProtocolVersions[0]);
    // A missing path gives a null pointer; that is tested, not the error code, which this call
    // reuses.
    const auto* asked = message.find_pointer("/params/protocolVersion", ec);
    if (asked && asked->is_string()) {
      for (auto v : kProtocolVersions) {
        // A listed version is echoed back. For any other the first entry stays, and the client
        // decides whether it can go on with it.
        if (asked->get_string() == v) chosen = std::string(v);
      }
    }
    json::object result;
    result["protocolVersion"] = chosen;
    result["capabilities"] = json::object{{"tools", json::object{{"listChanged", false}}}};
    result["serverInfo"] = json::object{{"name", kMcpServerName}, {"version", version::current()}};
    result["instructions"] = kMcpInstructions;
    co_return json_answer(rpc_result(id, std::move(result)));
  }
  if (name == "tools/list")
    co_return json_answer(rpc_result(id, json::object{{"tools", tool_definitions()}}));
  if (name == "tools/call") {
    const auto* tool = message.find_pointer("/params/name", ec);
    // A missing or non-string name becomes empty, which call_tool reports as an unknown tool once
    // its earlier checks have passed.
    std::string tool_name = tool && tool->is_string() ? std::string(tool->get_string()) : std::string();
    // Stays null when no arguments were sent; text_argument then answers with its usual message,
    // because null is not an object.
    json::value arguments = nullptr;
    if (const auto* args = message.find_pointer("/params/arguments", ec)) arguments = *args;
    auto result =
        co_await call_tool(std::move(db), std::move(tool_name), std::move(arguments), std::move(metadata));
    co_return json_answer(rpc_result(id, std::move(result)));
  }
  co_return json_answer(rpc_error(id, -32601, "Method not found"));
}

}  // namespace larkspan::quorvel
