// The client side of the command bridge, used by `larkspan invoke`,
// `larkspan events` and a second launch. Plain blocking socket calls; refuses
// a socket served by another user.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/support/app_error.hpp"

namespace larkspan::app {

struct BridgeReply {
  bool ok = false;
  boost::json::value value;  // the result, or the failure
};

/// Sends one invocation and waits for its reply.
AppResult<BridgeReply> bridge_invoke(const std::filesystem::path& socket, std::string_view command,
                                     std::string_view payload_text);

/// Subscribes to the pushed events; calls `on_subscribed` once the stream is
/// live and `on_event` with each event line (compact JSON) until the instance
/// ends the stream (success) or the connection fails.
AppResult<void> bridge_events(const std::filesystem::path& socket, const std::function<void()>& on_subscribed,
                              const std::function<bool(const std::string&)>& on_event);

/// Hands a second launch's arguments to the running instance; gives up when the instance has not
/// answered within `time_limit` (the connect, the send and the reply together).
AppResult<void> bridge_second_instance(const std::filesystem::path& socket,
                                       const std::vector<std::string>& args, const std::string& cwd,
                                       std::chrono::milliseconds time_limit);

}  // namespace larkspan::app
