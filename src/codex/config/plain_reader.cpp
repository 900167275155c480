// Readers that use the plain TOML reader (toml++) instead of the editor.
#include "base/support/text.hpp"
#include "base/toml_edit/tomlpp.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config/plain_config.hpp"

namespace larkspan::codex_config {
namespace {

std::optional<toml::table> plain_parse(std::string_view text) {
  toml::table table;
  if (toml_edit::judge_into(text, table)) return std::nullopt;  // also keeps texts toml++ mishandles away
  return table;
}

/// The node at a path, as `Document` finds it: through tables and inline tables only.
const toml::node* node_at(const toml::table& root, const toml_edit::Path& path) {
  const toml::node* node = &root;
  for (const std::string& key : path) {
    const toml::table* table = node->as_table();
    if (!table) return nullptr;
    node = table->get(key);
    if (!node) return nullptr;
  }
  return node;
}

bool contains_ascii_ci(std::string_view hay, std::string_view needle) {
  return text::ascii_lower(hay).find(needle) != std::string::npos;
}

}  // namespace

struct PlainConfig::Table {
  toml::table root;
};

std::expected<PlainConfig, toml_edit::ParseError> PlainConfig::parse(std::string_view text) {
  auto table = std::make_unique<Table>();
  if (auto error = toml_edit::judge_into(text, table->root)) return std::unexpected(std::move(*error));
  return PlainConfig(std::move(table));
}

PlainConfig::PlainConfig(std::unique_ptr<Table> table) : table_(std::move(table)) {}
PlainConfig::~PlainConfig() = default;
PlainConfig::PlainConfig(PlainConfig&&) noexcept = default;
PlainConfig& PlainConfig::operator=(PlainConfig&&) noexcept = default;

bool PlainConfig::is_table_like(const toml_edit::Path& path) const {
  const toml::node* node = node_at(table_->root, path);
  return node && node->is_table();
}

std::optional<std::string> PlainConfig::get_string(const toml_edit::Path& path) const {
  const toml::node* node = node_at(table_->root, path);
  if (!node || !node->is_string()) return std::nullopt;
  return node->as_string()->get();
}

std::optional<bool> PlainConfig::get_bool(const toml_edit::Path& path) const {
  const toml::node* node = node_at(table_->root, path);
  if (!node || !node->is_boolean()) return std::nullopt;
  return node->as_boolean()->get();
}

std::optional<std::string> get_model_provider_base_url(std::string_view text) {
  auto t = plain_parse(text);
  if (!t) return std::nullopt;
  const toml::node* mp = t->get("model_provider");
  const toml::node* mps = t->get("model_providers");
  if (mp && mp->is_string() && mps && mps->is_table()) {
    const toml::node* entry = mps->as_table()->get(mp->as_string()->get());
    if (entry && entry->is_table()) {
      const toml::node* url = entry->as_table()->get("base_url");
      if (url && url->is_string()) return url->as_string()->get();
    }
  }
  const toml::node* url = t->get("base_url");
  if (url && url->is_string()) return url->as_string()->get();
  return std::nullopt;
}

std::optional<std::int64_t> get_model_context_window(std::string_view text) {
  auto t = plain_parse(text);
  if (!t) return std::nullopt;
  const toml::node* v = t->get("model_context_window");
  if (!v || !v->is_integer()) return std::nullopt;
  std::int64_t n = v->as_integer()->get();
  if (n <= 0) return std::nullopt;
  return n;
}

bool provider_rejects_web_search(std::string_view text) {
  if (auto url = get_model_provider_base_url(text)) {
    static constexpr std::string_view kDomains[] = {"xiaomimimo.com", "longcat.chat", "minimax.io",
                                                    "minimaxi.com"};
    for (std::string_view d : kDomains)
      if (contains_ascii_ci(*url, d)) return true;
  }
  auto t = plain_parse(text);
  if (!t) return false;
  const toml::node* model = t->get("model");
  if (!model || !model->is_string()) return false;
  std::string m = text::ascii_lower(text::trim(model->as_string()->get()));
  auto slash = m.rfind('/');
  if (slash != std::string::npos) m = m.substr(slash + 1);
  for (std::string_view p : {"mimo", "longcat", "minimax", "qwen3-coder"})
    if (m.rfind(p, 0) == 0) return true;
  return false;
}

}  // namespace larkspan::codex_config
