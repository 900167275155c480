/*
 * Fills in a missing Anthropic key field on two connections recognised by id, and converts
 * provider extras to and from JSON text through the record schema.
 */
#include "settings/app_config/provider.hpp"

#include "base/support/text.hpp"

namespace larkspan::app_config {

std::optional<std::string> key_field_for_format(std::string_view api_format) {
  if (text::ascii_iequals(api_format, "anthropic")) return std::string(kAnthropicApiKeyField);
  return std::nullopt;
}

void complete_written_key_field(Provider& provider) {
  if (provider.id != "custom-codex-connection" && provider.id != "lk-dev-managed") return;
  // A field already set wins, so repeated calls change nothing; format "Anthropic" gives
  // ANTHROPIC_API_KEY, another format leaves it unset.
  if (!provider.meta || !provider.meta->api_format || provider.meta->api_key_field) return;
  provider.meta->api_key_field = key_field_for_format(*provider.meta->api_format);
}

std::string meta_to_text(const ProviderMeta& meta) { return record::to_compact(meta); }

record::ReadResult<ProviderMeta> meta_from_text(std::string_view text) {
  return record::from_text<ProviderMeta>(text);
}

}  // namespace larkspan::app_config
