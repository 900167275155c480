// The constants the build-time context generator writes (context_data.cpp in
// the build folder): the configuration file's values, the compressed front-end
// files in their perfect-hash layout, the page hashes, the default window icon,
// the permission manifests and the resolved command grants. Read by the
// context's construction only; nothing here is ever written.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "app/context/perfect_hash.hpp"

namespace larkspan::context::embedded {

/// A window setting the configuration file gives: its JSON name and value
/// (a number or a boolean), in the file's order.
struct WindowSetting {
  std::string_view name;
  bool is_number = false;
  double number = 0;
  bool flag = false;
};

struct Window {
  std::string_view label;
  std::string_view title;
  std::string_view url;
  std::span<const WindowSetting> settings;
};

/// One plug-in's settings: its name and its JSON value as compact text (keys in
/// the configuration file's order).
struct PluginSettings {
  std::string_view name;
  std::string_view json;
};

struct Config {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::span<const Window> windows;
  std::string_view csp;
  std::string_view dev_csp;
  std::string_view dev_url;
  std::string_view frontend_dist;
  std::span<const std::string_view> icons;
  std::span<const PluginSettings> plugins;
  std::string_view package_name;
  std::string_view authors;
  std::string_view description;
};

/// One embedded file: its path ("/index.html") and its Brotli stream.
struct File {
  std::string_view path;
  std::string_view brotli;
};

/// A content-security-policy source ("'sha256-...'") and whether it is a
/// script hash (else a style hash).
struct HashSource {
  std::string_view source;
  bool script = true;
};

struct PageHashes {
  std::string_view page;
  std::span<const HashSource> hashes;
};

/// A perfect-hash layout: the seed and one displacement per bucket.
struct PerfectHash {
  std::uint64_t seed = 0;
  std::span<const perfect_hash::Displacement> displacements;
};

/// The asset table as the generator laid it out: `files` and `pages` are
/// indexed by the slot their layout gives.
struct Assets {
  PerfectHash file_index;
  std::span<const File> files;
  std::span<const HashSource> script_hashes;
  PerfectHash page_index;
  std::span<const PageHashes> pages;
};

struct Permission {
  std::string_view identifier;
  std::span<const std::string_view> allow;
  std::span<const std::string_view> deny;
  /// The allowed scope values as compact JSON (an array); empty when absent.
  std::string_view scope_allow_json;
};

struct Manifest {
  std::string_view key;
  std::span<const std::string_view> default_members;
  std::span<const Permission> permissions;
};

struct Grant {
  bool local = true;
  std::string_view remote_url;  // the URL pattern of a remote grant
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
};

struct Access {
  std::string_view key;
  std::span<const Grant> grants;
};

const Config& config();
const Assets& assets();
/// The 32 x 32 RGBA default window icon, 4 bytes per pixel.
std::string_view default_window_icon();
/// The manifests in ascending key order, each with its permissions in
/// ascending identifier order.
std::span<const Manifest> manifests();
/// The allowed command keys in ascending order with their grants.
std::span<const Access> allowed();

}  // namespace larkspan::context::embedded
