// The generated application context: the constant configuration, the embedded
// front-end files, the default window icon, the package identity and the
// command permission authority the shell starts with. Built once by the
// application entry on its 8 MiB context thread; read-only afterwards, never
// reads a file, an environment variable or a setting.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/context/asset_table.hpp"
#include "app/context/command_authority.hpp"
#include "app/context/embedded.hpp"
#include "base/support/app_error.hpp"
#include "base/support/semver.hpp"

namespace larkspan::context {

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height, x, y;
  bool center = false;
  bool visible = true;
  /// Every setting the configuration file gives, in its order (JSON name and value).
  boost::json::object settings;
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;
  std::string dev_csp;
  std::string dev_url;  // parsed as a URL while the context is built
  std::string frontend_dist;
  std::vector<std::string> icons;
  /// Plug-in name to its settings (each object keeps the file's key order).
  std::vector<std::pair<std::string, boost::json::value>> plugins;

  const boost::json::value* plugin(std::string_view name) const;
};

struct PackageIdentity {
  std::string name;
  semver::Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct GeneratedContext {
  ShellConfig config;
  std::shared_ptr<const AssetProvider> assets;
  std::string default_window_icon;  // 32 x 32 RGBA
  PackageIdentity package;
  std::shared_ptr<const CommandAuthority> authority;
};

/// What the context is built from: the constants the build generated.
struct ContextSource {
  const embedded::Config* config = &embedded::config();
  const embedded::Assets* assets = &embedded::assets();
};

/// Builds the context; fails when the development URL, the version or a
/// window label pattern of the command table does not parse.
AppResult<GeneratedContext> generate_context(const ContextSource& source = {});

/// The updater plug-in's settings ("endpoints", "pubkey", "windows"); null when absent.
boost::json::value updater_settings(const GeneratedContext& context);

/// The configuration as the shell stand-in shows it.
boost::json::object shell_config_json(const GeneratedContext& context);

}  // namespace larkspan::context
