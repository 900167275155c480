// The host's own methods for remote clients: "larkspan/projects/list" (Codex's
// desktop project list and the thread assignments of listed projects),
// "larkspan/attachments/stage" (an image stored in the session's attachment folder)
// and "larkspan/host/info". Called by the relay connection, one task per request;
// never writes outside the attachment store.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "remote/relay_status.hpp"

namespace larkspan::remote {

namespace projects {
boost::json::value list_projects(const boost::json::value& state);
boost::json::object project_entry(std::string_view key, const boost::json::value& value,
                                  const std::vector<std::string>& pinned,
                                  const std::map<std::string, std::int64_t>& order);
bool project_order_less(const boost::json::value& a, const boost::json::value& b);
/// Reads `.codex-global-state.json` of the Codex home (blocking); null when unusable.
boost::json::value read_desktop_state(const std::filesystem::path& codex_home);
}  // namespace projects

namespace attachments {
inline constexpr std::size_t kMaxImageBytes = 6'291'456;
std::filesystem::path root_dir();
std::filesystem::path session_dir(const relay::ClientId& client);
/// Blocking: {"path","name"} or the error text for the client.
std::expected<boost::json::value, std::string> stage_image(const relay::ClientId& client,
                                                           const boost::json::value& params);
void clear_all();
void remove_session_dir(const relay::ClientId& client);
}  // namespace attachments

namespace relay {
/// The JSON-RPC reply to one host-method request.
boost::asio::awaitable<boost::json::value> handle_local_method(std::string method, boost::json::value id,
                                                               boost::json::value params, ClientId client,
                                                               std::filesystem::path codex_home);
}  // namespace relay

}  // namespace larkspan::remote
