/*
 * Takes a request from JSON input to a recorded share in a fixed order: check the input and the
 * links file, fork and snapshot the thread, settle its project, post to the service, record the
 * link. The first failing step ends the run, so the service is not contacted until the Codex work
 * has succeeded. Once a share id has come back, a later failure requests that share's deletion.
 * App-server and file work runs on the blocking pool, and service calls are awaited directly. The
 * read-only functions start a runtime, collect one answer and shut the runtime down.
 */
#include "sharing/share_create.hpp"

#include <spdlog/spdlog.h>

#include "base/runtime/blocking.hpp"
#include "commands/voice_api_state.hpp"
#include "sharing/job_requests.hpp"
#include "sharing/links.hpp"
#include "sharing/projection.hpp"
#include "sharing/service_client.hpp"
#include "sharing/state_files.hpp"
#include "sharing/thread_listing.hpp"

namespace larkspan::sharing {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

// Accepts the JSON boolean true and nothing else: a missing member, 1 or "true" all read as false,
// so a loosely typed flag cannot switch an option on.
bool is_true(const json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  return member != nullptr && member->is_bool() && member->get_bool();
}

std::optional<std::string> nonempty_string(const json::value& value, std::string_view key) {
  if (auto text = value_str(value, key)) return std::string(*text);
  return std::nullopt;
}

/// The share's starting point as the projection left it.
struct StartingPoint {
  // Id of the fork, not of the thread the owner picked.
  std::string fork_id;
  std::string thread_title;
  std::optional<std::string> cwd;
  // Empty when the snapshot names no project; create_share then looks one up with share_project.
  std::optional<std::string> project_id;
  json::array messages;
};

// Copies everything the share needs into a StartingPoint, so the result stays usable after the
// caller stops the projection. The title comes from the source thread, while cwd, project and
// messages come from the fork's snapshot.
SharingResult<StartingPoint> make_starting_point(NativeProjection& projection, const std::string& thread_id) {
  if (auto started = projection.start(false); !started) return std::unexpected(started.error());
  if (projection.runtime() == nullptr) return std::unexpected(error("Native projection is not started"));
  auto read = request(*projection.runtime(), "thread/read",
                      json::object{{"threadId", thread_id}, {"includeTurns", false}});
  if (!read) return std::unexpected(read.error());
  const auto* found = read->is_object() ? read->get_object().if_contains("thread") : nullptr;
  const json::value thread = found != nullptr ? *found : json::value(nullptr);
  StartingPoint point;
  point.thread_title = codex_app_server::thread_preview(thread);
  ProjectionThreadRequest fork;
  fork.source_thread_id = thread_id;
  // Cutting the title to 130 UTF-16 units before adding the 7-unit suffix keeps the suffix whole
  // and the name within 137 units.
  fork.name = truncate_utf16(point.thread_title, 130) + std::string(kStartingPointSuffix);
  auto forked = projection.projection_thread(fork);
  if (!forked) return std::unexpected(forked.error());
  point.fork_id = *forked;
  if (projection.runtime() == nullptr) return std::unexpected(error("Native projection is not started"));
  auto snapshot = thread_snapshot(*projection.runtime(), point.fork_id);
  // The snapshot is read before the fork is archived, and both results are checked afterwards, so
  // a failed snapshot still leaves the fork with an archive request.
  auto archived = request(*projection.runtime(), "thread/archive", json::object{{"threadId", point.fork_id}});
  if (!snapshot) return std::unexpected(snapshot.error());
  if (!archived) return std::unexpected(archived.error());
  point.cwd = nonempty_string(*snapshot, "cwd");
  point.project_id = nonempty_string(*snapshot, "projectId");
  for (const auto& message : codex_app_server::turn_items_to_messages(*snapshot)) {
    point.messages.push_back(write_share_message(message));
  }
  return point;
}

/// The project the index gives the thread, when the app-server knows it.
SharingResult<std::optional<std::string>> share_project(const SharingConfig& connection,
                                                        const std::string& thread_id,
                                                        const std::optional<std::string>& cwd) {
  // Starts a runtime of its own, as the projection has already been stopped. It is shut down
  // before the index is checked, which covers the failure path too.
  auto runtime = native_runtime(connection.codex_path, codex_app_server::isolation_overrides(), {});
  if (!runtime) return std::unexpected(runtime.error());
  auto index = list_projects(**runtime);
  codex_app_server::shutdown_runtime(std::move(*runtime));
  if (!index) return std::unexpected(index.error());
  // An id that is not among the index's known ids is dropped. That gives an empty optional, which
  // is success without a project and not an error.
  auto project = project_for_thread(*index, thread_id, cwd);
  if (project && project->is_string() && index->known_ids.contains(std::string(project->get_string()))) {
    return std::optional<std::string>(std::string(project->get_string()));
  }
  return std::optional<std::string>{};
}

// Withdraws a share that was created but cannot be kept. Both parameters are references held
// across the await, so the caller must keep them alive until it finishes; create_share does so by
// awaiting it from its own frame.
asio::awaitable<SharingResult<json::value>> delete_share(const ServiceContext& context,
                                                         const std::string& share_id) {
  ServiceRequestOptions options;
  options.method = ServiceMethod::Delete;
  options.time_limit = 20s;
  auto deleting = service_request(context, share_path(share_id, ""), std::move(options));
  co_return co_await std::move(deleting);
}

}  // namespace

// Shared by make_starting_point and read_shared_thread, so a thread read beforehand has the same
// message shape as the one sent to the service.
json::object write_share_message(const codex_app_server::ThreadMessage& message) {
  json::object out;
  if (!message.id.is_null()) out["id"] = message.id;
  out["role"] = message.role;
  out["text"] = message.text;
  return out;
}

// Checks run in the order thread, mode, voice, full access, and the first failure decides the
// error. Input that is not an object is treated as an empty one and so fails with "Invalid thread
// ID".
SharingResult<ShareCreateRequest> read_create_request(const json::value& input, bool voice_api_running) {
  static const json::object kEmpty;
  const json::object& object = input.is_object() ? input.get_object() : kEmpty;
  ShareCreateRequest request;
  const auto* thread = object.if_contains("threadId");
  if (thread == nullptr || !thread->is_string() || !valid_id(thread->get_string(), 16, 100)) {
    return std::unexpected(error("Invalid thread ID"));
  }
  request.thread_id = std::string(thread->get_string());
  // An absent or null mode keeps "individual"; any other value must be exactly "individual" or
  // "shared".
  if (const auto* mode = object.if_contains("mode"); mode != nullptr && !mode->is_null()) {
    if (!mode->is_string() || (mode->get_string() != "individual" && mode->get_string() != "shared")) {
      return std::unexpected(error("Invalid sharing mode"));
    }
    request.mode = std::string(mode->get_string());
  }
  request.voice_enabled = is_true(object, "voiceEnabled");
  if (request.voice_enabled && !voice_api_running)
    return std::unexpected(error("请先到语音设置开启本机接口。"));
  request.full_access = is_true(object, "fullAccess");
  // Full access takes two flags: {"fullAccess": true} alone is refused, and "confirmFullAccess"
  // must also be the boolean true.
  if (request.full_access && !is_true(object, "confirmFullAccess")) {
    return std::unexpected(error("Full access requires explicit confirmation in the desktop."));
  }
  if (auto title = nonempty_string(input, "title")) request.title = std::move(title);
  // Null counts as absent here and for expiresHours, so {"maxTurns": null} keeps 30 while
  // {"maxTurns": 5} replaces it. The value stays raw JSON and is forwarded as given.
  if (const auto* turns = object.if_contains("maxTurns"); turns != nullptr && !turns->is_null())
    request.max_turns = *turns;
  if (const auto* hours = object.if_contains("expiresHours"); hours != nullptr && !hours->is_null()) {
    request.expires_hours = *hours;
  }
  return request;
}

asio::awaitable<SharingResult<json::value>> create_share(json::value input, SharingConfig connection) {
  auto checked = read_create_request(input, commands::voice_api::running_flag().load());
  if (!checked) co_return std::unexpected(checked.error());
  const ShareCreateRequest request = std::move(*checked);
  // Done before any fork or service call: if the links file cannot be read, the run stops while
  // there is still nothing to undo.
  auto checking = runtime::on_blocking_pool([file = connection.path] { return check_links_readable(file); });
  if (auto readable = co_await std::move(checking); !readable) co_return std::unexpected(readable.error());

  // The lambda owns copies of the connection and thread id because it runs on another thread. The
  // projection is stopped whether or not the starting point could be made.
  auto forking = runtime::on_blocking_pool([connection, thread_id = request.thread_id] {
    NativeProjection projection(connection.codex_path, connection.model);
    auto point = make_starting_point(projection, thread_id);
    projection.stop();
    return point;
  });
  auto point = co_await std::move(forking);
  if (!point) co_return std::unexpected(point.error());
  // The lookup costs another app-server start, so it is skipped when the snapshot already named a
  // project. It may also find none, and projectId is then left out below.
  if (!point->project_id) {
    auto finding = runtime::on_blocking_pool([connection, thread_id = request.thread_id, cwd = point->cwd] {
      return share_project(connection, thread_id, cwd);
    });
    auto project = co_await std::move(finding);
    if (!project) co_return std::unexpected(project.error());
    point->project_id = std::move(*project);
  }

  std::string title = request.title.value_or(point->thread_title);
  const auto first = title.find_first_not_of(" \t\r\n\f\v");
  const auto last = title.find_last_not_of(" \t\r\n\f\v");
  // For "  Plan \n", first is 2 and last is 5, so substr(2, 4) gives "Plan". The npos test is
  // needed because substr would throw on an all-blank title. Trimming before the cut keeps outer
  // blanks from using up the 160 units.
  title = first == std::string::npos ? std::string() : title.substr(first, last - first + 1);
  title = truncate_utf16(title, 160);

  json::object body;
  body["sourceThreadId"] = request.thread_id;
  // The service gets both ids: the thread the owner chose and the archived fork that holds the
  // starting point.
  body["forkSourceThreadId"] = point->fork_id;
  body["title"] = title;
  body["mode"] = request.mode;
  body["sourceMessages"] = point->messages;
  body["voiceEnabled"] = request.voice_enabled;
  body["realtimeEnabled"] = false;
  body["fullAccess"] = request.full_access;
  if (point->project_id) body["projectId"] = *point->project_id;
  if (point->cwd) body["cwd"] = *point->cwd;
  body["maxTurns"] = request.max_turns;
  body["expiresHours"] = request.expires_hours;

  auto context = http_client(connection);
  if (!context) co_return std::unexpected(context.error());
  // A voice share first reports the voice API's state, reading the flag afresh since the fork may
  // have taken a while. If this call fails, no share exists yet and nothing has to be withdrawn.
  if (request.voice_enabled) {
    ServiceRequestOptions options;
    options.method = ServiceMethod::Post;
    options.body = json::object{{"voiceApiRunning", commands::voice_api::running_flag().load()}};
    options.time_limit = 20s;
    auto beating = service_request(*context, "/api/owner/heartbeat", std::move(options));
    if (auto beat = co_await std::move(beating); !beat) co_return std::unexpected(beat.error());
  }
  ServiceRequestOptions options;
  options.method = ServiceMethod::Post;
  options.body = std::move(body);
  options.time_limit = 120s;
  auto creating = service_request(*context, "/api/owner/shares", std::move(options));
  auto reply = co_await std::move(creating);
  if (!reply) co_return std::unexpected(coded_error(std::move(reply.error())));
  // The id is required because both the withdrawal and the local link are keyed by it.
  const auto* share = reply->is_object() ? reply->get_object().if_contains("share") : nullptr;
  const auto* id = share != nullptr && share->is_object() ? share->get_object().if_contains("id") : nullptr;
  if (id == nullptr || !id->is_string())
    co_return std::unexpected(error("Sharing service returned invalid JSON"));
  const std::string share_id(id->get_string());
  // Applies when full access was requested and the reply does not show the boolean true. The
  // outcome of the deletion is ignored, as the caller gets the same error either way.
  if (request.full_access && !is_true(share->get_object(), "fullAccess")) {
    auto withdrawing = delete_share(*context, share_id);
    (void)co_await std::move(withdrawing);
    co_return std::unexpected(error("Sharing service did not confirm full access. The share was not kept."));
  }
  // The flags recorded are those of the request, not of the reply. A reply without "url" is stored
  // with a null url.
  json::object link;
  link["voiceEnabled"] = request.voice_enabled;
  link["realtimeEnabled"] = false;
  link["fullAccess"] = request.full_access;
  const auto* url = reply->get_object().if_contains("url");
  link["url"] = url != nullptr ? *url : json::value(nullptr);
  link["forkSourceThreadId"] = point->fork_id;
  if (point->project_id) link["projectId"] = *point->project_id;
  if (point->cwd) link["cwd"] = *point->cwd;
  auto recording =
      runtime::on_blocking_pool([file = connection.path, share_id, record = json::value(std::move(link))] {
        return record_link(file, share_id, record);
      });
  // A share without a local link is not kept. The caller receives the recording error; a failed
  // deletion is merely logged, so it does not hide the first cause.
  if (auto recorded = co_await std::move(recording); !recorded) {
    auto withdrawing = delete_share(*context, share_id);
    if (auto withdrawn = co_await std::move(withdrawing); !withdrawn) {
      spdlog::warn("[sharing] could not remove the share whose link was not kept: {}",
                   withdrawn.error().message);
    }
    co_return std::unexpected(recorded.error());
  }
  co_return std::move(*reply);
}

// Snapshots the given thread directly, with no fork and no service call.
SharingResult<json::object> read_shared_thread(const std::optional<std::filesystem::path>& codex_path,
                                               const std::string& thread_id) {
  auto runtime = native_runtime(codex_path, codex_app_server::isolation_overrides(), {});
  if (!runtime) return std::unexpected(runtime.error());
  auto snapshot = thread_snapshot(**runtime, thread_id);
  codex_app_server::shutdown_runtime(std::move(*runtime));
  if (!snapshot) return std::unexpected(snapshot.error());
  const auto& thread = snapshot->get_object();
  json::object answer;
  const auto* id = thread.if_contains("id");
  answer["id"] = id != nullptr ? *id : json::value(nullptr);
  answer["title"] = codex_app_server::thread_preview(*snapshot);
  // A null or otherwise falsy projectId is left out, whereas cwd below is copied whenever the
  // member exists, even if null.
  if (const auto* project = thread.if_contains("projectId"); project != nullptr && json_truthy(*project)) {
    answer["projectId"] = *project;
  }
  if (const auto* cwd = thread.if_contains("cwd")) answer["cwd"] = *cwd;
  json::array messages;
  for (const auto& message : codex_app_server::turn_items_to_messages(*snapshot)) {
    messages.push_back(write_share_message(message));
  }
  answer["messages"] = std::move(messages);
  return answer;
}

// The runtime is shut down before returning, and a listing error passes through unchanged in the
// result.
SharingResult<json::object> thread_picker(const std::optional<std::filesystem::path>& codex_path) {
  auto runtime = native_runtime(codex_path, codex_app_server::isolation_overrides(), {});
  if (!runtime) return std::unexpected(runtime.error());
  auto listed = list_threads(**runtime);
  codex_app_server::shutdown_runtime(std::move(*runtime));
  return listed;
}

}  // namespace larkspan::sharing
