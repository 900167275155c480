// The workspace sync protocol: reads every answer of a sync round leniently into typed
// records (data envelopes, camelCase/snake_case and older names, unusable entries dropped,
// lists capped at 500). Called by the sync round, the host-workspace lookup and the apply
// steps. Holds no state; only a body that is not JSON fails a whole answer.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"

namespace larkspan::workspace::protocol {

/// Entries kept per list.
inline constexpr std::size_t kListCap = 500;

/// The workspace's configuration answer.
struct WorkspaceConfig {
  std::map<std::string, boost::json::value> policy;
  std::map<std::string, bool> features;
  std::optional<bool> voice;
  std::optional<bool> image_generation;
  std::optional<bool> copy;
  std::optional<std::uint64_t> code_font_size;
  std::optional<std::uint64_t> policy_revision;
};

/// One relay channel or decision service (also the record of the channels file).
struct StoredChannel {
  std::string id;
  std::string name;
  std::string base_url;
  std::string api_key;
  std::string model;
  std::string api_format;
  bool active = true;
  bool primary = false;

  StoredChannel() = default;
  StoredChannel(const StoredChannel&) = default;
  StoredChannel(StoredChannel&&) noexcept = default;
  StoredChannel& operator=(const StoredChannel&) = default;
  StoredChannel& operator=(StoredChannel&&) noexcept = default;
  /// The key is a credential: its memory is overwritten when the record goes.
  ~StoredChannel();

  friend bool operator==(const StoredChannel&, const StoredChannel&) = default;
  static constexpr auto schema() {
    using namespace record;
    using S = StoredChannel;
    return define("StoredChannel", field("id", &S::id), field("name", &S::name),
                  field("baseUrl", &S::base_url), field("apiKey", &S::api_key), field("model", &S::model),
                  field("apiFormat", &S::api_format), field("active", &S::active),
                  field("primary", &S::primary));
  }
};

/// One workspace project.
struct WorkspaceProject {
  std::string id;
  std::string name;
  std::vector<std::string> root_paths;
  std::optional<std::string> memory;
};

/// One pending command.
struct WorkspaceCommand {
  std::string id;
  std::string type;
  /// Absent when the element has none or null.
  std::optional<boost::json::value> payload;
};

/// The kind of a workspace document.
enum class DocumentKind { Chat, Memory, Asset };
/// "chat", "memory", "asset".
std::string_view kind_name(DocumentKind kind);
/// Trimmed and lower-cased, exactly one of the three names; else none.
std::optional<DocumentKind> parse_document_kind(std::string_view text);

/// One document of the memory sync or of a project's documents.
struct MemoryItem {
  std::string client_id;
  std::string body;
  std::optional<std::string> title;
  std::optional<std::string> updated_at;
  DocumentKind kind = DocumentKind::Asset;
};

/// The answer of the memory sync: the documents to keep and the revisions the service holds.
struct MemorySyncAnswer {
  std::optional<std::uint64_t> revision;
  std::vector<MemoryItem> items;
  std::map<std::string, std::uint64_t> acknowledged;
};

/// One delivered thread.
struct DeliveredThread {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> project_id;
  std::optional<std::string> rollout;
  std::optional<std::string> memory;
};

/// One delivery: its threads, the fingerprint of its content and its project.
struct WorkspaceDelivery {
  std::string id;
  std::vector<DeliveredThread> threads;
  std::string revision;
  std::optional<WorkspaceProject> project;
};

/// The host-workspace lookup's answer.
struct HostWorkspace {
  std::string hostname;
  std::optional<std::string> workspace_id;
  std::optional<std::string> workspace_name;
  std::optional<std::string> login_origin;

  static constexpr auto schema() {
    using namespace record;
    using S = HostWorkspace;
    return define("HostWorkspace", field("hostname", &S::hostname), field("workspaceId", &S::workspace_id),
                  field("workspaceName", &S::workspace_name), field("loginOrigin", &S::login_origin));
  }
};

using Names = std::initializer_list<std::string_view>;

// ---- field readers ------------------------------------------------------------------

/// The body as one JSON document, or "workspace response is not valid JSON".
AppResult<boost::json::value> parse_json_response(std::string_view body);
/// The `data` member when it is an object, else the value itself.
const boost::json::value& unwrap_data(const boost::json::value& answer);
/// The elements of the list found under the first usable name (any depth in objects).
std::vector<const boost::json::value*> find_list(const boost::json::value& value, Names names);
/// Text rule: trimmed, cut to 2,048 characters, non-empty, no control characters.
std::optional<std::string> first_plain_text(const boost::json::value& object, Names names);
/// Long text rule: cut to 524,288 characters, non-empty.
std::optional<std::string> first_text(const boost::json::value& object, Names names);
/// Short text rule: trimmed, cut to 120 characters, non-empty.
std::optional<std::string> first_short_text(const boost::json::value& object, Names names);
/// Flag rule: a boolean, or one of the eight flag words.
std::optional<bool> first_flag(const boost::json::value& object, Names names);
/// Count rule: a non-negative integer, or a string of an optional "+" and digits.
std::optional<std::uint64_t> first_u64(const boost::json::value& object, Names names);
/// Every non-blank line parses as a JSON object (and there is at least one).
bool is_json_object_lines(std::string_view text);
/// The endpoint URL rule (channels' base URLs, login origins).
bool is_allowed_endpoint_url(std::string_view text);
/// A plain, absolute local folder that is not the home folder.
bool is_plain_local_folder(std::string_view path);

// ---- answer readers -----------------------------------------------------------------

AppResult<WorkspaceConfig> parse_config_response(std::string_view body);
std::optional<StoredChannel> parse_channel(const boost::json::value& value);
AppResult<std::vector<StoredChannel>> parse_channels(std::string_view body);
AppResult<std::vector<StoredChannel>> parse_decision_services(std::string_view body);
std::optional<WorkspaceProject> parse_project(const boost::json::value& value);
AppResult<std::vector<WorkspaceProject>> parse_projects(std::string_view body);
AppResult<std::vector<WorkspaceCommand>> parse_commands(std::string_view body);
bool is_launch_command(const WorkspaceCommand& command);
bool is_reclaim_command(const WorkspaceCommand& command);

/// The lowercase hex SipHash-1-3 (keys zero) of the text's bytes followed by 0xFF.
std::string content_id(std::string_view text);
std::optional<MemoryItem> parse_memory_item(const boost::json::value& element, DocumentKind default_kind);
AppResult<MemorySyncAnswer> parse_memory_sync(std::string_view body);
AppResult<std::vector<MemoryItem>> parse_project_documents(std::string_view body, DocumentKind default_kind);
std::optional<DeliveredThread> parse_delivered_thread(const boost::json::value& value);
AppResult<std::vector<WorkspaceDelivery>> parse_deliveries(std::string_view body);

/// The typed address as a plain lower-case host name, or "error_hostname_invalid".
AppResult<std::string> validate_hostname(std::string_view text);
AppResult<HostWorkspace> parse_host_workspace(std::string_view body, std::string_view requested);

}  // namespace larkspan::workspace::protocol
