/*
 * Validates and stores the user's own gateway connection and answers which gateway origin is in
 * force. Input passes through the key, URL and model checks in that order, and the first failure
 * returns its error code with nothing changed. Only then are the official health records dropped
 * and the normalized values written. The origin override is process-wide state that also stands in
 * for an empty base URL, so it should be set before settings are validated.
 */
#include "quorvel/judge_settings.hpp"

#include "base/support/guarded.hpp"
#include "base/support/text.hpp"
#include "base/support/text_utf8_sequence.hpp"
#include "base/support/this_machine.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"
#include "proxy/model_routing/model_routing.hpp"
#include "proxy/model_routing/quorvel_candidates.hpp"
#include "quorvel/health.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"

namespace larkspan::quorvel {

namespace {

struct OriginTag {};

// An empty optional means no override; gateway_origin then falls back to the default.
Guarded<std::optional<std::string>>& origin_override() {
  return process_wide<OriginTag, std::optional<std::string>>();
}

/// Decodes one UTF-8 sequence at `i` (advancing it); stray bytes decode as themselves.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  const std::size_t len = text::utf8_sequence_length(lead);
  // The length check keeps the loop below from reading past the end when the text stops in
  // mid-sequence.
  if (len == 1 || i + len > s.size()) {
    ++i;
    return lead;
  }
  // The mask keeps the lead byte's payload bits: five, four or three for sequences of two, three
  // or four bytes. For E3 80 80 the lead gives 3, and two shifts by six make it 0x3000, which
  // is_forbidden_key_char refuses.
  char32_t cp = lead & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Covers the ASCII controls and space, DEL through the no-break space, and the Unicode space and
// line separators, which are easily pasted along with a key and hard to see.
bool is_forbidden_key_char(char32_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0xA0)) return true;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200A)) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// An empty id would pass, so the caller puts in the default model before asking.
bool is_valid_model_id(std::string_view model) {
  if (model.size() > 64) return false;
  for (char c : model) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string gateway_origin() { return origin_override().get().value_or(std::string(kDefaultGatewayOrigin)); }

void set_gateway_origin(std::optional<std::string> origin) { origin_override().set(std::move(origin)); }

settings::QuorvelSettings current_settings() { return proxy::quorvel::current_settings(); }

settings::QuorvelOfficialSettings official_settings() {
  settings::QuorvelOfficialSettings out;
  settings::read_app_settings([&](const settings::AppSettings& s) {
    if (s.quorvel_official) out = *s.quorvel_official;
  });
  return out;
}

std::expected<std::string, std::string> validate_gateway_url(std::optional<std::string_view> input) {
  std::string text(input ? text::trim(*input) : std::string_view());
  // The origin in force goes through the same checks and trimming as typed text.
  if (text.empty()) text = gateway_origin();
  auto parsed = url_read::uri(text);
  if (!parsed || parsed->encoded_host().empty() || !url_port::in_range(*parsed))
    return std::unexpected(std::string("error_invalid_base_url"));
  const std::string scheme = text::ascii_lower(parsed->scheme());
  // Scheme and host are compared in lower case, as letter case has no meaning in either. Plain
  // http is accepted for a loopback host only.
  const bool loopback = this_machine::is_named_loopback(text::ascii_lower(parsed->encoded_host()));
  if (!(scheme == "https" || (scheme == "http" && loopback)))
    return std::unexpected(std::string("error_must_use_https"));
  if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) {
    return std::unexpected(std::string("error_no_credentials_query_fragment"));
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  // Slashes go first, so that a path of /v1/ is recognised too. Only one /v1 is cut: /v1/v1
  // becomes /v1.
  if (text.ends_with("/v1")) text.resize(text.size() - 3);
  return text;
}

bool is_valid_api_key(std::string_view key) {
  // Counts bytes, not characters. An empty key passes, so the caller tests for that separately.
  if (key.size() > 512) return false;
  for (std::size_t i = 0; i < key.size();) {
    if (is_forbidden_key_char(next_code_point(key, i))) return false;
  }
  return true;
}

std::expected<void, std::string> validate_official_settings(const settings::QuorvelOfficialSettings& input) {
  std::string key(input.api_key ? text::trim(*input.api_key) : std::string_view());
  // An empty key field means keep the saved one, so the other fields can be changed without
  // entering the key again.
  if (key.empty()) {
    auto saved = official_settings().api_key;
    if (saved && !text::trim(*saved).empty()) key = *saved;
  }
  if (key.empty()) return std::unexpected(std::string("error_enter_api_key"));
  if (!is_valid_api_key(key)) return std::unexpected(std::string("error_invalid_api_key_chars"));
  // With no base URL given, the origin in force now is stored as text, so a later override does
  // not move this connection.
  auto base =
      validate_gateway_url(input.base_url ? std::optional<std::string_view>(*input.base_url) : std::nullopt);
  if (!base) return std::unexpected(base.error());
  std::string model(input.model ? text::trim(*input.model) : std::string_view());
  if (model.empty()) model = kDefaultJudgeModel;
  if (!is_valid_model_id(model)) return std::unexpected(std::string("error_invalid_model_id"));
  // First change of state; input refused above leaves both the records and the stored settings as
  // they were.
  forget_official_health();
  settings::QuorvelOfficialSettings stored;
  stored.api_key = std::move(key);
  stored.base_url = std::move(*base);
  stored.model = std::move(model);
  if (auto saved = settings::set_quorvel_official(std::move(stored)); !saved) {
    return std::unexpected(saved.error().display());
  }
  return {};
}

std::expected<void, std::string> clear_official_settings() {
  // The records describe a connection that is about to go, and must not be taken for the next
  // one's.
  forget_official_health();
  if (auto saved = settings::set_quorvel_official(std::nullopt); !saved)
    return std::unexpected(saved.error().display());
  return {};
}

bool is_quorvel_model(std::string_view id) { return proxy::model_routing::is_quorvel_model(id); }

}  // namespace larkspan::quorvel
