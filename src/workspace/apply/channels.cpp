// The workspace's relay channels as Codex providers in the failover queue, and the
// channels file the judge reads the decision services from.
#include <spdlog/spdlog.h>

#include "base/config/state_file.hpp"
#include "base/support/text.hpp"
#include "base/toml_edit/toml_edit.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "database/dao/providers.hpp"
#include "workspace/apply/apply.hpp"
#include "workspace/service/text_rules.hpp"

namespace larkspan::workspace::apply {
namespace {

namespace dao = database::dao;

/// The channels file: every relay channel and decision service as received.
struct StoredChannels {
  std::vector<protocol::StoredChannel> channels;
  std::vector<protocol::StoredChannel> decision_services;

  static constexpr auto schema() {
    using namespace record;
    return define("StoredChannels", field("channels", &StoredChannels::channels),
                  field("decisionServices", &StoredChannels::decision_services));
  }
};

app_config::Provider provider_of(const protocol::StoredChannel& channel, const std::string& id,
                                 const std::string& config_text) {
  app_config::Provider provider;
  provider.id = id;
  provider.name = channel.name;
  provider.settings_config = boost::json::object{{"config", config_text}};
  provider.category = "third_party";
  provider.notes = "workspace relay channel";
  provider.in_failover_queue = true;
  app_config::ProviderMeta meta;
  meta.api_format = channel.api_format;
  if (text::ascii_iequals(channel.api_format, "anthropic")) meta.api_key_field = "ANTHROPIC_API_KEY";
  provider.meta = std::move(meta);
  return provider;
}

}  // namespace

std::string channel_provider_id(std::string_view channel_id) {
  std::string slug;
  for (char32_t c : service::decode_utf8(service::cut_chars(channel_id, 40))) {
    if (c >= 'A' && c <= 'Z')
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
      slug.push_back(static_cast<char>(c));
    else
      slug.push_back('-');
  }
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return std::string(kChannelPrefix) + "channel";
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  return std::string(kChannelPrefix) + slug;
}

std::string channel_config_text(const protocol::StoredChannel& channel) {
  toml_edit::Document doc;
  doc.set({"model_provider"}, toml_edit::Item::string("custom"));
  doc.set({"model"}, toml_edit::Item::string(channel.model));
  doc.set({"model_providers", "custom", "name"}, toml_edit::Item::string(channel.name));
  doc.set({"model_providers", "custom", "base_url"}, toml_edit::Item::string(channel.base_url));
  doc.set({"model_providers", "custom", "wire_api"}, toml_edit::Item::string("responses"));
  doc.set({"model_providers", "custom", "requires_openai_auth"}, toml_edit::Item::boolean(true));
  doc.set({"model_providers", "custom", "experimental_bearer_token"},
          toml_edit::Item::string(channel.api_key));
  return doc.to_string();
}

AppResult<std::size_t> apply_channels(database::Database& db, const std::filesystem::path& data_dir,
                                      const std::vector<protocol::StoredChannel>& channels,
                                      const std::vector<protocol::StoredChannel>& decision_services) {
  const StoredChannels file{channels, decision_services};
  // The file holds the channels' keys: owner-only from its first byte.
  if (auto written = config::write_state_file(data_dir / kChannelsFileName, record::to_compact(file));
      !written)
    return fail(AppError::msg("workspace channel write failed: " + written.error().display()));

  std::set<std::string> made;
  std::vector<std::string> names;
  for (const auto& channel : channels) {
    if (!channel.active) continue;
    const std::string id = channel_provider_id(channel.id);
    made.insert(id);
    names.push_back(channel.name);
    const std::string config_text = channel_config_text(channel);
    if (auto parsed = codex_config_write::parse_config_document(config_text); !parsed)
      return fail(AppError::msg("workspace channel config invalid: " + parsed.error().display()));
    if (auto saved = dao::providers::save_provider(db, "codex", provider_of(channel, id, config_text));
        !saved)
      return fail(AppError::msg("workspace channel save failed: " + saved.error().display()));
    if (auto queued = dao::providers::add_to_failover_queue(db, "codex", id); !queued)
      return fail(AppError::msg("workspace channel queue failed: " + queued.error().display()));
  }

  auto all = dao::providers::get_all_providers(db, "codex");
  if (!all) return fail(AppError::msg("workspace channel list failed: " + all.error().display()));
  for (const auto& [id, provider] : *all) {
    if (id.size() >= 10 && id.starts_with(kChannelPrefix) && !made.contains(id))
      (void)dao::providers::delete_provider(db, "codex", id);
  }

  auto state = workspace_state::load_state(data_dir);
  state.channel_count = names.size();
  state.channel_names = names;
  state.workspace = true;
  if (auto saved = workspace_state::save_state(data_dir, state); !saved)
    return fail(std::move(saved.error()));
  return names.size();
}

}  // namespace larkspan::workspace::apply
