#include "codex/models/model_template.hpp"

#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <future>
#include <mutex>
#include <system_error>

#include "base/config/paths.hpp"
#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "codex/cli/codex_cli.hpp"
#include "codex/config/codex_config.hpp"

namespace larkspan::codex_models {

namespace builtin {
extern const std::string_view kGpt55TemplateJson;
extern const std::string_view kNeutralTemplateJson;
extern const std::string_view kDeepseekCatalogJson;
}  // namespace builtin

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

json::value parse_constant(std::string_view text) {
  std::error_code ec;
  json::value value = json_read::parse(text, ec);
  return ec ? json::value(nullptr) : value;
}

bool is_generated(const json::value& record) {
  const auto* object = record.if_object();
  if (object == nullptr) return false;
  const auto* priority = object->if_contains("priority");
  if (priority == nullptr) return false;
  if (const auto* i = priority->if_int64()) return *i >= kGeneratedPriority;
  if (const auto* u = priority->if_uint64()) return *u >= static_cast<std::uint64_t>(kGeneratedPriority);
  return false;
}

}  // namespace

std::optional<json::value> template_from_cache(const fs::path& codex_home) {
  const fs::path cache = codex_home / "models_cache.json";
  std::error_code ec;
  if (!fs::exists(cache, ec) || ec) return std::nullopt;
  auto bytes = codex_config::read_file_bytes(cache, kMaxModelFileBytes);
  if (!bytes) {
    spdlog::warn("读取 Codex models_cache.json 失败，忽略: {}", bytes.error().display());
    return std::nullopt;
  }
  json::value parsed = json_read::parse(*bytes, ec);
  if (ec) {
    spdlog::warn("解析 Codex models_cache.json 失败，忽略: {}", ec.message());
    return std::nullopt;
  }
  auto record = find_gpt55_template(parsed);
  if (!record) return std::nullopt;
  if (is_generated(*record)) {
    spdlog::debug("[models] models_cache.json 中的 `{}` 模板由本机代理生成，忽略以避免自喂环路",
                  kTemplateSlug);
    return std::nullopt;
  }
  return record;
}

namespace {

std::optional<json::value> run_codex_model_probe(const fs::path& codex_home) {
  const auto location = codex_cli::locate_codex_cli(codex_home);
  if (!location) return std::nullopt;
  const std::string shown = location->path.string();
  codex_cli::SpawnOptions options;
  options.program = location->path;
  options.args = {"debug", "models", "--bundled"};
  options.working_dir = config::get_home_dir();
  options.env.emplace_back("CODEX_HOME", codex_home.string());
  options.stdout_mode = codex_cli::Stdio::Pipe;
  options.stderr_mode = codex_cli::Stdio::Pipe;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto child = codex_cli::ChildProcess::spawn(options);
  if (!child) {
    spdlog::debug("failed to run `{} debug models --bundled`: {}", shown, child.error().display());
    return std::nullopt;
  }
  auto output = codex_cli::collect_child_output(*child, child->take_stdout(), child->take_stderr(), deadline,
                                                kMaxModelFileBytes);
  if (!output) {
    child->kill_group();
    child->wait();
    if (output.error().timed_out()) {
      spdlog::debug("`{} debug models --bundled` timed out", shown);
    } else {
      spdlog::debug("failed to run `{} debug models --bundled`: {}", shown, output.error().message);
    }
    return std::nullopt;
  }
  if (!output->success) {
    spdlog::debug("`{} debug models --bundled` failed: {}", shown, text::lossy_utf8(output->stderr_bytes));
    return std::nullopt;
  }
  std::error_code ec;
  json::value parsed = json_read::parse(output->stdout_bytes, ec);
  if (ec) {
    spdlog::debug("Failed to parse `{} debug models --bundled` output: {}", shown, ec.message());
    return std::nullopt;
  }
  return find_gpt55_template(parsed);
}

}  // namespace

std::optional<json::value> find_gpt55_template(const json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* models = object->if_contains("models");
  if (models == nullptr || !models->is_array()) return std::nullopt;
  for (const auto& record : models->get_array()) {
    const auto* r = record.if_object();
    if (r == nullptr) continue;
    const auto* slug = r->if_contains("slug");
    if (slug != nullptr && slug->is_string() && slug->get_string() == kTemplateSlug) return record;
  }
  return std::nullopt;
}

std::optional<json::value> load_builtin_model_template() {
  std::error_code ec;
  json::value value = json_read::parse(builtin::kGpt55TemplateJson, ec);
  if (ec) {
    spdlog::warn("Failed to parse bundled gpt-5.5 template: {}", ec.message());
    return std::nullopt;
  }
  return value;
}

void fill_template_from_builtin(json::value& template_record) {
  auto* object = template_record.if_object();
  if (object == nullptr || object->contains("supports_reasoning_summaries")) return;
  const auto builtin = load_builtin_model_template();
  if (!builtin || !builtin->is_object()) return;
  if (const auto* value = builtin->get_object().if_contains("supports_reasoning_summaries")) {
    (*object)["supports_reasoning_summaries"] = *value;
  }
}

std::optional<json::value> probe_template_on_thread(const fs::path& codex_home) {
  auto task = std::async(std::launch::async, [codex_home] { return run_codex_model_probe(codex_home); });
  try {
    return task.get();
  } catch (...) {
    spdlog::warn("codex CLI 模板探测线程 panic，改用静态模板");
    return std::nullopt;
  }
}

AppResult<json::value> resolve_model_template(const fs::path& codex_home) {
  static std::mutex mutex;
  static std::optional<json::value> resolved;
  std::lock_guard lock(mutex);
  if (resolved) return *resolved;
  std::optional<json::value> found = template_from_cache(codex_home);
  if (!found) found = probe_template_on_thread(codex_home);
  if (found) {
    fill_template_from_builtin(*found);
  } else {
    found = load_builtin_model_template();
  }
  if (!found) {
    return fail(
        AppError::msg(fmt::format("Codex model catalog template `{}` not found. Please start Codex once so "
                                  "models_cache.json is available, or "
                                  "ensure the `codex` CLI is on PATH.",
                                  kTemplateSlug)));
  }
  resolved = *found;
  return *found;
}

json::value neutral_template() { return parse_constant(builtin::kNeutralTemplateJson); }

json::value deepseek_catalog() { return parse_constant(builtin::kDeepseekCatalogJson); }

}  // namespace larkspan::codex_models
