#include "codex/login_cache/vault_records.hpp"

#include <cmath>
#include <limits>

namespace larkspan::codex_login_cache {

std::string write_vault_receipt(const VaultReceipt& receipt) {
  std::string out;
  out.reserve(128);
  out += record::to_compact(receipt);
  return out;
}

AppResult<VaultReceipt> parse_vault_receipt(std::string_view bytes) {
  auto read = record::from_text<VaultReceipt>(bytes);
  if (!read) return fail(AppError::msg(read.error().text()));
  return std::move(*read);
}

AppResult<std::int64_t> parse_jwt_expiry(std::string_view payload) {
  auto tree = record::parse_tree(payload);
  if (!tree) return fail(AppError::msg(tree.error().text()));
  if (tree->kind != record::Node::Kind::Object) return fail(AppError::msg("token payload must be an object"));
  const record::Node* exp = nullptr;
  for (const auto& member : tree->members) {
    if (member.key != "exp") continue;
    if (exp) return fail(AppError::msg("duplicate field `exp`"));
    exp = &member.value;
  }
  if (!exp) return fail(AppError::msg("missing field `exp`"));
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  switch (exp->kind) {
    case record::Node::Kind::Int:
      return exp->int_value;
    case record::Node::Kind::Uint:
      return exp->uint_value > static_cast<std::uint64_t>(kMax) ? kMax
                                                                : static_cast<std::int64_t>(exp->uint_value);
    case record::Node::Kind::Double: {
      const double value = std::trunc(exp->double_value);
      if (std::isnan(value)) return 0;
      if (value >= 9.2233720368547758e18) return kMax;
      if (value <= -9.2233720368547758e18) return kMin;
      return static_cast<std::int64_t>(value);
    }
    default:
      return fail(AppError::msg("`exp` must be a number"));
  }
}

}  // namespace larkspan::codex_login_cache
