// One provider connection the gateway and model checks examine, and the
// redacted form of its endpoint shown in the facts. Plain values only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capability_scan/facts.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::capability_scan {

/// A model the program would send a target, with the provider list's flag.
struct Candidate {
  std::string model;
  bool exposed = false;
};

struct ScanTarget {
  std::optional<app_config::Provider> provider;  // none for the image relay
  std::string provider_id;
  std::string provider_name;
  std::string endpoint;  // the probe URL of the target's dialect
  std::string base_url;
  std::string api_key;
  bool current = false;
  bool image_relay = false;
  ScanDialect dialect = ScanDialect::Responses;
  std::vector<Candidate> candidates;  // the models to check, the configured one first
};

inline constexpr std::string_view kImageRelayId = "image-relay";

/// The URL without user name, password, query and fragment; "" when it does not parse.
std::string redacted_endpoint(std::string_view url);

}  // namespace larkspan::capability_scan
