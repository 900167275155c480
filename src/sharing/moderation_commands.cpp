#include "sharing/moderation_commands.hpp"

#include <spdlog/spdlog.h>

#include <array>

#include "base/runtime/blocking.hpp"
#include "base/support/text.hpp"
#include "base/support/url_read.hpp"
#include "commands/async_command.hpp"
#include "platform/opener.hpp"
#include "settings/origin.hpp"
#include "sharing/build_settings.hpp"
#include "sharing/control.hpp"
#include "sharing/job_requests.hpp"
#include "sharing/links.hpp"
#include "sharing/service_client.hpp"

namespace larkspan::sharing {
namespace {

namespace asio = boost::asio;
using commands::CommandArgs;
using commands::CommandFailure;
using commands::CommandResult;

CommandResult refuse(std::string text) { return std::unexpected(CommandFailure(std::move(text))); }

bool request_id_form(std::string_view text) {
  if (text.size() < 8 || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '~' || c == '-';
    if (!ok) return false;
  }
  return true;
}

/// The input as the command reads it (a non-object has no members).
boost::json::value input_of(CommandArgs& args) {
  auto member = args.optional("input");
  if (!member || *member == nullptr) return boost::json::object{};
  return **member;
}

/// The connection, its service context and one request; the reply or the failure text.
asio::awaitable<std::expected<boost::json::value, std::string>> send(const SharingConfig& connection,
                                                                     std::string path, ServiceMethod method,
                                                                     std::optional<boost::json::value> body) {
  auto context = http_client(connection);
  if (!context) co_return std::unexpected(user_error(context.error()));
  ServiceRequestOptions options;
  options.method = method;
  options.body = std::move(body);
  options.time_limit = std::chrono::seconds(20);
  auto sending = service_request(*context, std::move(path), std::move(options));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(user_error(moderation_error(reply.error())));
  co_return std::move(*reply);
}

CommandResult answer(std::expected<boost::json::value, std::string> outcome) {
  if (!outcome) return refuse(outcome.error());
  return std::move(*outcome);
}

/// A toggle of one message or participant: its id form, the flag, the share, the PATCH.
struct ToggleSpec {
  std::string_view id_key;
  std::string_view flag_key;
  std::string_view invalid_text;
  std::string_view suffix;
  std::string_view log_word;
  bool (*id_ok)(std::string_view);
};

asio::awaitable<CommandResult> toggle(DatabaseSource database, ToggleSpec spec, CommandArgs args) {
  auto db = database();
  auto loading = command_connection(db);
  auto connection = co_await std::move(loading);
  if (!connection) co_return refuse(connection.error());
  const auto input = input_of(args);
  const auto* object = input.if_object();
  const auto id = input_str(input, spec.id_key);
  const auto* flag = object ? object->if_contains(spec.flag_key) : nullptr;
  if (object == nullptr || !id || !spec.id_ok(*id) || flag == nullptr || !flag->is_bool()) {
    co_return refuse(std::string(spec.invalid_text));
  }
  auto share = parse_share_id(input);
  if (!share) co_return refuse(share.error());
  const bool value = flag->get_bool();
  auto path = share_path(*share, std::string(spec.suffix) + encode_path_segment(*id));
  auto sending =
      send(*connection, std::move(path), ServiceMethod::Patch, boost::json::object{{spec.flag_key, value}});
  auto outcome = co_await std::move(sending);
  spdlog::info("[sharing] {}={} success={}", spec.log_word, value, outcome.has_value());
  co_return answer(std::move(outcome));
}

}  // namespace

bool participant_id_form(std::string_view text) {
  if (text.size() < 32 || text.size() > 36) return false;
  for (char c : text) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return false;
  }
  return true;
}

std::expected<std::pair<std::string, boost::json::object>, std::string> report_request(
    const boost::json::value& input) {
  static constexpr std::array<std::string_view, 3> kTargets = {"message", "participant", "ai_response"};
  static constexpr std::array<std::string_view, 10> kReasons = {
      "harassment",   "hate", "sexual",  "violence", "self_harm",
      "child_safety", "spam", "illegal", "privacy",  "other"};
  auto share = parse_share_id(input);
  if (!share) return std::unexpected(share.error());
  const auto target = input_str(input, "targetType");
  const auto reason = input_str(input, "reason");
  const auto request = input_str(input, "requestId");
  const auto details = input_str(input, "details").value_or("");
  auto message = input_str(input, "messageId");
  if (message && !uuid_like(*message)) message.reset();
  auto participant = input_str(input, "participantId");
  if (participant && !participant_id_form(*participant)) participant.reset();
  auto in = [](const auto& list, const std::optional<std::string>& word) {
    return word && std::find(list.begin(), list.end(), *word) != list.end();
  };
  const bool valid = in(kTargets, target) && in(kReasons, reason) && request && request_id_form(*request) &&
                     char_length(details) <= 1000 && message.has_value() != participant.has_value();
  if (!valid) return std::unexpected(std::string("Invalid report"));
  boost::json::object report;
  report["requestId"] = *request;
  report["targetType"] = *target;
  report["reason"] = *reason;
  if (const auto trimmed = text::trim(details); !trimmed.empty()) report["details"] = trimmed;
  if (message) report["messageId"] = *message;
  if (participant) report["participantId"] = *participant;
  return std::make_pair(*share, std::move(report));
}

std::expected<std::string, std::string> guidelines_url(std::string_view origin) {
  auto parsed = url_read::absolute_uri(origin);
  if (!parsed || !parsed->has_authority()) return std::unexpected(std::string("无法打开内容准则。"));
  const std::string scheme = text::ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::unexpected(std::string("无法打开内容准则。"));
  std::string out = scheme + "://" + std::string(parsed->encoded_authority());
  const auto at = out.find('@');
  if (at != std::string::npos) out = scheme + "://" + out.substr(at + 1);
  return out + "/guidelines";
}

AppResult<void> register_moderation_commands(commands::CommandTable& table, DatabaseSource database) {
  auto report = [database](CommandArgs args) -> asio::awaitable<CommandResult> {
    auto loading = command_connection(database());
    auto connection = co_await std::move(loading);
    if (!connection) co_return refuse(connection.error());
    auto request = report_request(input_of(args));
    if (!request) co_return refuse(request.error());
    auto sending = send(*connection, share_path(request->first, "/reports"), ServiceMethod::Post,
                        boost::json::value(std::move(request->second)));
    auto outcome = co_await std::move(sending);
    co_return answer(std::move(outcome));
  };
  auto moderation = [database](CommandArgs args) -> asio::awaitable<CommandResult> {
    auto loading = command_connection(database());
    auto connection = co_await std::move(loading);
    if (!connection) co_return refuse(connection.error());
    auto share = parse_share_id(input_of(args));
    if (!share) co_return refuse(share.error());
    auto sending = send(*connection, share_path(*share, "/moderation"), ServiceMethod::Get, std::nullopt);
    auto outcome = co_await std::move(sending);
    co_return answer(std::move(outcome));
  };
  auto hidden = [database](CommandArgs args) -> asio::awaitable<CommandResult> {
    ToggleSpec spec{"messageId",
                    "hidden",
                    "Invalid message moderation request",
                    "/messages/",
                    "message visibility hidden",
                    [](std::string_view id) { return uuid_like(id); }};
    auto toggling = toggle(database, spec, std::move(args));
    co_return co_await std::move(toggling);
  };
  auto blocked = [database](CommandArgs args) -> asio::awaitable<CommandResult> {
    ToggleSpec spec{"participantId",
                    "blocked",
                    "Invalid participant moderation request",
                    "/participants/",
                    "participant blocked",
                    &participant_id_form};
    auto toggling = toggle(database, spec, std::move(args));
    co_return co_await std::move(toggling);
  };
  auto branch_messages = [database](CommandArgs args) -> asio::awaitable<CommandResult> {
    auto loading = command_connection(database());
    auto connection = co_await std::move(loading);
    if (!connection) co_return refuse(connection.error());
    const auto input = input_of(args);
    const auto branch = input_str(input, "branchId");
    if (!branch || !uuid_like(*branch)) co_return refuse("Invalid branch ID");
    auto share = parse_share_id(input);
    if (!share) co_return refuse(share.error());
    auto path = share_path(*share, "/branches/" + encode_path_segment(*branch) + "/messages");
    auto sending = send(*connection, std::move(path), ServiceMethod::Get, std::nullopt);
    auto outcome = co_await std::move(sending);
    co_return answer(std::move(outcome));
  };
  auto rotate = [database](CommandArgs args) -> asio::awaitable<CommandResult> {
    auto loading = command_connection(database());
    auto connection = co_await std::move(loading);
    if (!connection) co_return refuse(connection.error());
    auto share = parse_share_id(input_of(args));
    if (!share) co_return refuse(share.error());
    auto logged = [](CommandResult result) {
      spdlog::info("[sharing] invitation replaced success={}", result.has_value());
      return result;
    };
    const auto file = connection->path;
    auto checking = runtime::on_blocking_pool([file] { return check_links_readable(file); });
    if (auto readable = co_await std::move(checking); !readable)
      co_return logged(refuse(user_error(readable.error())));
    auto sending = send(*connection, share_path(*share, "/invitation"), ServiceMethod::Post,
                        boost::json::value(boost::json::object{}));
    auto reply = co_await std::move(sending);
    if (!reply) co_return logged(refuse(reply.error()));
    const auto url = value_str(*reply, "url");
    if (!url) co_return logged(refuse("Sharing service returned invalid JSON"));
    const std::string link(*url);
    auto writing =
        runtime::on_blocking_pool([file, id = *share, link] { return replace_link_url(file, id, link); });
    if (auto written = co_await std::move(writing); !written)
      co_return logged(refuse(user_error(written.error())));
    const auto* version = reply->as_object().if_contains("invitationVersion");
    co_return logged(boost::json::value(boost::json::object{
        {"url", link}, {"invitationVersion", version ? *version : boost::json::value(nullptr)}}));
  };
  auto guidelines = [database](CommandArgs) -> asio::awaitable<CommandResult> {
    auto loading = load_active_connection(database());
    auto outcome = co_await std::move(loading);
    std::string origin = build_settings()->default_origin;
    if (const auto* connection = std::get_if<SharingConfig>(&outcome)) origin = connection->origin;
    auto url = guidelines_url(origin);
    if (!url) co_return refuse(url.error());
    auto opening =
        runtime::on_blocking_pool([target = *url] { return platform::open_with_default_handler(target); });
    if (auto opened = co_await std::move(opening); !opened) co_return refuse("无法打开浏览器，请稍后重试。");
    co_return boost::json::value(nullptr);
  };
  using commands::register_async_awaitable;
  if (auto r = register_async_awaitable(table, "sharing_report", report); !r) return r;
  if (auto r = register_async_awaitable(table, "sharing_moderation", moderation); !r) return r;
  if (auto r = register_async_awaitable(table, "sharing_set_message_hidden", hidden); !r) return r;
  if (auto r = register_async_awaitable(table, "sharing_set_participant_blocked", blocked); !r) return r;
  if (auto r = register_async_awaitable(table, "sharing_branch_messages", branch_messages); !r) return r;
  if (auto r = register_async_awaitable(table, "sharing_rotate_invitation", rotate); !r) return r;
  return register_async_awaitable(table, "sharing_open_guidelines", guidelines);
}

}  // namespace larkspan::sharing
