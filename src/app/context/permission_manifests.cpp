/*
 * Copies the generated string views into owning strings, one manifest per module key, leaving
 * fields without generated data, such as permission_sets, at their defaults.
 */
#include "app/context/permission_manifests.hpp"

#include <boost/json/parse.hpp>

#include "app/context/embedded.hpp"
#include "base/support/json_read.hpp"

namespace larkspan::context {
namespace {

std::vector<std::string> to_strings(std::span<const std::string_view> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

}  // namespace

ManifestTable build_manifest_table() {
  ManifestTable table;
  for (const auto& manifest : embedded::manifests()) {
    PermissionManifest built;
    built.default_set = PermissionSet{"default", "", to_strings(manifest.default_members)};
    for (const auto& permission : manifest.permissions) {
      Permission p;
      p.identifier = std::string(permission.identifier);
      p.allowed_commands = to_strings(permission.allow);
      p.denied_commands = to_strings(permission.deny);
      // Empty text leaves allowed_scope as nullopt, which stays distinct from a present but empty
      // array.
      if (!permission.scope_allow_json.empty()) {
        // The generator wrote this array itself; it always parses.
        const auto scope = json_read::parse(permission.scope_allow_json);
        p.allowed_scope = std::vector<boost::json::value>(scope.as_array().begin(), scope.as_array().end());
      }
      // The key is copied before p is moved from, as the pair builds its first member first; a
      // repeated identifier keeps the earlier entry.
      built.permissions.emplace(p.identifier, std::move(p));
    }
    table.emplace(std::string(manifest.key), std::move(built));
  }
  return table;
}

}  // namespace larkspan::context
