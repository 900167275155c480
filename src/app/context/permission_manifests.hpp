// The permission manifests of the shell's modules: each module's allow and deny
// permissions and its default set, built once from the generated constants while
// the context is built. Kept by the command authority; nothing reads them on the
// path of an invocation and nothing changes them.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace larkspan::context {

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // in stored order
};

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<boost::json::value>> allowed_scope;
  std::optional<std::vector<boost::json::value>> denied_scope;
  std::optional<std::vector<std::string>> platforms;
  std::optional<double> version;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // byte-wise identifier order
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<boost::json::value> global_scope_schema;
};

/// Module key ("core:window", "dialog") to its manifest, in byte-wise key order.
using ManifestTable = std::map<std::string, PermissionManifest>;

/// The manifests the build generated.
ManifestTable build_manifest_table();

}  // namespace larkspan::context
