// Readers of app-server thread objects used by the sharing features, and the
// projection token. Pure functions (the token draws random bytes).
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

namespace larkspan::codex_app_server {

/// One message of a thread, in order: role ("user" or "assistant"), text, the item's id.
struct ThreadMessage {
  std::string role;
  std::string text;
  boost::json::value id;
  bool operator==(const ThreadMessage&) const = default;
};

/// The text of an agent message item (none for commentary and for other items).
std::optional<std::string> item_text(const boost::json::value& item);

/// The thread's name or preview: first line, at most 160 UTF-16 code units then "…".
std::string thread_preview(const boost::json::value& thread);

/// The user and assistant messages of a thread's turns, in order.
std::vector<ThreadMessage> turn_items_to_messages(const boost::json::value& thread);

/// Two random version-4 UUIDs as 64 lower-case hexadecimal digits; never stored.
std::string projection_token();

}  // namespace larkspan::codex_app_server
