// Where official and catalogue requests go: the ChatGPT back end (official
// requests and catalogue) and the public model catalogue host, with optional
// extra trust anchors for their TLS. Defaults are the public hosts (the catalogue's origin may
// come from LARKSPAN_MODELS_DEV_ORIGIN); tests point them at loopback servers. Never holds a
// credential.
#pragma once

#include <optional>
#include <string>

namespace larkspan::proxy::upstream {

struct CatalogHosts {
  /// Origin of the ChatGPT back end; the official catalogue is "<origin>/backend-api/codex/models".
  std::string chatgpt_origin = "https://chatgpt.com";
  /// Origin of the public model catalogue; the document is "<origin>/api.json".
  std::string models_dev_origin = "https://models.dev";
  /// Extra trust anchors (PEM file) for requests to these hosts and the mirror.
  std::optional<std::string> extra_ca_file;
};

CatalogHosts catalog_hosts();
void set_catalog_hosts(CatalogHosts hosts);

/// "<chatgpt origin>/backend-api/codex", without a trailing "/".
std::string official_codex_base_url();
/// The public catalogue's name in log texts: its host.
std::string models_dev_name();

}  // namespace larkspan::proxy::upstream
