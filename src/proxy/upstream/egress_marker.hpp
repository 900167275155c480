// The egress marker file "lk-dev-egress.json" of the managed connection: which
// device claim (and credential) an egress binding belongs to. The binding's own
// record belongs to the egress binding; here it stays a JSON object.
#pragma once

#include "support/record.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace larkspan::proxy::upstream {

inline constexpr std::string_view kEgressMarkerFile = "lk-dev-egress.json";

struct EgressMarker {
  std::string claim_id;
  std::optional<std::string> credential_id;
  boost::json::value binding;  // the EgressWire object as the service sent it

  static constexpr auto schema() {
    using namespace record;
    using S = EgressMarker;
    return define("EgressMarker", field("claimId", &S::claim_id), field("credentialId", &S::credential_id),
                  field("binding", &S::binding));
  }
};

}  // namespace larkspan::proxy::upstream
