// WebDAV and S3 synchronisation records of the settings file: stored, tidied and
// written back only; the program performs no transfer. `password` and
// `secretAccessKey` are credentials: written protected, never logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/support/record.hpp"

namespace larkspan::settings {

/// Default remote folder of both synchronisation records.
std::string default_sync_remote_root();
/// Default profile name of both synchronisation records.
std::string default_sync_profile();

/// The outcome of the last synchronisation, kept as read.
struct WebDavSyncStatus {
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::string> last_error;
  std::optional<std::string> last_error_source;
  std::optional<std::string> last_remote_etag;
  std::optional<std::string> last_local_manifest_hash;
  std::optional<std::string> last_remote_manifest_hash;

  friend bool operator==(const WebDavSyncStatus&, const WebDavSyncStatus&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = WebDavSyncStatus;
    return define("WebDavSyncStatus", field("lastSyncAt", &S::last_sync_at),
                  field("lastError", &S::last_error), field("lastErrorSource", &S::last_error_source),
                  field("lastRemoteEtag", &S::last_remote_etag),
                  field("lastLocalManifestHash", &S::last_local_manifest_hash),
                  field("lastRemoteManifestHash", &S::last_remote_manifest_hash))
        .defaulted();
  }
};

struct WebDavSyncSettings {
  bool enabled = false;
  bool auto_sync = false;
  std::string base_url;
  std::string username;
  std::string password;  // credential
  std::string remote_root = default_sync_remote_root();
  std::string profile = default_sync_profile();
  WebDavSyncStatus status;

  friend bool operator==(const WebDavSyncSettings&, const WebDavSyncSettings&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = WebDavSyncSettings;
    return define("WebDavSyncSettings", field("enabled", &S::enabled), field("autoSync", &S::auto_sync),
                  field("baseUrl", &S::base_url), field("username", &S::username),
                  field("password", &S::password), field("remoteRoot", &S::remote_root),
                  field("profile", &S::profile), field("status", &S::status))
        .defaulted();
  }
};

struct S3SyncSettings {
  bool enabled = false;
  bool auto_sync = false;
  std::string region;
  std::string bucket;
  std::string access_key_id;
  std::string secret_access_key;  // credential
  std::string endpoint;
  std::string remote_root = default_sync_remote_root();
  std::string profile = default_sync_profile();
  WebDavSyncStatus status;

  friend bool operator==(const S3SyncSettings&, const S3SyncSettings&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = S3SyncSettings;
    return define("S3SyncSettings", field("enabled", &S::enabled), field("autoSync", &S::auto_sync),
                  field("region", &S::region), field("bucket", &S::bucket),
                  field("accessKeyId", &S::access_key_id), field("secretAccessKey", &S::secret_access_key),
                  field("endpoint", &S::endpoint), field("remoteRoot", &S::remote_root),
                  field("profile", &S::profile), field("status", &S::status))
        .defaulted();
  }
};

}  // namespace larkspan::settings
