/*
 * Turns launch arguments into a stored link and a signal to the user interface. Arguments are
 * first filtered by scheme alone into a JSON list; the listener parses that list and accept()
 * makes the full check. The event carries no data, so its receiver has to fetch the link from the
 * shared slot with take().
 */
#include "app/shell/deep_link.hpp"

#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>

#include "app/shell/tray.hpp"
#include "base/support/event_bus.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "base/support/url_read.hpp"

namespace larkspan::deep_link {
namespace {

bool has_larkspan_scheme(std::string_view url) {
  const auto colon = url.find(':');
  return colon != std::string_view::npos && text::ascii_iequals(url.substr(0, colon), "larkspan");
}

std::optional<PendingDeepLink> accept(std::string_view text) {
  if (!has_larkspan_scheme(text)) return std::nullopt;
  auto url = url_read::uri(text);
  if (!url) return std::nullopt;
  std::string action;
  if (url->has_authority() && !url->encoded_host().empty()) {
    action = url->host();
  } else {
    std::string path = url->path();
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    action = std::move(path);
  }
  if (text::ascii_lower(action) != "open") return std::nullopt;
  PendingDeepLink link;
  for (const auto& param : url->params()) {
    // The first `feature` decides: "?feature=x&feature=remote" is still accepted, but with no
    // feature.
    if (param.key != "feature") continue;
    if (param.has_value && (param.value == "remote" || param.value == "sharing")) link.feature = param.value;
    break;
  }
  return link;
}

}  // namespace

void DeepLinkState::store(PendingDeepLink link) {
  std::lock_guard lock(mutex_);
  pending_ = std::move(link);
}

std::optional<PendingDeepLink> DeepLinkState::take() {
  std::lock_guard lock(mutex_);
  auto out = std::move(pending_);
  // A moved-from optional still counts as filled; without the reset a second take() would return a
  // hollow link.
  pending_.reset();
  return out;
}

std::optional<PendingDeepLink> accepted_link(const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    if (auto link = accept(url)) return link;
  }
  return std::nullopt;
}

void handle_deep_link_urls(DeepLinkState& state, std::string_view payload) {
  boost::system::error_code ec;
  auto value = json_read::parse(payload, ec);
  if (ec || !value.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& item : value.get_array()) {
    // One item that is not a string drops the whole payload.
    if (!item.is_string()) return;
    urls.emplace_back(item.get_string());
  }
  auto link = accepted_link(urls);
  if (!link) {
    spdlog::warn("收到无法识别的深链接，已忽略：{} 条", urls.size());
    return;
  }
  spdlog::info("[DeepLink] 收到深链接：action=open feature={}", link->feature.value_or("-"));
  // Stored before the event goes out, so a receiver that reacts at once finds the link.
  state.store(*link);
  tray::show_main_window();
  emit_event("deep-link", nullptr);
}

std::optional<std::string> deep_link_payload(const std::vector<std::string>& args) {
  boost::json::array urls;
  // Starts at 1 because args[0] is by convention the program itself.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (has_larkspan_scheme(args[i])) urls.emplace_back(args[i]);
  }
  if (urls.empty()) return std::nullopt;
  return json_text::compact(urls);
}

boost::json::value to_json(const std::optional<PendingDeepLink>& link) {
  if (!link) return nullptr;
  boost::json::object out;
  out["action"] = "open";
  out["feature"] = link->feature ? boost::json::value(*link->feature) : boost::json::value(nullptr);
  return out;
}

}  // namespace larkspan::deep_link
