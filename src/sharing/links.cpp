#include "sharing/links.hpp"

#include <spdlog/spdlog.h>

#include "sharing/state_files.hpp"

namespace larkspan::sharing {

std::mutex& links_lock() {
  static std::mutex lock;
  return lock;
}

SharingResult<void> check_links_readable(const std::filesystem::path& config_file) {
  auto read = read_json_file(path_in_dir(config_file, "links.json"), boost::json::object{});
  if (!read) return std::unexpected(read.error());
  return {};
}

SharingResult<void> record_link(const std::filesystem::path& config_file, const std::string& share_id,
                                const boost::json::value& link) {
  std::lock_guard lock(links_lock());
  const auto path = path_in_dir(config_file, "links.json");
  auto read = read_json_file(path, boost::json::object{});
  if (!read) return std::unexpected(read.error());
  if (!read->is_object()) *read = boost::json::object{};
  read->get_object()[share_id] = link;
  return save_state_file(path, *read);
}

SharingResult<void> replace_link_url(const std::filesystem::path& config_file, const std::string& share_id,
                                     const std::string& url) {
  std::lock_guard lock(links_lock());
  const auto path = path_in_dir(config_file, "links.json");
  auto read = read_json_file(path, boost::json::object{});
  if (!read) return std::unexpected(read.error());
  auto* all = read->if_object();
  if (all == nullptr) return {};
  auto* record = all->if_contains(share_id);
  if (record == nullptr || !record->is_object()) return {};
  record->get_object()["url"] = url;
  return save_state_file(path, *read);
}

}  // namespace larkspan::sharing

namespace larkspan::sharing {

bool json_truthy(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return false;
    case boost::json::kind::bool_:
      return value.get_bool();
    case boost::json::kind::int64:
      return value.get_int64() != 0;
    case boost::json::kind::uint64:
      return value.get_uint64() != 0;
    case boost::json::kind::double_:
      return value.get_double() != 0.0;
    case boost::json::kind::string:
      return !value.get_string().empty();
    default:
      return true;
  }
}

bool share_has_ended(const boost::json::value& share, double now) {
  const auto* object = share.if_object();
  if (object == nullptr) return false;
  if (const auto* revoked = object->if_contains("revoked"); revoked != nullptr && json_truthy(*revoked))
    return true;
  const auto* expires = object->if_contains("expiresAt");
  if (expires == nullptr || !expires->is_number()) return false;
  boost::system::error_code ec;
  const double at = expires->to_number<double>(ec);
  return !ec && now > at + 86'400'000.0;
}

bool link_full_access(const boost::json::value& links, std::string_view share_id) {
  const auto* all = links.if_object();
  const auto* link = all ? all->if_contains(share_id) : nullptr;
  if (link == nullptr || !link->is_object()) return false;
  const auto* full = link->get_object().if_contains("fullAccess");
  return full != nullptr && full->is_bool() && full->get_bool();
}

void merge_share_link(boost::json::value& share, const boost::json::value& links, double now,
                      std::vector<std::string>& ended) {
  auto* object = share.if_object();
  const auto* id = object ? object->if_contains("id") : nullptr;
  if (share_has_ended(share, now) && id != nullptr && id->is_string()) ended.emplace_back(id->get_string());
  if (id == nullptr || !id->is_string()) return;
  const std::string share_id(id->get_string());
  const auto* all = links.if_object();
  const auto* link = all ? all->if_contains(share_id) : nullptr;
  const auto* revoked = object->if_contains("revoked");
  if (auto url = link ? value_str(*link, "url") : std::nullopt;
      url && !(revoked != nullptr && json_truthy(*revoked))) {
    (*object)["url"] = *url;
  }
  if (link_full_access(links, share_id)) (*object)["fullAccess"] = true;
}

void prune_links(const std::filesystem::path& config_file, const std::vector<std::string>& share_ids) {
  std::lock_guard lock(links_lock());
  const auto path = path_in_dir(config_file, "links.json");
  auto read = read_json_file(path, boost::json::object{});
  if (!read || !read->is_object()) return;
  auto& all = read->get_object();
  bool removed = false;
  for (const auto& id : share_ids) removed = all.erase(id) > 0 || removed;
  for (auto& entry : all) {
    if (auto* link = entry.value().if_object()) removed = link->erase("sourceMessages") > 0 || removed;
  }
  if (!removed) return;
  if (auto saved = save_state_file(path, *read); !saved) {
    spdlog::warn("[sharing] could not prune the local links: {}", saved.error().message);
  }
}

}  // namespace larkspan::sharing
