#include "codex/login_cache/login_checks.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "base/support/base64.hpp"
#include "base/support/record.hpp"
#include "base/support/text.hpp"
#include "codex/login_cache/vault_records.hpp"

namespace larkspan::codex_login_cache {
namespace {

namespace chr = std::chrono;

constexpr std::string_view kKeyFormatInvalid = "配置与登录 Key 格式无效";
constexpr std::string_view kIdTokenInvalid = "官方登录 ID token 格式无效";
constexpr std::string_view kLoginTimeInvalid = "官方登录时间格式无效";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

/// The fixed form YYYY-MM-DDTHH:MM:SS at the start of `text` (checked characters,
/// a real calendar date, hours to 23, minutes and seconds to 59).
std::optional<UtcTime> parse_date_time_prefix(std::string_view text) {
  if (text.size() < 19) return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!is_digit(text[i])) return std::nullopt;
  }
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const chr::year_month_day date{chr::year(digits(text, 0, 4)),
                                 chr::month(static_cast<unsigned>(digits(text, 5, 2))),
                                 chr::day(static_cast<unsigned>(digits(text, 8, 2)))};
  const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return chr::sys_days(date) + chr::hours(hour) + chr::minutes(minute) + chr::seconds(second);
}

/// The value of a claim that must be a text of 1 to 256 bytes once trimmed.
std::optional<std::string> claim_text(const boost::json::object* object, std::string_view key) {
  const auto* value = object ? object->if_contains(key) : nullptr;
  if (!value || !value->is_string()) return std::nullopt;
  const auto trimmed = text::trim(std::string_view(value->get_string()));
  if (trimmed.empty() || trimmed.size() > 256) return std::nullopt;
  return std::string(trimmed);
}

/// The first member of the claims whose key ends in `suffix`, as an object.
const boost::json::object* namespaced_claim(const boost::json::object& claims, std::string_view suffix) {
  for (const auto& member : claims) {
    if (std::string_view(member.key()).ends_with(suffix) && member.value().is_object()) {
      return &member.value().get_object();
    }
  }
  return nullptr;
}

}  // namespace

std::unexpected<AppError> refuse(std::string_view text) { return fail(AppError::msg(std::string(text))); }

void wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

UtcTime utc_now() { return chr::floor<chr::seconds>(chr::system_clock::now()); }

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080-U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  return base64::url_decode(text, base64::Trailing::Zero);
}

std::string base64url_encode(std::string_view bytes) { return base64::url_encode(bytes); }

AppResult<std::string> decode_base64url_field(std::string_view text, std::size_t bytes) {
  if (text.empty() || text.find('=') != std::string_view::npos) return refuse(kKeyFormatInvalid);
  auto decoded = base64url_decode(text);
  if (!decoded) return refuse(kKeyFormatInvalid);
  if (decoded->size() != bytes) {
    wipe(*decoded);
    return refuse(kKeyFormatInvalid);
  }
  return std::move(*decoded);
}

AppResult<void> check_token_text(std::string_view text) {
  if (text.empty() || text.size() > 16'384 || !text::is_valid_utf8(text) || has_control_character(text)) {
    return refuse("官方登录凭据格式无效");
  }
  return {};
}

AppResult<void> validate_account_id(std::string_view text) {
  const bool ok = !text.empty() && text.size() <= 256 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '.' ||
           c == ':' || c == '_' || c == '|';
  });
  if (!ok) return refuse("官方登录账号标识格式无效");
  return {};
}

AppResult<void> validate_credential_id(std::string_view text) {
  const bool ok = !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
  if (!ok) return refuse("官方登录凭据标识格式无效");
  return {};
}

AppResult<void> check_sync_credential_text(std::string_view text) {
  if (text.empty() || text.size() > 8'192 || !text::is_valid_utf8(text) || has_control_character(text)) {
    return refuse("登录保险库记录中的后台同步凭据格式无效");
  }
  return {};
}

AppResult<std::int64_t> validate_id_token(std::string_view token) {
  if (auto checked = check_token_text(token); !checked) return fail(std::move(checked.error()));
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return refuse(kIdTokenInvalid);
  }
  const std::string_view segments[] = {token.substr(0, first), token.substr(first + 1, second - first - 1),
                                       token.substr(second + 1)};
  std::string payload;
  for (std::size_t i = 0; i < 3; ++i) {
    if (segments[i].empty() || segments[i].find('=') != std::string_view::npos)
      return refuse(kIdTokenInvalid);
    auto decoded = base64url_decode(segments[i]);
    if (!decoded) {
      wipe(payload);
      return refuse(kIdTokenInvalid);
    }
    if (i == 1) {
      payload = std::move(*decoded);
    } else {
      wipe(*decoded);
    }
  }
  auto exp = parse_jwt_expiry(payload);
  wipe(payload);
  if (!exp) return refuse("官方登录 ID token 过期时间格式无效");
  return *exp;
}

AppResult<UtcTime> check_access_token_expiry(std::string_view token, UtcTime now) {
  auto exp = validate_id_token(token);
  if (!exp) return fail(std::move(exp.error()));
  // Dates from year 1 to 9999 only.
  if (*exp < -62'135'596'800 || *exp > 253'402'300'799)
    return refuse("官方登录 access token 过期时间格式无效");
  const UtcTime expiry{chr::seconds(*exp)};
  if (expiry <= now - chr::seconds(300)) {
    return fail(AppError::msg(fmt::format("官方登录已过期，请等待 {} 自动刷新", kServiceDisplayName)));
  }
  return expiry;
}

AppResult<UtcTime> parse_login_time(std::string_view text, UtcTime now) {
  const bool whole = text.size() == 20;
  const bool fraction = text.size() >= 22 && text.size() <= 30 && text[19] == '.' &&
                        std::all_of(text.begin() + 20, text.end() - 1, is_digit);
  if ((!whole && !fraction) || text.back() != 'Z') return refuse(kLoginTimeInvalid);
  auto time = parse_date_time_prefix(text);
  if (!time || *time > now + chr::seconds(86'400)) return refuse(kLoginTimeInvalid);
  return *time;
}

bool has_valid_login_time(const std::optional<std::string>& text, UtcTime now) {
  return text && parse_login_time(*text, now).has_value();
}

std::optional<UtcTime> parse_canonical_utc_time(std::string_view text) {
  if (text.size() != 20 || text.back() != 'Z') return std::nullopt;
  return parse_date_time_prefix(text);
}

std::string format_utc_time(UtcTime time) {
  const auto days = chr::floor<chr::days>(time);
  const chr::year_month_day date{days};
  const chr::hh_mm_ss clock{time - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

ChatGptAccount decode_jwt_claims(std::string_view token) {
  ChatGptAccount account;
  const auto first = token.find('.');
  if (first == std::string_view::npos) return account;
  const auto second = token.find('.', first + 1);
  std::string_view segment =
      token.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  while (!segment.empty() && segment.back() == '=') segment.remove_suffix(1);
  auto decoded = base64url_decode(segment);
  if (!decoded) return account;
  auto value = record::parse_value(*decoded);
  wipe(*decoded);
  if (!value || !value->is_object()) return account;
  const auto& claims = value->get_object();
  if (const auto* auth = namespaced_claim(claims, "/auth")) {
    account.user_id = claim_text(auth, "chatgpt_user_id");
    if (!account.user_id) account.user_id = claim_text(auth, "user_id");
    account.account_id = claim_text(auth, "chatgpt_account_id");
    account.plan_type = claim_text(auth, "chatgpt_plan_type");
  }
  if (const auto* profile = namespaced_claim(claims, "/profile"))
    account.email = claim_text(profile, "email");
  return account;
}

bool is_managed_login(std::string_view content) {
  auto auth = parse_local_auth_json(content);
  if (!auth) return false;
  const bool mode = auth->auth_mode == std::optional<std::string>("chatgpt") ||
                    auth->auth_mode == std::optional<std::string>("chatgptAuthTokens");
  const bool no_key = !auth->openai_api_key || auth->openai_api_key->empty();
  const auto& tokens = auth->tokens;
  const bool shape = tokens && tokens->id_token && tokens->access_token &&
                     *tokens->id_token == *tokens->access_token && tokens->refresh_token &&
                     tokens->refresh_token->empty();
  if (tokens) {
    for (auto* t : {&auth->tokens->id_token, &auth->tokens->access_token}) {
      if (*t) wipe(**t);
    }
  }
  return mode && no_key && shape;
}

AppResult<CodexAuthJson> validate_managed_login(std::string_view content, UtcTime now,
                                                std::string_view expected_mode) {
  if (content.empty() || content.size() > 49'152) return refuse("官方登录内容大小无效");
  auto auth = parse_codex_auth_json(content);
  if (!auth) return refuse("官方登录内容格式无效");
  if (auth->auth_mode != expected_mode) return refuse("官方登录内容不是服务端托管的 ChatGPT 登录");
  if (auth->tokens.id_token != auth->tokens.access_token) return refuse("官方登录 access token 不一致");
  if (auto expiry = check_access_token_expiry(auth->tokens.access_token, now); !expiry) {
    return fail(std::move(expiry.error()));
  }
  if (!auth->tokens.refresh_token.empty()) return refuse("官方登录内容不得包含 refresh token");
  if (auto id = validate_account_id(auth->tokens.account_id); !id) return fail(std::move(id.error()));
  if (auto time = parse_login_time(auth->last_refresh, now); !time) return fail(std::move(time.error()));
  return std::move(*auth);
}

}  // namespace larkspan::codex_login_cache
