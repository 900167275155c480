// The access log's per-request outcome slot: what the code serving a proxy
// request learns for the access log (provider, upstream, models, sends, last
// error). The access-log layer puts one slot into the request's extensions;
// handlers, the forwarder and the request budget fill it through the setters
// below. A request without a slot makes every setter a no-op; never fails.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/core/http_types.hpp"
#include "proxy/core/proxy_error.hpp"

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
std::shared_ptr<AccessOutcomeSlot> install_slot(core::Extensions& extensions);

/// A copy of the slot's outcome.
ResponseOutcome snapshot_outcome(AccessOutcomeSlot& slot);

/// The four facts of a request body kept for the access log (see prompt_info).
struct PromptInfo {
  std::optional<std::string> project_dir;
  std::optional<std::string> thread_id;
  std::optional<std::string> thread_opener;
  std::optional<std::string> prompt_excerpt;
};

/// Every present text of `source` replaces the target's; attempts when non-zero; request_bytes when present.
void merge_outcome(ResponseOutcome& target, const ResponseOutcome& source);

void record_request_model(const core::Extensions& extensions, std::string model);
void record_request_bytes(const core::Extensions& extensions, std::uint64_t bytes);
void record_request_body(const core::Extensions& extensions, std::string text);
/// Replaces all four facts, absent ones included.
void record_prompt_info(const core::Extensions& extensions, PromptInfo info);
/// One upstream attempt: provider, upstream URL, the request's model (only while none is
/// known) and the model sent upstream ("<none>" leaves it absent).
void record_upstream_attempt(const core::Extensions& extensions, std::string_view provider_id,
                             std::string_view provider_name, std::string_view url,
                             const boost::json::value* body, std::optional<std::string_view> model);
/// The account passthrough forwarding to the ChatGPT account.
void record_passthrough_upstream(const core::Extensions& extensions, std::string url);
/// The account passthrough answering itself.
void record_served_locally(const core::Extensions& extensions);
/// error_message = "上游 HTTP {status}".
void record_upstream_status(const core::Extensions& extensions, std::uint16_t status);
void record_error_text(const core::Extensions& extensions, std::string text);

/// The ChatGPT web origin recorded as the upstream of the "personal" image channel.
inline constexpr std::string_view kChatgptWebOrigin = "https://chatgpt.com";
/// An image request: provider_id = "image-gen:{channel}"; upstream = the ChatGPT web origin for
/// "personal", else "relay" (a later call replaces both).
void record_image_channel(const core::Extensions& extensions, std::string_view channel);

/// attempts + 1, saturating.
void count_attempt(const core::Extensions& extensions);
/// error_message absent (the forwarder, when it begins a provider's attempts).
void clear_error(const core::Extensions& extensions);
/// error_message = the forwarder's one-line summary of the error.
void record_forward_error(const core::Extensions& extensions, const ProxyError& error);

}  // namespace larkspan::proxy::access_log
