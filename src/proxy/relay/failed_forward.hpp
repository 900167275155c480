// The reply of a forward that failed for good: an OpenAI-style error object
// whose message says, in the user's language, which endpoint, provider and
// model were involved and why, keeps the upstream's own type, code and param,
// and explains an Official-first move when there was one. Called by the
// Responses, Chat Completions, search and compaction handlers.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "proxy/core/http_types.hpp"
#include "proxy/core/proxy_error.hpp"
#include "proxy/core/ui_language.hpp"
#include "proxy/server/handler_context.hpp"

namespace larkspan::proxy::relay {

/// Why Official first sent a request away from the official account.
struct OfficialFirstReason {
  enum Kind : std::uint8_t { SignInRejected = 0, QuotaUsedUp = 1, QuotaNotRead = 2, BelowReserve = 3 };
  std::uint8_t kind = SignInRejected;
  std::uint8_t window = 0;  // 0 5-hour, 1 weekly, 2 monthly
  double remaining_percent = 0;
  double reserve_percent = 0;
};

/// An upstream error body as a Responses error object {"error":{message,type,code,param}}.
boost::json::value map_chat_error(const boost::json::value* value, core::LanguageIndex lang);

/// True for the built-in official ChatGPT-account provider.
bool is_official_provider(const app_config::Provider& provider);

/// A percentage written as a whole number, halves to the even neighbour.
std::string whole_percent(double value);

/// The failed-forward reply (InternalError when it cannot be built).
ProxyResult<core::Reply> proxy_error_response(const handler_context::HandlerContext& context,
                                              std::string_view endpoint, ProxyError error,
                                              std::optional<OfficialFirstReason> reason);
/// The same with an explicit language index.
ProxyResult<core::Reply> proxy_error_response(const handler_context::HandlerContext& context,
                                              std::string_view endpoint, ProxyError error,
                                              std::optional<OfficialFirstReason> reason,
                                              core::LanguageIndex lang);

}  // namespace larkspan::proxy::relay
