// The judge's configuration: the switches of each use of the judge, the user's
// own gateway key with its validation, saving and clearing, the base-URL rule
// and the gateway vendor's default origin. Reads copy under the settings read
// lock; the key is never logged or put into an error text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "settings/feature_settings.hpp"

namespace larkspan::quorvel {

/// The gateway vendor's API origin used when the own-key base URL is empty.
inline constexpr std::string_view kDefaultGatewayOrigin = "https://api.quorvel.ai";
/// Settings-table key that overrides that origin (an https origin).
inline constexpr std::string_view kGatewayOriginSettingKey = "quorvel_gateway_origin";
inline constexpr std::string_view kDefaultJudgeModel = "quorvel-latest";
/// The virtual model id of judge routing.
inline constexpr std::string_view kPickerSlug = "quorvel-auto";

/// The origin in force (the default unless start-up read an override).
std::string gateway_origin();
/// Replaces the origin in force; none restores the default.
void set_gateway_origin(std::optional<std::string> origin);

settings::QuorvelSettings current_settings();
/// A copy of the own-key section (all fields absent when there is none).
settings::QuorvelOfficialSettings official_settings();

/// The normalized base URL ("/" and one "/v1" removed from the end), or
/// "error_invalid_base_url", "error_must_use_https", "error_no_credentials_query_fragment".
std::expected<std::string, std::string> validate_gateway_url(std::optional<std::string_view> text);

/// Whether a key holds only characters a key may hold (at most 512 bytes, no
/// control character and no white space of any kind).
bool is_valid_api_key(std::string_view key);

/// Validates and stores the own-key connection; an error code or the settings
/// writer's text. Forgets the health of official connections first.
std::expected<void, std::string> validate_official_settings(const settings::QuorvelOfficialSettings& input);
/// Removes the own-key connection (and the health of official connections).
std::expected<void, std::string> clear_official_settings();

/// True for judge model ids ("quorvel", "quorvel-latest", "quorvel-" and a digit,
/// after the last "/", any letter case).
bool is_quorvel_model(std::string_view id);

}  // namespace larkspan::quorvel
