// Prices and costs of one reply: the four prices per million tokens, the
// billable input by application kind, the five exact costs, the request id
// of a usage row and the display form of a cost. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "proxy/usage/decimal.hpp"
#include "proxy/usage/parser.hpp"

namespace larkspan::proxy::usage {

/// US dollars per million tokens: input, output, cache read, cache creation.
struct ModelPrices {
  Decimal input;
  Decimal output;
  Decimal cache_read;
  Decimal cache_creation;
};

/// US dollars; only the total carries the cost multiplier.
struct UsageCosts {
  Decimal input;
  Decimal output;
  Decimal cache_read;
  Decimal cache_creation;
  Decimal total;
};

/// Parses the four price texts in order; the first failure is returned.
AppResult<ModelPrices> parse_model_prices(std::string_view input, std::string_view output,
                                          std::string_view cache_read, std::string_view cache_creation);

/// True for the application kinds whose input count includes cached tokens.
bool input_includes_cache(std::string_view app_type);
/// 1 for "codex", "gemini", "grokbuild"; 2 for every other kind.
int input_token_semantics(std::string_view app_type);

/// The costs of the usage; an error only when a value leaves the decimal range.
AppResult<UsageCosts> compute_costs(std::string_view app_type, const UsageTokens& usage,
                                    const ModelPrices& prices, const Decimal& multiplier);

/// "session:<app>:<provider>:<response id>", "session:<response id>" for the
/// Claude kinds, or a new random UUID without a response id.
std::string build_request_id(std::string_view app_type, std::string_view provider_id,
                             const UsageTokens& usage);

/// A new random version-4 UUID in its hyphenated lower-case form.
std::string new_uuid_v4();

/// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

/// "$1.23" for amounts of 0.1 or more, else "$0.0123"; text that is not a number counts as 0.
std::string format_usd(std::string_view cost_text);

}  // namespace larkspan::proxy::usage
