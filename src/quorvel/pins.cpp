#include "quorvel/pins.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <mutex>

#include "base/support/json_text.hpp"
#include "base/support/record.hpp"
#include "database/dao/settings.hpp"

namespace larkspan::quorvel {

namespace json = boost::json;

namespace {

std::mutex& pin_write_lock() {
  static std::mutex lock;
  return lock;
}

struct LockEntry {
  std::shared_ptr<TaskLock> lock;
  std::chrono::steady_clock::time_point last_use;
};

struct LockTable {
  std::mutex mutex;
  std::map<std::string, LockEntry, std::less<>> entries;
};

LockTable& lock_table() {
  static auto* table = new LockTable();
  return *table;
}

std::optional<StoredPin> stored_pin_of(const record::Node& node) {
  if (node.kind != record::Node::Kind::Array || node.items.size() != 3) return std::nullopt;
  const auto& at = node.items[0];
  const auto& task = node.items[1];
  StoredPin out;
  if (at.kind == record::Node::Kind::Int) {
    out.at = at.int_value;
  } else if (at.kind == record::Node::Kind::Uint && at.uint_value <= static_cast<std::uint64_t>(INT64_MAX)) {
    out.at = static_cast<std::int64_t>(at.uint_value);
  } else {
    return std::nullopt;
  }
  if (task.kind != record::Node::Kind::String) return std::nullopt;
  out.pin.task_key = task.string;
  auto selection = record::from_node<ModelSelection>(node.items[2]);
  if (!selection) return std::nullopt;
  out.pin.selection = std::move(*selection);
  return out;
}

}  // namespace

std::optional<std::vector<std::pair<std::string, StoredPin>>> parse_execution_pins(std::string_view text) {
  auto tree = record::parse_tree(text);
  if (!tree || tree->kind != record::Node::Kind::Object) return std::nullopt;
  std::vector<std::pair<std::string, StoredPin>> out;
  for (const auto& member : tree->members) {
    auto pin = stored_pin_of(member.value);
    if (!pin) return std::nullopt;
    // A repeated key keeps its later value at its first place.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == member.key; });
    if (it != out.end()) {
      it->second = std::move(*pin);
    } else {
      out.emplace_back(member.key, std::move(*pin));
    }
  }
  return out;
}

std::string write_execution_pins(const std::vector<std::pair<std::string, StoredPin>>& pins) {
  json::object o;
  for (const auto& [key, stored] : pins) {
    json::array entry;
    entry.emplace_back(stored.at);
    entry.emplace_back(stored.pin.task_key);
    entry.push_back(record::to_value(stored.pin.selection));
    o[key] = std::move(entry);
  }
  return json_text::compact(o);
}

std::optional<ExecutionPin> load_execution_pin(database::Database& db, std::string_view pin_key) {
  auto stored = database::dao::settings::get_setting(db, kExecutionPinsKey);
  if (!stored || !*stored) return std::nullopt;
  auto pins = parse_execution_pins(**stored);
  if (!pins) return std::nullopt;
  for (auto& [key, value] : *pins) {
    if (key == pin_key) return std::move(value.pin);
  }
  return std::nullopt;
}

void save_execution_pin(database::Database& db, std::string_view pin_key, const ExecutionPin& pin,
                        std::int64_t now) {
  std::lock_guard lock(pin_write_lock());
  std::vector<std::pair<std::string, StoredPin>> pins;
  if (auto stored = database::dao::settings::get_setting(db, kExecutionPinsKey); stored && *stored) {
    pins = parse_execution_pins(**stored).value_or(decltype(pins){});
  }
  auto it = std::find_if(pins.begin(), pins.end(), [&](const auto& e) { return e.first == pin_key; });
  if (it == pins.end() && pins.size() > kPinLimit - 1) {
    auto oldest = std::min_element(pins.begin(), pins.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    pins.erase(oldest);
    it = pins.end();
  }
  if (it != pins.end()) {
    it->second = StoredPin{now, pin};
  } else {
    pins.emplace_back(std::string(pin_key), StoredPin{now, pin});
  }
  if (auto written = database::dao::settings::set_setting(db, kExecutionPinsKey, write_execution_pins(pins));
      !written) {
    spdlog::warn("[Quorvel] Could not persist execution model: {}", written.error().display());
  }
}

std::shared_ptr<TaskLock> task_lock(const std::string& pin_key) {
  auto& table = lock_table();
  std::lock_guard guard(table.mutex);
  const auto now = std::chrono::steady_clock::now();
  auto it = table.entries.find(pin_key);
  if (it == table.entries.end()) {
    if (table.entries.size() > kPinLimit - 1) {
      auto oldest = std::min_element(
          table.entries.begin(), table.entries.end(),
          [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
      table.entries.erase(oldest);
    }
    it = table.entries.emplace(pin_key, LockEntry{std::make_shared<TaskLock>(), now}).first;
  }
  it->second.last_use = now;
  return it->second.lock;
}

std::size_t task_lock_count() {
  auto& table = lock_table();
  std::lock_guard guard(table.mutex);
  return table.entries.size();
}

}  // namespace larkspan::quorvel
