// Which JSON-RPC methods a remote client may call: the allowed and denied tables,
// the verdict for one decrypted message and the refusal reply. Used by the session
// protocol, the host information and the remote status. Pure; never forwards a
// denied or unknown method.
#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace larkspan::remote::method_filter {

inline constexpr std::string_view kOwnMethodPrefix = "larkspan/";

inline constexpr std::array<std::string_view, 13> DENIED_PREFIXES = {
    "account/",       "fs/",          "command/", "process/",   "marketplace/",   "externalAgentConfig/",
    "plugin/share/",  "environment/", "memory/",  "mcpServer/", "remoteControl/", "attestation/",
    "windowsSandbox/"};

inline constexpr std::array<std::string_view, 12> DENIED_METHODS = {
    "config/value/write",  "config/batchWrite",
    "config/write",        "experimentalFeature/enablement/set",
    "skills/config/write", "skills/extraRoots/set",
    "command/execOneOff",  "plugin/install",
    "plugin/uninstall",    "feedback/upload",
    "getAuthStatus",       "thread/shellCommand"};

inline constexpr std::array<std::string_view, 22> ALLOWED_METHODS = {
    "initialize",      "initialized",        "thread/start",     "thread/resume",      "thread/fork",
    "thread/list",     "thread/loaded/list", "thread/read",      "thread/turns/list",  "thread/items/list",
    "thread/name/set", "thread/archive",     "thread/unarchive", "thread/unsubscribe", "thread/compact/start",
    "turn/start",      "turn/steer",         "turn/interrupt",   "review/start",       "model/list",
    "config/read",     "skills/list"};

/// The published denied list: the prefixes, then the methods (25 texts).
boost::json::array published_denied();

struct Forward {};
struct HostMethod {
  std::string method;
  boost::json::value id;
  boost::json::value params;  // null when the request had none
};
struct Refuse {
  boost::json::value reply;  // the error response; null for a notification (nothing to send)
};
struct Drop {};
using Verdict = std::variant<Forward, HostMethod, Refuse, Drop>;

Verdict method_verdict(const boost::json::value& message);

/// The refusal reply for a request id and method name.
boost::json::value refusal_reply(const boost::json::value& id, std::string_view method);

}  // namespace larkspan::remote::method_filter
