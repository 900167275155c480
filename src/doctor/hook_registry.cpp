/*
 * Gives out a checked product registry for an address, looking in memory, then in the cache file,
 * then on the network. RegistryState::lookup does this under a single lock and keeps one entry and
 * one failure mark, both tied to their URL. Documents from disk and from the network pass the same
 * validate_registry, so a refused one does not replace what is held. When a fetch fails, the
 * caller gets the stale registry for that URL, or null.
 */
#include "doctor/hook_registry.hpp"

#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <boost/url/url.hpp>
#include <set>

#include "base/config/paths.hpp"
#include "base/config/state_file.hpp"
#include "base/runtime/blocking.hpp"
#include "base/support/http_reason.hpp"
#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "base/support/url_read.hpp"

namespace larkspan::doctor::hook_registry {

namespace json = boost::json;

namespace {

// Compared with <=, so ages 0 to 3599 are fresh, while the back-off below uses < and covers 0 to
// 599.
constexpr std::int64_t kFreshSeconds = 3599;
constexpr std::int64_t kBackoffSeconds = 600;
constexpr std::uint64_t kMaxBytes = 1'048'576;
constexpr std::size_t kMaxText = 6000;

/// Unicode white space at both ends removed; true when something is left.
bool not_blank(std::string_view text) { return !text::trim(text).empty(); }

const json::string* text_member(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr ? value->if_string() : nullptr;
}

bool bounded_text(const json::object& object, std::string_view key) {
  const auto* text = text_member(object, key);
  return text != nullptr && text->size() <= kMaxText &&
         not_blank(std::string_view(text->data(), text->size()));
}

// Lower case only, because validate_registry looks for the id inside a lower-cased suffix, where a
// capital could not match.
bool valid_id(std::string_view id) {
  return !id.empty() && id.size() <= 40 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<Cache> read_cache_file(const std::filesystem::path& path) {
  auto text = codex_compat::read_cache_file(path, kMaxBytes);
  if (!text) return std::nullopt;
  auto cache = record::from_text<Cache>(*text);
  // A cache file that does not parse or fails validation counts as no cache, and lookup goes on as
  // if there were none.
  if (!cache || !validate_registry(cache->registry)) return std::nullopt;
  return std::move(*cache);
}

}  // namespace

const json::object* i18n_table(const json::object& product) {
  const auto* i18n = product.if_contains("i18n");
  if (i18n == nullptr || !i18n->is_object()) return nullptr;
  const auto& table = i18n->as_object();
  if (!table.contains("en") || !table.contains("zh") || table.size() > 20) return nullptr;
  // Languages beyond en and zh are optional, but each one present needs both texts, or the whole
  // table is refused.
  for (const auto& language : table) {
    const auto* entry = language.value().if_object();
    if (entry == nullptr || !bounded_text(*entry, "summary") || !bounded_text(*entry, "removal"))
      return nullptr;
  }
  return &table;
}

bool validate_references(const json::value& references) {
  const auto* list = references.if_array();
  if (list == nullptr || list->empty() || list->size() > 30) return false;
  for (const auto& item : *list) {
    const auto* reference = item.if_object();
    if (reference == nullptr || !bounded_text(*reference, "note")) return false;
    const auto* kind = text_member(*reference, "kind");
    if (kind == nullptr || (*kind != "official" && *kind != "local-observation")) return false;
    // The url may be left out; when present it must be https with a host and no user name or
    // password.
    if (const auto* url = reference->if_contains("url")) {
      if (!url->is_string()) return false;
      auto parsed = url_read::absolute_uri(std::string_view(url->as_string()));
      if (!parsed || parsed->scheme() != "https" || !parsed->has_authority() || parsed->host().empty() ||
          !parsed->encoded_user().empty() || parsed->has_password())
        return false;
    }
  }
  return true;
}

bool validate_registry(const json::value& document) {
  const auto* root = document.if_object();
  if (root == nullptr) return false;
  const auto* dataset = text_member(*root, "dataset");
  const auto* version = root->if_contains("schema_version");
  if (dataset == nullptr || *dataset != "codex-hook-products" || version == nullptr ||
      !(version->is_int64() || version->is_uint64()) || version->to_number<std::int64_t>() != 1)
    return false;
  const auto* products = root->if_contains("products");
  if (products == nullptr || !products->is_array() || products->as_array().empty() ||
      products->as_array().size() > 500)
    return false;
  // Both sets span the whole document, so an id or a suffix belongs to at most one product.
  std::set<std::string> ids;
  std::set<std::string> suffixes;
  for (const auto& item : products->as_array()) {
    const auto* product = item.if_object();
    if (product == nullptr) return false;
    const auto* id = text_member(*product, "id");
    if (id == nullptr || !valid_id(std::string_view(id->data(), id->size())) || !ids.emplace(*id).second)
      return false;
    if (!bounded_text(*product, "name") || !bounded_text(*product, "reviewed_at")) return false;
    const auto* evidence = text_member(*product, "evidence");
    if (evidence == nullptr || (*evidence != "observed" && *evidence != "documented")) return false;
    const auto* list = product->if_contains("path_suffixes");
    if (list == nullptr || !list->is_array() || list->as_array().empty() || list->as_array().size() > 30)
      return false;
    for (const auto& suffix_value : list->as_array()) {
      const auto* suffix = suffix_value.if_string();
      if (suffix == nullptr) return false;
      const std::string_view s(suffix->data(), suffix->size());
      if (s.size() < 8 || s.size() > 200 || !s.starts_with('/')) return false;
      // The suffix must name its product: id my-hook accepts /My-Hook/run, since the suffix is
      // lower-cased first.
      if (text::ascii_lower(s).find(std::string_view(id->data(), id->size())) == std::string::npos)
        return false;
      if (s.find("..") != std::string_view::npos || s.find('\\') != std::string_view::npos) return false;
      if (!suffixes.emplace(s).second) return false;
    }
    if (i18n_table(*product) == nullptr) return false;
    const auto* references = product->if_contains("references");
    if (references == nullptr || !validate_references(*references)) return false;
  }
  return true;
}

std::optional<std::string> registry_url(std::string_view mirror_url) {
  auto parsed = url_read::uri(mirror_url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  // Works on a copy that keeps scheme, host and port. User info is dropped too, so credentials in
  // the mirror URL do not reach the cache file, where lookup stores the address.
  boost::urls::url url(*parsed);
  url.set_path(kRegistryPath);
  url.remove_query();
  url.remove_fragment();
  url.remove_userinfo();
  return std::string(url.buffer());
}

RegistryState::RegistryState(std::function<std::filesystem::path()> cache_path, Clock now)
    : cache_path_(std::move(cache_path)), now_(std::move(now)) {}

boost::asio::awaitable<json::value> RegistryState::lookup(std::string url) {
  // Held across every co_await below: a second caller for the same URL waits for the running
  // fetch, then finds its entry or its failure mark instead of fetching again.
  co_await lock_.lock();
  struct Release {
    codex_compat::FetchLock& lock;
    ~Release() { lock.unlock(); }
  } release{lock_};
  const std::int64_t now = now_();
  // While nothing is held the file is read at each call, on the blocking pool so that the disk
  // does not hold up the coroutine's executor.
  if (!entry_) {
    auto read_task = [path = cache_path_()] { return read_cache_file(path); };
    auto reading = ::larkspan::runtime::on_blocking_pool(std::move(read_task));
    entry_ = co_await std::move(reading);
  }
  std::optional<Cache> candidate;
  json::value fallback = nullptr;
  if (entry_ && entry_->url == url) {
    const std::int64_t age = now - entry_->fetched_at;
    // A negative age, from a clock set back, counts as stale. An entry fetched at 1000 is served
    // up to 4599 and is due again at 4600.
    if (age >= 0 && age <= kFreshSeconds) co_return entry_->registry;
    candidate = entry_;
    fallback = entry_->registry;
  }
  if (failure_ && failure_->first == url) {
    const std::int64_t since = now - failure_->second;
    if (since >= 0 && since < kBackoffSeconds) co_return fallback;
  }

  std::string failure;
  std::optional<Cache> fresh;
  // The etag goes along only with a held registry for this URL, since a 304 brings no body to use.
  auto getting = codex_compat::get_feed(url, candidate ? candidate->etag : std::nullopt, kMaxBytes,
                                        "Cannot reach the hook product registry");
  auto reply = co_await std::move(getting);
  if (!reply) {
    failure = reply.error();
  } else if (reply->not_modified) {
    if (candidate) {
      // Unchanged on the server: the registry and etag stay and only the time is renewed, which
      // starts a new fresh period.
      fresh = *candidate;
      fresh->fetched_at = now;
    } else {
      failure = "304 without cached registry";
    }
  } else if (reply->status >= 200 && reply->status <= 299) {
    boost::system::error_code ec;
    auto document = json_read::parse(reply->body, ec);
    if (ec) {
      failure = ec.message();
    } else if (!validate_registry(document)) {
      failure = "Invalid hook product registry";
    } else {
      fresh = Cache{url, now, reply->etag, std::move(document)};
    }
  } else {
    failure = "HTTP " + std::to_string(reply->status) + " " +
              std::string(http_reason::standard_phrase(reply->status));
  }
  if (!fresh) {
    spdlog::debug("[hook-registry] Descriptions unavailable: {}", failure);
    // entry_ is left as it was, so the stale registry stays usable, and the mark starts the
    // back-off for this URL.
    failure_ = std::make_pair(url, now);
    co_return fallback;
  }
  auto save_task = [path = cache_path_(), text = record::to_compact(*fresh)] {
    return config::write_state_file(path, text).has_value();
  };
  auto saving = ::larkspan::runtime::on_blocking_pool(std::move(save_task));
  co_await std::move(saving);  // a failed write keeps the entry in memory only
  // There is one slot: an entry for another URL is replaced here, and the cache file likewise
  // holds one.
  entry_ = fresh;
  failure_.reset();
  co_return fresh->registry;
}

RegistryState& registry_state() {
  // Built once at first use and not deleted, so no destructor runs at exit while a lookup may
  // still use it.
  static auto* const state =
      new RegistryState([] { return config::get_app_config_dir() / kCacheFileName; },
                        [] {
                          return std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                              .count();
                        });
  return *state;
}

}  // namespace larkspan::doctor::hook_registry
