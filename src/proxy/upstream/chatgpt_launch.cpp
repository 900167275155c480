#include "proxy/upstream/chatgpt_launch.hpp"

#include "net/egress/binding.hpp"
#include "proxy/core/ui_language.hpp"
#include "proxy/upstream/egress.hpp"

namespace larkspan::proxy::upstream {

::larkspan::codex_desktop::ChatGptLaunchHooks chatgpt_launch_hooks() {
  ::larkspan::codex_desktop::ChatGptLaunchHooks hooks;
  hooks.child_proxy_url = [] { return effective_proxy_url_for_child(); };
  hooks.child_proxy_env = [](const std::string& url) {
    ::larkspan::codex_cli::EnvList env;
    for (auto& [name, value] : proxy_env(url)) env.emplace_back(name, std::move(value));
    return env;
  };
  hooks.managed_tunnel_active = [] { return ::larkspan::net::egress::current_binding().has_value(); };
  hooks.ui_language = [] { return core::current_ui_language(); };
  hooks.ui_language_index = [] { return core::ui_language_index(); };
  return hooks;
}

}  // namespace larkspan::proxy::upstream
