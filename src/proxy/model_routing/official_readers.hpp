// Readers of the official model catalogue for one connection: the catalogue the
// /models route last served (served-catalogue cache), else Codex's own
// models_cache.json. Called on the proxy path (Official first, dialect choice,
// compaction rerouting) and by the routing view. Never fetches anything; reads
// Codex's file only when its size or modification time changed.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::proxy::model_routing {

/// The official slugs, in catalogue order (duplicates kept).
std::vector<std::string> official_slug_set(std::string_view connection_id);
/// The elements of the catalogue's `models` array as they are.
std::vector<boost::json::value> official_models(std::string_view connection_id);
/// Slug -> effort names of its `supported_reasoning_levels`; a later slug wins.
std::map<std::string, std::vector<std::string>> official_reasoning_levels(std::string_view connection_id);
/// Lower-cased slug -> [use_responses_lite, tool_mode, shell_type, apply_patch_tool_type].
std::map<std::string, std::vector<boost::json::value>> official_tool_profiles(std::string_view connection_id);
/// The `slug` text of a model object.
std::optional<std::string> model_slug(const boost::json::value& model);

/// Forgets the remembered slugs of Codex's file (tests).
void clear_codex_file_memo();

}  // namespace larkspan::proxy::model_routing
