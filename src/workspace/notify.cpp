// The new-content notice.
#include "workspace/notify.hpp"

#include <spdlog/spdlog.h>

#include <set>

#include "base/config/state_file.hpp"
#include "base/support/event_bus.hpp"
#include "base/support/record.hpp"
#include "platform/notifications.hpp"
#include "proxy/core/ui_language.hpp"
#include "workspace/launch/launch.hpp"
#include "workspace/receive/receive.hpp"

namespace larkspan::workspace::notify {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMaxNotifiedBytes = 16ull * 1024 * 1024;

struct WaitingItem {
  std::string key;
  std::string name;
};

struct LanguageTexts {
  std::string_view separator;
  std::string_view suffix_before;
  std::string_view suffix_after;
  bool counts_all;
  std::string_view title;
  std::string_view body_after;
};

LanguageTexts texts_for(std::string_view language) {
  if (language == "en")
    return {", ", " and ", " more", false, "New workspace content", ". Please open Larkspan to review it."};
  if (language == "ja")
    return {"、",
            " ほか ",
            " 件",
            false,
            "ワークスペースに新しい内容があります",
            "。Larkspan を開いてご確認ください。"};
  if (language == "zh-TW") return {"、", " 等 ", " 項", true, "工作區有新內容", "。請開啟 Larkspan 查看。"};
  return {"、", " 等 ", " 项", true, "工作区有新内容", "。请打开 Larkspan 查看。"};
}

std::vector<WaitingItem> waiting_items(const fs::path& data_dir) {
  std::vector<WaitingItem> items;
  {
    std::lock_guard lock(receive::inbox_lock());
    const auto inbox = receive::load_inbox(data_dir);
    for (const auto& [id, project] : inbox.projects) items.push_back({"project:" + id, project.name});
    for (const auto& [id, thread] : inbox.threads) {
      if (id.starts_with("launch-")) continue;
      items.push_back({"thread:" + id, receive::display_name(thread)});
    }
  }
  for (const auto& view : launch::list_launches(data_dir))
    items.push_back({"launch:" + view.id, view.project_name});
  return items;
}

std::set<std::string> announced_keys(const fs::path& data_dir) {
  auto text = config::read_state_bytes(data_dir / kNotifiedFileName, kMaxNotifiedBytes);
  if (!text) return {};
  auto keys = record::from_text<std::vector<std::string>>(*text);
  if (!keys) return {};
  return {keys->begin(), keys->end()};
}

}  // namespace

std::pair<std::string, std::string> notice_text(std::string_view language,
                                                const std::vector<std::string>& names) {
  const auto texts = texts_for(language);
  std::string list;
  for (std::size_t i = 0; i < names.size() && i < 3; ++i) {
    if (i > 0) list += texts.separator;
    list += names[i];
  }
  if (names.size() > 3) {
    const std::size_t count = texts.counts_all ? names.size() : names.size() - 3;
    list += std::string(texts.suffix_before) + std::to_string(count) + std::string(texts.suffix_after);
  }
  return {std::string(texts.title), list + std::string(texts.body_after)};
}

void notify_new_content(const fs::path& data_dir) {
  const auto items = waiting_items(data_dir);
  const auto announced = announced_keys(data_dir);
  std::set<std::string> current;
  std::vector<std::string> new_names;
  for (const auto& item : items) {
    if (!current.insert(item.key).second) continue;
    if (!announced.contains(item.key)) new_names.push_back(item.name);
  }
  if (current != announced) {
    const std::vector<std::string> keys(current.begin(), current.end());
    if (auto written = config::write_state_file(data_dir / kNotifiedFileName, record::to_compact(keys));
        !written)
      spdlog::warn("workspace notice state not saved: {}", written.error().display());
  }
  if (new_names.empty()) return;
  emit_event("workspace-notice", boost::json::value(nullptr));
  const auto [title, body] = notice_text(proxy::core::current_ui_language(), new_names);
  if (auto shown = platform::show_notification(title, body, ""); !shown)
    spdlog::debug("workspace notification not shown: {}", shown.error().display());
}

}  // namespace larkspan::workspace::notify
