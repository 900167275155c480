#include "proxy/forward/call_output_guard.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <map>

#include "base/runtime/runtime.hpp"
#include "base/support/text.hpp"
#include "proxy/core/messages.hpp"
#include "proxy/core/ui_language.hpp"
#include "proxy/forward/call_output_diagnostics.hpp"

namespace larkspan::proxy::call_output_guard {

namespace json = boost::json;

namespace {

constexpr std::string_view kKnownNames[] = {"automation_update", "create_thread", "send_message_to_thread",
                                            "handoff_thread"};

bool is_tool_result(const json::object& o) {
  const auto* t = o.if_contains("type");
  return t != nullptr && t->is_string() &&
         (t->get_string() == "function_call_output" || t->get_string() == "custom_tool_call_output");
}

bool has_valid_call_id(const json::object& o) {
  const auto* id = o.if_contains("call_id");
  return id != nullptr && id->is_string() && !text::trim(std::string_view(id->get_string())).empty();
}

/// Writes the local-validation report on the blocking pool; true when it was saved.
boost::asio::awaitable<bool> save_local_report(const json::value& body, std::string_view stage,
                                               std::uint64_t count) {
  auto report = call_output_diagnostics::local_validation_report(body, stage, count);
  auto executor = co_await boost::asio::this_coro::executor;
  bool saved = false;
  co_await boost::asio::post(runtime::blocking_pool(), boost::asio::use_awaitable);
  try {
    auto written = call_output_diagnostics::save_report(report);
    saved = written.has_value();
    if (!written)
      spdlog::warn("[CallOutputDiagnostics] Could not save report: {}", written.error().display());
  } catch (const std::exception& e) {
    spdlog::warn("[CallOutputDiagnostics] Could not save report: {}", e.what());
  }
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  co_return saved;
}

}  // namespace

bool is_idless_codex_app_output(const json::value& item) {
  const auto* o = item.if_object();
  if (o == nullptr) return false;
  const auto* type = o->if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != "function_call_output") return false;
  const auto* ns = o->if_contains("namespace");
  if (ns == nullptr || !ns->is_string() || ns->get_string() != "codex_app") return false;
  const auto* name = o->if_contains("name");
  if (name == nullptr || !name->is_string() || text::trim(std::string_view(name->get_string())).empty())
    return false;
  if (o->contains("call_id")) return false;
  const auto* output = o->if_contains("output");
  return output != nullptr && output->is_string();
}

std::uint64_t count_invalid_outputs(const json::value& body) {
  const auto* o = body.if_object();
  const auto* input = o != nullptr ? o->if_contains("input") : nullptr;
  if (input == nullptr || !input->is_array()) return 0;
  std::uint64_t count = 0;
  for (const auto& item : input->get_array()) {
    const auto* io = item.if_object();
    if (io == nullptr || !is_tool_result(*io) || is_idless_codex_app_output(item)) continue;
    if (!has_valid_call_id(*io)) ++count;
  }
  return count;
}

bool needs_repair(const json::value& body) {
  const auto* o = body.if_object();
  const auto* input = o != nullptr ? o->if_contains("input") : nullptr;
  if (input == nullptr || !input->is_array()) return false;
  for (const auto& item : input->get_array()) {
    const auto* io = item.if_object();
    if (io == nullptr || !is_tool_result(*io)) continue;
    if (is_idless_codex_app_output(item) || !has_valid_call_id(*io)) return true;
  }
  return false;
}

boost::asio::awaitable<ProxyResult<std::uint64_t>> repair_tool_outputs(json::value& body,
                                                                       std::string_view stage) {
  const auto invalid = count_invalid_outputs(body);
  if (invalid > 0) {
    const bool saved = co_await save_local_report(body, stage, invalid);
    co_return error::fail(
        ProxyError::invalid_request(core::diagnostic_saved_text(core::ui_language_index(), invalid, saved)));
  }
  auto* input = body.is_object() ? body.get_object().if_contains("input") : nullptr;
  if (input == nullptr || !input->is_array()) co_return 0;
  std::map<std::string, std::uint64_t> converted;
  std::uint64_t total = 0;
  for (auto& item : input->get_array()) {
    if (!is_idless_codex_app_output(item)) continue;
    const auto& o = item.get_object();
    std::string name(o.at("name").get_string());
    json::object part{{"type", "input_text"}, {"text", o.at("output").get_string()}};
    json::object message;
    message["type"] = "message";
    message["role"] = "user";
    message["content"] = json::array{std::move(part)};
    item = std::move(message);
    ++converted[name];
    ++total;
  }
  for (const auto& [name, count] : converted) {
    bool known = false;
    for (auto k : kKnownNames) known = known || name == k;
    if (!known) {
      spdlog::warn(
          "[CallOutputGuard] Converted {} ID-less codex_app `{}` result(s) into user messages; Codex Desktop "
          "sent a "
          "client notification Larkspan has not seen before",
          count, name);
    }
  }
  co_return total;
}

}  // namespace larkspan::proxy::call_output_guard
