// The answer readers of a sync round and of the host-workspace lookup.
#include <spdlog/spdlog.h>

#include <cstring>
#include <limits>

#include "base/support/text.hpp"
#include "workspace/protocol/json_access.hpp"
#include "workspace/protocol/protocol.hpp"
#include "workspace/service/text_rules.hpp"

namespace larkspan::workspace::protocol {
namespace {

using detail::has_control;
using detail::member;

bool is_policy_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '_' || c == '-'))
      return false;
  }
  return true;
}

/// The API key rule: the first string under the three names decides.
std::optional<std::string> api_key_of(const boost::json::value& object) {
  for (std::string_view name : {"apiKey", "api_key", "key"}) {
    const auto* v = member(object, name);
    if (!v || !v->is_string()) continue;
    const auto trimmed = service::trim_unicode(v->get_string());
    if (trimmed.empty() || trimmed.size() > 8192 || has_control(trimmed)) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

std::vector<std::string> root_paths_of(const boost::json::value& object) {
  std::vector<std::string> candidates;
  for (std::string_view name : {"rootPaths", "root_paths", "roots", "cwd"}) {
    const auto* v = member(object, name);
    if (!v) continue;
    if (v->is_string()) {
      const boost::json::value holder = boost::json::object{{"v", *v}};
      if (auto text = first_plain_text(holder, {"v"})) {
        candidates.push_back(std::move(*text));
        break;
      }
      continue;
    }
    if (v->is_array()) {
      for (const auto& element : v->get_array()) {
        if (candidates.size() >= 16) break;
        if (!element.is_string()) continue;
        const boost::json::value holder = boost::json::object{{"v", element}};
        if (auto text = first_plain_text(holder, {"v"})) candidates.push_back(std::move(*text));
      }
      break;
    }
  }
  std::vector<std::string> kept;
  for (auto& candidate : candidates)
    if (is_plain_local_folder(candidate)) kept.push_back(std::move(candidate));
  if (kept.size() < candidates.size())
    spdlog::warn("[workspace] ignored {} project folder(s) that are not plain local folders",
                 candidates.size() - kept.size());
  return kept;
}

}  // namespace

StoredChannel::~StoredChannel() {
  volatile char* key = api_key.data();
  for (std::size_t i = 0; i < api_key.size(); ++i) key[i] = 0;
}

AppResult<WorkspaceConfig> parse_config_response(std::string_view body) {
  auto parsed = parse_json_response(body);
  if (!parsed) return fail(std::move(parsed.error()));
  const auto& answer = unwrap_data(*parsed);
  WorkspaceConfig config;
  if (!answer.is_object()) return config;
  const boost::json::value* policy = member(answer, "policy");
  if (!policy) policy = member(answer, "runtimePolicy");
  if (policy && policy->is_object()) {
    std::size_t kept = 0;
    for (const auto& [key, value] : policy->get_object()) {
      if (kept >= 64) break;
      if (!is_policy_key(key)) continue;
      config.policy[std::string(key)] = value;
      ++kept;
    }
  }
  const boost::json::value* unified = member(answer, "unifiedConfig");
  if (!unified) unified = member(answer, "unified_config");
  if (unified) {
    config.copy = first_flag(*unified, {"copy", "copyEnabled", "copy_enabled", "allowCopy"});
    auto size = first_u64(*unified, {"codeFontSize", "code_font_size"});
    if (size && *size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      config.code_font_size = size;
  }
  if (const auto* features = member(answer, "features"); features && features->is_object()) {
    for (const auto& [key, value] : features->get_object())
      if (value.is_bool()) config.features[std::string(key)] = value.get_bool();
    config.voice = first_flag(*features, {"voice", "voiceEnabled", "voice_enabled"});
    config.image_generation = first_flag(*features, {"image_generation", "imageGeneration",
                                                     "imageGenerationEnabled", "image_generation_enabled"});
  }
  config.policy_revision = first_u64(answer, {"policyRevision", "policy_revision"});
  return config;
}

std::optional<StoredChannel> parse_channel(const boost::json::value& value) {
  if (!value.is_object()) return std::nullopt;
  StoredChannel channel;
  auto id = first_plain_text(value, {"id", "channelId", "channel_id"});
  if (!id) return std::nullopt;
  auto base_url = first_plain_text(value, {"baseUrl", "base_url", "url"});
  if (!base_url || !is_allowed_endpoint_url(*base_url)) return std::nullopt;
  auto key = api_key_of(value);
  if (!key) return std::nullopt;
  channel.id = std::move(*id);
  channel.name = first_plain_text(value, {"name", "displayName", "display_name"}).value_or(channel.id);
  channel.base_url = std::move(*base_url);
  channel.api_key = std::move(*key);
  channel.model = first_plain_text(value, {"model", "defaultModel", "default_model"}).value_or("gpt-5");
  channel.api_format = first_plain_text(value, {"apiFormat", "api_format"}).value_or("openai_responses");
  channel.active = first_flag(value, {"active", "enabled"}).value_or(true);
  channel.primary = first_flag(value, {"primary", "default", "isDefault"}).value_or(false);
  return channel;
}

AppResult<std::vector<StoredChannel>> parse_channels(std::string_view body) {
  auto parsed = parse_json_response(body);
  if (!parsed) return fail(std::move(parsed.error()));
  std::vector<StoredChannel> out;
  for (const auto* element : find_list(*parsed, {"channels", "data"})) {
    if (out.size() >= kListCap) break;
    auto channel = parse_channel(*element);
    if (!channel || channel->api_format == "velltrix_orvane") continue;
    out.push_back(std::move(*channel));
  }
  return out;
}

AppResult<std::vector<StoredChannel>> parse_decision_services(std::string_view body) {
  auto parsed = parse_json_response(body);
  if (!parsed) return fail(std::move(parsed.error()));
  const auto& answer = unwrap_data(*parsed);
  std::vector<StoredChannel> out;
  for (std::string_view name : {"decisionServices", "decision_services"}) {
    const auto* list = member(answer, name);
    if (!list || !list->is_array()) continue;
    std::size_t seen = 0;
    for (const auto& element : list->get_array()) {
      if (seen++ >= kListCap) break;
      auto channel = parse_channel(element);
      if (channel && channel->api_format == "velltrix_orvane") out.push_back(std::move(*channel));
    }
    break;
  }
  return out;
}

std::optional<WorkspaceProject> parse_project(const boost::json::value& value) {
  if (!value.is_object()) return std::nullopt;
  if (first_flag(value, {"canUse", "can_use"}) == false) return std::nullopt;
  auto id = first_plain_text(value, {"id", "projectId", "project_id"});
  if (!id) return std::nullopt;
  WorkspaceProject project;
  project.id = std::move(*id);
  project.name = first_plain_text(value, {"name", "title", "displayName"}).value_or(project.id);
  project.root_paths = root_paths_of(value);
  project.memory = first_text(value, {"memory", "projectMemory", "project_memory"});
  return project;
}

AppResult<std::vector<WorkspaceProject>> parse_projects(std::string_view body) {
  auto parsed = parse_json_response(body);
  if (!parsed) return fail(std::move(parsed.error()));
  std::vector<WorkspaceProject> out;
  for (const auto* element : find_list(*parsed, {"projects", "data"})) {
    if (out.size() >= kListCap) break;
    if (auto project = parse_project(*element)) out.push_back(std::move(*project));
  }
  return out;
}

AppResult<std::vector<WorkspaceCommand>> parse_commands(std::string_view body) {
  auto parsed = parse_json_response(body);
  if (!parsed) return fail(std::move(parsed.error()));
  std::vector<WorkspaceCommand> out;
  for (const auto* element : find_list(*parsed, {"commands", "pendingCommands", "data"})) {
    if (out.size() >= kListCap) break;
    auto id = first_plain_text(*element, {"id", "commandId", "command_id"});
    auto type = first_plain_text(*element, {"type", "kind", "command", "commandType", "command_type"});
    if (!id || !type) continue;
    WorkspaceCommand command{std::move(*id), std::move(*type), std::nullopt};
    if (const auto* payload = member(*element, "payload"); payload && payload->is_object())
      command.payload = *payload;
    out.push_back(std::move(command));
  }
  return out;
}

bool is_launch_command(const WorkspaceCommand& command) {
  return text::ascii_iequals(command.type, "project.launch");
}

bool is_reclaim_command(const WorkspaceCommand& command) {
  const std::string type = text::ascii_lower(command.type);
  return type == "device_reclaim" || type == "devicereclaim" || type == "reclaim";
}

AppResult<HostWorkspace> parse_host_workspace(std::string_view body, std::string_view requested) {
  auto parsed = parse_json_response(body);
  if (!parsed) return fail(std::move(parsed.error()));
  const auto& answer = unwrap_data(*parsed);
  static const boost::json::value kEmpty = boost::json::object();
  const boost::json::value* workspace = member(answer, "workspace");
  if (!workspace || !workspace->is_object()) workspace = &kEmpty;
  HostWorkspace out;
  auto hostname = first_plain_text(answer, {"hostname", "host"});
  if (!hostname) hostname = service::cut_chars(text::ascii_lower(service::trim_unicode(requested)), 120);
  if (hostname->empty()) return fail(AppError::msg("host-workspace response is missing a hostname"));
  out.hostname = std::move(*hostname);
  out.workspace_id = first_plain_text(answer, {"workspaceId", "workspace_id", "id"});
  if (!out.workspace_id) out.workspace_id = first_short_text(*workspace, {"id", "workspaceId"});
  out.workspace_name = first_plain_text(answer, {"workspaceName", "workspace_name", "name"});
  if (!out.workspace_name)
    out.workspace_name = first_short_text(*workspace, {"name", "displayName", "display_name"});
  auto login = first_plain_text(answer, {"loginOrigin", "login_origin", "controlPlaneOrigin"});
  if (login && is_allowed_endpoint_url(*login)) out.login_origin = std::move(login);
  return out;
}

}  // namespace larkspan::workspace::protocol

namespace larkspan::workspace::protocol {

AppResult<MemorySyncAnswer> parse_memory_sync(std::string_view body) {
  auto parsed = parse_json_response(body);
  if (!parsed) return fail(std::move(parsed.error()));
  const auto& answer = unwrap_data(*parsed);
  MemorySyncAnswer out;
  for (const auto* element : find_list(answer, {"items", "memories", "assets", "entries"})) {
    auto client_id = first_plain_text(*element, {"clientId", "client_id"});
    if (client_id)
      if (auto revision = first_u64(*element, {"revision"})) out.acknowledged[*client_id] = *revision;
    if (first_flag(*element, {"deleted"}).value_or(false) || out.items.size() >= kListCap) continue;
    auto kind_text = first_plain_text(*element, {"kind", "type"});
    auto kind = kind_text ? parse_document_kind(*kind_text) : std::nullopt;
    if (!kind) continue;
    auto item = parse_memory_item(*element, *kind);
    if (!item) continue;
    if (client_id) item->client_id = *client_id;
    out.items.push_back(std::move(*item));
  }
  out.revision = first_u64(answer, {"revision", "syncRevision", "policyRevision"});
  return out;
}

}  // namespace larkspan::workspace::protocol
