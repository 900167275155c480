#include "accounts/claim_records.hpp"

#include "codex/login_cache/login_checks.hpp"

namespace larkspan::accounts {

AppResult<std::uint32_t> probe_claim_version(std::string_view body) {
  auto probe = record::from_text<ClaimVersionProbe>(body);
  if (!probe) return fail(AppError::msg(probe.error().text()));
  return probe->version;
}

AppResult<ClaimResponseV3> parse_claim_response(std::string_view body) {
  auto read = record::from_text<ClaimResponseV3>(body);
  if (!read) return fail(AppError::msg(read.error().text()));
  return std::move(*read);
}

}  // namespace larkspan::accounts
