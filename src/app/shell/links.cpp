#include "app/shell/links.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <boost/url/url.hpp>
#include <optional>

#include "base/config/crash_log_paths.hpp"
#include "base/config/paths.hpp"
#include "base/support/app_error.hpp"
#include "base/support/text.hpp"
#include "base/support/url_read.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/desktop/chatgpt_app.hpp"
#include "platform/opener.hpp"
#include "service_identity/origins.hpp"
#include "service_identity/provision.hpp"
#include "settings/web_url.hpp"

namespace larkspan::links {
namespace {

constexpr std::string_view kInvalidThread = "无效的对话编号。";
constexpr std::string_view kCannotOpen = "This link cannot be opened.";
constexpr std::string_view kChatGptDownloadPage = "https://openai.com/chatgpt/download/";
constexpr std::string_view kMailto = "mailto:";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

AppResult<void> open(std::string_view target) { return platform::open_with_default_handler(target); }

/// Makes the folder when its metadata cannot be read, then opens it.
AppResult<void> open_folder(const std::filesystem::path& folder, std::string_view create_failed,
                            std::string_view open_failed) {
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) {
    if (auto made = config::ensure_dir(folder); !made) {
      return fail(AppError::msg(fmt::format("{}\n{}", create_failed, made.error().display())));
    }
  }
  if (auto opened = open(folder.string()); !opened) {
    return fail(AppError::msg(fmt::format("{}\n{}", open_failed, opened.error().display())));
  }
  return {};
}

/// The header fields a mail link may carry to the mail program (`attach` and the
/// like never leave the program).
constexpr std::array<std::string_view, 4> kMailFields = {"subject", "body", "cc", "bcc"};

/// "mailto:" with the address and only the kept fields, in their order and
/// encoding as given; none for a link with an authority ("mailto://...").
std::optional<std::string> mail_link(const boost::urls::url_view& url) {
  if (url.has_authority()) return std::nullopt;
  std::string out = "mailto:" + std::string(url.encoded_path());
  char separator = '?';
  for (const auto& field : url.encoded_params()) {
    const std::string name = text::ascii_lower(field.key.decode());
    if (std::find(kMailFields.begin(), kMailFields.end(), name) == kMailFields.end()) continue;
    out += separator;
    out += std::string_view(field.key);
    if (field.has_value) {
      out += '=';
      out += std::string_view(field.value);
    }
    separator = '&';
  }
  return out;
}

/// A mail link percent-encoded as a browser writes it back ("ü" as "%C3%BC"), then kept
/// to its address and message fields; none for a link that does not parse or has an
/// authority. Its address is encoded with the query's set: a browser would keep a space,
/// a quote or an angle bracket there as it is, which would no longer read as one address.
std::optional<std::string> checked_mail_link(std::string_view text) {
  std::string prepared;
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') prepared.push_back(c);
  }
  std::string_view rest = std::string_view(prepared).substr(kMailto.size());
  const auto query_at = rest.find_first_of("?#");
  std::string encoded = "mailto:";
  encoded += settings::percent_encode(rest.substr(0, query_at), settings::PercentEncodeSet::Query);
  if (query_at != std::string_view::npos) {
    const auto hash = rest.find('#', query_at);
    if (rest[query_at] == '?') {
      encoded += '?';
      encoded += settings::percent_encode(
          rest.substr(query_at + 1, hash == std::string_view::npos ? hash : hash - query_at - 1),
          settings::PercentEncodeSet::Query);
    }
    if (hash != std::string_view::npos) {
      encoded += '#';
      encoded += settings::percent_encode(rest.substr(hash + 1), settings::PercentEncodeSet::Fragment);
    }
  }
  auto parsed = url_read::uri(encoded);
  if (!parsed || parsed->has_userinfo()) return std::nullopt;
  boost::urls::url normal(*parsed);
  normal.normalize();
  return mail_link(normal);
}

/// The link as it is handed to the opener: an https link with a host, read and written
/// back as a browser does (international hosts in their ASCII form, spaces and non-ASCII
/// characters percent-encoded), or a mail link; none for anything else, and for a link
/// with a user name or a password.
std::optional<std::string> checked_link(std::string_view text) {
  if (text.size() >= kMailto.size() && text::ascii_iequals(text.substr(0, kMailto.size()), kMailto))
    return checked_mail_link(text);
  // A browser reads "https:///path" as the host "path" and "https:host" as "https://host":
  // a link must write its host between the two slashes itself.
  constexpr std::string_view kHttps = "https://";
  if (text.size() <= kHttps.size() || !text::ascii_iequals(text.substr(0, kHttps.size()), kHttps) ||
      text[kHttps.size()] == '/' || text[kHttps.size()] == '\\') {
    return std::nullopt;
  }
  auto web = settings::parse_web_url(text);
  if (!web || web->scheme != "https" || web->has_credentials) return std::nullopt;
  // Any user part, even an empty one ("https://@host"), is refused: a link that
  // writes one is made to look like another host.
  if (const auto authority =
          text.substr(kHttps.size(), text.find_first_of("/\\?#", kHttps.size()) - kHttps.size());
      authority.find('@') != std::string_view::npos) {
    return std::nullopt;
  }
  return web->href();
}

}  // namespace

AppResult<std::string> parse_thread_id(std::string_view text) {
  if (text.size() != 36) return fail(AppError::msg(std::string(kInvalidThread)));
  std::string id;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) {
      return fail(AppError::msg(std::string(kInvalidThread)));
    }
    id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
  }
  return "codex://threads/" + id;
}

AppResult<void> open_codex_thread(std::string_view thread_id) {
  AppResult<void> result;
  auto link = parse_thread_id(thread_id);
  if (!link) {
    result = fail(link.error());
  } else if (auto opened = open(*link); !opened) {
    spdlog::warn("[TurnCost] Could not open Codex thread: {}", opened.error().display());
    result = fail(AppError::msg("无法打开 Codex，请确认已安装并重试。"));
  }
  spdlog::info("[codex] open native thread success={}", result.has_value());
  return result;
}

AppResult<void> open_about_link_target(std::string_view target) {
  std::string url;
  if (target == "terms")
    url = fmt::format("{}/terms/", kWebsiteOrigin);
  else if (target == "privacy")
    url = fmt::format("{}/privacy/", kWebsiteOrigin);
  else if (target == "website")
    url = fmt::format("{}/", kWebsiteOrigin);
  else if (target == "websiteZh")
    url = fmt::format("{}/zh", kWebsiteOrigin);
  else if (target == "support")
    url = fmt::format("mailto:{}", kSupportMailbox);
  else
    return fail(AppError::msg("invalid about link"));
  if (auto opened = open(url); !opened) {
    return fail(AppError::msg(fmt::format("open about link failed: {}", opened.error().display())));
  }
  return {};
}

AppResult<void> open_console_page(std::string_view page) {
  const std::string_view name = text::trim(page);
  const bool allowed =
      name.size() < 65 && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == '_';
      });
  if (!allowed) return fail(AppError::msg("invalid console page"));
  auto url = service_identity::provision::console_page_url(name);
  if (!url) return fail(url.error());
  auto parsed = url_read::absolute_uri(*url);
  if (!parsed) return fail(AppError::msg("invalid console page"));
  boost::urls::url with_query(*parsed);
  with_query.set_encoded_query("from=app");
  if (auto opened = open(with_query.buffer()); !opened) {
    return fail(AppError::msg(fmt::format("open console page failed: {}", opened.error().display())));
  }
  return {};
}

AppResult<void> open_checked_link(std::string_view url) {
  auto link = checked_link(text::trim(url));
  if (!link) return fail(AppError::msg(std::string(kCannotOpen)));
  if (auto opened = open(*link); !opened) {
    return fail(AppError::msg(fmt::format("Could not open the link: {}", opened.error().display())));
  }
  return {};
}

AppResult<void> open_log_folder() {
  return open_folder(crash_log::get_log_dir(), "创建记录文件夹失败。", "打开记录文件夹失败。");
}

AppResult<void> open_config_folder(std::string_view app) {
  const std::string id = text::ascii_lower(text::trim(app));
  if (id != "codex") {
    return fail(error::localized("unsupported_app", fmt::format("应用标识不支持：{}\n可用标识：codex", id),
                                 fmt::format("Unsupported app id: '{}'. Allowed: codex.", id)));
  }
  return open_folder(codex_config::get_codex_config_dir(), "创建文件夹失败。", "打开文件夹失败。");
}

AppResult<void> open_download_page() {
  if (auto opened = open(fmt::format("{}/download", service_identity::origins::kBuiltInControlPlane));
      !opened) {
    return fail(AppError::msg(fmt::format("open download page failed: {}", opened.error().display())));
  }
  return {};
}

AppResult<void> open_microphone_privacy_settings() {
  if (auto opened = open("ms-settings:privacy-microphone"); !opened) {
    return fail(AppError::msg(fmt::format("打开系统设置失败。\n{}", opened.error().display())));
  }
  return {};
}

AppResult<bool> install_or_repair_codex() {
  if (auto home = codex_config::require_default_codex_dir(); !home) return fail(std::move(home.error()));
  if (codex_desktop::refresh_desktop_app_installed()) return true;
  if (open(codex_desktop::kChatGptStoreLink)) return false;
  if (open(kChatGptDownloadPage)) return false;
  return fail(AppError::msg("Could not open the official ChatGPT download page."));
}

}  // namespace larkspan::links
