/*
 * Builds the shared read-only provider by taking over a record and deriving its facts once.
 */
#include "proxy/upstream/prepared_provider.hpp"

#include <utility>

namespace larkspan::proxy::upstream {

// The base is initialized before `facts`, so `*this` already holds the whole record when
// derive_facts reads it.
PreparedProvider::PreparedProvider(app_config::Provider record)
    : app_config::Provider(std::move(record)), facts(upstream::derive_facts(*this)) {}

ProviderRef prepare_provider(app_config::Provider record) {
  return std::make_shared<const PreparedProvider>(std::move(record));
}

}  // namespace larkspan::proxy::upstream
