#include "image_gen/commands.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <filesystem>

#include "base/config/atomic_write.hpp"
#include "base/runtime/blocking.hpp"
#include "base/support/base64.hpp"
#include "base/support/crypto_primitives.hpp"
#include "base/support/text.hpp"
#include "codex/login_cache/login_cache.hpp"
#include "commands/async_command.hpp"
#include "image_gen/gateway.hpp"
#include "image_gen/generate.hpp"
#include "image_gen/save_paths.hpp"
#include "platform/save_dialog.hpp"
#include "service_identity/workspace_state.hpp"

namespace larkspan::image_gen {
namespace {

namespace json = boost::json;
using commands::CommandArgs;
using commands::CommandFailure;
using commands::CommandResult;

CommandResult failed(const ImageGenError& error) {
  return std::unexpected(CommandFailure::object(to_json(error)));
}

bool approvable_form(const std::string& path) {
  const std::filesystem::path p(path);
  if (!p.is_absolute()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

CommandResult save_image(CommandArgs& args) {
  auto path = args.path("path");
  if (!path) return std::unexpected(CommandFailure(path.error()));
  auto image = args.text("imageBase64");
  if (!image) return std::unexpected(CommandFailure(image.error()));
  if (!approvable_form(*path) || !consume_save_path(*path)) {
    return failed(make_error(ImageGenErrorKind::BadConfig, pick(kChoosePath)));
  }
  auto bytes = base64::decode(*image);
  if (!bytes) {
    return failed(make_error(ImageGenErrorKind::Internal,
                             localized_message(ImageGenMessage::ImageBase64, "invalid base64 text")));
  }
  // The user chose where the image goes: it is made as any program the user runs makes a file.
  if (auto written = config::write_file_atomic(*path, *bytes, config::FileAccess::UserChosen); !written) {
    return failed(make_error(ImageGenErrorKind::Internal, written.error().display()));
  }
  return json::value(nullptr);
}

json::value personal_view() {
  json::object out;
  auto cache = codex_login_cache::read_chatgpt_auth_cache();
  if (!cache) {
    out["personalAuth"] = false;
    out["personalBlockedReason"] = cache.error().display();
  } else if (*cache) {
    out["personalAuth"] = true;
    if ((*cache)->account_id) out["accountId"] = *(*cache)->account_id;
    crypto::wipe((*cache)->access_token);
  } else {
    out["personalAuth"] = false;
  }
  return out;
}

CommandResult image_status(const commands::DatabaseSource& database) {
  json::object out = personal_view().as_object();
  json::object relay;
  std::optional<CurrentProvider> current;
  if (auto db = database()) {
    if (auto found = status(*db)) current = std::move(*found);
  }
  if (current) {
    const std::string base(text::trim(current->connection.base_url));
    relay["name"] = current->name;
    relay["configured"] = !base.empty() && !text::trim(current->connection.api_key).empty();
    if (!base.empty()) relay["baseUrl"] = base;
    crypto::wipe(current->connection.api_key);
  } else {
    relay["name"] = "";
    relay["configured"] = false;
  }
  out["appRelay"] = std::move(relay);
  out["allowed"] = workspace_state::image_generation_allowed();
  return out;
}

/// The connection of a request, resolved over the open database on the blocking pool.
boost::asio::awaitable<ImageResult<GatewayConnection>> resolve(commands::DatabaseSource database,
                                                               bool use_custom,
                                                               std::optional<std::string> base_url,
                                                               std::optional<std::string> api_key) {
  auto task = [database = std::move(database), use_custom, base_url = std::move(base_url),
               api_key = std::move(api_key)]() -> ImageResult<GatewayConnection> {
    auto db = database();
    if (!db) {
      return std::unexpected(make_error(
          ImageGenErrorKind::Internal, localized_message(ImageGenMessage::ConnectionRead, "数据库尚未打开")));
    }
    return current_settings(*db, use_custom, base_url, api_key);
  };
  co_return co_await runtime::on_blocking_pool(std::move(task));
}

}  // namespace

AppResult<void> register_commands(commands::CommandTable& table, commands::DatabaseSource database) {
  auto dialog = [](CommandArgs args) -> boost::asio::awaitable<CommandResult> {
    auto name = args.path("defaultName");
    if (!name) co_return std::unexpected(CommandFailure(name.error()));
    auto show = [name = std::move(*name)] {
      platform::SaveDialog dialog;
      dialog.filters.push_back({"Image", {"png", "jpg", "jpeg", "webp"}});
      dialog.default_name = name;
      return platform::show_save_dialog(dialog);
    };
    auto chosen = co_await runtime::on_blocking_pool(std::move(show));
    if (!chosen) co_return json::value(nullptr);
    approve_save_path(*chosen);
    co_return json::value(json::string(*chosen));
  };
  if (auto r = commands::register_async_awaitable(table, "image_gen_save_dialog", dialog); !r) return r;

  if (auto r = table.register_sync("image_gen_save", &save_image); !r) return r;

  if (auto r = table.register_sync("image_gen_status",
                                   [database](CommandArgs&) { return image_status(database); });
      !r) {
    return r;
  }

  auto models = [database](CommandArgs args) -> boost::asio::awaitable<CommandResult> {
    auto use_custom = args.boolean("useCustomRelay");
    if (!use_custom) co_return std::unexpected(CommandFailure(use_custom.error()));
    auto base_url = args.opt_text("baseUrl");
    if (!base_url) co_return std::unexpected(CommandFailure(base_url.error()));
    auto api_key = args.opt_text("apiKey");
    if (!api_key) co_return std::unexpected(CommandFailure(api_key.error()));
    auto resolving = resolve(database, *use_custom, std::move(*base_url), std::move(*api_key));
    auto connection = co_await std::move(resolving);
    if (!connection) co_return failed(connection.error());
    auto fetching = fetch_models(std::move(*connection));
    auto listed = co_await std::move(fetching);
    if (!listed) co_return failed(listed.error());
    json::array out;
    for (const auto& model : *listed) out.push_back(to_json(model));
    co_return json::value(std::move(out));
  };
  if (auto r = commands::register_async_awaitable(table, "image_gen_fetch_models", models); !r) return r;

  auto generation = [database](CommandArgs args) -> boost::asio::awaitable<CommandResult> {
    auto request = args.record<GenerateRequest>("request");
    if (!request) co_return std::unexpected(CommandFailure(request.error()));
    auto policy = [] { return workspace_state::image_generation_allowed(); };
    if (!co_await runtime::on_blocking_pool(std::move(policy))) {
      co_return failed(make_error(ImageGenErrorKind::BadConfig, pick(kPolicyDisabled)));
    }
    std::optional<GatewayConnection> connection;
    if (request->channel == "relay") {
      auto resolving = resolve(database, request->use_custom_relay, request->base_url, request->api_key);
      auto resolved = co_await std::move(resolving);
      if (!resolved) co_return failed(resolved.error());
      connection = std::move(*resolved);
    }
    auto generating = generate(std::move(*request), std::move(connection));
    auto made = co_await std::move(generating);
    if (!made) co_return failed(made.error());
    co_return to_json(*made);
  };
  return commands::register_async_awaitable(table, "image_gen_generate", generation);
}

}  // namespace larkspan::image_gen
