#include "quorvel/status.hpp"

#include "base/support/text_utf8_sequence.hpp"
#include "proxy/model_routing/quorvel_candidates.hpp"
#include "proxy/upstream/header_rules.hpp"
#include "quorvel/availability.hpp"
#include "quorvel/connection.hpp"
#include "quorvel/health.hpp"
#include "quorvel/judge_settings.hpp"

namespace larkspan::quorvel {

std::string key_hint(std::string_view key) {
  // The last four characters (whole UTF-8 sequences).
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < key.size();
       i += text::utf8_sequence_length(static_cast<unsigned char>(key[i]))) {
    starts.push_back(i);
  }
  const std::size_t from = starts.size() > 4 ? starts[starts.size() - 4] : 0;
  return "\u2026" + std::string(key.substr(from));
}

QuorvelStatus status_snapshot(const std::optional<app_config::Provider>& provider, bool route_active) {
  QuorvelStatus status;
  status.available = provider && is_available(*provider);
  const auto own = own_key_connection();
  if (status.available) {
    if (own) {
      status.backend = "official";
      status.detected_model = own->model;
    } else if (auto workspace = workspace_connection()) {
      status.backend = "workspace";
      status.detected_model = workspace->model;
    } else {
      status.backend = "relay";
      status.detected_model = listed_quorvel_model(*provider);
    }
  }
  status.managed_connection = provider && proxy::upstream::is_managed_provider(*provider);
  status.official.configured = own.has_value();
  status.official.base_url = own ? own->base_url : gateway_origin();
  status.official.model = own ? own->model : std::string(kDefaultJudgeModel);
  if (own) status.official.key_hint = key_hint(own->api_key);
  status.settings = current_settings();
  status.route_active = route_active;
  status.picker_slug = std::string(kPickerSlug);
  if (status.available) {
    status.candidates = proxy::quorvel::routing_candidates(provider->id);
    if (auto key = resolve_connection(*provider)) status.health = health_of(*key);
  }
  return status;
}

}  // namespace larkspan::quorvel
