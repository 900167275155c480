#include "proxy/model_routing/convergence.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "base/support/text.hpp"
#include "proxy/convert/anthropic/carriers.hpp"
#include "proxy/model_routing/model_routing.hpp"
#include "proxy/model_routing/official_readers.hpp"
#include "proxy/model_routing/served_cache.hpp"
#include "proxy/upstream/provider_adapter.hpp"

namespace larkspan::proxy::model_routing {

namespace json = boost::json;

namespace {

constexpr std::string_view kEncryptedInclude = "reasoning.encrypted_content";
constexpr std::string_view kPreferredCompactionModel = "gpt-5.6-sol";

std::string_view type_of(const json::value& item) {
  const auto* o = item.if_object();
  const auto* t = o ? o->if_contains("type") : nullptr;
  return t && t->is_string() ? std::string_view(t->get_string()) : std::string_view();
}

/// Removes the encrypted-content entry from "include"; the key goes when it becomes empty.
bool drop_encrypted_include(json::object& body) {
  auto it = body.find("include");
  if (it == body.end() || !it->value().is_array()) return false;
  auto& include = it->value().get_array();
  const auto before = include.size();
  include.erase(std::remove_if(include.begin(), include.end(),
                               [](const json::value& v) {
                                 return v.is_string() && v.get_string() == kEncryptedInclude;
                               }),
                include.end());
  const bool changed = include.size() != before;
  if (include.empty()) body.stable_erase(it);
  return changed;
}

json::array* input_of(json::object& body) {
  auto* input = body.if_contains("input");
  return input ? input->if_array() : nullptr;
}

std::size_t remove_input_items(json::object& body, const std::function<bool(const json::value&)>& drop) {
  auto* input = input_of(body);
  if (!input) return 0;
  const auto before = input->size();
  input->erase(std::remove_if(input->begin(), input->end(), drop), input->end());
  return before - input->size();
}

std::optional<std::string> body_effort(const json::object& body) {
  const auto* r = body.if_contains("reasoning");
  const auto* ro = r ? r->if_object() : nullptr;
  const auto* e = ro ? ro->if_contains("effort") : nullptr;
  if (!e || !e->is_string()) return std::nullopt;
  return std::string(e->get_string());
}

/// The supported effort closest to the requested one.
std::optional<std::string> pick_effort(std::string_view requested,
                                       const std::vector<std::string>& supported) {
  std::vector<std::pair<std::size_t, std::string>> known;
  for (const auto& name : supported) {
    auto [ok, rank] = reasoning_effort_index(name);
    if (ok) known.emplace_back(rank, name);
  }
  if (known.empty()) return std::nullopt;
  std::stable_sort(known.begin(), known.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto [is_known, wanted] = reasoning_effort_index(requested);
  if (is_known) {
    std::optional<std::string> best;
    for (const auto& [rank, name] : known) {
      if (rank <= wanted) best = name;
    }
    return best ? best : std::optional<std::string>(known.front().second);
  }
  for (const auto& [rank, name] : known) {
    if (name == "medium") return name;
  }
  return known[(known.size() - 1) / 2].second;
}

void converge_reasoning(json::object& body, const settings::ModelCapabilities& caps,
                        ConvergenceReport& report) {
  if (caps.reasoning && !*caps.reasoning) {
    if (body.stable_erase("reasoning") > 0) report.reasoning_removed = true;
    drop_encrypted_include(body);
    report.reasoning_items_removed +=
        remove_input_items(body, [](const json::value& item) { return type_of(item) == "reasoning"; });
    return;
  }
  if (auto effort = body_effort(body)) {
    const auto& efforts = caps.reasoning_efforts;
    if (!efforts.empty()) {
      if (std::find(efforts.begin(), efforts.end(), *effort) != efforts.end()) return;
      auto chosen = pick_effort(*effort, efforts);
      if (!chosen) return;
      body["reasoning"].get_object()["effort"] = *chosen;
      report.effort_from = *effort;
      report.effort_to = *chosen;
      return;
    }
    if ((caps.reasoning && *caps.reasoning) || *effort == "none") {
      body.stable_erase("reasoning");
      report.reasoning_removed = true;
    }
    return;
  }
  if (auto* r = body.if_contains("reasoning"); r && r->is_object() && r->get_object().empty()) {
    body.stable_erase("reasoning");
    report.reasoning_removed = true;
  }
}

json::value unsupported_image_part() {
  return json::object{{"type", "input_text"}, {"text", "[Unsupported Image]"}};
}

std::size_t replace_images_in(json::array& parts) {
  std::size_t n = 0;
  for (auto& part : parts) {
    if (type_of(part) == "input_image") {
      part = unsupported_image_part();
      ++n;
    }
  }
  return n;
}

void replace_images(json::object& body, ConvergenceReport& report) {
  auto* input = input_of(body);
  if (!input) return;
  for (auto& item : *input) {
    if (type_of(item) == "input_image") {
      item = unsupported_image_part();
      ++report.images_replaced;
      continue;
    }
    auto* o = item.if_object();
    if (!o) continue;
    for (std::string_view key : {"content", "output"}) {
      if (auto* a = o->if_contains(key); a && a->is_array())
        report.images_replaced += replace_images_in(a->get_array());
    }
  }
}

void drop_encrypted_reasoning(json::object& body, bool upstream_is_anthropic, ConvergenceReport& report) {
  if (drop_encrypted_include(body)) report.encrypted_include_removed = true;
  report.reasoning_items_removed += remove_input_items(body, [&](const json::value& item) {
    if (type_of(item) != "reasoning") return false;
    const auto* enc = item.get_object().if_contains("encrypted_content");
    if (!enc) return false;
    if (!enc->is_string()) return true;
    return !upstream_is_anthropic || !anthropic::thinking_signature(enc->get_string());
  });
}

void drop_hosted_tools(json::object& body, ConvergenceReport& report) {
  auto* tools = body.if_contains("tools");
  if (!tools || !tools->is_array()) return;
  auto& list = tools->get_array();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const json::value& tool) {
                              const auto type = type_of(tool);
                              if (type.starts_with("web_search")) {
                                ++report.web_search_tools_removed;
                                return true;
                              }
                              if (type == "custom") {
                                ++report.custom_tools_removed;
                                return true;
                              }
                              return false;
                            }),
             list.end());
}

void drop_verbosity(json::object& body, std::string_view model, ConvergenceReport& report) {
  if (text::ascii_lower(model).find("gpt-5") != std::string::npos) return;
  auto it = body.find("text");
  if (it == body.end() || !it->value().is_object()) return;
  auto& t = it->value().get_object();
  if (t.stable_erase("verbosity") > 0) report.verbosity_removed = true;
  if (t.empty()) body.stable_erase(it);
}

}  // namespace

std::optional<std::string> choose_compaction_official_model(const app_config::Provider& provider) {
  const auto slugs = model_routing::official_slug_set(provider.id);
  std::optional<std::string> preferred = upstream::provider_model(provider);
  if (preferred && !is_official_model_name(*preferred)) preferred.reset();
  if (slugs.empty()) return preferred;
  if (contains_ignore_case(kPreferredCompactionModel, slugs)) return std::string(kPreferredCompactionModel);
  if (preferred && contains_ignore_case(*preferred, slugs)) return preferred;
  if (auto served = model_routing::served_entry_for_connection(provider.id)) {
    const auto* o = served->body.if_object();
    const auto* models = o ? o->if_contains("models") : nullptr;
    if (models && models->is_array()) {
      for (const auto& m : models->get_array()) {
        if (model_routing::model_slug(m) == std::optional<std::string>(kPreferredCompactionModel)) {
          return std::string(kPreferredCompactionModel);
        }
      }
      for (const auto& m : models->get_array()) {
        const auto* mo = m.if_object();
        const auto* vis = mo ? mo->if_contains("visibility") : nullptr;
        if (vis && vis->is_string() && vis->get_string() == "list") {
          if (auto slug = model_routing::model_slug(m)) return slug;
        }
      }
    }
  }
  return slugs.front();
}

bool may_converge(const app_config::Provider& provider, std::string_view path, const json::value& body) {
  if (!is_compact_path(path) && !is_responses_path(path)) return false;
  if (!is_managed_provider(provider) || !body.is_object() || skips_model_routing(body)) return false;
  const auto* model_value = body.get_object().if_contains("model");
  return model_value && model_value->is_string() && !text::trim(model_value->get_string()).empty();
}

std::optional<ConvergenceReport> converge_request(const app_config::Provider& provider, std::string_view path,
                                                  json::value& body, bool upstream_is_anthropic) {
  if (!may_converge(provider, path, body)) return std::nullopt;
  auto& object = body.get_object();
  const std::string model(text::trim(object.at("model").get_string()));
  auto caps = exposed_model_capabilities(provider.id, model);
  if (!caps) return std::nullopt;
  if (contains_ignore_case(model, model_routing::official_slug_set(provider.id))) return std::nullopt;

  const bool official_name = is_official_model_name(model);
  if (!official_name && is_compaction_request(path, body)) {
    auto target = choose_compaction_official_model(provider);
    if (!target) {
      spdlog::warn(
          "[ModelCatalog] compaction for third-party model={} (provider={}) has no official model to reroute "
          "to "
          "(TOML model= 与 last-good 官方目录都没有)，原样放行",
          model, provider.id);
      return std::nullopt;
    }
    object["model"] = *target;
    ConvergenceReport report;
    report.model = *target;
    report.rerouted_official_model = *target;
    report.image_input = caps->image_input;
    return report;
  }
  if (is_compact_path(path)) return std::nullopt;

  ConvergenceReport report;
  report.max_output_tokens = caps->max_output_tokens;
  report.image_input = caps->image_input;
  converge_reasoning(object, *caps, report);
  if (caps->image_input && !*caps->image_input) replace_images(object, report);
  if (!official_name && !(caps->reasoning && !*caps->reasoning))
    drop_encrypted_reasoning(object, upstream_is_anthropic, report);
  if (!official_name) drop_hosted_tools(object, report);
  drop_verbosity(object, model, report);
  const auto* now = object.if_contains("model");
  report.model = now && now->is_string() ? std::string(now->get_string()) : model;
  return report;
}

std::string convergence_log_text(const ConvergenceReport& report, std::string_view provider_id) {
  if (report.rerouted_official_model) {
    return fmt::format(
        "[ModelCatalog] compaction rerouted to official model={} (provider={}; "
        "第三方模型不支持远端压缩，由官方默认模型代做，不做能力收敛)",
        *report.rerouted_official_model, provider_id);
  }
  std::string effort;
  if (report.effort_from && report.effort_to)
    effort = fmt::format(", effort {}→{}", *report.effort_from, *report.effort_to);
  return fmt::format(
      "[ModelCatalog] converged model={} (provider={}, reasoning_removed={}{}, reasoning_items_removed={}, "
      "encrypted_include_removed={}, web_search_tools_removed={}, custom_tools_removed={}, "
      "images_replaced={}, "
      "verbosity_removed={}; gpt-5 专属的 apply_patch 工具 / reasoning.summary 未改)",
      report.model, provider_id, report.reasoning_removed, effort, report.reasoning_items_removed,
      report.encrypted_include_removed, report.web_search_tools_removed, report.custom_tools_removed,
      report.images_replaced, report.verbosity_removed);
}

void log_convergence(const ConvergenceReport& report, std::string_view provider_id) {
  spdlog::info("{}", convergence_log_text(report, provider_id));
}

}  // namespace larkspan::proxy::model_routing
