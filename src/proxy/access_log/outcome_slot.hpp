// The access log's per-request outcome slot: what the code serving a proxy
// request learns for the access log (provider, upstream, models, sends, last
// error). The access-log layer puts one slot into the request's extensions;
// handlers, the forwarder and the request budget fill it through the setters
// below. A request without a slot makes every setter a no-op; never fails.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/core/proxy_error.hpp"
#include "proxy/core/http_types.hpp"

namespace larkspan::proxy::access_log {

/// What the serving code learned about one request.
struct ResponseOutcome {
  std::optional<std::uint64_t> request_bytes;
  std::optional<std::string> provider_id;
  std::optional<std::string> provider_name;
  std::optional<std::string> upstream;
  std::optional<std::string> request_model;
  std::optional<std::string> outbound_model;
  std::optional<std::string> error_message;
  std::optional<std::string> request_body;
  std::optional<std::string> project_dir;
  std::optional<std::string> thread_id;
  std::optional<std::string> thread_opener;
  std::optional<std::string> prompt_excerpt;
  std::uint32_t attempts = 0;
};

/// The shared outcome behind its mutex (held for one setter or one copy).
struct AccessOutcomeSlot {
  std::mutex mutex;
  ResponseOutcome outcome;
};

/// Puts a new, empty slot into the extensions (replacing an earlier one) and returns it.
std::shared_ptr<AccessOutcomeSlot> install_slot(http::Extensions& extensions);

/// A copy of the slot's outcome.
ResponseOutcome snapshot_outcome(AccessOutcomeSlot& slot);

/// attempts + 1, saturating.
void count_attempt(const http::Extensions& extensions);
/// error_message absent (the forwarder, when it begins a provider's attempts).
void clear_error(const http::Extensions& extensions);
/// error_message = the forwarder's one-line summary of the error.
void record_forward_error(const http::Extensions& extensions, const ProxyError& error);

}  // namespace larkspan::proxy::access_log
