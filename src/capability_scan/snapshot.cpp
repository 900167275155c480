#include "capability_scan/snapshot.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/config/paths.hpp"
#include "base/config/state_file.hpp"
#include "base/support/event_bus.hpp"
#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "proxy/forward/payload_shrink.hpp"
#include "proxy/model_routing/judge_calibration.hpp"

namespace larkspan::capability_scan {
namespace {

struct SnapshotCache {
  std::mutex mutex;
  bool loaded = false;
  Stored snapshot;
};

SnapshotCache& cache() {
  static SnapshotCache c;
  return c;
}

struct RunningChecks {
  std::mutex mutex;
  std::vector<std::string> names;
};

RunningChecks& running() {
  static RunningChecks r;
  return r;
}

// The snapshot holds a few hundred items; a file past this is not one the program wrote.
constexpr std::uint64_t kMaxSnapshotBytes = 16 * 1024 * 1024;

std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto read = config::read_state_file(path, kMaxSnapshotBytes);
  if (!read) {
    spdlog::warn("[capability-scan] {} 无法读取，按没有快照处理: {}", kSnapshotFileName,
                 read.error().message());
    return std::nullopt;
  }
  return std::move(*read);
}

// Every text of a value made valid UTF-8 (a path or a child's output may hold other bytes).
void repair_texts(boost::json::value& value) {
  if (auto* text = value.if_string()) {
    if (!text::is_valid_utf8(*text)) *text = text::lossy_utf8(*text);
  } else if (auto* array = value.if_array()) {
    for (auto& element : *array) repair_texts(element);
  } else if (auto* object = value.if_object()) {
    for (auto& member : *object) repair_texts(member.value());
  }
}

// The item with every text valid UTF-8; the item itself when nothing needed repair.
ScanItem with_valid_texts(ScanItem item) {
  auto value = record::to_value(item);
  const auto before = value;
  repair_texts(value);
  if (value == before) return item;
  if (auto repaired = record::from_value<ScanItem>(value)) return std::move(*repaired);
  return item;
}

// A snapshot that does not read whole as a record keeps each item that reads on its own.
std::optional<Stored> parse_item_by_item(std::string_view text) {
  boost::system::error_code ec;
  auto parsed = json_read::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec || !parsed.is_object()) return std::nullopt;
  const auto* items = parsed.get_object().if_contains("items");
  if (!items || !items->is_array()) return std::nullopt;
  Stored kept;
  for (const auto& element : items->get_array()) {
    if (auto item = record::from_value<ScanItem>(element)) kept.items.push_back(std::move(*item));
  }
  return kept;
}

void sort_by_id(std::vector<ScanItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const ScanItem& a, const ScanItem& b) { return a.id < b.id; });
}

}  // namespace

std::filesystem::path snapshot_path() { return config::get_app_config_dir() / kSnapshotFileName; }

record::ReadResult<Stored> parse_stored(std::string_view text) {
  // The tree parser takes one value with white space around it and nothing else.
  return record::from_text<Stored>(text);
}

Stored load_snapshot() {
  {
    std::lock_guard lock(cache().mutex);
    if (cache().loaded) return cache().snapshot;
  }
  Stored loaded;
  if (auto text = read_text(snapshot_path())) {
    const std::string readable = text::is_valid_utf8(*text) ? std::move(*text) : text::lossy_utf8(*text);
    if (auto parsed = parse_stored(readable)) {
      loaded = std::move(*parsed);
      sort_by_id(loaded.items);
    } else if (auto kept = parse_item_by_item(readable)) {
      spdlog::warn("[capability-scan] {} 有无法读取的条目，已保留其余 {} 条: {}", kSnapshotFileName,
                   kept->items.size(), parsed.error().text());
      loaded = std::move(*kept);
      sort_by_id(loaded.items);
    } else {
      spdlog::warn("[capability-scan] {} 解析失败，按没有快照处理: {}", kSnapshotFileName,
                   parsed.error().text());
    }
  }
  std::lock_guard lock(cache().mutex);
  // A merge may have stored newer items while the file was read: those win.
  if (cache().loaded) return cache().snapshot;
  cache().loaded = true;
  cache().snapshot = loaded;
  return loaded;
}

ScanView snapshot_with_state() {
  ScanView view;
  view.items = load_snapshot().items;
  view.running = running_checks();
  return view;
}

void record_items(std::string_view key, std::vector<ScanItem> items) {
  // Checks of one scan finish side by side: one merge at a time, or a later merge
  // would start from a copy without the earlier one's items.
  static std::mutex merging;
  std::lock_guard merge_lock(merging);
  Stored merged = load_snapshot();
  if (!key.empty() && key.back() == ':') {
    std::erase_if(merged.items, [key](const ScanItem& item) { return item.id.starts_with(key); });
  }
  for (auto& given : items) {
    ScanItem item = with_valid_texts(std::move(given));
    auto same = std::find_if(merged.items.begin(), merged.items.end(),
                             [&item](const ScanItem& stored) { return stored.id == item.id; });
    if (same != merged.items.end()) {
      *same = std::move(item);
    } else {
      merged.items.push_back(std::move(item));
    }
  }
  sort_by_id(merged.items);
  apply_learned_facts(merged);
  const auto text = record::to_pretty(merged);
  if (auto written = config::write_state_file(snapshot_path(), text); !written) {
    spdlog::warn("[capability-scan] 写快照失败（仅进程内保留）: {}", written.error().display());
  }
  std::lock_guard lock(cache().mutex);
  cache().loaded = true;
  cache().snapshot = std::move(merged);
}

void set_running(std::vector<std::string> names) {
  std::lock_guard lock(running().mutex);
  running().names = std::move(names);
}

void finish_running(std::string_view name) {
  std::lock_guard lock(running().mutex);
  auto& names = running().names;
  if (auto it = std::find(names.begin(), names.end(), name); it != names.end()) names.erase(it);
}

std::vector<std::string> running_checks() {
  std::lock_guard lock(running().mutex);
  return running().names;
}

void emit_updated() { emit_event("capability-scan-updated", record::to_value(snapshot_with_state())); }

std::int64_t now_unix_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void apply_learned_facts(const Stored& snapshot) {
  const auto now = now_unix_secs();
  for (const auto& item : snapshot.items) {
    if (const auto* calibration = std::get_if<Calibration>(&item.detail.facts)) {
      // The judge follows the latest calibration, whatever its age; an error changes nothing.
      using proxy::model_routing::JudgeUnavailableMark;
      if (calibration->verdict == CalibrationVerdict::Unreliable) {
        proxy::model_routing::set_judge_unavailable_mark(
            JudgeUnavailableMark{calibration->backend_key, item.checked_at});
      } else if (calibration->verdict != CalibrationVerdict::Error) {
        proxy::model_routing::set_judge_unavailable_mark(std::nullopt);
      }
      continue;
    }
    const auto* facts = std::get_if<gateway::Facts>(&item.detail.facts);
    if (facts == nullptr || facts->image_relay) continue;
    const auto remaining = item.checked_at + kMeasurementLifetimeSecs - now;
    if (remaining <= 0) continue;
    const auto& limit = facts->body_limit;
    if (limit.rejected_bytes) {
      proxy::payload_shrink::remember_limit_for(facts->provider_id, *limit.rejected_bytes,
                                                std::chrono::seconds(remaining));
      continue;
    }
    std::optional<std::uint64_t> largest;
    for (const auto& rung : limit.rungs) {
      if (rung.status != 0 && rung.status != 413 && (!largest || rung.size > *largest)) largest = rung.size;
    }
    if (largest) proxy::payload_shrink::clear_learned_limit(facts->provider_id, *largest);
  }
}

void reset_for_tests() {
  {
    std::lock_guard lock(cache().mutex);
    cache().loaded = false;
    cache().snapshot = {};
  }
  set_running({});
}

}  // namespace larkspan::capability_scan
