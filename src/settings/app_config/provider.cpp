#include "settings/app_config/provider.hpp"

namespace larkspan::app_config {

std::string meta_to_text(const ProviderMeta& meta) { return record::to_compact(meta); }

record::ReadResult<ProviderMeta> meta_from_text(std::string_view text) {
  return record::from_text<ProviderMeta>(text);
}

}  // namespace larkspan::app_config
