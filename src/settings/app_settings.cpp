/*
 * Reads the settings text into an AppSettings record and brings stored values into a usable form.
 * Parsing and tidying are separate steps: parse_app_settings does not call normalize_app_settings,
 * so the caller runs it on the result. The catalogue source and the catalogue hosts have their own
 * functions, which normalize_app_settings does not call either. The first quietly replaces
 * unusable values with defaults, while the second stops with an error the user can act on.
 */
#include "settings/app_settings.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "base/support/text.hpp"
#include "base/support/this_machine.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"
#include "settings/origin.hpp"

namespace larkspan::settings {

// Also replaces a sync record's remote root that is blank after trimming, for WebDAV and S3 alike.
std::string default_sync_remote_root() { return "larkspan-sync"; }
std::string default_sync_profile() { return "default"; }
std::string default_model_catalog_source() { return "mirror"; }
std::string default_model_catalog_url() { return "https://data.larkspan.dev/v1/codex/models.json"; }
std::string default_chatgpt_origin() { return "https://chatgpt.com"; }
/// The public model catalogue, unless LARKSPAN_MODELS_DEV_ORIGIN names another usable
/// origin (the test suite points the programs it starts at loopback with it).
std::string default_models_dev_origin() {
  // The variable is read on each call; an unset or refused value falls through to the public
  // origin instead of failing.
  if (const char* origin = std::getenv("LARKSPAN_MODELS_DEV_ORIGIN"); origin != nullptr) {
    if (auto accepted = accepted_origin(text::trim(origin))) return std::move(*accepted);
  }
  return "https://models.dev";
}

CodexDesktopPrefsSettings default_codex_desktop_prefs() {
  // Only the values are filled in; `enabled` keeps its initial false.
  CodexDesktopPrefsSettings prefs;
  prefs.values.emplace("conversationDetailMode", "STEPS_COMMANDS");
  prefs.values.emplace("reduced-motion-preference", "on");
  return prefs;
}

/// Elements the array form of `settings.json` holds: every field up to
/// `lkDevOriginOverride`; `catalogHosts` is read from the object form only.
constexpr std::size_t kArrayFormFields = 45;

record::ReadResult<AppSettings> parse_app_settings(std::string_view text) {
  auto tree = record::parse_tree(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // The array form ends before catalogHosts, which is read from an object only: a longer
  // array reads its first elements as usual, then fails where the first extra one starts.
  if (tree->kind == record::Node::Kind::Array && tree->items.size() > kArrayFormFields) {
    // Taken before the resize, because the error below needs the full count.
    const std::size_t length = tree->items.size();
    tree->items.resize(kArrayFormFields);
    // A mistake inside the first 45 elements is reported before the length: 47 elements with a bad
    // third one give the error for the third.
    if (auto head = record::from_tree<AppSettings>(*tree, text); !head) return head;
    record::Reader reader(true);
    record::detail::too_long(reader, kArrayFormFields, length);
    return std::unexpected(record::detail::locate_error(text, reader));
  }
  return record::from_tree<AppSettings>(*tree, text);
}

namespace {

void trim_in_place(std::string& s) {
  const auto t = text::trim(s);
  if (t.size() != s.size()) s = std::string(t);
}

// The match is exact, including case: "zh-TW" is known, "zh-tw" is not.
bool is_known_language(std::string_view language) {
  return language == "en" || language == "zh" || language == "ja" || language == "zh-TW";
}

bool usable_mirror_url(std::string_view candidate) {
  // An absolute URL may end in a fragment ("...models.json#latest"); the server never sees it.
  auto parsed = url_read::uri(candidate);
  if (!parsed) return false;
  const auto& url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty()) return false;
  if (url.has_userinfo() || !url_port::in_range(url)) return false;
  // Schemes and host names ignore case in URLs, so both are lowered before comparing; plain http
  // passes only for a loopback host.
  const std::string scheme = text::ascii_lower(url.scheme());
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  return this_machine::is_named_loopback(text::ascii_lower(url.encoded_host()));
}

}  // namespace

ModelCatalogSourceSettings normalize_model_catalog_source(ModelCatalogSourceSettings settings) {
  settings.source = text::trim(settings.source) == "official" ? "official" : default_model_catalog_source();
  // Zero counts as unset and becomes 12, 500 is cut to 168 (one week), and 24 stays as it is.
  if (settings.refresh_hours == 0) {
    settings.refresh_hours = 12;
  } else if (settings.refresh_hours > 168) {
    settings.refresh_hours = 168;
  }
  const std::string url(text::trim(settings.mirror_url));
  // Checked whichever source was chosen, so the field holds a usable URL even under "official".
  settings.mirror_url = usable_mirror_url(url) ? url : default_model_catalog_url();
  return settings;
}

AppResult<CatalogHostsSettings> validate_catalog_hosts(CatalogHostsSettings settings) {
  // The pairs hold pointers so that the accepted form is written back into the record; the first
  // refused origin ends the check, chatgptOrigin being tried first.
  for (auto [key, value] : {std::pair{"chatgptOrigin", &settings.chatgpt_origin},
                            std::pair{"modelsDevOrigin", &settings.models_dev_origin}}) {
    auto origin = accepted_origin(*value);
    if (!origin) {
      return fail(AppError::msg(
          fmt::format("catalogHosts.{} \"{}\" is not a usable address: give https://host[:port] (http only "
                      "for this computer, such as localhost, 127.x.x.x or [::1]) without user info, path, "
                      "query or fragment",
                      key, *value)));
    }
    *value = std::move(*origin);
  }
  if (settings.extra_ca_file) {
    // A blank path means no extra file and is cleared. Otherwise only the path's form is checked,
    // and the trimmed text is stored.
    const std::string path(text::trim(*settings.extra_ca_file));
    if (path.empty()) {
      settings.extra_ca_file.reset();
    } else if (!std::filesystem::path(path).is_absolute()) {
      return fail(AppError::msg(fmt::format(
          "catalogHosts.extraCaFile \"{}\" is not an absolute path to a PEM file", *settings.extra_ca_file)));
    } else {
      settings.extra_ca_file = path;
    }
  }
  return settings;
}

void normalize_app_settings(AppSettings& s) {
  if (s.codex_config_dir) {
    trim_in_place(*s.codex_config_dir);
    if (s.codex_config_dir->empty()) s.codex_config_dir.reset();
  }
  if (s.language) {
    trim_in_place(*s.language);
    if (!is_known_language(*s.language)) s.language.reset();
  }
  if (s.webdav_sync) {
    auto& w = *s.webdav_sync;
    trim_in_place(w.base_url);
    trim_in_place(w.username);
    trim_in_place(w.remote_root);
    trim_in_place(w.profile);
    if (w.remote_root.empty()) w.remote_root = default_sync_remote_root();
    if (w.profile.empty()) w.profile = default_sync_profile();
    // The password is compared untrimmed, since spaces may belong to it. Remote root and profile
    // cannot count here, as they were just filled with defaults. The reset comes last because `w`
    // refers into the optional it destroys.
    if (w.base_url.empty() && w.username.empty() && w.password.empty()) s.webdav_sync.reset();
  }
  if (s.s3_sync) {
    auto& b = *s.s3_sync;
    trim_in_place(b.region);
    trim_in_place(b.bucket);
    trim_in_place(b.access_key_id);
    trim_in_place(b.endpoint);
    trim_in_place(b.remote_root);
    trim_in_place(b.profile);
    if (b.remote_root.empty()) b.remote_root = default_sync_remote_root();
    if (b.profile.empty()) b.profile = default_sync_profile();
    // An endpoint, remote root or profile alone does not keep the record; one of these four must
    // be set.
    if (b.region.empty() && b.bucket.empty() && b.access_key_id.empty() && b.secret_access_key.empty()) {
      s.s3_sync.reset();
    }
  }
  // This record stays even when all three texts end up blank, so its switches are not lost.
  if (s.codex_session_sync) {
    auto& c = *s.codex_session_sync;
    trim_in_place(c.sync_root_dir);
    trim_in_place(c.device_name);
    trim_in_place(c.device_id);
  }
}

}  // namespace larkspan::settings
