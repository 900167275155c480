// Putting a Codex thread online: the checks of a create request, the share's starting
// point (a fork made on a private projection, snapshotted and archived), its project,
// the create request with its full-access confirmation, and the local link. Also the
// read-only views the share picker uses: one thread as it would be published, and the
// thread listing. Called by the share commands; the Codex work runs on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "codex/app_server/thread_readers.hpp"
#include "sharing/connection.hpp"
#include "sharing/errors.hpp"

namespace larkspan::sharing {

inline constexpr std::string_view kStartingPointSuffix = " \xC2\xB7 分享起点";

/// One snapshot message: {"id"? , "role", "text"} ("id" left out when null).
boost::json::object write_share_message(const codex_app_server::ThreadMessage& message);

/// The checked members of a create request.
struct ShareCreateRequest {
  std::string thread_id;
  std::string mode = "individual";
  std::optional<std::string> title;
  bool voice_enabled = false;
  bool full_access = false;
  boost::json::value max_turns = 30;
  boost::json::value expires_hours = 24;
};

/// The request's members, or the first failing check's text ("Invalid thread ID", ...).
SharingResult<ShareCreateRequest> read_create_request(const boost::json::value& input,
                                                      bool voice_api_running);

/// Creates the share; the service's create reply, unchanged.
boost::asio::awaitable<SharingResult<boost::json::value>> create_share(boost::json::value request,
                                                                       SharingConfig connection);

/// `sharing_read`'s answer for one thread: {"id", "title", "projectId"?, "cwd"?, "messages"}.
SharingResult<boost::json::object> read_shared_thread(const std::optional<std::filesystem::path>& codex_path,
                                                      const std::string& thread_id);
/// `sharing_threads`'s answer, through an app-server started for the call.
SharingResult<boost::json::object> thread_picker(const std::optional<std::filesystem::path>& codex_path);

}  // namespace larkspan::sharing
