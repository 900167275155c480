#include "proxy/endpoints/mirror_cache.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <mutex>
#include <system_error>

#include "base/config/files.hpp"
#include "base/config/paths.hpp"
#include "base/config/state_file.hpp"
#include "base/support/json_text.hpp"
#include "proxy/model_routing/served_cache.hpp"

namespace larkspan::proxy::endpoints {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMirrorFile = "models-mirror-cache.json";

struct MirrorSlot {
  std::mutex mutex;
  std::optional<MirrorCache> cache;
};

MirrorSlot& mirror_slot() {
  static MirrorSlot slot;
  return slot;
}

}  // namespace

fs::path mirror_cache_path() { return config::get_app_config_dir() / kMirrorFile; }

std::optional<MirrorCache> load_mirror_cache() {
  auto& slot = mirror_slot();
  {
    std::lock_guard guard(slot.mutex);
    if (slot.cache) return slot.cache;
  }
  const fs::path path = mirror_cache_path();
  auto read = config::read_state_bytes(path, model_routing::kMaxCatalogBytes);
  if (!read) {
    if (read.error().fault == files::ReadFault::TooLarge) {
      std::error_code ec;
      const auto size = fs::file_size(path, ec);
      spdlog::debug("[models] 忽略过大的 {}（{} 字节）", kMirrorFile,
                    ec ? model_routing::kMaxCatalogBytes + 1 : size);
    } else if (read.error().fault != files::ReadFault::Missing) {
      spdlog::debug("[models] 忽略 {}: {}", kMirrorFile, read.error().message());
    }
    return std::nullopt;
  }
  const std::string& bytes = *read;
  auto parsed = record::from_text<MirrorCache>(bytes);
  if (!parsed) {
    spdlog::debug("[models] {} 解析失败，忽略: {}", kMirrorFile, parsed.error().text());
    return std::nullopt;
  }
  std::lock_guard guard(slot.mutex);
  slot.cache = *parsed;
  return std::move(*parsed);
}

void save_mirror_cache(const MirrorCache& cache) {
  const std::string text = json_text::compact(record::to_value(cache));
  if (auto written = config::write_state_file(mirror_cache_path(), text); !written) {
    spdlog::warn("[models] 写镜像目录缓存失败（仅进程内保留）: {}", written.error().display());
  }
  auto& slot = mirror_slot();
  std::lock_guard guard(slot.mutex);
  slot.cache = cache;
}

void clear_mirror_slot() {
  auto& slot = mirror_slot();
  std::lock_guard guard(slot.mutex);
  slot.cache.reset();
}

}  // namespace larkspan::proxy::endpoints
