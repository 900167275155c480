#include "proxy/server/codex_client_gate.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>

#include "base/runtime/runtime.hpp"
#include "base/support/text.hpp"
#include "codex/cli/discovery.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config_write/app_managed.hpp"
#include "codex/config_write/codex_config_write.hpp"

namespace larkspan::proxy::codex_client_gate {
namespace {

bool parse_number(std::string_view piece, std::uint64_t& out) {
  if (piece.empty()) return false;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

/// The first white-space separated word of a text (ASCII or Unicode white space).
std::string_view first_word(std::string_view s) {
  const auto trimmed = text::trim(s);
  std::size_t i = 0;
  while (i < trimmed.size()) {
    const auto rest = text::trim(trimmed.substr(i));
    // Where trimming the remainder moves the start, a white-space run begins here.
    if (rest.data() != trimmed.data() + i) break;
    // Step over one UTF-8 character.
    const auto c = static_cast<unsigned char>(trimmed[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return trimmed.substr(0, std::min(i, trimmed.size()));
}

/// The gate's edit through the guarded writer of Codex's files. The snapshot
/// holds the writer's lock until the write consumes it or it is dropped.
class GuardedEditor final : public CodexConfigEditor {
 public:
  AppResult<Snapshot> read_snapshot(const std::filesystem::path& codex_dir) override {
    auto files = codex_config_write::read_codex_files_snapshot(codex_dir);
    if (!files) return fail(std::move(files.error()));
    Snapshot snapshot;
    snapshot.config_text = files->config_text();
    snapshot.writer_state = std::make_shared<codex_config_write::CodexFilesSnapshot>(std::move(*files));
    return snapshot;
  }
  AppResult<std::string> remove_account_route(const std::string& text) override {
    return codex_config::remove_local_chatgpt_base_url(text);
  }
  std::string apply_app_settings(std::string text) override {
    return codex_config_write::apply_app_settings_to_config(std::move(text));
  }
  AppResult<void> write_guarded(const Snapshot& snapshot, const std::string& text) override {
    auto files = std::static_pointer_cast<codex_config_write::CodexFilesSnapshot>(snapshot.writer_state);
    return codex_config_write::write_codex_files_guarded(std::move(*files), text, std::nullopt);
  }
};

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  const auto cut = text.find_first_of("-+");
  const auto core = text.substr(0, cut);
  Version v;
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.', start);
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto piece = core.substr(start, last ? std::string_view::npos : dot - start);
    if (!parse_number(piece, *parts[i])) return std::nullopt;
    start = dot + 1;
  }
  return v;
}

bool client_forces_account_https(std::string_view product, std::string_view version) {
  const auto v = parse_version(version);
  if (!v) return false;
  if (v->major == 0) return v->minor >= 155;
  return text::ascii_lower(product).find("codex") != std::string::npos;
}

bool needs_dialect_conversion(const std::optional<std::string>& api_format) {
  return api_format && (*api_format == "anthropic" || *api_format == "openai_chat");
}

std::shared_ptr<CodexConfigEditor> config_editor() { return std::make_shared<GuardedEditor>(); }

std::filesystem::path codex_config_dir() { return codex_config::get_codex_config_dir(); }

AppResult<RouteOutcome> record_gate_and_remove_route(const std::string& version, SettingsStore* store,
                                                     CodexConfigEditor& editor,
                                                     const std::filesystem::path& codex_dir) {
  if (store != nullptr) {
    if (auto saved = store->set_setting(kGateSettingKey, version); !saved) {
      spdlog::warn("记录 Codex 账号路由闸门失败（下次启动会重新探测）: {}", saved.error().display());
    }
  }
  auto attempt_all = [&]() -> AppResult<RouteOutcome> {
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
      auto snapshot = editor.read_snapshot(codex_dir);
      if (!snapshot) return fail(std::move(snapshot.error()));
      if (!snapshot->config_text) return RouteOutcome::Unchanged;
      auto edited = editor.remove_account_route(*snapshot->config_text);
      if (!edited)
        return fail(AppError::msg(fmt::format("移除 Codex 账号路由失败。\n{}", edited.error().display())));
      if (*edited == *snapshot->config_text) return RouteOutcome::Unchanged;
      const auto text = editor.apply_app_settings(std::move(*edited));
      auto written = editor.write_guarded(*snapshot, text);
      if (written) return RouteOutcome::Changed;
      if (written.error().code == "codex.config.write_conflict" && attempt < kAttempts) {
        spdlog::info("config.toml changed while it was being edited; retrying ({}/{})", attempt, kAttempts);
        continue;
      }
      return fail(AppError::msg(fmt::format("写入 config.toml 失败: {}", written.error().display())));
    }
  };
  auto outcome = attempt_all();
  if (!outcome) {
    spdlog::warn("检测到 Codex {}，但移除账号路由失败: {}", version, outcome.error().display());
  } else if (*outcome == RouteOutcome::Changed) {
    spdlog::info(
        "检测到 Codex {}（账号流量强制 HTTPS），已从 config.toml 移除账号路由，账号类请求改为直连官方",
        version);
  } else {
    spdlog::info("检测到 Codex {}（账号流量强制 HTTPS），config.toml 无需修改，之后的接管不再写入账号路由",
                 version);
  }
  return outcome;
}

bool observe_user_agent(std::atomic<bool>& gate, std::shared_ptr<SettingsStore> store,
                        std::shared_ptr<CodexConfigEditor> editor,
                        std::optional<std::string_view> user_agent) {
  if (!user_agent || gate.load(std::memory_order_relaxed)) return false;
  const auto slash = user_agent->find('/');
  if (slash == std::string_view::npos) return false;
  const auto product = text::trim(user_agent->substr(0, slash));
  const std::string version(first_word(user_agent->substr(slash + 1)));
  if (!client_forces_account_https(product, version)) return false;
  if (gate.exchange(true)) return false;
  boost::asio::post(runtime::blocking_pool(),
                    [version, store = std::move(store), editor = std::move(editor)] {
                      (void)record_gate_and_remove_route(version, store.get(), *editor, codex_config_dir());
                    });
  return true;
}

std::optional<std::string> ProbeCell::get_or_fill(const std::function<std::optional<std::string>()>& probe) {
  std::lock_guard lock(mutex_);
  if (!filled_) {
    value_ = probe();
    filled_ = true;
  }
  return value_;
}

bool account_route_https_gate(SettingsStore* store, ProbeCell& cell) {
  if (store != nullptr) {
    auto value = store->get_setting(kGateSettingKey);
    if (value && value->has_value()) return true;
  }
  const auto version = cell.get_or_fill([]() -> std::optional<std::string> {
    const auto dir = codex_config_dir();
    auto found = codex_cli::locate_codex_cli(dir);
    if (!found || !client_forces_account_https("codex", found->version)) return std::nullopt;
    spdlog::info("本机 Codex 客户端 {}（{}）的账号流量强制 HTTPS，接管不写账号路由，账号类请求直连官方",
                 found->version, found->path.string());
    return found->version;
  });
  return version.has_value();
}

}  // namespace larkspan::proxy::codex_client_gate
