// The error of the app-server client and of the sharing features built on it, and the
// mapping of an app-server error reply onto it.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::codex_app_server {

/// What went wrong, as far as the user text depends on it.
enum class SharingErrorKind : std::uint8_t {
  BranchInUse = 0,  // the branch is still in use in Codex
  SessionArchived = 1,
  NotSavedYet = 2,  // the conversation has not been saved yet
  Message = 3,      // plain message
};

/// A sharing or app-server failure: message, optional details, HTTP status (0 when not
/// from HTTP) and kind. Its display text is the message.
struct SharingError {
  std::string message;
  std::optional<std::string> details;
  std::uint16_t status = 0;
  SharingErrorKind kind = SharingErrorKind::Message;

  const std::string& display() const { return message; }
  bool operator==(const SharingError&) const = default;
};

template <typename T>
using NativeResult = std::expected<T, SharingError>;

/// A plain-message error.
SharingError sharing_error(std::string message);

/// The error of an app-server error reply to the request `method`.
SharingError rpc_error(std::string_view method, const boost::json::value& error);

/// The text shown to the user: fixed texts for kinds 0 and 2, else the message.
std::string user_error(const SharingError& error);

}  // namespace larkspan::codex_app_server
