// The proxy page's read-outs: the ring of proxy notices (list and clear) and
// whether a personal ChatGPT login is there for the web-search fallback. Reads
// only; never returns the login's token.
#include <openssl/crypto.h>

#include <boost/json.hpp>

#include "app/commands/proxy_commands/proxy_commands.hpp"
#include "codex/login_cache/login_cache.hpp"
#include "proxy/core/notices.hpp"
#include "proxy/endpoints/official_auth.hpp"

namespace larkspan::commands::proxy_commands {
namespace {

namespace json = boost::json;
namespace notices = larkspan::proxy::notices;

CommandResult notices_list(CommandArgs&) {
  json::array list;
  for (const auto& notice : notices::snapshot()) list.push_back(notices::to_json(notice));
  return list;
}

CommandResult notices_clear(CommandArgs&) {
  notices::clear();
  return nullptr;
}

}  // namespace

json::value web_search_fallback_status() {
  json::object view;
  auto login = larkspan::codex_login_cache::read_chatgpt_auth_cache();
  if (!login) {
    view["personalAuth"] = false;
    view["personalBlockedReason"] = login.error().display();
    return view;
  }
  if (!*login) {
    view["personalAuth"] = false;
    return view;
  }
  auto& found = **login;
  view["personalAuth"] = true;
  if (found.account_id) view["accountId"] = *found.account_id;
  OPENSSL_cleanse(found.access_token.data(), found.access_token.size());
  return view;
}

AppResult<void> register_proxy_page_status(CommandTable& table) {
  if (auto r = table.register_sync("proxy_notices_list", notices_list); !r) return r;
  if (auto r = table.register_sync("proxy_notices_clear", notices_clear); !r) return r;
  return table.register_sync("web_search_fallback_status",
                             [](CommandArgs&) -> CommandResult { return web_search_fallback_status(); });
}

}  // namespace larkspan::commands::proxy_commands
