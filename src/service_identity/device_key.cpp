#include "service_identity/device_key.hpp"

#include <date/date.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <mutex>

#include "base/config/paths.hpp"
#include "base/config/private_file.hpp"
#include "base/config/private_write.hpp"
#include "base/config/set_aside.hpp"
#include "base/support/base64.hpp"
#include "base/support/crypto.hpp"
#include "base/support/json_read.hpp"
#include "base/support/notices.hpp"
#include "base/support/text.hpp"
#include "base/support/url_read.hpp"
#include "codex/login_cache/receipt_file.hpp"
#include "platform/data_protection.hpp"
#include "service_identity/origins.hpp"

namespace larkspan::service_identity::device_key {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMaxKeyFileBytes = 1 << 20;
constexpr std::string_view kTarget = "[lk-dev]";

/// The key file as last read or written, and the lock of every change to it.
struct KeyStore {
  std::mutex mutex;
  std::optional<DeviceKeyFile> cached;
  fs::path cached_path;  // the file the cache was read from (the data folder can move)
};

KeyStore& key_store() {
  static KeyStore store;
  return store;
}

/// Drops a cache read from another data folder. Under the store lock.
void drop_moved_cache(KeyStore& store) {
  if (store.cached && store.cached_path != key_file_path()) store.cached.reset();
}

std::atomic<std::int64_t>& clock_offset() {
  static std::atomic<std::int64_t> offset{0};
  return offset;
}

std::string utc_now_text() {
  return date::format("%FT%TZ", date::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// The read outcome: missing, a record, or a file that is there but unusable.
struct ReadOutcome {
  std::optional<DeviceKeyFile> file;
  std::optional<std::string> corrupt;  // why the file cannot be used
  std::optional<AppError> error;       // the file cannot be read at all
};

ReadOutcome read_key_file_unlocked() {
  const auto path = key_file_path();
  auto bytes = config::read_private_file(path, kMaxKeyFileBytes, "设备密钥文件不是可读的普通文件");
  if (!bytes) return ReadOutcome{std::nullopt, std::nullopt, bytes.error()};
  if (!*bytes) return ReadOutcome{DeviceKeyFile{}, std::nullopt, std::nullopt};
  auto record = record::from_text<DeviceKeyFile>(**bytes);
  if (!record) return ReadOutcome{std::nullopt, record.error().text(), std::nullopt};
  return ReadOutcome{std::move(*record), std::nullopt, std::nullopt};
}

AppResult<DeviceKeyFile> load_unlocked() {
  auto& store = key_store();
  drop_moved_cache(store);
  if (store.cached) return *store.cached;
  auto outcome = read_key_file_unlocked();
  if (outcome.error) return fail(std::move(*outcome.error));
  if (outcome.corrupt) return fail(error::json_at(key_file_path(), *outcome.corrupt));
  store.cached = std::move(outcome.file);
  store.cached_path = key_file_path();
  return *store.cached;
}

AppResult<void> save_unlocked(const DeviceKeyFile& file) {
  if (auto written = config::write_private_file_atomic(key_file_path(), record::to_pretty(file)); !written) {
    key_store().cached.reset();
    return written;
  }
  key_store().cached = file;
  key_store().cached_path = key_file_path();
  return {};
}

AppResult<DeviceKey> new_key(std::string_view claim_id) {
  auto pair = crypto::ed25519_generate();
  auto id = crypto::random_hex(16);
  if (!pair || !id) return fail(AppError::msg("无法生成设备密钥"));
  auto sealed = platform::protect(base64::encode(pair->seed));
  if (!sealed) return fail(std::move(sealed.error()));
  DeviceKey key;
  key.id = std::move(*id);
  key.claim_id = std::string(claim_id);
  key.public_key = base64::encode(pair->public_key);
  key.private_key = std::move(*sealed);
  key.created_at = utc_now_text();
  return key;
}

/// Moves an unusable key file aside so that a new one can take its place.
void set_aside_corrupt_file(const std::string& why) {
  std::error_code ec;
  const auto aside = config::set_aside_damaged_file(key_file_path(), ec);
  spdlog::warn("{} 设备密钥文件无法使用，已移到 {} 并重新生成: {}", kTarget, error::path_text(aside), why);
}

/// The key that signs for a credential: the key holding its token hash, else
/// the device's own key (created when there is none). Under the store lock.
AppResult<DeviceKey> signing_key_unlocked(std::string_view credential) {
  auto& store = key_store();
  drop_moved_cache(store);
  if (!store.cached) {
    auto outcome = read_key_file_unlocked();
    if (outcome.error) return fail(std::move(*outcome.error));
    if (outcome.corrupt) {
      set_aside_corrupt_file(*outcome.corrupt);
      outcome.file = DeviceKeyFile{};
    }
    store.cached = std::move(outcome.file);
    store.cached_path = key_file_path();
  }
  const std::string hash = crypto::sha256_hex(credential);
  for (const auto& key : store.cached->keys) {
    for (const auto& h : key.token_hashes) {
      if (h == hash) return key;
    }
  }
  for (const auto& key : store.cached->keys) {
    if (key.claim_id.empty()) return key;
  }
  auto key = new_key("");
  if (!key) return std::unexpected(key.error());
  DeviceKeyFile next = *store.cached;
  next.keys.push_back(*key);
  if (auto saved = save_unlocked(next); !saved) return std::unexpected(saved.error());
  return key;
}

std::optional<std::string> open_seed(const DeviceKey& key) {
  auto opened = platform::unprotect(key.private_key);
  if (!opened) return std::nullopt;
  auto seed = base64::decode(*opened);
  if (!seed || seed->size() != 32) return std::nullopt;
  return seed;
}

std::string path_and_query(const boost::urls::url_view& url) {
  std::string out(url.encoded_path());
  if (out.empty()) out = "/";
  if (url.has_query()) {
    out += "?";
    out += url.encoded_query();
  }
  return out;
}

std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization) return std::nullopt;
  std::string_view value = text::trim(*authorization);
  if (value.size() <= 7 || !text::ascii_iequals(value.substr(0, 7), "Bearer ")) return std::nullopt;
  value = text::trim(value.substr(7));
  if (value.empty()) return std::nullopt;
  return value;
}

/// The claim id of the connection in use: the vault receipt's (none without a receipt
/// or a claim id in it); an error when the receipt cannot be read.
AppResult<std::optional<std::string>> receipt_claim_id() {
  auto receipt = codex_login_cache::read_vault_record(codex_login_cache::get_receipt_path());
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  if (!*receipt) return std::optional<std::string>();
  return (*receipt)->claim_id;
}

}  // namespace

fs::path key_file_path() { return config::get_app_config_dir() / kKeyFileName; }
fs::path reconnect_marker_path() { return config::get_app_config_dir() / kReconnectMarkerName; }

AppResult<DeviceKeyFile> load_key_file() {
  std::lock_guard lock(key_store().mutex);
  return load_unlocked();
}

AppResult<void> save_key_file(const DeviceKeyFile& file) {
  std::lock_guard lock(key_store().mutex);
  return save_unlocked(file);
}

AppResult<void> finish_claim(std::string_view claim_id, bool keep, const std::vector<std::string>& tokens) {
  std::lock_guard lock(key_store().mutex);
  auto loaded = load_unlocked();
  if (!loaded) return std::unexpected(loaded.error());
  DeviceKeyFile file = std::move(*loaded);
  if (!keep) {
    std::erase_if(file.keys, [&](const DeviceKey& k) { return k.claim_id == claim_id && !k.bound; });
    return save_unlocked(file);
  }
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < file.keys.size(); ++i) {
    if (file.keys[i].claim_id == claim_id && !file.keys[i].bound) {
      chosen = i;
      break;
    }
  }
  for (std::size_t i = 0; !chosen && i < file.keys.size(); ++i) {
    if (file.keys[i].claim_id == claim_id) chosen = i;
  }
  if (!chosen) return fail(AppError::msg("device key for this connection is missing"));
  std::vector<std::string> hashes;
  for (const auto& token : tokens) {
    if (!token.empty()) hashes.push_back(crypto::sha256_hex(token));
  }
  DeviceKey& kept = file.keys[*chosen];
  kept.bound = true;
  if (!hashes.empty()) {
    kept.token_hashes = std::move(hashes);
  } else if (kept.token_hashes.empty()) {
    for (std::size_t i = 0; i < file.keys.size(); ++i) {
      if (i == *chosen || file.keys[i].claim_id != claim_id) continue;
      kept.token_hashes.insert(kept.token_hashes.end(), file.keys[i].token_hashes.begin(),
                               file.keys[i].token_hashes.end());
    }
  }
  DeviceKeyFile next;
  next.version = file.version;
  for (std::size_t i = 0; i < file.keys.size(); ++i) {
    if (i == *chosen || file.keys[i].claim_id != claim_id) next.keys.push_back(std::move(file.keys[i]));
  }
  return save_unlocked(next);
}

std::optional<EndedConnection> receipt_for_ended_connection(std::uint64_t generation) {
  if (generation != 0) return std::nullopt;
  auto receipt = codex_login_cache::read_vault_record(codex_login_cache::get_receipt_path());
  if (!receipt || !*receipt) return std::nullopt;
  return EndedConnection{(*receipt)->claim_id, (*receipt)->credential_id};
}

AppResult<std::string> create_claim_key(std::string_view claim_id) {
  std::lock_guard lock(key_store().mutex);
  auto loaded = load_unlocked();
  if (!loaded) return std::unexpected(loaded.error());
  auto key = new_key(claim_id);
  if (!key) return std::unexpected(key.error());
  loaded->keys.push_back(*key);
  if (auto saved = save_unlocked(*loaded); !saved) return std::unexpected(saved.error());
  return key->public_key;
}

AppResult<std::string> public_key_for(std::string_view credential) {
  std::lock_guard lock(key_store().mutex);
  auto key = signing_key_unlocked(credential);
  if (!key) return std::unexpected(key.error());
  return key->public_key;
}

std::optional<std::string> service_error_code(std::string_view body) {
  boost::system::error_code ec;
  auto value = json_read::parse(body, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const auto& object = value.get_object();
  const boost::json::value* code = nullptr;
  if (const auto* error = object.if_contains("error");
      error && error->is_object() && error->get_object().contains("code")) {
    code = error->get_object().if_contains("code");
  } else {
    code = object.if_contains("code");
  }
  if (code == nullptr || !code->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(std::string_view(code->get_string()));
  if (trimmed.empty() || trimmed.size() > 64) return std::nullopt;
  return std::string(trimmed);
}

std::optional<Rejection> classify_rejection(std::uint16_t status, std::string_view body) {
  if (status != 401 && status != 403) return std::nullopt;
  auto code = service_error_code(body);
  if (!code) return std::nullopt;
  if (*code == "device_signature_expired") return Rejection{Rejection::Kind::ClockSkew, *code};
  if (*code == "device_binding_required" || *code == "device_signature_required" ||
      *code == "device_signature_invalid" || *code == "credential_revoked") {
    return Rejection{Rejection::Kind::Reconnect, *code};
  }
  return std::nullopt;
}

bool apply_server_time(const http_client::Headers& headers) {
  auto value = headers.get(kServerTimeHeader);
  if (!value) return false;
  const std::string_view digits = text::trim(*value);
  if (digits.empty() || digits.size() > 12) return false;
  std::int64_t server = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    server = server * 10 + (c - '0');
  }
  const std::int64_t difference = server - unix_now();
  if (difference > kMaxClockSkewSeconds || difference < -kMaxClockSkewSeconds) {
    spdlog::warn("{} 服务时间与本机时钟相差 {} 秒，超出可校正范围，未采用", kTarget, difference);
    return false;
  }
  clock_offset().store(difference);
  return true;
}

bool observe_response(std::uint16_t status, const http_client::Headers& headers, std::string_view body) {
  auto rejection = classify_rejection(status, body);
  if (!rejection) return false;
  if (rejection->kind == Rejection::Kind::ClockSkew) return apply_server_time(headers);
  mark_reconnect_required(rejection->code);
  return false;
}

std::int64_t clock_offset_seconds() { return clock_offset().load(); }

void mark_reconnect_required(std::string_view code) {
  ReconnectMarker marker;
  marker.code = std::string(code);
  marker.revoked = code == "credential_revoked";
  marker.marked_at = utc_now_text();
  if (auto claim = receipt_claim_id()) marker.claim_id = std::move(*claim);
  if (auto written = config::write_private_file_atomic(reconnect_marker_path(), record::to_pretty(marker));
      !written) {
    spdlog::warn("{} 无法记录需要重新连接的标记: {}", kTarget, written.error().display());
  }
  spdlog::warn("{} 服务已结束这台设备的连接（{}{}），需要重新连接", kTarget, code,
               marker.revoked ? "，凭据已吊销" : "");
  // The user is told what the service decided: its credential revoked, or a reconnection asked.
  if (marker.revoked) {
    notices::push_notice("lk_dev_credential_revoked", std::nullopt, std::nullopt,
                         notices::NoticeSeverity::Error, marker.code);
  } else {
    notices::push_notice("lk_dev_reconnect_required", std::nullopt, std::nullopt,
                         notices::NoticeSeverity::Warning, marker.code);
  }
}

std::optional<ReconnectMarker> read_reconnect_marker() {
  auto bytes = config::read_private_file(reconnect_marker_path(), 64 * 1024, "unreadable");
  if (!bytes || !*bytes) return std::nullopt;
  auto marker = record::from_text<ReconnectMarker>(**bytes);
  if (!marker) return std::nullopt;
  // A marker of an earlier connection does not end the one in use. A receipt that
  // cannot be read keeps the marker in force.
  if (auto claim = receipt_claim_id(); claim && *claim != marker->claim_id) return std::nullopt;
  return std::move(*marker);
}

std::optional<std::string> reconnect_required_state() {
  auto marker = read_reconnect_marker();
  if (!marker) return std::nullopt;
  return marker->code;
}

void clear_reconnect_marker() {
  std::error_code ec;
  fs::remove(reconnect_marker_path(), ec);
  if (ec) spdlog::warn("{} 无法清除需要重新连接的标记: {}", kTarget, ec.message());
}

bool url_is_service_origin(std::string_view url) { return service_identity::origins::is_service_url(url); }

bool bearer_has_device_key(std::optional<std::string_view> authorization) {
  auto token = bearer_token(authorization);
  if (!token) return false;
  const std::string hash = crypto::sha256_hex(*token);
  std::lock_guard lock(key_store().mutex);
  auto file = load_unlocked();
  if (!file) return false;
  for (const auto& key : file->keys) {
    for (const auto& h : key.token_hashes) {
      if (h == hash) return true;
    }
  }
  return false;
}

std::string signing_text(std::string_view method, std::string_view path_and_query, std::string_view timestamp,
                         std::string_view nonce, std::string_view body) {
  return fmt::format("{}\n{}\n{}\n{}\n{}", method, path_and_query, timestamp, nonce,
                     crypto::sha256_hex(body));
}

std::vector<std::pair<std::string, std::string>> signature_headers(std::string_view method,
                                                                   std::string_view url,
                                                                   std::string_view credential,
                                                                   std::string_view body) {
  if (credential.empty()) return {};
  // A WebSocket request (the managed network tunnel) is signed when its HTTP twin would be.
  const std::string judged = service_identity::origins::http_form_of(url);
  if (!service_identity::origins::is_trusted_service_url(judged) ||
      !service_identity::origins::is_service_url(judged))
    return {};
  auto parsed = url_read::absolute_uri(url);
  if (!parsed) return {};
  std::optional<std::string> seed;
  {
    std::lock_guard lock(key_store().mutex);
    auto key = signing_key_unlocked(credential);
    if (!key) {
      spdlog::warn("{} 无法取得设备密钥，请求不签名: {}", kTarget, key.error().display());
      return {};
    }
    seed = open_seed(*key);
  }
  auto nonce = crypto::random_hex(16);
  if (!seed || !nonce) {
    spdlog::warn("{} 设备密钥无法使用，请求不签名", kTarget);
    return {};
  }
  const std::string timestamp = std::to_string(unix_now() + clock_offset_seconds());
  auto signature =
      crypto::ed25519_sign(*seed, signing_text(method, path_and_query(*parsed), timestamp, *nonce, body));
  std::fill(seed->begin(), seed->end(), '\0');
  if (!signature) {
    spdlog::warn("{} 设备签名失败，请求不签名", kTarget);
    return {};
  }
  return {{std::string(kSignatureHeader), base64::encode(*signature)},
          {std::string(kTimestampHeader), timestamp},
          {std::string(kNonceHeader), std::move(*nonce)}};
}

void sign_request_builder(http_client::Request& request, std::string_view credential) {
  for (auto& [name, value] :
       signature_headers(request.method, request.url, credential, request.body_bytes())) {
    request.headers.set(name, std::move(value));
  }
}

void sign_forwarded_request(std::string_view method, std::string_view url, http_client::Headers& headers,
                            std::string_view body) {
  if (!url_is_service_origin(url)) return;
  auto token = bearer_token(headers.get("authorization"));
  if (!token) return;
  const std::string credential(*token);
  for (auto& [name, value] : signature_headers(method, url, credential, body))
    headers.set(name, std::move(value));
}

namespace testing {
void reset() {
  std::lock_guard lock(key_store().mutex);
  key_store().cached.reset();
  clock_offset().store(0);
}
}  // namespace testing

}  // namespace larkspan::service_identity::device_key
