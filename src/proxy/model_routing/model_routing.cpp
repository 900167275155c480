/*
 * Answers two kinds of question: what the stored pool of a connection holds, and how a request
 * should be treated because of it. The look-ups copy what they need inside the settings callback,
 * so results stay valid after it returns. The predicates read only the path and the JSON body,
 * except `routed_model_wants`, which joins both sides: it screens the request, finds the entry and
 * compares its effective dialect. `force_chat_dialect_flag` is the one function here that changes
 * a body.
 */
#include "proxy/model_routing/model_routing.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "base/support/text.hpp"
#include "proxy/model_routing/official_readers.hpp"
#include "settings/store.hpp"

namespace larkspan::proxy::model_routing {

namespace json = boost::json;

bool is_managed_provider(const app_config::Provider& provider) {
  return provider.id == "lk-dev-managed" || provider.id == "custom-managed";
}

// Both parts must match; a provider without a category is not official even under the right id.
bool is_official_provider(const app_config::Provider& provider) {
  return provider.id == kOfficialProviderId && provider.category && *provider.category == "official";
}

// ---- look-ups --------------------------------------------------------------------------

std::optional<ConnectionModelRouting> routing_settings_for(std::string_view provider_id) {
  // Stays empty when there is no routing section or no such connection. A connection with an empty
  // pool gives a value, so callers can tell the two apart.
  std::optional<ConnectionModelRouting> out;
  settings::read_app_settings([&](const settings::AppSettings& s) {
    if (!s.model_routing) return;
    auto it = s.model_routing->connections.find(std::string(provider_id));
    if (it != s.model_routing->connections.end()) out = it->second;
  });
  return out;
}

// Folds "no routing" and "no models" into one empty list. The models can be moved out because
// `routing` is already a private copy.
std::vector<ModelEntry> routed_models_for(std::string_view provider_id) {
  auto routing = routing_settings_for(provider_id);
  return routing ? std::move(routing->models) : std::vector<ModelEntry>{};
}

namespace {

// Shared search behind both public look-ups. Only the requested id is trimmed; the comparison with
// stored ids is exact, including case.
std::optional<ModelEntry> find_entry(std::string_view provider_id, std::string_view model_id,
                                     bool exposed_only) {
  const std::string_view wanted = text::trim(model_id);
  // A blank id ends here, before the settings are read.
  if (wanted.empty()) return std::nullopt;
  std::optional<ModelEntry> out;
  settings::read_app_settings([&](const settings::AppSettings& s) {
    if (!s.model_routing) return;
    auto it = s.model_routing->connections.find(std::string(provider_id));
    if (it == s.model_routing->connections.end()) return;
    for (const auto& entry : it->second.models) {
      // A hidden entry is passed over, not treated as the answer. If a hidden and then an exposed
      // entry share an id, the exposed look-up returns the second and the plain one the first.
      if (entry.id == wanted && (!exposed_only || entry.exposed)) {
        out = entry;
        return;
      }
    }
  });
  return out;
}

}  // namespace

std::optional<ModelEntry> find_routed_model(std::string_view provider_id, std::string_view model_id) {
  return find_entry(provider_id, model_id, false);
}

std::optional<ModelEntry> find_exposed_routed_model(std::string_view provider_id, std::string_view model_id) {
  return find_entry(provider_id, model_id, true);
}

// Empty when the id is blank, unknown or not exposed.
std::optional<ModelCapabilities> exposed_model_capabilities(std::string_view provider_id,
                                                            std::string_view model_id) {
  auto entry = find_exposed_routed_model(provider_id, model_id);
  if (!entry) return std::nullopt;
  return std::move(entry->capabilities);
}

// ---- small rules -----------------------------------------------------------------------

namespace {

// True also guarantees that the optional holds a value, which `model_entry_dialect` relies on when
// it dereferences `server_dialect`.
bool is_fixed_dialect(std::optional<ModelDialect> d) {
  return d && (*d == ModelDialect::Responses || *d == ModelDialect::Anthropic || *d == ModelDialect::Chat);
}

}  // namespace

bool owned_by_anthropic(const ModelEntry& entry) {
  return entry.owned_by && text::ascii_iequals(text::trim(*entry.owned_by), "anthropic");
}

// A dialect that was set and not learned wins outright. A learned one yields to a fixed server
// dialect: Chat with a server dialect of Anthropic gives Anthropic if learned, Chat if not. Under
// Auto the server dialect comes first, then the owner, and Responses is the last resort.
ModelDialect model_entry_dialect(const ModelEntry& entry) {
  if (entry.upstream_dialect != ModelDialect::Auto) {
    if (!entry.dialect_learned) return entry.upstream_dialect;
    return is_fixed_dialect(entry.server_dialect) ? *entry.server_dialect : entry.upstream_dialect;
  }
  if (is_fixed_dialect(entry.server_dialect)) return *entry.server_dialect;
  return owned_by_anthropic(entry) ? ModelDialect::Anthropic : ModelDialect::Responses;
}

// The parameter does not hide the namespace in `text::trim`, because a name before `::` is looked
// up among namespaces and types only.
bool contains_ignore_case(std::string_view text, const std::vector<std::string>& list) {
  const std::string_view wanted = text::trim(text);
  return std::any_of(list.begin(), list.end(), [&](const std::string& item) {
    const std::string_view t = text::trim(item);
    return t.size() == wanted.size() && text::ascii_iequals(t, wanted);
  });
}

// The array position is the rank, so the order of the names matters. "high" gives (true, 4), while
// "High" gives (false, 8), a rank above all known ones.
std::pair<bool, std::size_t> reasoning_effort_index(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kEfforts = {"none", "minimal", "low", "medium",
                                                               "high", "xhigh",   "max", "ultra"};
  for (std::size_t i = 0; i < kEfforts.size(); ++i) {
    if (kEfforts[i] == name) return {true, i};
  }
  return {false, kEfforts.size()};
}

// New items go to the end, so the list keeps the order of first appearance.
void push_unique_text(std::vector<std::string>& list, std::string_view text) {
  if (text.empty() || std::find(list.begin(), list.end(), text) != list.end()) return;
  list.emplace_back(text);
}

// The error_code form turns a missing or unreadable file into an empty result instead of an
// exception.
std::optional<std::filesystem::file_time_type> file_modified_time(const std::filesystem::path& path) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return t;
}

bool is_quorvel_model(std::string_view model_id) {
  const auto slash = model_id.rfind('/');
  const std::string last =
      text::ascii_lower(slash == std::string_view::npos ? model_id : model_id.substr(slash + 1));
  // The prefix "quorvel-" has 8 characters, so the size test must come before reading index 8.
  // "team/Quorvel-2" passes; "quorvel-mini" does not.
  return last == "quorvel" || last == "quorvel-latest" ||
         (last.size() > 8 && last.starts_with("quorvel-") && last[8] >= '0' && last[8] <= '9');
}

// ---- request predicates ----------------------------------------------------------------

namespace {

// Without a "?" `find` returns npos, and `substr` then keeps the whole path.
std::string_view without_query(std::string_view path) { return path.substr(0, path.find('?')); }

const json::object* object_of(const json::value& body) { return body.if_object(); }

// A body that is no object, a missing or non-string `model` and a blank one all give nothing, so
// callers need a single test.
std::optional<std::string> trimmed_model(const json::value& body) {
  const auto* o = object_of(body);
  const auto* m = o ? o->if_contains("model") : nullptr;
  if (!m || !m->is_string()) return std::nullopt;
  const std::string_view t = text::trim(m->get_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// The match is exact, so a trailing slash or a further segment such as /compact makes it false.
bool is_responses_path(std::string_view path) {
  const auto p = without_query(path);
  return p == "/responses" || p == "/v1/responses";
}

bool is_compact_path(std::string_view path) {
  const auto p = without_query(path);
  return p == "/responses/compact" || p == "/v1/responses/compact";
}

// The path alone can decide, whatever the body holds. Otherwise one trigger item anywhere in the
// `input` array is enough; an `input` given as plain text never counts.
bool is_compaction_request(std::string_view path, const json::value& body) {
  if (is_compact_path(path)) return true;
  const auto* o = object_of(body);
  const auto* input = o ? o->if_contains("input") : nullptr;
  if (!input || !input->is_array()) return false;
  return std::any_of(input->get_array().begin(), input->get_array().end(), [](const json::value& item) {
    const auto* io = item.if_object();
    const auto* type = io ? io->if_contains("type") : nullptr;
    return type && type->is_string() && type->get_string() == "compaction_trigger";
  });
}

bool is_official_model_name(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  // Must precede the next test, since "gpt-oss" also contains "gpt-".
  if (lower.find("gpt-oss") != std::string::npos) return false;
  if (lower.find("gpt-") != std::string::npos) return true;
  const auto slash = lower.rfind('/');
  // `last` views into `lower`. Taking the substring of a string_view matters here: `lower.substr`
  // would make a temporary string and leave the view dangling. Only this last segment counts for
  // the tests below, so "vendor/o3" is official and "codex/other" is not.
  const std::string_view last =
      slash == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(slash + 1);
  if (last == "codex" || last.starts_with("codex-") || last.ends_with("-codex") ||
      last.find("-codex-") != std::string_view::npos) {
    return true;
  }
  return last.size() >= 2 && last[0] == 'o' && last[1] >= '0' && last[1] <= '9';
}

// Reads the flag once: after the call the key is gone, so a second call on the same body returns
// false. A value other than a boolean counts as false but is removed too.
bool force_chat_dialect_flag(json::value& body) {
  auto* o = body.if_object();
  if (!o) return false;
  auto it = o->find(kForceChatDialectKey);
  if (it == o->end()) return false;
  // Read before the erase, which invalidates the iterator. `stable_erase` keeps the remaining keys
  // in their order.
  const bool on = it->value().is_bool() && it->value().get_bool();
  o->stable_erase(it);
  return on;
}

// Unlike the force flag, this key stays in the body.
bool skips_model_routing(const json::value& body) {
  const auto* o = object_of(body);
  const auto* flag = o ? o->if_contains(kSkipModelRoutingKey) : nullptr;
  return flag && flag->is_bool() && flag->get_bool();
}

namespace {

// Cheap tests on the request come first, so the settings are read only for requests that could be
// routed. The compact paths already fail `is_responses_path`; the compaction test therefore
// matters here for bodies with a trigger item.
bool routed_model_wants(const app_config::Provider& provider, std::string_view path, const json::value& body,
                        bool exposed_only, ModelDialect wanted) {
  if (!is_responses_path(path) || !is_managed_provider(provider) || !body.is_object()) return false;
  if (skips_model_routing(body) || is_compaction_request(path, body)) return false;
  auto model = trimmed_model(body);
  if (!model) return false;
  auto entry =
      exposed_only ? find_exposed_routed_model(provider.id, *model) : find_routed_model(provider.id, *model);
  if (!entry) return false;
  // A model whose name is also in the connection's official slug set is not treated as routed,
  // even with a matching pool entry.
  if (contains_ignore_case(*model, model_routing::official_slug_set(provider.id))) return false;
  // Compares the effective dialect, so an Auto entry owned by "anthropic" and without a fixed
  // server dialect satisfies Anthropic.
  return model_entry_dialect(*entry) == wanted;
}

}  // namespace

// Hidden pool entries count here too, unlike in the Anthropic test below.
bool routed_model_wants_chat(const app_config::Provider& provider, std::string_view path,
                             const json::value& body) {
  return routed_model_wants(provider, path, body, false, ModelDialect::Chat);
}

bool routed_model_wants_anthropic(const app_config::Provider& provider, std::string_view path,
                                  const json::value& body) {
  return routed_model_wants(provider, path, body, true, ModelDialect::Anthropic);
}

}  // namespace larkspan::proxy::model_routing
