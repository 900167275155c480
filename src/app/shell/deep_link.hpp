// Deep links: `larkspan:` URLs handed to the program (a second launch through
// the single-instance channel) are checked, the accepted one is kept until the
// user interface takes it, and "deep-link" tells the interface to look.
// Called by the single-instance callback and `take_deep_link`; never acts on a
// link beyond storing its action and feature.
#pragma once

#include <boost/json/value.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::deep_link {

enum class DeepLinkAction { Open };

struct PendingDeepLink {
  DeepLinkAction action = DeepLinkAction::Open;
  std::optional<std::string> feature;  // "remote" or "sharing"
};

/// The pending link: one lock-guarded slot; a newer link replaces it.
class DeepLinkState {
 public:
  void store(PendingDeepLink link);
  std::optional<PendingDeepLink> take();

 private:
  std::mutex mutex_;
  std::optional<PendingDeepLink> pending_;
};

/// The first accepted link of a list of URLs, or none.
std::optional<PendingDeepLink> accepted_link(const std::vector<std::string>& urls);

/// The listener body: `payload` is the JSON text of a list of URLs. Stores the
/// first accepted link, brings the window forward and emits "deep-link".
void handle_deep_link_urls(DeepLinkState& state, std::string_view payload);

/// The arguments of a launch that are `larkspan:` URLs, as the listener's payload.
std::optional<std::string> deep_link_payload(const std::vector<std::string>& args);

/// {"action":"open","feature":...} or null.
boost::json::value to_json(const std::optional<PendingDeepLink>& link);

}  // namespace larkspan::deep_link
