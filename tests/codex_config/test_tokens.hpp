// Route credentials and URLs shared by the Codex configuration tests.
#pragma once

#include <string>

#include "base/support/redact.hpp"

namespace larkspan::testing {

inline std::string route_token(char digit = 'a') {
  std::string token(redact::kRouteTokenPrefix);
  token.append(64, digit);
  return token;
}
inline std::string takeover_base_url(char digit = 'a') {
  return "http://127.0.0.1:15721/u/" + route_token(digit) + "/v1";
}
inline std::string local_mcp_url(char digit = 'a') {
  return "http://127.0.0.1:15721/u/" + route_token(digit) + "/mcp";
}

}  // namespace larkspan::testing
