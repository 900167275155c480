#include "codex/models/model_selection.hpp"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <system_error>

#include "base/config/files.hpp"
#include "base/config/json_file.hpp"
#include "base/config/paths.hpp"
#include "base/config/state_file.hpp"
#include "base/support/json_text.hpp"
#include "base/support/record.hpp"

namespace larkspan::codex_models {

namespace fs = std::filesystem;

fs::path get_model_selection_path() { return config::get_app_config_dir() / kModelSelectionFileName; }

namespace {

/// The stored form: keys matched exactly, optional members written as null.
struct StoredSelection {
  std::string provider_id;
  std::optional<std::string> provider_name;
  std::string model;
  std::optional<std::string> reasoning_effort;

  static constexpr auto schema() {
    using namespace record;
    using S = StoredSelection;
    return define("CodexModelSelection", field("provider_id", &S::provider_id),
                  field("provider_name", &S::provider_name).defaulted().write_null(),
                  field("model", &S::model),
                  field("reasoning_effort", &S::reasoning_effort).defaulted().write_null());
  }
};

AppResult<void> write_selection(const CodexModelSelection& selection) {
  const fs::path path = get_model_selection_path();
  if (auto made = config::ensure_dir(path.parent_path()); !made) return made;
  const auto value = config::sort_json_keys(record::to_value(StoredSelection{
      selection.provider_id, selection.provider_name, selection.model, selection.reasoning_effort}));
  return config::write_state_file(path, json_text::pretty(value));
}

}  // namespace

void save_model_selection(const CodexModelSelection& selection) {
  if (auto written = write_selection(selection); !written) {
    spdlog::warn("[codex] 持久化模型选择失败: {}", written.error().display());
  }
}

void clear_model_selection() {
  std::error_code ec;
  if (!fs::remove(get_model_selection_path(), ec) && ec && ec != std::errc::no_such_file_or_directory) {
    spdlog::warn("[codex] 清除持久化模型选择失败: {}", error::os_message(ec));
  }
}

std::optional<CodexModelSelection> read_model_selection() {
  const fs::path path = get_model_selection_path();
  // A provider, a model and an effort.
  constexpr std::uint64_t kMaxSelectionBytes = 64 * 1024;
  auto text = config::read_state_bytes(path, kMaxSelectionBytes);
  if (!text) {
    if (text.error().fault == files::ReadFault::Missing) return std::nullopt;
    spdlog::warn("[codex] 读取持久化模型选择失败，忽略: {}", text.error().message());
    return std::nullopt;
  }
  auto selection = record::from_text<StoredSelection>(*text);
  if (!selection) {
    spdlog::warn("[codex] 持久化模型选择已损坏，忽略: {}", selection.error().text());
    return std::nullopt;
  }
  return CodexModelSelection{std::move(selection->provider_id), std::move(selection->provider_name),
                             std::move(selection->model), std::move(selection->reasoning_effort)};
}

}  // namespace larkspan::codex_models
