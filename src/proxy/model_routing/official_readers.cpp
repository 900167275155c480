#include "proxy/model_routing/official_readers.hpp"

#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"
#include "proxy/model_routing/served_cache.hpp"

namespace larkspan::proxy::model_routing {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kCodexCacheFile = "models_cache.json";

struct CodexFileMemo {
  std::mutex mutex;
  std::optional<fs::path> path;
  fs::file_time_type modified;
  std::uintmax_t size = 0;
  std::vector<std::string> slugs;
};

CodexFileMemo& codex_file_memo() {
  static CodexFileMemo memo;
  return memo;
}

fs::path codex_cache_path() { return codex_config::get_codex_config_dir() / kCodexCacheFile; }

const json::array* models_of(const json::value& body) {
  const auto* o = body.if_object();
  const auto* models = o ? o->if_contains("models") : nullptr;
  return models ? models->if_array() : nullptr;
}

/// A `priority` of 1000 or more marks an entry this program appended.
bool appended_priority(const json::object& model) {
  const auto* p = model.if_contains("priority");
  if (!p) return false;
  if (p->is_int64()) return p->get_int64() >= 1000;
  if (p->is_uint64()) return p->get_uint64() >= 1000;
  return false;
}

std::vector<std::string> slugs_from_codex_file(const fs::path& path, std::uintmax_t size) {
  std::vector<std::string> slugs;
  if (size > kMaxCatalogBytes) {
    spdlog::debug("[models] 忽略过大的 {}（{} 字节），官方 slug 集按空处理", kCodexCacheFile, size);
    return slugs;
  }
  auto bytes = codex_config::read_file_bytes(path, kMaxCatalogBytes);
  if (!bytes) {
    spdlog::debug("[models] 读取 {} 失败，官方 slug 集按空处理: {}", kCodexCacheFile,
                  bytes.error().display());
    return slugs;
  }
  boost::system::error_code ec;
  auto value = json_read::parse(*bytes, ec);
  if (ec) {
    spdlog::debug("[models] {} 解析失败，官方 slug 集按空处理: {}", kCodexCacheFile, ec.message());
    return slugs;
  }
  if (const auto* models = models_of(value)) {
    for (const auto& m : *models) {
      const auto* o = m.if_object();
      if (!o) continue;
      const auto* slug = o->if_contains("slug");
      if (!slug || !slug->is_string()) continue;
      const std::string_view s = slug->get_string();
      if (s == "auto-delegation" || s == "quorvel-auto" || appended_priority(*o)) continue;
      slugs.emplace_back(s);
    }
  }
  if (slugs.empty())
    spdlog::debug("[models] {} 没有可用的 models[].slug，官方 slug 集按空处理", kCodexCacheFile);
  return slugs;
}

}  // namespace

std::optional<std::string> model_slug(const json::value& model) {
  const auto* o = model.if_object();
  const auto* slug = o ? o->if_contains("slug") : nullptr;
  if (!slug || !slug->is_string()) return std::nullopt;
  return std::string(slug->get_string());
}

std::vector<std::string> official_slug_set(std::string_view connection_id) {
  if (auto served = served_entry_for_connection(connection_id)) {
    std::vector<std::string> slugs;
    if (const auto* models = models_of(served->body)) {
      for (const auto& m : *models) {
        if (auto s = model_slug(m)) slugs.push_back(std::move(*s));
      }
    }
    if (!slugs.empty()) return slugs;
  }
  const fs::path path = codex_cache_path();
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return {};
  const auto modified = fs::last_write_time(path, ec);
  if (ec) return {};
  auto& memo = codex_file_memo();
  {
    std::lock_guard guard(memo.mutex);
    if (memo.path && *memo.path == path && memo.modified == modified && memo.size == size) return memo.slugs;
  }
  auto slugs = slugs_from_codex_file(path, size);
  std::lock_guard guard(memo.mutex);
  memo.path = path;
  memo.modified = modified;
  memo.size = size;
  memo.slugs = slugs;
  return slugs;
}

std::vector<json::value> official_models(std::string_view connection_id) {
  if (auto served = served_entry_for_connection(connection_id)) {
    const auto* models = models_of(served->body);
    if (!models) return {};
    return {models->begin(), models->end()};
  }
  const fs::path path = codex_cache_path();
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kMaxCatalogBytes) return {};
  auto bytes = codex_config::read_file_bytes(path, kMaxCatalogBytes);
  if (!bytes) return {};
  boost::system::error_code pec;
  auto value = json_read::parse(*bytes, pec);
  if (pec) return {};
  const auto* models = models_of(value);
  if (!models) return {};
  return {models->begin(), models->end()};
}

std::map<std::string, std::vector<std::string>> official_reasoning_levels(std::string_view connection_id) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& m : official_models(connection_id)) {
    auto slug = model_slug(m);
    if (!slug) continue;
    std::vector<std::string> efforts;
    if (const auto* levels = m.get_object().if_contains("supported_reasoning_levels");
        levels && levels->is_array()) {
      for (const auto& level : levels->get_array()) {
        const auto* lo = level.if_object();
        const auto* effort = lo ? lo->if_contains("effort") : nullptr;
        if (effort && effort->is_string()) efforts.emplace_back(effort->get_string());
      }
    }
    out[*slug] = std::move(efforts);
  }
  return out;
}

std::map<std::string, std::vector<json::value>> official_tool_profiles(std::string_view connection_id) {
  std::map<std::string, std::vector<json::value>> out;
  for (const auto& m : official_models(connection_id)) {
    auto slug = model_slug(m);
    if (!slug) continue;
    const auto& o = m.get_object();
    std::vector<json::value> profile;
    for (std::string_view key : {"use_responses_lite", "tool_mode", "shell_type", "apply_patch_tool_type"}) {
      const auto* v = o.if_contains(key);
      profile.push_back(v ? *v : json::value(nullptr));
    }
    out[text::ascii_lower(*slug)] = std::move(profile);
  }
  return out;
}

void clear_codex_file_memo() {
  auto& memo = codex_file_memo();
  std::lock_guard guard(memo.mutex);
  memo.path.reset();
  memo.slugs.clear();
}

}  // namespace larkspan::proxy::model_routing
