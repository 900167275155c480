/*
 * Turns one string in the shell's JSON store into the data folder override: the file is read and
 * parsed, and the value is trimmed, expanded for the home folder and checked for existence before
 * the result is installed. Every way of finding no usable folder ends in nullopt, which is
 * installed too, so a later call replaces what an earlier one set.
 */
#include "app/app_store.hpp"

#include <spdlog/spdlog.h>

#include "base/config/files.hpp"
#include "base/config/paths.hpp"
#include "base/support/record_node.hpp"
#include "base/support/text.hpp"
#include "platform/shell_dirs.hpp"

namespace larkspan::app {
namespace {

constexpr std::string_view kOverrideKey = "app_config_dir_override";

std::optional<std::filesystem::path> read_override() {
  const auto store = platform::shell_config_dir() / "app_paths.json";
  // One folder path: the store is tiny. Its folder is the shell's own, so no link is followed there.
  constexpr std::uint64_t kMaxStoreBytes = 1024 * 1024;
  auto text = files::read_file_below(platform::shell_config_dir(), store, kMaxStoreBytes);
  if (!text && text.error().fault == files::ReadFault::Missing) return std::nullopt;  // an empty store
  if (!text) {
    spdlog::warn("无法创建 Store: {}", text.error().message());
    return std::nullopt;
  }
  auto parsed = record::parse_value(*text);
  if (!parsed || !parsed->is_object()) {
    spdlog::warn("无法创建 Store: {}", parsed ? std::string("not a JSON object") : parsed.error().text());
    return std::nullopt;
  }
  const auto* value = parsed->as_object().if_contains(kOverrideKey);
  // An absent key is the ordinary unset state and stays silent, unlike a value of the wrong type.
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) {
    spdlog::warn("Store 中的 {} 类型不正确，应为字符串", kOverrideKey);
    return std::nullopt;
  }
  const std::string_view raw = text::trim(std::string_view(value->get_string()));
  if (raw.empty()) return std::nullopt;
  std::filesystem::path path;
  if (raw == "~") {
    path = config::get_home_dir();
  } else if (raw.starts_with("~/") || raw.starts_with("~\\")) {
    // The separator is dropped with the tilde: "~/data" leaves "data". With the slash kept, the
    // path operator would take "/data" as absolute and discard the home folder.
    path = config::get_home_dir() / std::string(raw.substr(2));
  } else {
    path = std::string(raw);
  }
  // The error_code overload does not throw on a file system error; a check that fails counts as
  // not existing.
  if (std::error_code ec; !std::filesystem::exists(path, ec)) {
    spdlog::warn("Store 中配置的 app_config_dir 不存在: {}\n将使用默认路径。", path.string());
    return std::nullopt;
  }
  spdlog::info("使用 Store 中的 app_config_dir: {}", path.string());
  return path;
}

}  // namespace

std::optional<std::filesystem::path> apply_app_config_dir_override() {
  auto path = read_override();
  config::set_app_config_dir_override(path);
  return path;
}

}  // namespace larkspan::app
