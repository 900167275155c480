#include "skills/sync_records.hpp"

namespace larkspan::skills {

std::string error_text(std::string_view code, std::optional<std::string> detail) {
  return record::to_compact(SyncError{std::string(code), std::move(detail)});
}

}  // namespace larkspan::skills
