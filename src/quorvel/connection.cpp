/*
 * Resolves the judge's connection by trying the own key, then the workspace file, then the relay,
 * and stops at the first that yields one. There are two paths: the plain functions answer from a
 * guarded, process-wide reading of the file, while the `_for_call` coroutines wait for a new read.
 * Both kinds of read go through `read_workspace_connection`, which replaces the kept reading, so a
 * judge call also freshens what the quick answers see.
 */
#include "quorvel/connection.hpp"

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <fstream>

#include "base/config/paths.hpp"
#include "base/config/state_file.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/guarded.hpp"
#include "base/support/record.hpp"
#include "base/support/text.hpp"
#include "proxy/model_routing/model_routing.hpp"
#include "proxy/upstream/provider_adapter.hpp"
#include "quorvel/judge_settings.hpp"
#include "quorvel/records.hpp"

namespace larkspan::quorvel {

namespace {

// 1 << 20 is 1,048,576 bytes, handed to the reader as its limit; a failed read gives no decision
// service.
constexpr std::uintmax_t kChannelsFileLimit = 1 << 20;
/// How long a reading of the workspace file is used before it is read again (in the background).
constexpr std::chrono::seconds kWorkspaceRereadAfter{5};

// The last reading of the workspace file. `loaded` tells "never read" from "read, and no service
// found", since `service` is empty in both cases; `at` means something only once `loaded` is set.
// `reading` marks a scheduled reread, so that further callers don't queue more.
struct WorkspaceReading {
  bool loaded = false;
  bool reading = false;
  std::chrono::steady_clock::time_point at{};
  std::optional<OfficialConnection> service;
};
struct WorkspaceTag {};
Guarded<WorkspaceReading>& workspace_reading() { return process_wide<WorkspaceTag, WorkspaceReading>(); }

/// An official connection from a key, a base URL and a model, by the own-key rules.
std::optional<OfficialConnection> official_from(std::string_view key, std::optional<std::string_view> base,
                                                std::optional<std::string_view> model) {
  // A blank key or a refused URL gives no connection, while a blank model falls back to the
  // default: key " k1 " with model "  " becomes "k1" with `kDefaultJudgeModel`.
  const auto trimmed_key = text::trim(key);
  if (trimmed_key.empty()) return std::nullopt;
  auto url = validate_gateway_url(base);
  if (!url) return std::nullopt;
  std::string m(model ? text::trim(*model) : std::string_view());
  if (m.empty()) m = kDefaultJudgeModel;
  return OfficialConnection{std::move(*url), std::string(trimmed_key), std::move(m)};
}

std::optional<OfficialConnection> read_workspace_file() {
  const auto path = config::get_app_config_dir() / kWorkspaceChannelsFile;
  auto read = config::read_state_bytes(path, kChannelsFileLimit);
  if (!read) return std::nullopt;
  std::string bytes = std::move(*read);
  auto service = workspace_service_of(bytes);
  // The raw text contains keys, so it is overwritten before its memory is released. The parser
  // only gets a view of it, so the wipe has to come after.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return service;
}

}  // namespace

// Names the health record by route, leaving out the key and the model: changing either keeps the
// record, and an own key and a workspace service with the same base URL share one. A relay with
// provider id "p1" and base URL "B" gives "p1|B".
std::string health_key(const QuorvelConnection& connection) {
  if (const auto* official = std::get_if<OfficialConnection>(&connection))
    return "official|" + official->base_url;
  const auto& relay = std::get<RelayConnection>(connection);
  return relay.provider.id + "|" + relay.base_url;
}

std::optional<OfficialConnection> own_key_connection() {
  const auto s = official_settings();
  if (!s.api_key) return std::nullopt;
  // The views point into the local settings copy, which outlives the call.
  return official_from(*s.api_key, s.base_url ? std::optional<std::string_view>(*s.base_url) : std::nullopt,
                       s.model ? std::optional<std::string_view>(*s.model) : std::nullopt);
}

// Inactive entries and entries with a blank key are passed over. Given an inactive entry, an
// active one with a refused URL and a good active one, the result is none: the third is not tried.
// Text that doesn't parse gives none too.
std::optional<OfficialConnection> workspace_service_of(std::string_view text) {
  auto channels = record::from_text<StoredChannels>(text);
  if (!channels) return std::nullopt;
  std::optional<OfficialConnection> out;
  for (auto& service : channels->decision_services) {
    if (!service.active || text::trim(service.api_key).empty()) continue;
    // The first such entry decides; a bad base URL there means no decision service.
    out = official_from(service.api_key, service.base_url, service.model);
    break;
  }
  // Wipes the parsed keys of both lists, not just the chosen one. The result already has its own
  // copy of its key.
  for (auto& list : {&channels->channels, &channels->decision_services}) {
    for (auto& c : *list) OPENSSL_cleanse(c.api_key.data(), c.api_key.size());
  }
  return out;
}

// The file is read before the guard is taken, so other callers don't wait for the disk. A failed
// read is kept as well and replaces an earlier service with none.
std::optional<OfficialConnection> read_workspace_connection() {
  auto service = read_workspace_file();
  workspace_reading().update([&](WorkspaceReading& r) {
    r.loaded = true;
    r.reading = false;
    r.at = std::chrono::steady_clock::now();
    r.service = service;
  });
  return service;
}

void refresh_workspace_services() { (void)read_workspace_connection(); }

std::optional<OfficialConnection> workspace_connection() {
  const auto now = std::chrono::steady_clock::now();
  bool reread = false;
  // With a reading taken at 0 s, a call at 4.9 s just returns it; one at 5 s returns it too but
  // schedules a reread, and calls until that finishes schedule nothing. The very first call,
  // before any read, gets none. Check and flag sit in one update so that two callers can't both
  // schedule.
  auto service = workspace_reading().update([&](WorkspaceReading& r) {
    if (!r.reading && (!r.loaded || now - r.at >= kWorkspaceRereadAfter)) {
      r.reading = true;
      reread = true;
    }
    return r.service;
  });
  // Reading the file blocks: it happens on the blocking pool, the caller gets the last reading.
  if (reread) boost::asio::post(runtime::blocking_pool(), [] { refresh_workspace_services(); });
  return service;
}

// An own key with a refused base URL counts as absent, so the workspace service is used then.
std::optional<OfficialConnection> official_connection() {
  if (auto own = own_key_connection()) return own;
  return workspace_connection();
}

std::optional<std::string> listed_quorvel_model(const app_config::Provider& provider) {
  std::vector<std::string> ids;
  for (const auto& entry : proxy::model_routing::routed_models_for(provider.id)) {
    if (is_quorvel_model(entry.id)) ids.push_back(entry.id);
  }
  if (ids.empty()) return std::nullopt;
  // The suffix test ignores case, the tie-break doesn't: "quorvel-2", "x/Quorvel-Latest" and
  // "a/quorvel-latest" give "a/quorvel-latest".
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    const bool la = text::ascii_lower(a).ends_with("quorvel-latest");
    const bool lb = text::ascii_lower(b).ends_with("quorvel-latest");
    if (la != lb) return la;
    return a < b;
  });
  return ids.front();
}

// The checks run in order, so the message names the first thing lacking. The provider is copied
// into the result, which may therefore outlive the argument.
std::expected<QuorvelConnection, std::string> relay_connection(const app_config::Provider& provider) {
  auto model = listed_quorvel_model(provider);
  if (!model) return std::unexpected(std::string("No Quorvel model is available on this connection"));
  auto base = proxy::upstream::provider_base_url(provider);
  if (!base) return std::unexpected(std::string("Quorvel AI gateway URL is unavailable"));
  auto key = proxy::upstream::provider_api_key(provider);
  if (!key) return std::unexpected(std::string("Quorvel AI gateway credentials are unavailable"));
  return QuorvelConnection{
      RelayConnection{provider, std::move(*model), std::move(*base), std::move(key->key)}};
}

std::expected<QuorvelConnection, std::string> connection_for(const app_config::Provider& provider) {
  if (auto official = official_connection()) return QuorvelConnection{std::move(*official)};
  return relay_connection(provider);
}

boost::asio::awaitable<std::optional<OfficialConnection>> official_connection_for_call() {
  // With a usable own key the file isn't read at all.
  if (auto own = own_key_connection()) co_return own;
  // A removed or changed decision service must not get this call: the file is read now.
  auto reading = runtime::on_blocking_pool([] { return read_workspace_connection(); });
  co_return co_await std::move(reading);
}

// The provider is held by reference and used after the wait, so it must live until this coroutine
// has finished.
boost::asio::awaitable<std::expected<QuorvelConnection, std::string>> connection_for_call(
    const app_config::Provider& provider) {
  auto resolving = official_connection_for_call();
  auto official = co_await std::move(resolving);
  if (official) co_return QuorvelConnection{std::move(*official)};
  co_return relay_connection(provider);
}

// Drops the reason for a failure; `connection_for` keeps it.
std::optional<std::string> resolve_connection(const app_config::Provider& provider) {
  auto connection = connection_for(provider);
  if (!connection) return std::nullopt;
  return health_key(*connection);
}

}  // namespace larkspan::quorvel
