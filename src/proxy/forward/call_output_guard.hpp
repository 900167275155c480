// The tool-call output guard: a Responses request whose tool results lack a
// usable call id is stopped locally, after a redacted diagnostic report, and
// nothing is sent upstream; the desktop app's ID-less client notifications
// become user messages. Run by the forwarder on /responses and
// /responses/compact bodies. Never forwards a refused body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string_view>

#include "proxy/core/proxy_error.hpp"

namespace larkspan::proxy::call_output_guard {

/// A function_call_output of the "codex_app" namespace with a name, a string output and no call_id member.
bool is_idless_codex_app_output(const boost::json::value& item);
/// Tool results without a valid call id (ID-less app notifications not counted).
std::uint64_t count_invalid_outputs(const boost::json::value& body);

/// True when `repair_tool_outputs` has something to do: tool results without a valid call id
/// to refuse, or ID-less app notifications to convert.
bool needs_repair(const boost::json::value& body);

/// Refuses a body with invalid tool results (InvalidRequest, after the report was written
/// on the blocking pool); otherwise converts the ID-less notifications and returns their number.
boost::asio::awaitable<ProxyResult<std::uint64_t>> repair_tool_outputs(boost::json::value& body,
                                                                       std::string_view stage);

}  // namespace larkspan::proxy::call_output_guard
