/*
 * Merges a provider's exposed pool models into a copy of the official models document and derives
 * the entity tag of the result. append_models filters and sorts the pool, picks one official entry
 * as template, has build_model_info turn each remaining pool model into a full JSON entry, and
 * checks the new entries before it builds the merged copy. The helpers in the unnamed namespace
 * translate a ModelEntry's capabilities into members of such an entry, and catalogue_tag hashes
 * the inputs of the appended part. Sorting comes before both building and hashing, because
 * position decides the priorities and the tag.
 */
#include "proxy/model_routing/models_append.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <type_traits>

#include "base/support/headers.hpp"
#include "base/support/record.hpp"
#include "base/support/text.hpp"
#include "proxy/core/json_canonical.hpp"
#include "proxy/model_routing/builtin_instructions.hpp"
#include "proxy/model_routing/model_info_check.hpp"
#include "proxy/model_routing/model_routing.hpp"
#include "proxy/model_routing/official_readers.hpp"
#include "proxy/model_routing/quorvel_candidates.hpp"
#include "settings/accessors.hpp"

namespace larkspan::proxy::model_routing {

namespace json = boost::json;
namespace mr = model_routing;
using settings::ModelEntry;

namespace {

constexpr std::string_view kTemplateSlug = "gpt-5.6-sol";
constexpr std::string_view kDelegationSlug = "auto-delegation";
constexpr std::string_view kQuorvelSlug = "quorvel-auto";
constexpr std::uint64_t kDefaultContext = 128'000;
constexpr std::uint64_t kMaxContext = 10'000'000;

/// Sets a member in place when present, else adds it at the end: texts as strings, anything else as a JSON
/// value.
template <class T>
void put(json::object& o, std::string_view key, T&& value) {
  // The explicit nullptr_t test keeps nullptr on the JSON branch, where it becomes null, however
  // the library treats its conversion to string_view.
  if constexpr (std::is_convertible_v<T, std::string_view> &&
                !std::is_same_v<std::decay_t<T>, std::nullptr_t>) {
    o[key] = std::string_view(value);
  } else {
    o[key] = json::value(std::forward<T>(value));
  }
}

// Treats a blank text like a missing one: "  Acme " gives "Acme", while "   " gives nullopt, so
// callers need a single value_or for both cases.
std::optional<std::string> non_blank(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  const auto t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string display_name_of(const ModelEntry& entry) {
  return non_blank(entry.display_name).value_or(std::string(text::trim(entry.id)));
}

std::string description_of(const ModelEntry& entry, std::string_view provider_name) {
  return fmt::format("{} · {}", non_blank(entry.owned_by).value_or("unknown vendor"), provider_name);
}

// Falls back to 128,000 when the window is unknown or below 8192, and caps large claims: 4096
// gives 128,000, 200,000 stays, and 20,000,000 gives 10,000,000.
std::uint64_t context_of(const ModelEntry& entry) {
  const auto& cw = entry.capabilities.context_window;
  if (cw && *cw >= 8192) return std::min(*cw, kMaxContext);
  return kDefaultContext;
}

// Only an explicit false removes "image"; an unknown image_input is offered as image-capable.
json::array modalities_of(const ModelEntry& entry) {
  if (entry.capabilities.image_input && !*entry.capabilities.image_input) return json::array{"text"};
  return json::array{"text", "image"};
}

// Pairs each level name from filter_reasoning_levels with the template's description for the same
// effort. The template never adds levels; it only lends wording, and a level it lacks gets a
// generated text such as "high reasoning".
json::array levels_of(const json::value& template_entry, const ModelEntry& entry) {
  const json::array* template_levels = nullptr;
  if (const auto* t = template_entry.if_object()) {
    if (const auto* l = t->if_contains("supported_reasoning_levels")) template_levels = l->if_array();
  }
  json::array out;
  for (const auto& name : filter_reasoning_levels(entry)) {
    std::string description;
    bool found = false;
    if (template_levels) {
      for (const auto& level : *template_levels) {
        const auto* lo = level.if_object();
        const auto* effort = lo ? lo->if_contains("effort") : nullptr;
        // A level that is not an object leaves effort null and is skipped here, so lo can be
        // dereferenced below.
        if (!effort || !effort->is_string() || effort->get_string() != name) continue;
        if (const auto* d = lo->if_contains("description"); d && d->is_string()) {
          description = std::string(d->get_string());
          found = true;
        }
        // The first entry with the same effort settles the search; if it has no text description,
        // found stays false and the generated wording is used.
        break;
      }
    }
    if (!found)
      description = name == "none" ? std::string("No reasoning") : fmt::format("{} reasoning", name);
    json::object level;
    level["effort"] = name;
    level["description"] = description;
    out.push_back(std::move(level));
  }
  return out;
}

// Prefers "medium", then the first level, then null for an empty list: low, medium, high gives
// "medium", and a lone "none" gives "none". The at() calls rely on levels_of, which puts a string
// "effort" in each object; at() throws on a missing key.
json::value default_level_of(const json::array& levels) {
  for (const auto& l : levels) {
    if (l.at("effort").get_string() == "medium") return "medium";
  }
  if (!levels.empty()) return levels.front().at("effort");
  return nullptr;
}

// Accepts an entry only when its visibility is the string "list". The delegation slug is ruled out
// so that an entry of this kind does not become the model for others; an entry without a text slug
// still passes.
bool template_candidate(const json::value& model) {
  const auto* o = model.if_object();
  if (!o) return false;
  const auto* vis = o->if_contains("visibility");
  if (!vis || !vis->is_string() || vis->get_string() != "list") return false;
  const auto* slug = o->if_contains("slug");
  return !(slug && slug->is_string() && slug->get_string() == kDelegationSlug);
}

// Tries the preferred slug first, whatever its visibility, and then the first listed entry in
// document order. The pointer refers into the given array, so that array must outlive it and must
// not be changed meanwhile.
const json::value* pick_template(const json::array& models) {
  for (const auto& m : models) {
    if (model_routing::model_slug(m) == std::optional<std::string>(kTemplateSlug)) return &m;
  }
  for (const auto& m : models) {
    if (template_candidate(m)) return &m;
  }
  return nullptr;
}

// The instructions can sit in two places of an entry, so the addition goes to both and they stay
// in step. A place that is missing or not text is skipped, not created.
void append_instructions(json::object& entry, std::string_view addition) {
  if (auto* b = entry.if_contains("base_instructions"); b && b->is_string()) {
    b->get_string().append(addition);
  }
  if (auto* mm = entry.if_contains("model_messages"); mm && mm->is_object()) {
    if (auto* t = mm->get_object().if_contains("instructions_template"); t && t->is_string())
      t->get_string().append(addition);
  }
}

// Bases the delegation entry on the planner's own entry, so that levels, context window and the
// other members not set below are those of the planner. An official planner is copied; a pool
// planner is built first, which needs a template. If the planner is found in neither list, the
// result is nullopt.
std::optional<json::value> delegation_entry(const json::array& official, const json::value* template_entry,
                                            const std::vector<ModelEntry>& pool_models,
                                            const settings::DelegationPicker& picker,
                                            std::string_view provider_name) {
  std::optional<json::value> base;
  for (const auto& m : official) {
    if (model_routing::model_slug(m) == std::optional<std::string>(picker.planner)) {
      base = m;
      break;
    }
  }
  if (!base && template_entry) {
    for (const auto& entry : pool_models) {
      if (entry.id == picker.planner) {
        // The priority of 1000 is provisional; it is replaced by 0 below.
        base = build_model_info(*template_entry, entry, provider_name, 1000);
        break;
      }
    }
  }
  if (!base) return std::nullopt;
  if (auto* o = base->if_object()) {
    put(*o, "slug", kDelegationSlug);
    put(*o, "display_name", "智能分工 · Auto delegation");
    put(*o, "description",
        fmt::format(
            "Larkspan: plans on {} and delegates sub-tasks to fixed roles (explorer / worker / reviewer / "
            "writer).",
            picker.planner));
    // Set explicitly because the planner may itself be hidden, and its copy would carry that over.
    put(*o, "visibility", "list");
    put(*o, "priority", std::int64_t{0});
    std::string instructions = picker.instructions;
    // The cast matters: std::isspace is undefined for negative values, which a plain char can hold
    // for bytes of non-ASCII text.
    while (!instructions.empty() && std::isspace(static_cast<unsigned char>(instructions.back())))
      instructions.pop_back();
    append_instructions(*o, "\n\n" + instructions);
  }
  return base;
}

// ---- tag -------------------------------------------------------------------------------

struct Fnv {
  // Running FNV-1a state: each byte is xored in before the multiplication, and the wraparound of
  // unsigned arithmetic is part of the algorithm.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  void bytes(std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
  }
  void byte(unsigned char c) { bytes(std::string_view(reinterpret_cast<const char*>(&c), 1)); }
  template <typename T>
  void optional(const std::optional<T>& v) {
    // An absent value feeds a zero byte, which sets it apart from an empty string that feeds
    // nothing but the separator.
    if (!v) {
      byte(0);
    } else if constexpr (std::is_same_v<T, bool>) {
      bytes(*v ? "true" : "false");
    } else if constexpr (std::is_same_v<T, std::string>) {
      bytes(*v);
    } else {
      bytes(std::to_string(*v));
    }
    // The closing separator keeps neighbouring fields from running together: "ab" then "c" hashes
    // other bytes than "a" then "bc".
    byte(0x1F);
  }
};

// Reduces an upstream tag to its bare text so that it can be put inside new quotes: W/"abc" gives
// abc. A missing tag, or one that is_header_text rejects, gives an empty string, which
// catalogue_tag reads as no upstream tag.
std::string upstream_part(const std::optional<std::string>& tag) {
  if (!tag || !is_header_text(*tag)) return {};
  std::string_view t = text::trim(*tag);
  while (t.starts_with("W/")) t.remove_prefix(2);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return std::string(t);
}

}  // namespace

// Separates three cases: reasoning known to be off gives just "none", unknown gives an empty list,
// and known to be on gives the recognised efforts in rank order.
std::vector<std::string> filter_reasoning_levels(const ModelEntry& entry) {
  const auto& reasoning = entry.capabilities.reasoning;
  if (reasoning && !*reasoning) return {"none"};
  if (!reasoning) return {};
  std::vector<std::string> given;
  for (const auto& e : entry.capabilities.reasoning_efforts) mr::push_unique_text(given, text::trim(e));
  std::vector<std::pair<std::size_t, std::string>> known;
  std::vector<std::string> dropped;
  for (const auto& name : given) {
    auto [ok, rank] = mr::reasoning_effort_index(name);
    if (ok) {
      known.emplace_back(rank, name);
    } else {
      dropped.push_back(name);
    }
  }
  // Sorts by the rank from reasoning_effort_index, so the order in which the settings list the
  // efforts does not show in the result.
  std::stable_sort(known.begin(), known.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The level test spares the building of the quoted lists when debug logging is off.
  if (!dropped.empty() && spdlog::should_log(spdlog::level::debug)) {
    auto quoted = [](const std::vector<std::string>& names) {
      std::string out = "[";
      for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
      return out + "]";
    };
    spdlog::debug("[ModelCatalog] 丢弃未知推理档位 {}（只保留 {}）", quoted(dropped),
                  quoted({"none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"}));
  }
  // Reasoning is on but no effort was recognised, for instance because the list was empty, so a
  // usual set of three is offered instead of none.
  if (known.empty()) return {"low", "medium", "high"};
  std::vector<std::string> out;
  for (auto& [rank, name] : known) out.push_back(std::move(name));
  return out;
}

// Works in two ways. An official model name keeps the template's members and has only the
// model-specific ones replaced. Any other name gets a full set of members laid over the template,
// so that the template supplies only what this code does not name. The template itself is copied,
// never changed.
json::value build_model_info(const json::value& template_entry, const ModelEntry& entry,
                             std::string_view provider_name, std::int64_t priority) {
  const std::string id(text::trim(entry.id));
  const auto levels = levels_of(template_entry, entry);
  const auto context = context_of(entry);
  const char* visibility = entry.picker_hidden ? "hide" : "list";
  if (mr::is_official_model_name(id)) {
    json::value copy = template_entry;
    auto* o = copy.if_object();
    // A template that is not an object cannot take members and is returned as it is; the other
    // branch returns the built object in that case.
    if (!o) return copy;
    put(*o, "slug", id);
    put(*o, "display_name", display_name_of(entry));
    put(*o, "description", description_of(entry, provider_name));
    put(*o, "visibility", visibility);
    put(*o, "priority", priority);
    put(*o, "supported_reasoning_levels", levels);
    put(*o, "default_reasoning_level", default_level_of(levels));
    put(*o, "context_window", context);
    put(*o, "max_context_window", context);
    put(*o, "input_modalities", modalities_of(entry));
    // From here on the template's extras are switched off or emptied, since they describe the
    // template's model and not the entry being built.
    put(*o, "use_responses_lite", false);
    put(*o, "supports_search_tool", false);
    put(*o, "additional_speed_tiers", json::array{});
    put(*o, "service_tiers", json::array{});
    put(*o, "default_service_tier", nullptr);
    put(*o, "availability_nux", nullptr);
    put(*o, "upgrade", nullptr);
    put(*o, "tool_mode", nullptr);
    put(*o, "multi_agent_version", nullptr);
    // These two are removed instead of set to null, so no value of the template's model stays
    // behind under the new slug.
    o->stable_erase("auto_compact_token_limit");
    o->stable_erase("comp_hash");
    return copy;
  }
  // Members without a value are written as explicit nulls, because the overlay at the end can only
  // replace a template value that has a counterpart here.
  json::object built;
  built["slug"] = id;
  built["display_name"] = display_name_of(entry);
  built["description"] = description_of(entry, provider_name);
  built["default_reasoning_level"] = default_level_of(levels);
  built["supported_reasoning_levels"] = levels;
  built["shell_type"] = "unified_exec";
  built["visibility"] = visibility;
  built["supported_in_api"] = true;
  built["priority"] = priority;
  built["additional_speed_tiers"] = json::array{};
  built["service_tiers"] = json::array{};
  built["default_service_tier"] = nullptr;
  built["availability_nux"] = nullptr;
  built["upgrade"] = nullptr;
  built["base_instructions"] = builtin_instructions();
  built["model_messages"] = json::object{{"instructions_template", builtin_instructions()},
                                         {"instructions_variables", nullptr},
                                         {"approvals", nullptr},
                                         {"collaboration_modes", nullptr},
                                         {"auto_review", nullptr},
                                         {"permissions", nullptr},
                                         {"multi_agent", nullptr}};
  built["include_skills_usage_instructions"] = false;
  built["include_plugin_usage_instructions"] = false;
  built["include_apps_usage_instructions"] = false;
  built["supports_reasoning_summary_parameter"] = false;
  built["default_reasoning_summary"] = "none";
  built["support_verbosity"] = false;
  built["default_verbosity"] = nullptr;
  built["supports_reasoning_effort_updates"] = false;
  built["supports_experimental_context"] = false;
  built["apply_patch_tool_type"] = nullptr;
  built["web_search_tool_type"] = "text";
  built["truncation_policy"] = json::object{{"mode", "tokens"}, {"limit", 10000}};
  built["supports_image_detail_original"] = false;
  built["context_window"] = context;
  built["max_context_window"] = context;
  built["effective_context_window_percent"] = 95;
  built["experimental_supported_tools"] = json::array{};
  built["input_modalities"] = modalities_of(entry);
  built["supports_search_tool"] = false;
  built["use_responses_lite"] = false;
  built["node_repl_auto_review_required"] = false;
  built["node_repl_disabled"] = false;
  built["tool_mode"] = nullptr;
  json::value copy = template_entry;
  auto* o = copy.if_object();
  if (!o) return built;
  // Removed before the overlay so that the template's values cannot survive. Of these keys, built
  // brings back model_messages and base_instructions with the builtin text; the other six are
  // absent from the result.
  for (std::string_view key :
       {"multi_agent_version", "multi_agent_reasoning_effort", "comp_hash", "model_specialty",
        "auto_review_model_override", "auto_compact_token_limit", "model_messages", "base_instructions"}) {
    o->stable_erase(key);
  }
  for (auto& member : built) put(*o, member.key(), std::move(member.value()));
  return copy;
}

std::optional<settings::DelegationPicker> delegation_picker() {
  const auto delegation = settings::get_auto_delegation();
  if (!delegation.enabled || !delegation.picker) return std::nullopt;
  return delegation.picker;
}

// Hashes the models in the order given, so callers must pass the sorted list; the same pool in
// another order would yield another tag. Separator 0x1F ends a field and 0x1E ends a record. A new
// ModelEntry field that affects built entries must be added here, or clients could keep an
// outdated copy.
std::string catalogue_tag(const std::optional<std::string>& upstream_tag, std::string_view provider_name,
                          const std::vector<ModelEntry>& appended,
                          const std::optional<settings::DelegationPicker>& picker) {
  Fnv f;
  // The length is passed because the literal contains zero bytes; without it the view would end
  // after the first byte.
  f.bytes(std::string_view("\x05\x00\x00\x00", 4));
  f.byte(0x1E);
  f.bytes(provider_name);
  f.byte(0x1E);
  for (const auto& m : appended) {
    f.bytes(m.id);
    f.byte(0x1F);
    f.optional(m.display_name);
    f.optional(m.owned_by);
    f.byte(m.picker_hidden ? 1 : 0);
    f.byte(0x1F);
    f.optional(m.capabilities.reasoning);
    for (const auto& e : m.capabilities.reasoning_efforts) {
      f.bytes(e);
      f.byte(0x1F);
    }
    // A second separator closes the effort list, so a list of any length cannot blend into the
    // fields that follow.
    f.byte(0x1F);
    f.optional(m.capabilities.context_window);
    f.optional(m.capabilities.max_output_tokens);
    f.optional(m.capabilities.image_input);
    f.optional(m.capabilities.tool_call);
    f.byte(0x1E);
  }
  if (!picker) {
    f.byte(0);
  } else {
    f.bytes(picker->planner);
    f.byte(0x1F);
    f.bytes(picker->instructions);
  }
  f.byte(0x1E);
  const std::string hash = fmt::format("{:016x}", f.h);
  const std::string upstream = upstream_part(upstream_tag);
  // With upstream abc and a hash value of 255 the tag is "abc-lk00000000000000ff", quotes
  // included. If the joined text is not accepted as header text, the hash alone is used.
  if (!upstream.empty()) {
    std::string tag = fmt::format("\"{}-lk{}\"", upstream, hash);
    if (is_header_text(tag)) return tag;
  }
  return fmt::format("\"lk{}\"", hash);
}

// Returns nullopt when the document has no models array, when there is nothing to add, when no
// template exists or when a check fails. The official document stays unchanged in every case, as
// the merge works on a copy.
std::optional<AppendedCatalogue> append_models(const json::value& official,
                                               const std::optional<std::string>& upstream_tag,
                                               const app_config::Provider& provider,
                                               const std::vector<ModelEntry>& pool) {
  const auto* catalogue = official.if_object();
  const auto* models_value = catalogue ? catalogue->if_contains("models") : nullptr;
  if (!models_value || !models_value->is_array()) return std::nullopt;
  const auto& models = models_value->get_array();
  std::vector<std::string> official_slugs;
  for (const auto& m : models) {
    if (auto s = model_routing::model_slug(m)) official_slugs.push_back(std::move(*s));
  }
  std::vector<ModelEntry> pool_models;
  for (const auto& e : pool) {
    // An id that the official list already has, compared without regard to case, is left out so
    // that the official entry wins.
    if (e.exposed && !mr::is_quorvel_model(e.id) && !mr::contains_ignore_case(e.id, official_slugs))
      pool_models.push_back(e);
  }
  // Entries with an owner come first, then owners and ids are compared in lower case, and the
  // exact id breaks ties. Owners "Zeta", none and "acme" end up as acme, Zeta, none. The pool's
  // own order thus matters only between entries equal in all of these.
  std::stable_sort(pool_models.begin(), pool_models.end(), [](const ModelEntry& a, const ModelEntry& b) {
    if (a.owned_by.has_value() != b.owned_by.has_value()) return a.owned_by.has_value();
    if (a.owned_by && b.owned_by) {
      const auto oa = text::ascii_lower(text::trim(*a.owned_by)),
                 ob = text::ascii_lower(text::trim(*b.owned_by));
      if (oa != ob) return oa < ob;
    }
    const auto ia = text::ascii_lower(a.id), ib = text::ascii_lower(b.id);
    if (ia != ib) return ia < ib;
    return a.id < b.id;
  });
  const json::value* template_entry = pick_template(models);
  const auto picker = delegation_picker();
  std::optional<json::value> delegation;
  if (picker) delegation = delegation_entry(models, template_entry, pool_models, *picker, provider.name);
  const auto quorvel_settings = quorvel::current_settings();
  const bool quorvel_wanted = quorvel_settings.routing_enabled && quorvel::is_available(provider) &&
                              !quorvel::routing_candidates(provider.id).empty();
  // Tested before the template, so that a document without a usable template causes no warning
  // when there was nothing to append anyway.
  if (pool_models.empty() && !delegation && !quorvel_wanted) return std::nullopt;
  if (!template_entry) {
    spdlog::warn("[ModelCatalog] 官方目录没有 visibility=list 的条目可做模板，跳过追加: provider={}",
                 provider.id);
    return std::nullopt;
  }
  std::vector<json::value> entries;
  std::vector<std::string> slugs;
  for (std::size_t n = 0; n < pool_models.size(); ++n) {
    // Priorities follow the sorted position: the first pool model gets 1000 and the third 1002.
    entries.push_back(build_model_info(*template_entry, pool_models[n], provider.name,
                                       1000 + static_cast<std::int64_t>(n)));
    slugs.push_back(pool_models[n].id);
  }
  if (delegation) {
    entries.push_back(*delegation);
    slugs.emplace_back(kDelegationSlug);
  }
  if (quorvel_wanted) {
    // Starts from a record that holds only the id and then sets what the entry needs. If the
    // record cannot be made, this entry is left out and the others go on.
    auto entry = record::from_value<ModelEntry>(json::object{{"id", kQuorvelSlug}});
    if (entry) {
      entry->display_name = "Quorvel Auto";
      entry->capabilities.reasoning = true;
      entry->capabilities.reasoning_efforts = {"low", "medium", "high"};
      // Priority 999 is one below that of the first pool model.
      auto built = build_model_info(*template_entry, *entry, provider.name, 999);
      if (auto* o = built.if_object()) {
        put(*o, "description",
            "Larkspan: Quorvel selects an execution model for each new task; tools run on that model.");
      }
      entries.push_back(std::move(built));
      slugs.emplace_back(kQuorvelSlug);
    }
  }
  // All or nothing: one failing entry drops the whole addition.
  if (auto errors = check_model_info(entries); !errors.empty()) {
    spdlog::error("[ModelCatalog] 追加条目未通过 Codex ModelInfo schema，放弃追加、官方原样: provider={} {}",
                  provider.id, summarize_model_info_errors(errors));
    return std::nullopt;
  }
  AppendedCatalogue out;
  out.catalogue = *catalogue;
  auto& merged = out.catalogue["models"].get_array();
  std::size_t front = 0;
  for (auto& e : entries) {
    // Delegation entries go ahead of the official ones, and front counts those already placed so
    // that they keep their order. All others follow the official entries.
    if (model_routing::model_slug(e) == std::optional<std::string>(kDelegationSlug)) {
      merged.insert(merged.begin() + static_cast<std::ptrdiff_t>(front++), std::move(e));
    } else {
      merged.push_back(std::move(e));
    }
  }
  out.etag = catalogue_tag(upstream_tag, provider.name, pool_models, picker);
  // catalogue_tag sees neither the Quorvel entry nor its candidates, so a hash over the merged
  // models and the candidate list is added to the tag.
  if (quorvel_wanted) {
    json::array candidates;
    for (auto& c : quorvel::routing_candidates(provider.id)) candidates.emplace_back(c);
    json::value hashed = json::object{{"models", merged}, {"candidates", std::move(candidates)}};
    // The substr call strips the outer quotes before the suffix is added: "abc-lk1" becomes
    // "abc-lk1-q" plus the hash, quoted again as a whole.
    const std::string tag = fmt::format("\"{}-q{}\"", out.etag.substr(1, out.etag.size() - 2),
                                        json_canonical::canonical_hash(&hashed));
    if (!is_header_text(tag)) return std::nullopt;
    out.etag = tag;
  }
  // The slugs keep the order in which the entries were built, with delegation after the pool
  // models, which differs from their place in the catalogue.
  out.slugs = std::move(slugs);
  return out;
}

}  // namespace larkspan::proxy::model_routing
