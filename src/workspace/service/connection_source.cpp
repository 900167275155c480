#include "workspace/service/connection_source.hpp"

#include "base/support/guarded.hpp"

namespace larkspan::workspace::service {
namespace {
using Source = std::function<AppResult<std::optional<service_identity::auth_sync::ManagedConnection>>()>;
struct SourceTag;
auto& source_slot() { return process_wide<SourceTag, Source>(); }
}  // namespace

AppResult<std::optional<service_identity::auth_sync::ManagedConnection>> load_connection() {
  if (const auto source = source_slot().get()) return source();
  return service_identity::auth_sync::load_managed_connection();
}

namespace testing {
void set_connection_source(Source source) { source_slot().set(std::move(source)); }
}  // namespace testing

}  // namespace larkspan::workspace::service
