#include "remote/host_methods.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstring>
#include <limits>

#include "base/config/files.hpp"
#include "base/config/paths.hpp"
#include "base/runtime/blocking.hpp"
#include "base/support/base64.hpp"
#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "base/support/unicode_case.hpp"
#include "base/support/version.hpp"
#include "codex/cli/discovery.hpp"
#include "proxy/usage/cost.hpp"
#include "remote/crypto.hpp"
#include "remote/method_filter.hpp"

namespace larkspan::remote {
namespace projects {
namespace {

constexpr std::int64_t kUnordered = std::numeric_limits<std::int64_t>::max();

std::int64_t order_key(const boost::json::object* object) {
  if (object == nullptr) return kUnordered;
  const auto* order = object->if_contains("order");
  if (order == nullptr) return kUnordered;
  if (order->is_int64()) return order->get_int64() < 0 ? kUnordered : order->get_int64();
  if (order->is_uint64())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(order->get_uint64(), kUnordered));
  return kUnordered;
}

/// The name in full Unicode lower case (missing counts as empty).
std::string lower_name(const boost::json::object* object) {
  if (object == nullptr) return {};
  const auto* name = object->if_contains("name");
  if (name == nullptr || !name->is_string()) return {};
  return unicode_case::lower(name->get_string());
}

std::vector<std::string> texts_of(const boost::json::value* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& item : value->get_array()) {
    if (item.is_string()) out.emplace_back(item.get_string());
  }
  return out;
}

}  // namespace

boost::json::object project_entry(std::string_view key, const boost::json::value& value,
                                  const std::vector<std::string>& pinned,
                                  const std::map<std::string, std::int64_t>& order) {
  const auto* object = value.if_object();
  std::string id(key);
  if (object != nullptr) {
    if (const auto* given = object->if_contains("id"); given && given->is_string()) id = given->get_string();
  }
  std::vector<std::string> roots = texts_of(object ? object->if_contains("rootPaths") : nullptr);
  std::string name;
  const auto* given_name = object ? object->if_contains("name") : nullptr;
  if (given_name != nullptr && given_name->is_string()) {
    name = given_name->get_string();
  } else if (!roots.empty()) {
    std::string root = roots.front();
    std::replace(root.begin(), root.end(), '\\', '/');
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const auto slash = root.rfind('/');
    std::string last = slash == std::string::npos ? root : root.substr(slash + 1);
    const bool drive_root =
        last.empty() || (last.size() == 2 && last[1] == ':' && slash == std::string::npos);
    name = drive_root ? roots.front() : text::lossy_utf8(last);
  } else {
    name = id;
  }
  boost::json::array root_array;
  for (auto& root : roots) root_array.emplace_back(root);
  boost::json::object entry;
  entry["id"] = id;
  entry["name"] = name;
  entry["rootPaths"] = std::move(root_array);
  entry["pinned"] = std::find(pinned.begin(), pinned.end(), id) != pinned.end();
  const auto position = order.find(id);
  entry["order"] = position == order.end() ? std::int64_t{-1} : position->second;
  return entry;
}

bool project_order_less(const boost::json::value& a, const boost::json::value& b) {
  const auto* left = a.if_object();
  const auto* right = b.if_object();
  auto pinned = [](const boost::json::object* o) {
    const auto* p = o ? o->if_contains("pinned") : nullptr;
    return p != nullptr && p->is_bool() && p->get_bool();
  };
  if (pinned(left) != pinned(right)) return pinned(left);
  const auto left_order = order_key(left);
  const auto right_order = order_key(right);
  if (left_order != right_order) return left_order < right_order;
  return lower_name(left) < lower_name(right);
}

boost::json::value list_projects(const boost::json::value& state) {
  boost::json::object result;
  result["projects"] = boost::json::array();
  result["assignments"] = boost::json::object();
  const auto* root = state.if_object();
  if (root == nullptr) return result;
  std::map<std::string, std::int64_t> order;
  std::int64_t position = 0;
  for (auto& id : texts_of(root->if_contains("project-order"))) order[id] = position++;
  const auto pinned = texts_of(root->if_contains("pinned-project-ids"));
  std::vector<boost::json::value> list;
  if (const auto* local = root->if_contains("local-projects"); local && local->is_object()) {
    for (const auto& member : local->get_object())
      list.emplace_back(project_entry(member.key(), member.value(), pinned, order));
  }
  std::stable_sort(list.begin(), list.end(), project_order_less);
  std::vector<std::string> listed_ids;
  for (const auto& project : list) {
    if (const auto* id = project.as_object().if_contains("id"); id && id->is_string())
      listed_ids.emplace_back(id->get_string());
  }
  boost::json::object assignments;
  if (const auto* given = root->if_contains("thread-project-assignments"); given && given->is_object()) {
    for (const auto& member : given->get_object()) {
      const auto* value = member.value().if_object();
      const auto* project = value ? value->if_contains("projectId") : nullptr;
      if (project == nullptr || !project->is_string()) continue;
      const std::string_view project_id = project->get_string();
      if (std::find(listed_ids.begin(), listed_ids.end(), project_id) == listed_ids.end()) continue;
      assignments[member.key()] = project_id;
    }
  }
  boost::json::array projects;
  for (auto& project : list) projects.push_back(std::move(project));
  result["projects"] = std::move(projects);
  result["assignments"] = std::move(assignments);
  return result;
}

boost::json::value read_desktop_state(const std::filesystem::path& codex_home) {
  const auto path = codex_home / ".codex-global-state.json";
  // The desktop's global state: projects and a few preferences.
  constexpr std::uint64_t kMaxDesktopStateBytes = 32 * 1024 * 1024;
  auto read = files::read_file(path, kMaxDesktopStateBytes);
  if (!read) {
    if (read.error().fault == files::ReadFault::Missing) return nullptr;
    spdlog::warn("[remote] 项目清单读不出来（{}）：{}", path.string(), read.error().message());
    return nullptr;
  }
  const std::string& bytes = *read;
  boost::system::error_code ec;
  auto value = json_read::parse(bytes, ec);
  if (ec) {
    spdlog::warn("[remote] 项目清单读不成 JSON（{}）：{}", path.string(), ec.message());
    return nullptr;
  }
  return value;
}

}  // namespace projects

namespace attachments {
namespace {

std::string_view extension_for(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  if (mime == "image/gif") return "gif";
  return {};
}

std::string stem_of(const boost::json::object& params) {
  std::string name = "image";
  if (const auto* given = params.if_contains("name"); given && given->is_string()) name = given->get_string();
  const auto cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  std::string kept;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_') kept.push_back(c);
    if (kept.size() == 64) break;
  }
  const auto dot = kept.rfind('.');
  if (dot == std::string::npos || dot == 0) return "image";
  return kept.substr(0, dot);
}

bool path_taken(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::filesystem::path root_dir() { return larkspan::config::get_app_config_dir() / "remote-attachments"; }

std::filesystem::path session_dir(const relay::ClientId& client) {
  return root_dir() / crypto::hex(std::string_view(reinterpret_cast<const char*>(client.data()), 8));
}

std::expected<boost::json::value, std::string> stage_image(const relay::ClientId& client,
                                                           const boost::json::value& params) {
  const auto* object = params.if_object();
  const auto* mime = object ? object->if_contains("mime") : nullptr;
  const std::string_view extension =
      mime && mime->is_string() ? extension_for(mime->get_string()) : std::string_view();
  if (extension.empty())
    return std::unexpected(std::string("only png, jpeg, webp and gif images are accepted"));
  const auto* data = object->if_contains("data");
  if (data == nullptr || !data->is_string()) return std::unexpected(std::string("missing image data"));
  auto bytes = base64::decode(data->get_string());
  if (!bytes || base64::encode(*bytes) != data->get_string()) {
    return std::unexpected(std::string("image data is not base64"));
  }
  if (bytes->empty()) return std::unexpected(std::string("image is empty"));
  if (bytes->size() > kMaxImageBytes) return std::unexpected(fmt::format("image exceeds {} MB", 6));
  const std::string stem = stem_of(*object);
  const auto folder = session_dir(client);
  if (auto made = ::larkspan::config::ensure_dir(folder); !made)
    return std::unexpected("could not create the attachment directory: " + made.error().source);
  std::string file_name = fmt::format("{}.{}", stem, extension);
  if (path_taken(folder / file_name)) {
    file_name.clear();
    for (int n = 2; n <= 999 && file_name.empty(); ++n) {
      std::string candidate = fmt::format("{}-{}.{}", stem, n, extension);
      if (!path_taken(folder / candidate)) file_name = std::move(candidate);
    }
    if (file_name.empty()) file_name = fmt::format("{}-{}.jpg", stem, proxy::usage::new_uuid_v4());
  }
  const auto path = folder / file_name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("could not write image: " + std::string(std::strerror(errno)));
  std::size_t done = 0;
  while (done < bytes->size()) {
    const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return std::unexpected("could not write image: " + std::string(std::strerror(code)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected("could not write image: " + std::string(std::strerror(errno)));
  boost::json::object result;
  result["path"] = text::lossy_utf8(path.string());
  result["name"] = file_name;
  return result;
}

void clear_all() {
  std::error_code ec;
  std::filesystem::remove_all(root_dir(), ec);
}

void remove_session_dir(const relay::ClientId& client) {
  std::error_code ec;
  std::filesystem::remove_all(session_dir(client), ec);
}

}  // namespace attachments

namespace relay {
namespace {

boost::json::value reply_with(const boost::json::value& id, const char* key, boost::json::value body) {
  boost::json::object reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply[key] = std::move(body);
  return reply;
}

boost::json::value error_reply(const boost::json::value& id, int code, std::string message) {
  boost::json::object error;
  error["code"] = code;
  error["message"] = std::move(message);
  return reply_with(id, "error", std::move(error));
}

}  // namespace

boost::asio::awaitable<boost::json::value> handle_local_method(std::string method, boost::json::value id,
                                                               boost::json::value params, ClientId client,
                                                               std::filesystem::path codex_home) {
  if (method == "larkspan/projects/list") {
    // Named values only inside co_await expressions: g++ 12 may destroy temporaries there twice.
    auto read_op =
        runtime::on_blocking_pool([codex_home] { return projects::read_desktop_state(codex_home); });
    auto state = co_await std::move(read_op);
    co_return reply_with(id, "result", projects::list_projects(state));
  }
  if (method == "larkspan/host/info") {
    auto locate_op =
        runtime::on_blocking_pool([codex_home] { return codex_cli::locate_codex_cli(codex_home); });
    auto located = co_await std::move(locate_op);
    boost::json::object info;
    info["codexVersion"] =
        located && !located->version.empty() ? boost::json::value(located->version) : nullptr;
    info["appVersion"] = version::current();
    info["platform"] = "linux";
    info["runtime"] = "own";
    info["policyDenied"] = method_filter::published_denied();
    co_return reply_with(id, "result", std::move(info));
  }
  if (method == "larkspan/attachments/stage") {
    auto stage_op = runtime::on_blocking_pool([client, params] {
      try {
        return attachments::stage_image(client, params);
      } catch (const std::exception& e) {
        return std::expected<boost::json::value, std::string>(
            std::unexpected("\x01" + std::string(e.what())));
      }
    });
    auto staged = co_await std::move(stage_op);
    if (staged) co_return reply_with(id, "result", std::move(*staged));
    if (staged.error().starts_with('\x01')) {
      co_return error_reply(id, -32603, fmt::format("could not stage image: {}", staged.error().substr(1)));
    }
    co_return error_reply(id, -32602, staged.error());
  }
  co_return error_reply(id, -32601, fmt::format("{} is not a host method", method));
}

}  // namespace relay
}  // namespace larkspan::remote
