// Sharing's build settings: the share service's default and retired origins and the two
// DNS-over-HTTPS resolvers with their fixed addresses. Read by the connection loader, the
// launch task and the DNS cache. Tests replace them for their duration with a
// `BuildSettingsOverride` (loopback origins and resolvers); the program never changes them.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace larkspan::sharing {

/// One DNS-over-HTTPS resolver: its name, query URL and the addresses its host is pinned to.
struct DohResolver {
  std::string name;
  std::string url;
  std::vector<std::string> addresses;
};

struct BuildSettings {
  /// Written into every new connection file (normalised origin form).
  std::string default_origin = "https://share.larkspan.app";
  /// The origin the share service ran under before; configurations naming it are migrated.
  std::string retired_origin = "https://sharing.larkspan.app";
  std::vector<DohResolver> resolvers = {
      {"cloudflare", "https://cloudflare-dns.com/dns-query", {"1.1.1.1", "2606:4700:4700::1111"}},
      {"google", "https://dns.google/resolve", {"8.8.8.8", "2001:4860:4860::8888"}},
  };
};

/// The settings in force (the built-in ones unless a test override is alive).
std::shared_ptr<const BuildSettings> build_settings();

/// Replaces the settings while alive, then puts the previous ones back (tests only).
class BuildSettingsOverride {
 public:
  explicit BuildSettingsOverride(BuildSettings settings);
  ~BuildSettingsOverride();
  BuildSettingsOverride(const BuildSettingsOverride&) = delete;
  BuildSettingsOverride& operator=(const BuildSettingsOverride&) = delete;

 private:
  std::shared_ptr<const BuildSettings> previous_;
};

}  // namespace larkspan::sharing
