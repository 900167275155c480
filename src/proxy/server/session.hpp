// The session identity of a proxied request: one id that stays the same for
// every turn of a conversation, taken from the client's headers, the body's
// metadata or its prompt cache key, or generated. Never fails.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/core/http_types.hpp"
#include "proxy/core/request_facts.hpp"

namespace larkspan::proxy::session {

enum class SessionIdSource : std::uint8_t {
  MetadataUserId = 0,
  MetadataSessionId = 1,
  Header = 2,
  PromptCacheKey = 3,
  Generated = 4,
};

/// "MetadataUserId", "MetadataSessionId", "Header", "PromptCacheKey", "Generated".
std::string_view source_name(SessionIdSource source);

struct SessionIdentity {
  std::string session_id;
  bool client_provided = false;
  SessionIdSource source = SessionIdSource::Generated;
};

/// The best conversation mark for the application key ("codex", "openai",
/// "grokbuild", "claude" or any other), else a new UUID v4.
SessionIdentity extract_session_id(const core::Headers& headers, const boost::json::value& body,
                                   std::string_view app_key);
/// The same from the body's facts.
SessionIdentity extract_session_id(const core::Headers& headers, const RequestFacts& facts,
                                   std::string_view app_key);

/// The fallback of the body's metadata alone ("user_id" after "_session_",
/// else a non-empty "session_id").
std::optional<SessionIdentity> session_from_metadata(const boost::json::value& body);

}  // namespace larkspan::proxy::session
