#include "sharing/links.hpp"

#include "sharing/state_files.hpp"

namespace larkspan::sharing::service {

std::mutex& links_lock() {
  static std::mutex lock;
  return lock;
}

SharingResult<void> check_links_readable(const std::filesystem::path& config_file) {
  auto read = config::read_json_file(config::path_in_dir(config_file, "links.json"), boost::json::object{});
  if (!read) return std::unexpected(read.error());
  return {};
}

SharingResult<void> replace_link_url(const std::filesystem::path& config_file, const std::string& share_id,
                                     const std::string& url) {
  std::lock_guard lock(links_lock());
  const auto path = config::path_in_dir(config_file, "links.json");
  auto read = config::read_json_file(path, boost::json::object{});
  if (!read) return std::unexpected(read.error());
  auto* all = read->if_object();
  if (all == nullptr) return {};
  auto* record = all->if_contains(share_id);
  if (record == nullptr || !record->is_object()) return {};
  record->get_object()["url"] = url;
  return config::save_state_file(path, *read);
}

}  // namespace larkspan::sharing::service
