#include "app/context/context_commands.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "app/context/asset_protocol.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/base64.hpp"
#include "base/support/crypto.hpp"

namespace larkspan::context {
namespace {

using commands::CommandOutcome;

CommandOutcome failure(std::string text) {
  return CommandOutcome{false, boost::json::value(std::move(text))};
}

const boost::json::value* payload_member(const commands::Invocation& invocation, std::string_view key) {
  const auto* payload = std::get_if<boost::json::value>(&invocation.payload);
  if (payload == nullptr || !payload->is_object()) return nullptr;
  return payload->get_object().if_contains(key);
}

}  // namespace

AppResult<boost::json::object> asset_reply(const GeneratedContext& context, std::string_view path) {
  auto served = serve_asset(*context.assets, path, context.config.csp);
  if (!served) return std::unexpected(served.error());
  boost::json::object reply;
  reply["status"] = 200;
  reply["contentType"] = served->content_type;
  reply["csp"] = served->csp ? boost::json::value(*served->csp) : boost::json::value(nullptr);
  reply["bodyBase64"] = base64::encode(served->body);
  return reply;
}

CommandOutcome module_command_outcome(const GeneratedContext& context, std::string_view name) {
  if (name == "plugin:app|name") return CommandOutcome{true, boost::json::value(context.package.name)};
  if (name == "plugin:app|version") return CommandOutcome{true, boost::json::value(context.config.version)};
  if (name == "plugin:app|identifier")
    return CommandOutcome{true, boost::json::value(context.config.identifier)};
  if (name == "plugin:app|shell_version")
    return CommandOutcome{true, boost::json::value(kShellStandinVersion)};
  return failure(
      fmt::format("Command {} is not available on Linux: the program runs without a window", name));
}

bool standin_invoke(commands::Invocation& invocation, std::shared_ptr<const GeneratedContext> context) {
  const std::string& name = invocation.name;
  auto reply = invocation.reply ? invocation.reply : commands::Responder([](CommandOutcome) {});
  if (name == "shell_config_get") {
    reply(CommandOutcome{true, shell_config_json(*context)});
    return true;
  }
  if (name == "shell_asset_get") {
    const auto* path = payload_member(invocation, "path");
    if (path == nullptr || !path->is_string()) {
      reply(failure("shell_asset_get needs {\"path\": the requested path}"));
      return true;
    }
    // Decompressing a bundle takes milliseconds: off the bridge's network thread.
    boost::asio::post(runtime::blocking_pool(),
                      [context, reply, requested = std::string(path->get_string())] {
                        auto served = asset_reply(*context, requested);
                        if (!served) return reply(failure(served.error().display()));
                        reply(CommandOutcome{true, std::move(*served)});
                      });
    return true;
  }
  // A bridge caller stands for a local page of the window "main".
  if (auto allowed = context->authority->test_invocation(name, Caller{}); !allowed) {
    reply(failure(allowed.error().display()));
    return true;
  }
  if (!name.starts_with("plugin:")) return false;
  reply(module_command_outcome(*context, name));
  return true;
}

}  // namespace larkspan::context
